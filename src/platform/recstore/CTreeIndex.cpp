// Key index files.
//
// The file is an LMDB environment (no sub-directory) with two sub-databases:
//   "keys"  key image (the index's key length) -> offset (8 bytes: low uint32
//           then high uint32, native order)
//   "meta"  "keylen" -> key length (uint32, native order)
#include "platform/recstore/CTreeIndex.h"

#include <fcntl.h>
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/ErrorCodes.h"
#include "platform/file/DurableFile.h"
#include "platform/recstore/KeptRead.h"
#include "platform/recstore/LmdbEnv.h"

namespace I2 {

using RecStore::EnvRegistry;
using RecStore::EnvResult;
using RecStore::LmdbEnv;

namespace {

constexpr uint32_t kMaxIndexKey = 64;
// Step operations of their own, beside LMDB's cursor operations.
constexpr int kStepNext = 1000;
constexpr int kStepPrev = 1001;
const char kKeyLenKey[] = "keylen";

MDB_val Val(const void* p, size_t n) { return MDB_val{n, const_cast<void*>(p)}; }

// The code of a failed LMDB call, in a read transaction or not: LMDB's
// finding of a damaged page (RecStore::IsReadDamage, RecStore::IsDamage) is
// the file's damage, marked for every handle on it; anything else an I/O
// error.
int FailureCode(LmdbEnv& env, int rc, bool read) {
    if (rc == RecStore::kOpenedElsewhere) return TTableInUse;
    if (!(read ? RecStore::IsReadDamage(rc) : RecStore::IsDamage(rc))) return TTableIoError;
    env.MarkDamaged();
    return TTableFileDamaged;
}

record_offset_t OffsetOf(const MDB_val& v) {
    record_offset_t o;
    if (v.mv_size == 8) {
        std::memcpy(&o.low, v.mv_data, 4);
        std::memcpy(&o.high, static_cast<const char*>(v.mv_data) + 4, 4);
    }
    return o;
}

}  // namespace

struct CTreeIndex::Impl {
    std::string path;
    std::shared_ptr<LmdbEnv> env;
    bool writer = false;
    uint32_t keyLength = 0;
    MDB_dbi keys = 0;
    MDB_dbi meta = 0;
    // Kept across calls (KeptRead.h), with the one cursor on "keys".
    RecStore::KeptRead read;
    MDB_cursor* cursor = nullptr;
    uint64_t cursorRound = 0;  // the transaction round the cursor was last renewed in
    bool hasLast = false;  // the key last returned, where NxtKey and PrvKey start
    std::string last;
    // The cursor stands on `last` in the live transaction, so a walk steps it
    // instead of seeking again; a renewed transaction (after a commit) has
    // lost the place.
    bool positioned = false;

    RecStore::ReadSlot& Slot() { return read.Slot(*env); }
    int BeginRead() REQUIRES_SHARED(env->gate) {
        int rc = read.Begin(*env, [this] { CloseCursor(); });
        if (rc != 0 || cursorRound == read.Round()) return rc;
        // A new snapshot: the cursor follows it, and has lost its place.
        positioned = false;
        rc = cursor == nullptr ? mdb_cursor_open(read.Txn(), keys, &cursor) : mdb_cursor_renew(read.Txn(), cursor);
        if (rc == 0) cursorRound = read.Round();
        return rc;
    }
    void EndOfRead() { read.End(env.get()); }
    void LetGoBeforeWrite() { read.LetGoBeforeWrite(*env); }
    void CloseCursor() {
        if (cursor != nullptr) mdb_cursor_close(cursor);
        cursor = nullptr;
        cursorRound = 0;
    }
    struct ReadEnd {
        Impl& im;
        ~ReadEnd() { im.EndOfRead(); }
    };
    void EndReads() {
        read.Close(*env, [this] { CloseCursor(); });
        positioned = false;
    }
};

CTreeIndex::CTreeIndex() : m_impl(std::make_unique<Impl>()) {}

CTreeIndex::~CTreeIndex() { (void)Close(); }  // a destructor has no one to report to

bool CTreeIndex::IsOpen() const { return m_impl->env != nullptr; }
uint32_t CTreeIndex::GetKeyLength() const { return m_impl->keyLength; }

CKoError CTreeIndex::Remove(const std::string& path) {
    EnvRegistry::Forget(path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "cannot remove [%s]: %s", path.c_str(),
                                       RecStore::EngineText(e).c_str());
    }
    return CKoError::Success();
}

CKoError CTreeIndex::Create(const std::string& path, uint32_t keyLength) {
    if (IsOpen()) return FXErrorUtil::ErrorErrNo(FX_LOC, TTableBadArgument, "key index is already open");
    if (keyLength == 0 || keyLength > kMaxIndexKey) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "key length %u is outside 1..%u", keyLength, kMaxIndexKey);
    }
    // A new private file: an existing name, a planted link included, is
    // refused, never opened or written through.
    int fd = -1;
    CKoError created = Utils::CreateNewFile(path, O_RDWR, fd);
    if (created.IsError()) {
        if (created.GetErrNo() == EEXIST) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, TTableExists, "cannot create [%s]: the name exists", path.c_str());
        }
        return created.Push(FX_LOC);
    }
    EnvResult er;
    Impl& im = *m_impl;
    im.env = EnvRegistry::AcquireNew(path, fd, er);
    if (!im.env) {
        ::unlink(path.c_str());
        return FXErrorUtil::ErrorErrNo(FX_LOC, er.code, "%s", er.message.c_str());
    }
    im.writer = true;
    int rc = im.env->OpenDbi("keys", MDB_CREATE, im.keys);
    if (rc == 0) rc = im.env->OpenDbi("meta", MDB_CREATE, im.meta);
    if (rc == 0) {
        rc = im.env->Write([&](MDB_txn* txn) {
            MDB_val k = Val(kKeyLenKey, sizeof kKeyLenKey - 1), v = Val(&keyLength, 4);
            return mdb_put(txn, im.meta, &k, &v, 0);
        });
    }
    if (rc == 0) rc = im.env->Sync();
    if (rc == 0) rc = Utils::SyncParentDirectory(path).GetErrNo();
    if (rc != 0) {
        // Removed first: the release then closes the file instead of
        // keeping it open for a reopening that can never come.
        ::unlink(path.c_str());
        EnvRegistry::Release(im.env, true);
        return FXErrorUtil::ErrorErrNo(FX_LOC, TTableIoError, "cannot create [%s]: %s", path.c_str(),
                                       RecStore::EngineText(rc).c_str());
    }
    im.path = path;
    im.keyLength = keyLength;
    return CKoError::Success();
}

CKoError CTreeIndex::Open(const std::string& path, int access) {
    if (IsOpen()) return FXErrorUtil::ErrorErrNo(FX_LOC, TTableBadArgument, "key index is already open");
    Impl& im = *m_impl;
    bool write = access != TTableAccessRead && access != TTableAccessReadNoWriters;
    EnvResult er;
    im.env = EnvRegistry::Acquire(path, write, er);
    if (!im.env) return FXErrorUtil::ErrorErrNo(FX_LOC, er.code, "%s", er.message.c_str());
    im.writer = write;
    int rc = im.env->OpenDbi("keys", 0, im.keys);
    if (rc == 0) rc = im.env->OpenDbi("meta", 0, im.meta);
    uint32_t keyLength = 0;
    if (rc == 0) {
        RecStore::OneOffRead read(im.env->gate);
        MDB_txn* txn = nullptr;
        rc = mdb_txn_begin(im.env->env(), nullptr, MDB_RDONLY, &txn);
        if (rc == 0) {
            im.env->gate.Observed();
            MDB_val k = Val(kKeyLenKey, sizeof kKeyLenKey - 1), v;
            rc = mdb_get(txn, im.meta, &k, &v);
            if (rc == 0 && v.mv_size == 4) std::memcpy(&keyLength, v.mv_data, 4);
            mdb_txn_abort(txn);
        }
    }
    if (rc != 0 && rc != MDB_NOTFOUND && rc != MDB_INCOMPATIBLE && !RecStore::IsReadDamage(rc)) {
        // Not the file's fault: too many readers, memory, the disk.
        EnvRegistry::Release(im.env, write);
        return FXErrorUtil::ErrorErrNo(FX_LOC, TTableIoError, "cannot read [%s]: %s", path.c_str(),
                                       RecStore::EngineText(rc).c_str());
    }
    if (rc != 0 || keyLength == 0 || keyLength > kMaxIndexKey) {
        if (RecStore::IsReadDamage(rc)) im.env->MarkDamaged();  // while held: other handles on the file stop too
        EnvRegistry::Release(im.env, write);
        return FXErrorUtil::ErrorErrNo(FX_LOC, TTableFileDamaged, "[%s] is not a key index (%s)", path.c_str(),
                                       RecStore::EngineText(rc).c_str());
    }
    im.path = path;
    im.keyLength = keyLength;
    im.hasLast = false;
    return CKoError::Success();
}

CKoError CTreeIndex::Close() {
    Impl& im = *m_impl;
    if (!im.env) return CKoError::Success();
    im.EndReads();
    // A forked child's copy of the handle lets go of it and nothing else.
    int rc = im.writer && !im.env->Inherited() ? im.env->Sync() : 0;
    EnvRegistry::Release(im.env, im.writer);
    im.hasLast = false;
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, TTableIoError, "sync of [%s] failed: %s", im.path.c_str(),
                                       RecStore::EngineText(rc).c_str());
    }
    return CKoError::Success();
}

// One positioning: op is MDB_FIRST or MDB_LAST, kStepNext or kStepPrev (from
// the key last returned), or -1..-5 for comparator 0..4 on `probe`. An end or
// a miss succeeds with an invalid offset.
CKoError CTreeIndex::Step(int op, const char* probe, char* key, record_offset_t& offset) {
    offset = record_offset_t();
    Impl& im = *m_impl;
    if (!im.env) return FXErrorUtil::ErrorErrNo(FX_LOC, TTableNotOpen, "key index is not open");
    const size_t n = im.keyLength;
    Impl::ReadEnd end{im};
    RecStore::ReadScope pages(im.env->gate, im.Slot());
    int rc = im.BeginRead();
    MDB_val k, v;
    auto cmp = [&](const MDB_val& found, const char* with) { return std::memcmp(found.mv_data, with, n); };
    if (rc == 0) {
        if (op == kStepNext || op == kStepPrev) {
            const bool forward = op == kStepNext;
            if (im.positioned) {
                rc = mdb_cursor_get(im.cursor, &k, &v, forward ? MDB_NEXT : MDB_PREV);
            } else {
                k = Val(im.last.data(), n);
                rc = mdb_cursor_get(im.cursor, &k, &v, MDB_SET_RANGE);
                if (forward) {
                    if (rc == 0 && cmp(k, im.last.data()) == 0) rc = mdb_cursor_get(im.cursor, &k, &v, MDB_NEXT);
                } else if (rc == MDB_NOTFOUND) {
                    rc = mdb_cursor_get(im.cursor, &k, &v, MDB_LAST);
                } else if (rc == 0) {
                    rc = mdb_cursor_get(im.cursor, &k, &v, MDB_PREV);
                }
            }
            // A walk must move on: a key that does not sort past the one
            // before can only come from a damaged file, and would loop.
            if (rc == 0 && k.mv_size == n) {
                const int order = cmp(k, im.last.data());
                if (forward ? order <= 0 : order >= 0) {
                    im.positioned = false;
                    im.hasLast = false;
                    return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                                   "damaged term index [%s]: a key walk met a key out of order",
                                                   im.path.c_str());
                }
            }
        } else if (op >= 0) {
            rc = mdb_cursor_get(im.cursor, &k, &v, MDB_cursor_op(op));
        } else {
            int comparator = -op - 1;
            k = Val(probe, n);
            rc = mdb_cursor_get(im.cursor, &k, &v, MDB_SET_RANGE);
            if (comparator == TTableEqual) {
                if (rc == 0 && cmp(k, probe) != 0) rc = MDB_NOTFOUND;
            } else if (comparator == TTableGreater) {
                if (rc == 0 && cmp(k, probe) == 0) rc = mdb_cursor_get(im.cursor, &k, &v, MDB_NEXT);
            } else if (comparator == TTableLess || comparator == TTableLessOrEqual) {
                if (rc == MDB_NOTFOUND) {
                    rc = mdb_cursor_get(im.cursor, &k, &v, MDB_LAST);
                } else if (rc == 0 && !(comparator == TTableLessOrEqual && cmp(k, probe) == 0)) {
                    rc = mdb_cursor_get(im.cursor, &k, &v, MDB_PREV);
                }
            }
        }
    }
    im.positioned = false;
    if (rc == MDB_NOTFOUND) {
        im.hasLast = false;
        return CKoError::Success();
    }
    if (rc != 0) {
        im.hasLast = false;
        return FXErrorUtil::ErrorErrNo(FX_LOC, FailureCode(*im.env, rc, true), "read of [%s] failed: %s", im.path.c_str(),
                                       RecStore::EngineText(rc).c_str());
    }
    if (k.mv_size != n || v.mv_size != 8) {
        im.hasLast = false;
        im.env->MarkDamaged();
        return FXErrorUtil::ErrorErrNo(FX_LOC, TTableFileDamaged, "[%s] holds a malformed entry", im.path.c_str());
    }
    if (key != nullptr) std::memcpy(key, k.mv_data, n);
    im.last.assign(static_cast<const char*>(k.mv_data), n);
    im.hasLast = true;
    im.positioned = true;
    offset = OffsetOf(v);
    return CKoError::Success();
}

CKoError CTreeIndex::Lookup(const char* key, char* foundKey, record_offset_t& offset, int comparator) {
    if (key == nullptr || comparator < 0 || comparator > 4) {
        offset = record_offset_t();
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "bad key or comparator %d", comparator);
    }
    CKoError err = Step(-comparator - 1, key, foundKey, offset);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError CTreeIndex::FrsKey(char* key, record_offset_t& offset) {
    CKoError err = Step(MDB_FIRST, nullptr, key, offset);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError CTreeIndex::LstKey(char* key, record_offset_t& offset) {
    CKoError err = Step(MDB_LAST, nullptr, key, offset);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError CTreeIndex::NxtKey(char* key, record_offset_t& offset) {
    if (!m_impl->hasLast) {
        offset = record_offset_t();
        return CKoError::Success();
    }
    CKoError err = Step(kStepNext, nullptr, key, offset);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError CTreeIndex::PrvKey(char* key, record_offset_t& offset) {
    if (!m_impl->hasLast) {
        offset = record_offset_t();
        return CKoError::Success();
    }
    CKoError err = Step(kStepPrev, nullptr, key, offset);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError CTreeIndex::InsertKey(const char* key, record_offset_t offset) {
    if (key == nullptr) return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "InsertKey needs a key and a valid offset");
    CKoError err = InsertKeys(std::vector<char>(key, key + m_impl->keyLength), {offset});
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError CTreeIndex::KeyCount(uint64_t& count) {
    count = 0;
    Impl& im = *m_impl;
    if (!im.env) return FXErrorUtil::ErrorErrNo(FX_LOC, TTableNotOpen, "key index is not open");
    Impl::ReadEnd end{im};
    RecStore::ReadScope pages(im.env->gate, im.Slot());
    int rc = im.BeginRead();
    MDB_stat stat;
    if (rc == 0) rc = mdb_stat(im.read.Txn(), im.keys, &stat);
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, FailureCode(*im.env, rc, true), "read of [%s] failed: %s",
                                       im.path.c_str(), RecStore::EngineText(rc).c_str());
    }
    count = stat.ms_entries;
    return CKoError::Success();
}

CKoError CTreeIndex::InsertKeys(const std::vector<char>& images, const std::vector<record_offset_t>& offsets) {
    Impl& im = *m_impl;
    if (!im.env) return FXErrorUtil::ErrorErrNo(FX_LOC, TTableNotOpen, "key index is not open");
    if (!im.writer) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, TTableReadOnly, "key index [%s] was opened read only", im.path.c_str());
    }
    const size_t n = im.keyLength;
    if (images.size() != offsets.size() * n) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "[%zu] key bytes for [%zu] offsets of [%zu] bytes", images.size(),
                                       offsets.size(), n);
    }
    for (const record_offset_t& offset : offsets) {
        if (!offset.isValid()) return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "InsertKey needs a key and a valid offset");
    }
    if (offsets.empty()) return CKoError::Success();
    // In key order, the puts walk the tree from left to right.
    std::vector<size_t> order(offsets.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return std::memcmp(&images[a * n], &images[b * n], n) < 0; });
    // Each entry takes its key, its value and a node header on a page, and
    // pages run about half full after splits.
    const size_t room = offsets.size() * (n + 8 + 16) * 2;
    im.LetGoBeforeWrite();
    int rc = im.env->Write(
        [&](MDB_txn* txn) {
            for (size_t i : order) {
                char value[8];
                std::memcpy(value, &offsets[i].low, 4);
                std::memcpy(value + 4, &offsets[i].high, 4);
                MDB_val k = Val(&images[i * n], n), v = Val(value, 8);
                int put = mdb_put(txn, im.keys, &k, &v, MDB_NOOVERWRITE);
                if (put != 0) return put;
            }
            return 0;
        },
        room);
    if (rc == MDB_KEYEXIST) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, TTableDuplicateKey, "key is already in [%s]", im.path.c_str());
    }
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, FailureCode(*im.env, rc, false), "insert into [%s] failed: %s",
                                       im.path.c_str(), RecStore::EngineText(rc).c_str());
    }
    return CKoError::Success();
}

}  // namespace I2
