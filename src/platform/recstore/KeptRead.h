#pragma once
// The read transaction of one table or key-index object, kept between its
// reads (LmdbEnv.h, ReadGate.h).
//
// Every use is inside the environment's read gate, through the object's own
// slot (claimed at the first read, given back at Close). The transaction is
// begun once and renewed when the environment's generation moved (a commit,
// a re-map, a new sub-database, damage). Where LMDB keeps a reader table, a
// read that ends after a commit lets go of its snapshot at once; one kept
// between reads is in the gate's hands until the next read, which learns
// whether the writer let go of it meanwhile; and a write through the object
// lets go of it first, since the write makes it stale.
//
// Round() moves on with every begin or renewal: the object's cursors are
// renewed when it moved, and whatever they stood on is lost.
#include <lmdb.h>

#include <atomic>
#include <cstdint>

#include "platform/recstore/LmdbEnv.h"

namespace I2::RecStore {

class KeptRead {
public:
    MDB_txn* Txn() const { return m_txn; }
    // The generation the snapshot was taken at (LmdbEnv::Unchanged).
    uint64_t Generation() const { return m_generation; }
    uint64_t Round() const { return m_round; }

    ReadSlot& Slot(LmdbEnv& env) {
        if (m_slot == nullptr) m_slot = &env.gate.Claim();
        return *m_slot;
    }

    // The snapshot a read begins with: kept while nothing moved, else
    // renewed. `dropCursors` closes the object's cursors, for when the
    // transaction itself must go (a writable environment took over from the
    // read-only one its cursors were opened on).
    template <typename DropCursors>
    int Begin(LmdbEnv& env, DropCursors&& dropCursors) REQUIRES_SHARED(env.gate) {
        // A forked child's copy: its transaction is the parent's, in the
        // parent's slot of the reader table, which a renewal or a reset
        // would take from under the parent.
        if (env.Inherited()) return kOpenedElsewhere;
        Unhold(env);
        if (env.Broken()) return EIO;
        if (env.Damaged()) return MDB_CORRUPTED;
        const uint64_t gen = env.Generation();
        if (m_live && env.Unchanged(m_generation)) return 0;
        if (m_txn != nullptr && !env.Current(m_txn)) {
            dropCursors();
            Abort();
        }
        int rc;
        if (m_txn == nullptr) {
            rc = mdb_txn_begin(env.env(), nullptr, MDB_RDONLY, &m_txn);
        } else {
            if (m_live) mdb_txn_reset(m_txn);
            rc = mdb_txn_renew(m_txn);
        }
        // Whatever this thread reads after the snapshot, the generation among
        // it, is read after it (LmdbEnv::Commit argues why this is needed).
        std::atomic_thread_fence(std::memory_order_acquire);
        m_live = rc == 0;
        m_underReaderTable = m_live && env.ReadUnderReaderTable(m_txn);
        m_generation = gen;
        env.gate.Observed();  // the snapshot, for ThreadSanitizer (ReadGate.h)
        ++m_round;
        return rc;
    }
    // At the end of a read, outside the gate (LmdbEnv::EndRead). `env` is
    // null when the read closed the object (an upgrade's last step): the
    // transaction went with it.
    void End(LmdbEnv* env) {
        if (m_live && !m_held) m_live = env->EndRead(m_txn, m_underReaderTable, m_generation, *m_slot, m_held);
    }
    // Before a write through the object.
    void LetGoBeforeWrite(LmdbEnv& env) {
        if (env.Inherited()) return;  // and the write fails
        Unhold(env);
        if (m_live && m_underReaderTable) {
            mdb_txn_reset(m_txn);
            m_live = false;
        }
    }
    // The transaction goes, after `dropCursors` closed the object's
    // cursors, and the slot is given back.
    // In a forked child's copy, only the cursors' memory goes: the
    // transaction and its slot in the reader table are the parent's, and the
    // gate's state may be one that only a thread of the parent moves on.
    template <typename DropCursors>
    void Close(LmdbEnv& env, DropCursors&& dropCursors) {
        if (env.Inherited()) {
            dropCursors();
            m_txn = nullptr;
            m_live = false;
            m_held = false;
            m_slot = nullptr;
            return;
        }
        Unhold(env);
        dropCursors();
        Abort();
        if (m_slot != nullptr) env.gate.Give(*m_slot);
        m_slot = nullptr;
    }

private:
    // Takes the kept transaction back from the gate.
    void Unhold(LmdbEnv& env) {
        if (!m_held) return;
        m_held = false;
        if (!env.gate.Unhold(*m_slot)) m_live = false;
    }
    void Abort() {
        if (m_txn != nullptr) mdb_txn_abort(m_txn);
        m_txn = nullptr;
        m_live = false;
    }

    MDB_txn* m_txn = nullptr;
    bool m_live = false;
    bool m_held = false;              // in the gate's hands between reads
    bool m_underReaderTable = false;  // of m_txn, since its begin
    uint64_t m_generation = 0;
    uint64_t m_round = 0;
    ReadSlot* m_slot = nullptr;
};

}  // namespace I2::RecStore
