#pragma once
// What the record store's table implementation shares between its files
// (CTreeTableBase*.cpp): the table's private state and a few helpers. Not for
// users of the store.
#include <lmdb.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/recstore/CTreeCursorBase.h"
#include "platform/recstore/CTreeTableBase.h"
#include "platform/recstore/KeptRead.h"
#include "platform/recstore/LmdbEnv.h"
#include "platform/recstore/TableSchema.h"

namespace I2 {

namespace RecStore {

// Keys of the "meta" sub-database (see CTreeTableBase.cpp).
inline constexpr char kDescKey[] = "desc";
inline constexpr char kStaleKey[] = "stale";

inline MDB_val Val(const void* p, size_t n) { return MDB_val{n, const_cast<void*>(p)}; }
inline MDB_val Val(const std::string& s) { return Val(s.data(), s.size()); }

// The id the next added record gets.
int NextRecordId(LmdbEnv& env, MDB_txn* txn, MDB_dbi rec, uint64_t& id) REQUIRES(env.writeMutex);

}  // namespace RecStore

struct CTreeTableBase::Impl {
    std::string path;
    std::shared_ptr<RecStore::LmdbEnv> env;
    bool writer = false;
    RecStore::TableSchema schema;
    MDB_dbi recDbi = 0;
    MDB_dbi metaDbi = 0;
    std::vector<MDB_dbi> indexDbi;

    // The read transaction, kept between calls (KeptRead.h).
    RecStore::KeptRead read;
    // One LMDB cursor per slot (0: records, 1 + n: index n), renewed lazily:
    // each remembers the transaction round it was last renewed in.
    std::vector<MDB_cursor*> cursors;
    std::vector<uint64_t> cursorRound;

    bool suspended = false;
    std::vector<char> pendingBytes;  // bulk adds not yet written
    std::vector<uint32_t> pendingEnds;
    // A bulk load into a table that was empty keeps every index's entries
    // (key image + big-endian record id, in record order) as the records
    // come, so that the rebuild need not read the records back. Dropped (and
    // the rebuild reads the records) when they would not describe the whole
    // table or grow too large.
    struct Collected {
        bool on = false;
        std::vector<std::vector<uint8_t>> entries;  // per index
        size_t rows = 0;      // records collected
        size_t written = 0;   // of them, written (their ids filled in)
        void Drop() {
            on = false;
            entries.clear();
            entries.shrink_to_fit();
            rows = written = 0;
        }
    } collected;

    // Entries read ahead by GetNext: copies (keys and records) of the entries
    // after a step, valid while the environment's generation stays the one
    // they were read at, so that a scan takes the page lock once per batch.
    // Records are checked whole when copied, so serving one is a copy. The
    // buffers keep their size from batch to batch: a walk allocates nothing.
    struct BatchEntry {
        uint64_t recordId;
        uint32_t keyOffset, keyLength, recordOffset, recordLength;
    };
    struct Batch {
        size_t slot = ~size_t(0);
        bool forward = true;
        bool keyOnly = false;
        uint64_t generation = 0;
        std::vector<char> bytes;  // its size is the capacity; `used` bytes hold entries
        size_t used = 0;
        std::vector<BatchEntry> entries;  // likewise; `count` entries hold
        size_t count = 0;
        size_t pos = 0;      // the entry last served
        size_t target = 0;   // entries to read next time: grows while steps follow each other

        void Clear() {
            slot = ~size_t(0);
            used = count = pos = 0;
        }
        uint32_t Append(const void* p, size_t n) {
            if (used + n > bytes.size()) bytes.resize(std::max(bytes.size() * 2, used + n + 4096));
            if (n > 0) std::memcpy(bytes.data() + used, p, n);
            used += n;
            return uint32_t(used - n);
        }
    } batch;

    bool hasLast = false;  // the last lookup or step, for ModifyRecord
    uint64_t lastRecordId = 0;
    struct Saved {
        int index;
        TCursorDirection direction;
        bool positioned;
        uint64_t recordId;
        std::string key;
    };
    std::map<const CTreeCursorBase*, Saved> saved;

    MDB_dbi SlotDbi(size_t slot) const { return slot == 0 ? recDbi : indexDbi[slot - 1]; }

    // Whether a value LMDB returned in `txn` lies inside the file: a damaged
    // page can give any size, and nothing is copied or allocated from a
    // stored size before this passed.
    bool Held(MDB_txn* txn, const MDB_val& v) const { return env->Holds(txn, v) && v.mv_size <= UINT32_MAX; }
    // Whether a stored record can be read as one: held, and its own lengths
    // fit it.
    bool RecordSound(MDB_txn* txn, const MDB_val& v) const {
        return Held(txn, v) && schema.RecordIntact(static_cast<const char*>(v.mv_data), uint32_t(v.mv_size));
    }

    RecStore::ReadSlot& Slot() { return read.Slot(*env); }
    int BeginRead() REQUIRES_SHARED(env->gate) {
        return read.Begin(*env, [this] { CloseCursors(); });
    }
    void EndOfRead() { read.End(env.get()); }
    void LetGoBeforeWrite() { read.LetGoBeforeWrite(*env); }
    // Declared before a read's ReadScope, so that it runs after it: ends
    // that read.
    struct ReadEnd {
        Impl& im;
        ~ReadEnd() { im.EndOfRead(); }
    };
    int Cursor(size_t slot, MDB_cursor*& out) REQUIRES_SHARED(env->gate) {
        if (cursors.size() <= slot) {
            cursors.resize(slot + 1, nullptr);
            cursorRound.resize(slot + 1, 0);
        }
        int rc = 0;
        if (cursors[slot] == nullptr) {
            rc = mdb_cursor_open(read.Txn(), SlotDbi(slot), &cursors[slot]);
        } else if (cursorRound[slot] != read.Round()) {
            rc = mdb_cursor_renew(read.Txn(), cursors[slot]);
        }
        if (rc != 0) return rc;
        cursorRound[slot] = read.Round();
        out = cursors[slot];
        return 0;
    }
    void CloseCursors() {
        for (MDB_cursor* c : cursors) {
            if (c != nullptr) mdb_cursor_close(c);
        }
        cursors.clear();
        cursorRound.clear();
    }
    void EndReads() {
        read.Close(*env, [this] { CloseCursors(); });
        batch.Clear();
    }
};

}  // namespace I2
