// Record-store tables over LMDB.
//
// Files of a table at path P:
//   P.dat  an LMDB environment (no sub-directory) holding, so that a record
//          and its index entries commit together:
//          "rec"   record id (uint64, native order, MDB_INTEGERKEY) -> record
//                  bytes (fixed part, then the variable part if any). Ids are
//                  given at add in rising order and never reused, so record
//                  order is add order.
//          "i<n>"  index n. Unique: key image -> record id (uint64, native).
//                  Duplicates: key image + record id (8 bytes, big-endian) ->
//                  nothing, so equal keys stay in add order.
//          "meta"  "desc" -> the table descriptor (TableSchema.h);
//                  "stale" -> present while a bulk load has left the indexes
//                  behind the records.
//   P.idx  a copy of the descriptor.
// Key images: the index's segments in order, integers big-endian, 16-byte
// fields as they are.
#include "platform/recstore/CTreeTableBase.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <map>
#include <vector>

#include "Utils/FixedWidth.h"
#include "platform/recstore/CTreeCursorBase.h"
#include "platform/recstore/LmdbEnv.h"
#include "platform/recstore/TableSchema.h"

// Record ids are LMDB integer keys, in the host's byte order; they are read
// and written here as little-endian.
static_assert(std::endian::native == std::endian::little, "record ids assume a little-endian host");

namespace I2 {

using RecStore::EnvRegistry;
using RecStore::EnvResult;
using RecStore::LmdbEnv;
using RecStore::TableSchema;

namespace {

constexpr uint32_t kInitialBufferSize = 4096;
// Bulk adds are written in transactions of this many records (or bytes).
constexpr size_t kBulkRecords = 65536;
constexpr size_t kBulkBytes = size_t(32) << 20;
// Index rebuilds append this many entries (or kBulkBytes) per transaction:
// small enough to stay clear of LMDB's dirty-page spill and to keep the file
// close to its data, large enough to cost nothing.
constexpr size_t kRebuildChunk = 262144;
constexpr int kQuitTestInterval = 1024;
// Index entries a bulk load keeps in memory at most (all indexes together):
// about 7 million records of three indexes of 8 to 16 bytes. Larger loads
// read the records back, one index at a time.
constexpr size_t kCollectLimit = size_t(256) << 20;

const char kDescKey[] = "desc";
const char kStaleKey[] = "stale";

MDB_val Val(const void* p, size_t n) { return MDB_val{n, const_cast<void*>(p)}; }
MDB_val Val(const std::string& s) { return Val(s.data(), s.size()); }

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int ReadWholeFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.clear();
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.append(chunk, size_t(n));
        if (out.size() > (1u << 20)) break;  // no descriptor is this long
    }
    ::close(fd);
    return 0;
}

// Writes `bytes` to `path` through a temporary file, synced and renamed.
int WriteFileDurably(const std::string& path, const std::string& bytes) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return e;
        }
        done += size_t(n);
    }
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) {
        ::unlink(tmp.c_str());
        return rc;
    }
    return RecStore::SyncParentDir(path);
}

std::string IndexName(size_t i) { return "i" + std::to_string(i); }

}  // namespace

// Everything that names LMDB stays here, out of the header.
struct CTreeTableBase::Impl {
    std::string path;
    std::shared_ptr<LmdbEnv> env;
    bool writer = false;
    TableSchema schema;
    MDB_dbi recDbi = 0;
    MDB_dbi metaDbi = 0;
    std::vector<MDB_dbi> indexDbi;

    // The read transaction is kept across calls and renewed only when the
    // environment's generation moved (a commit or a map growth happened);
    // every use holds the environment's page lock shared.
    MDB_txn* rtxn = nullptr;
    bool rtxnLive = false;
    uint64_t rtxnGeneration = 0;
    // One LMDB cursor per slot (0: records, 1 + n: index n), renewed lazily.
    std::vector<MDB_cursor*> cursors;
    std::vector<uint64_t> cursorGeneration;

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

    // Requires the page lock held shared.
    int BeginRead() {
        if (env->Broken()) return EIO;
        uint64_t gen = env->generation.load(std::memory_order_acquire);
        if (rtxnLive && gen == rtxnGeneration) return 0;
        int rc;
        if (rtxn == nullptr) {
            rc = mdb_txn_begin(env->env(), nullptr, MDB_RDONLY, &rtxn);
        } else {
            if (rtxnLive) mdb_txn_reset(rtxn);
            rc = mdb_txn_renew(rtxn);
        }
        rtxnLive = rc == 0;
        rtxnGeneration = gen;
        return rc;
    }
    int Cursor(size_t slot, MDB_cursor*& out) {
        if (cursors.size() <= slot) {
            cursors.resize(slot + 1, nullptr);
            cursorGeneration.resize(slot + 1, 0);
        }
        int rc = 0;
        if (cursors[slot] == nullptr) {
            rc = mdb_cursor_open(rtxn, SlotDbi(slot), &cursors[slot]);
        } else if (cursorGeneration[slot] != rtxnGeneration) {
            rc = mdb_cursor_renew(rtxn, cursors[slot]);
        }
        if (rc != 0) return rc;
        cursorGeneration[slot] = rtxnGeneration;
        out = cursors[slot];
        return 0;
    }
    void EndReads() {
        for (MDB_cursor* c : cursors) {
            if (c != nullptr) mdb_cursor_close(c);
        }
        cursors.clear();
        cursorGeneration.clear();
        batch.Clear();
        if (rtxn != nullptr) mdb_txn_abort(rtxn);
        rtxn = nullptr;
        rtxnLive = false;
    }
};

CTreeTableBase::CTreeTableBase() : m_impl(std::make_unique<Impl>()) {
    m_readBuffer.realloc_buffer(kInitialBufferSize);
    m_writeBuffer.realloc_buffer(kInitialBufferSize);
    m_keyBuffer.realloc_buffer(kInitialBufferSize);
    std::memset(m_readBuffer.data, 0, kInitialBufferSize);
    std::memset(m_writeBuffer.data, 0, kInitialBufferSize);
    std::memset(m_keyBuffer.data, 0, kInitialBufferSize);
}

CTreeTableBase::~CTreeTableBase() {
    Close();
    free_8byte_aligned_memory(m_readBuffer.data);
    free_8byte_aligned_memory(m_writeBuffer.data);
    free_8byte_aligned_memory(m_keyBuffer.data);
}

int CTreeTableBase::Upgrade(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    newRecord.realloc_buffer(oldRecord.used);
    std::memcpy(newRecord.data, oldRecord.data, oldRecord.used);
    newRecord.used = oldRecord.used;
    return 0;
}

const void* CTreeTableBase::GetCIndex(uint32_t, uint32_t& count) {
    count = 0;
    return nullptr;
}

int CTreeTableBase::Fail(int code, int engine, const std::string& message) {
    m_lastEngine = engine;
    if (code != TTableNoRecord) m_lastError = FXErrorUtil::ErrorErrNo(FX_LOC, code, "%s", message.c_str());
    return code;
}

bool CTreeTableBase::IsOpen() const { return m_impl->env != nullptr; }

uint64_t CTreeTableBase::GetCommitGeneration() const {
    return m_impl->env != nullptr ? m_impl->env->generation.load(std::memory_order_acquire) : 0;
}

int CTreeTableBase::Create(const std::string& path, int access) {
    if (IsOpen()) return Fail(TTableBadArgument, 0, "table object is already open on [" + m_impl->path + "]");
    (void)access;  // a new table is always opened for writing
    TableSchema schema;
    std::string why;
    if (!schema.Compile(*this, GetCurrentTableVersion(), why)) {
        return Fail(TTableBadArgument, 0, "bad schema for [" + path + "]: " + why);
    }
    std::string dat = path + ".dat", idx = path + ".idx";
    if (FileExists(idx)) return Fail(TTableExists, EEXIST, "table [" + path + "] exists");
    int fd = ::open(dat.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        return Fail(e == EEXIST ? TTableExists : TTableIoError, e,
                    "cannot create [" + dat + "]: " + RecStore::EngineText(e));
    }
    auto undo = [&](int code, int engine, const std::string& message) {
        m_impl->EndReads();
        EnvRegistry::Release(m_impl->env, true);
        ::unlink(dat.c_str());
        ::unlink(idx.c_str());
        return Fail(code, engine, message);
    };
    EnvResult er;
    m_impl->env = EnvRegistry::AcquireNew(dat, fd, er);
    if (!m_impl->env) {
        ::unlink(dat.c_str());
        return Fail(er.code, er.engine, er.message);
    }
    m_impl->writer = true;
    LmdbEnv& env = *m_impl->env;
    int rc = env.OpenDbi("rec", MDB_CREATE | MDB_INTEGERKEY, m_impl->recDbi);
    if (rc == 0) rc = env.OpenDbi("meta", MDB_CREATE, m_impl->metaDbi);
    m_impl->indexDbi.assign(schema.indexes.size(), 0);
    for (size_t i = 0; rc == 0 && i < schema.indexes.size(); ++i) {
        rc = env.OpenDbi(IndexName(i), MDB_CREATE, m_impl->indexDbi[i]);
    }
    std::string desc = schema.Descriptor();
    if (rc == 0) {
        MDB_dbi meta = m_impl->metaDbi;
        rc = env.Write([&](MDB_txn* txn) {
            MDB_val k = Val(kDescKey, sizeof kDescKey - 1), v = Val(desc);
            return mdb_put(txn, meta, &k, &v, 0);
        });
    }
    if (rc == 0) rc = env.Sync();
    if (rc != 0) return undo(TTableIoError, rc, "cannot create [" + dat + "]: " + RecStore::EngineText(rc));
    rc = WriteFileDurably(idx, desc);
    if (rc != 0) return undo(TTableIoError, rc, "cannot write [" + idx + "]: " + RecStore::EngineText(rc));
    m_impl->path = path;
    m_impl->schema = std::move(schema);
    m_version = m_impl->schema.version;
    m_readBuffer.realloc_buffer(m_impl->schema.fixedLength + 1);
    m_writeBuffer.realloc_buffer(m_impl->schema.fixedLength + 1);
    return TTableOk;
}

int CTreeTableBase::Open(const std::string& path, int access) { return OpenFile(path, access, false); }

int CTreeTableBase::OpenFile(const std::string& path, int access, bool allowOlder) {
    if (IsOpen()) return Fail(TTableBadArgument, 0, "table object is already open on [" + m_impl->path + "]");
    bool write = access != TTableAccessRead && access != TTableAccessReadNoWriters;
    std::string dat = path + ".dat", idx = path + ".idx";
    if (!FileExists(dat) || !FileExists(idx)) {
        return Fail(TTableFileMissing, ENOENT, "table [" + path + "] is missing a file");
    }
    EnvResult er;
    m_impl->env = EnvRegistry::Acquire(dat, write, er);
    if (!m_impl->env) return Fail(er.code, er.engine, er.message);
    m_impl->writer = write;
    auto fail = [&](int code, int engine, const std::string& message) {
        m_impl->EndReads();
        EnvRegistry::Release(m_impl->env, m_impl->writer);
        return Fail(code, engine, message);
    };
    LmdbEnv& env = *m_impl->env;
    int rc = env.OpenDbi("meta", 0, m_impl->metaDbi);
    if (rc != 0) {
        return fail(rc == MDB_NOTFOUND || rc == MDB_INCOMPATIBLE ? TTableFileDamaged : TTableIoError, rc,
                    "[" + dat + "] is not a table: " + RecStore::EngineText(rc));
    }
    std::string desc;
    bool stale = false;
    {
        std::shared_lock<std::shared_mutex> pages(env.pageLock);
        rc = m_impl->BeginRead();
        if (rc == 0) {
            MDB_val k = Val(kDescKey, sizeof kDescKey - 1), v;
            rc = mdb_get(m_impl->rtxn, m_impl->metaDbi, &k, &v);
            if (rc == 0) desc.assign(static_cast<const char*>(v.mv_data), v.mv_size);
            MDB_val sk = Val(kStaleKey, sizeof kStaleKey - 1), sv;
            if (rc == 0) stale = mdb_get(m_impl->rtxn, m_impl->metaDbi, &sk, &sv) == 0;
        }
    }
    uint32_t fileVersion = 0;
    if (rc != 0 || !TableSchema::DescriptorVersion(desc, fileVersion)) {
        return fail(TTableFileDamaged, rc, "[" + dat + "] has no valid table descriptor");
    }
    uint32_t current = GetCurrentTableVersion();
    if (fileVersion > current) {
        return fail(TTableVersionTooNew, 0,
                    "[" + path + "] is at table version " + std::to_string(fileVersion) +
                        ", newer than this program's " + std::to_string(current));
    }
    if (fileVersion < current && !allowOlder) {
        return fail(TTableNeedsUpgrade, 0, "[" + path + "] needs an upgrade");
    }
    TableSchema schema;
    std::string why;
    if (!schema.Compile(*this, fileVersion, why)) {
        return fail(TTableBadArgument, 0, "bad schema for [" + path + "]: " + why);
    }
    if (schema.Descriptor() != desc) {
        return fail(TTableFileDamaged, 0, "[" + path + "] does not hold this table's schema");
    }
    if (stale) return fail(TTableFileDamaged, 0, "[" + path + "] has indexes left unbuilt by a bulk load");
    rc = env.OpenDbi("rec", MDB_INTEGERKEY, m_impl->recDbi);
    m_impl->indexDbi.assign(schema.indexes.size(), 0);
    for (size_t i = 0; rc == 0 && i < schema.indexes.size(); ++i) {
        rc = env.OpenDbi(IndexName(i), 0, m_impl->indexDbi[i]);
    }
    if (rc != 0) return fail(TTableFileDamaged, rc, "[" + dat + "] lacks a part: " + RecStore::EngineText(rc));
    if (write) {
        // A replace that stopped between its two renames leaves the copy
        // behind; the data file's descriptor is the authority.
        std::string copy;
        if (ReadWholeFile(idx, copy) != 0 || copy != desc) WriteFileDurably(idx, desc);
    }
    // The read transaction began before the sub-databases were opened and
    // would not know their handles.
    m_impl->EndReads();
    m_impl->path = path;
    m_impl->schema = std::move(schema);
    m_version = fileVersion;
    m_readBuffer.realloc_buffer(m_impl->schema.fixedLength + 1);
    m_writeBuffer.realloc_buffer(m_impl->schema.fixedLength + 1);
    return TTableOk;
}

int CTreeTableBase::Close() {
    if (!IsOpen()) return TTableOk;
    int result = TTableOk;
    if (m_impl->suspended) {
        // Leaving a bulk load half done would leave the file unopenable.
        result = ResumeIndexingAndRebuild();
    }
    m_impl->EndReads();
    if (m_impl->writer) {
        int rc = m_impl->env->Sync();
        if (rc != 0 && result == TTableOk) result = Fail(TTableIoError, rc, "sync failed: " + RecStore::EngineText(rc));
    }
    EnvRegistry::Release(m_impl->env, m_impl->writer);
    m_impl->saved.clear();
    m_impl->hasLast = false;
    m_impl->suspended = false;
    m_impl->pendingBytes.clear();
    m_impl->pendingEnds.clear();
    m_impl->collected.Drop();
    m_override = nullptr;
    return result;
}

int CTreeTableBase::Sync() {
    if (!IsOpen()) return Fail(TTableNotOpen, 0, "table is not open");
    int rc = m_impl->env->Sync();
    return rc == 0 ? int(TTableOk) : Fail(TTableIoError, rc, "sync failed: " + RecStore::EngineText(rc));
}

namespace {

// The record a buffer holds: its length, checked against the schema.
int RecordLength(const TableSchema& schema, const ctree_buffer_t& buffer, uint32_t& length) {
    length = schema.varType != 0 ? buffer.used : schema.fixedLength;
    if (buffer.data == nullptr || length < schema.fixedLength || length > buffer.capacity) return TTableBadArgument;
    if (!schema.RecordIntact(buffer.data, length)) return TTableBadArgument;
    return TTableOk;
}

// The id the next added record gets; the caller holds the write lock.
int NextRecordId(LmdbEnv& env, MDB_txn* txn, MDB_dbi rec, uint64_t& id) {
    if (env.nextRecordId == 0) {
        MDB_cursor* c = nullptr;
        int rc = mdb_cursor_open(txn, rec, &c);
        if (rc != 0) return rc;
        MDB_val k, v;
        rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
        mdb_cursor_close(c);
        if (rc == MDB_NOTFOUND) {
            env.nextRecordId = 1;
        } else if (rc == 0) {
            env.nextRecordId = GetLE64(k.mv_data) + 1;
        } else {
            return rc;
        }
    }
    id = env.nextRecordId;
    return 0;
}

}  // namespace

int CTreeTableBase::FlushPending() {
    Impl& im = *m_impl;
    if (im.pendingEnds.empty()) return TTableOk;
    int rc = im.env->Write([&](MDB_txn* txn) {
        MDB_cursor* cur = nullptr;
        int r = mdb_cursor_open(txn, im.recDbi, &cur);
        uint32_t start = 0;
        Impl::Collected& col = im.collected;
        for (size_t n = 0; r == 0 && n < im.pendingEnds.size(); ++n) {
            uint64_t id = 0;
            r = NextRecordId(*im.env, txn, im.recDbi, id);
            if (r != 0) break;
            uint32_t end = im.pendingEnds[n];
            MDB_val k = Val(&id, 8), v = Val(im.pendingBytes.data() + start, end - start);
            r = mdb_cursor_put(cur, &k, &v, MDB_APPEND);
            if (r == 0) im.env->nextRecordId = id + 1;
            if (r == 0 && col.on) {
                for (size_t i = 0; i < col.entries.size(); ++i) {
                    const size_t keyLength = im.schema.indexes[i].keyLength;
                    PutBE64(col.entries[i].data() + (col.written + n) * (keyLength + 8) + keyLength, id);
                }
            }
            start = end;
        }
        if (cur != nullptr) mdb_cursor_close(cur);
        return r;
    }, im.pendingBytes.size() + 32 * im.pendingEnds.size());
    im.collected.written += im.pendingEnds.size();
    im.pendingBytes.clear();  // keeps the capacity for the next batch
    im.pendingEnds.clear();
    if (rc != 0) {
        im.collected.Drop();
        return Fail(TTableIoError, rc, "bulk add to [" + im.path + "] failed: " + RecStore::EngineText(rc));
    }
    return TTableOk;
}

int CTreeTableBase::AddRecord() {
    if (!IsOpen()) return Fail(TTableNotOpen, 0, "AddRecord on a closed table");
    Impl& im = *m_impl;
    if (!im.writer) return Fail(TTableReadOnly, EACCES, "table [" + im.path + "] was opened read only");
    const TableSchema& schema = im.schema;
    ctree_buffer_t& buffer = m_override != nullptr ? *m_override : m_writeBuffer;
    uint32_t length = 0;
    if (RecordLength(schema, buffer, length) != TTableOk) {
        return Fail(TTableBadArgument, EINVAL, "record to add is shorter than its variable part says");
    }
    if (im.suspended) {
        Impl::Collected& col = im.collected;
        if (col.on) {
            size_t bytes = 0;
            for (size_t i = 0; i < col.entries.size(); ++i) {
                std::vector<uint8_t>& e = col.entries[i];
                const size_t stride = schema.indexes[i].keyLength + 8u;
                if (e.size() < (col.rows + 1) * stride) e.resize(std::max(e.size() * 2, size_t(4096) * stride));
                schema.BuildKey(i, buffer.data, e.data() + col.rows * stride);
                bytes += e.size();
            }
            ++col.rows;
            if (bytes > kCollectLimit) col.Drop();
        }
        im.pendingBytes.insert(im.pendingBytes.end(), buffer.data, buffer.data + length);
        im.pendingEnds.push_back(uint32_t(im.pendingBytes.size()));
        if (im.pendingEnds.size() < kBulkRecords && im.pendingBytes.size() < kBulkBytes) return TTableOk;
        return FlushPending();
    }
    size_t indexCount = schema.indexes.size();
    uint8_t keys[8][RecStore::kMaxKeyLength + 8];
    std::vector<uint8_t> spill;
    auto keyAt = [&](size_t i) -> uint8_t* {
        return i < 8 ? keys[i] : spill.data() + (i - 8) * (RecStore::kMaxKeyLength + 8);
    };
    if (indexCount > 8) spill.resize((indexCount - 8) * (RecStore::kMaxKeyLength + 8));
    for (size_t i = 0; i < indexCount; ++i) schema.BuildKey(i, buffer.data, keyAt(i));
    int collided = -1;
    int rc = im.env->Write([&](MDB_txn* txn) {
        uint64_t id = 0;
        int r = NextRecordId(*im.env, txn, im.recDbi, id);
        if (r != 0) return r;
        // Unique indexes first: a collision then costs nothing.
        for (size_t i = 0; i < indexCount; ++i) {
            const RecStore::IndexInfo& idx = schema.indexes[i];
            if (idx.duplicates) continue;
            MDB_val k = Val(keyAt(i), idx.keyLength), v = Val(&id, 8);
            r = mdb_put(txn, im.indexDbi[i], &k, &v, MDB_NOOVERWRITE);
            if (r == MDB_KEYEXIST) collided = int(i);
            if (r != 0) return r;
        }
        for (size_t i = 0; i < indexCount; ++i) {
            const RecStore::IndexInfo& idx = schema.indexes[i];
            if (!idx.duplicates) continue;
            PutBE64(keyAt(i) + idx.keyLength, id);
            MDB_val k = Val(keyAt(i), idx.keyLength + 8), v = Val(nullptr, 0);
            r = mdb_put(txn, im.indexDbi[i], &k, &v, 0);
            if (r != 0) return r;
        }
        MDB_val k = Val(&id, 8), v = Val(buffer.data, length);
        r = mdb_put(txn, im.recDbi, &k, &v, MDB_APPEND);
        if (r != 0) return r;
        im.env->nextRecordId = id + 1;
        return 0;
    });
    if (rc == 0) return TTableOk;
    if (rc == MDB_KEYEXIST && collided >= 0) {
        return Fail(TTableDuplicateKey, TTableDuplicateKey,
                    "unique index " + std::to_string(collided) + " of [" + im.path + "] holds the key");
    }
    return Fail(TTableIoError, rc, "add to [" + im.path + "] failed: " + RecStore::EngineText(rc));
}

// Replaces record `id` with `record`, moving every index entry whose key
// changed, in one transaction. 2 (engine code 2) when a unique index holds a
// new key; then nothing changes.
static int RewriteRecord(LmdbEnv& env, const TableSchema& schema, MDB_dbi rec, const std::vector<MDB_dbi>& indexDbi,
                         uint64_t id, const char* record, uint32_t length, int& collided) {
    size_t indexCount = schema.indexes.size();
    size_t stride = RecStore::kMaxKeyLength + 8;
    std::vector<uint8_t> oldKeys(indexCount * stride), newKeys(indexCount * stride);
    for (size_t i = 0; i < indexCount; ++i) schema.BuildKey(i, record, newKeys.data() + i * stride);
    return env.Write([&](MDB_txn* txn) {
        MDB_val k = Val(&id, 8), v;
        int r = mdb_get(txn, rec, &k, &v);
        if (r != 0) return r;
        if (!env.Holds(txn, v) || !schema.RecordIntact(static_cast<const char*>(v.mv_data), uint32_t(v.mv_size))) {
            return MDB_CORRUPTED;
        }
        for (size_t i = 0; i < indexCount; ++i) {
            schema.BuildKey(i, static_cast<const char*>(v.mv_data), oldKeys.data() + i * stride);
        }
        for (size_t i = 0; i < indexCount; ++i) {
            const RecStore::IndexInfo& idx = schema.indexes[i];
            uint8_t* oldKey = oldKeys.data() + i * stride;
            uint8_t* newKey = newKeys.data() + i * stride;
            if (std::memcmp(oldKey, newKey, idx.keyLength) == 0) continue;
            if (idx.duplicates) {
                PutBE64(oldKey + idx.keyLength, id);
                PutBE64(newKey + idx.keyLength, id);
                MDB_val ok = Val(oldKey, idx.keyLength + 8), nk = Val(newKey, idx.keyLength + 8), none = Val(nullptr, 0);
                r = mdb_del(txn, indexDbi[i], &ok, nullptr);
                if (r == 0) r = mdb_put(txn, indexDbi[i], &nk, &none, 0);
            } else {
                MDB_val ok = Val(oldKey, idx.keyLength), nk = Val(newKey, idx.keyLength), idv = Val(&id, 8);
                r = mdb_put(txn, indexDbi[i], &nk, &idv, MDB_NOOVERWRITE);
                if (r == MDB_KEYEXIST) collided = int(i);
                if (r == 0) r = mdb_del(txn, indexDbi[i], &ok, nullptr);
            }
            if (r != 0) return r;
        }
        MDB_val nv = Val(record, length);
        return mdb_put(txn, rec, &k, &nv, 0);
    });
}

int CTreeTableBase::ModifyRecord() {
    if (!IsOpen()) return Fail(TTableNotOpen, 0, "ModifyRecord on a closed table");
    Impl& im = *m_impl;
    if (!im.writer) return Fail(TTableReadOnly, EACCES, "table [" + im.path + "] was opened read only");
    if (!im.hasLast) return Fail(TTableNoRecord, 0, "no record was looked up");
    uint32_t length = 0;
    if (RecordLength(im.schema, m_writeBuffer, length) != TTableOk) {
        return Fail(TTableBadArgument, EINVAL, "record is shorter than its variable part says");
    }
    int collided = -1;
    int rc = RewriteRecord(*im.env, im.schema, im.recDbi, im.indexDbi, im.lastRecordId, m_writeBuffer.data, length,
                           collided);
    if (rc == 0) return TTableOk;
    if (rc == MDB_KEYEXIST && collided >= 0) {
        return Fail(TTableDuplicateKey, TTableDuplicateKey, "unique index " + std::to_string(collided) + " holds the new key");
    }
    if (rc == MDB_NOTFOUND) return Fail(TTableNoRecord, rc, "record is gone");
    return Fail(TTableIoError, rc, "modify in [" + im.path + "] failed: " + RecStore::EngineText(rc));
}

int CTreeCursorBase::UpdateRecord() {
    if (m_table == nullptr) return int(m_errorCode = TTableNotOpen);
    return m_table->UpdateCursorRecord(*this);
}

int CTreeTableBase::UpdateCursorRecord(CTreeCursorBase& c) {
    if (!IsOpen()) return int(c.m_errorCode = Fail(TTableNotOpen, 0, "update on a closed table"));
    Impl& im = *m_impl;
    c.m_engineCode = 0;
    if (!im.writer) {
        c.m_engineCode = EACCES;
        return Fail(TTableReadOnly, EACCES, "table [" + im.path + "] was opened read only");
    }
    if (!c.m_positioned || c.IsInValid()) {
        // The read buffer holds another record (or none): writing it would
        // put that record's contents into this one.
        return Fail(TTableBadArgument, EINVAL, "cursor's record is not in the read buffer");
    }
    uint32_t length = 0;
    if (RecordLength(im.schema, m_readBuffer, length) != TTableOk) {
        return Fail(TTableBadArgument, EINVAL, "record is shorter than its variable part says");
    }
    int collided = -1;
    int rc = RewriteRecord(*im.env, im.schema, im.recDbi, im.indexDbi, c.m_recordId, m_readBuffer.data, length,
                           collided);
    if (rc == 0) return TTableOk;
    if (rc == MDB_KEYEXIST && collided >= 0) {
        c.m_engineCode = TTableDuplicateKey;
        return Fail(TTableDuplicateKey, TTableDuplicateKey,
                    "unique index " + std::to_string(collided) + " holds the new key");
    }
    c.m_engineCode = rc;
    if (rc == MDB_NOTFOUND) return Fail(TTableNoRecord, rc, "record is gone");
    return Fail(TTableIoError, rc, "update in [" + im.path + "] failed: " + RecStore::EngineText(rc));
}

int CTreeTableBase::LoadRecord(CTreeCursorBase& c, const void* record, size_t length) {
    const TableSchema& schema = m_impl->schema;
    bool intact = schema.varType == 0 ? length >= schema.fixedLength
                                      : schema.RecordIntact(static_cast<const char*>(record), uint32_t(length));
    if (!intact) {
        c.m_valid = false;
        c.m_hasReadVarPart = false;
        c.m_engineCode = MDB_CORRUPTED;
        return int(c.m_errorCode = Fail(TTableDamagedRecord, MDB_CORRUPTED,
                                        "record " + std::to_string(c.m_recordId) + " of [" + m_impl->path +
                                            "] is damaged: its variable part runs past the record"));
    }
    if (length + 1 > m_readBuffer.capacity) m_readBuffer.realloc_buffer(uint32_t(length) + 1);
    std::memcpy(m_readBuffer.data, record, length);
    m_readBuffer.data[length] = 0;
    m_readBuffer.used = uint32_t(length);
    c.m_readStamp = ++m_readStamp;
    c.m_valid = true;
    c.m_hasReadVarPart = true;
    c.m_errorCode = TTableOk;
    c.m_engineCode = 0;
    c.Patch();
    return TTableOk;
}

int CTreeTableBase::Land(CTreeCursorBase& c, size_t slot, const void* key, size_t keyLength, const void* value,
                         size_t valueLength) {
    Impl& im = *m_impl;
    c.m_positioned = true;
    if (slot == 0) {
        c.m_recordId = GetLE64(key);
        c.SetKey(nullptr, 0);
    } else {
        const RecStore::IndexInfo& idx = im.schema.indexes[slot - 1];
        c.SetKey(key, keyLength);
        if (keyLength < idx.keyLength + (idx.duplicates ? 8u : 0u) || (!idx.duplicates && valueLength != 8)) {
            c.m_valid = false;
            return int(c.m_errorCode = Fail(TTableFileDamaged, MDB_CORRUPTED, "malformed index entry in [" + im.path + "]"));
        }
        c.m_recordId = idx.duplicates ? GetBE64(static_cast<const char*>(key) + idx.keyLength) : GetLE64(value);
        m_keyBuffer.realloc_buffer(uint32_t(keyLength));
        std::memcpy(m_keyBuffer.data, key, keyLength);
        m_keyBuffer.used = idx.keyLength;
    }
    im.hasLast = true;
    im.lastRecordId = c.m_recordId;
    if (slot != 0) {
        if (c.m_keyOnly) {
            c.m_valid = false;
            c.m_hasReadVarPart = false;
            c.m_engineCode = 0;
            return int(c.m_errorCode = TTableOk);
        }
        MDB_val k = Val(&c.m_recordId, 8), v;
        int rc = mdb_get(im.rtxn, im.recDbi, &k, &v);
        if (rc != 0) {
            c.m_valid = false;
            c.m_engineCode = rc;
            return int(c.m_errorCode = Fail(TTableFileDamaged, rc,
                                            "index entry of [" + im.path + "] names a missing record"));
        }
        value = v.mv_data;
        valueLength = v.mv_size;
    }
    return LoadRecord(c, value, valueLength);
}

int CTreeTableBase::CursorFailure(CTreeCursorBase& c, int rc, const char* what) {
    c.m_engineCode = rc;
    if (rc == MDB_NOTFOUND) return int(c.m_errorCode = TTableNoRecord);
    return int(c.m_errorCode = Fail(TTableIoError, rc, std::string(what) + " failed: " + RecStore::EngineText(rc)));
}

int CTreeTableBase::LookUp(CTreeCursorBase& c, int index, int comparator, const void* keyImage) {
    c.m_table = this;
    c.m_index = index;
    c.m_positioned = false;
    c.m_valid = false;
    // A lookup that finds nothing leaves ModifyRecord nothing to replace.
    m_impl->hasLast = false;
    if (!IsOpen()) return int(c.m_errorCode = Fail(TTableNotOpen, 0, "lookup on a closed table"));
    Impl& im = *m_impl;
    if (index < 0 || size_t(index) >= im.schema.indexes.size() || keyImage == nullptr || comparator < 0 ||
        comparator > 4) {
        return int(c.m_errorCode = Fail(TTableBadArgument, EINVAL, "bad index, key or comparator"));
    }
    if (im.suspended) {
        return int(c.m_errorCode = Fail(TTableIndexSuspended, 0, "index lookup during a bulk load"));
    }
    const RecStore::IndexInfo& idx = im.schema.indexes[size_t(index)];
    const size_t keyLength = idx.keyLength;
    uint8_t probe[RecStore::kMaxKeyLength + 8];
    std::memcpy(probe, keyImage, keyLength);
    size_t probeLength = keyLength;
    if (idx.duplicates) {
        // The caller's suffix is ignored: comparators 1 and 4 must pass every
        // equal key, comparators 0, 2 and 3 must start before the first.
        bool high = comparator == TTableGreater || comparator == TTableLessOrEqual;
        std::memset(probe + keyLength, high ? 0xFF : 0x00, 8);
        probeLength += 8;
    }
    auto prefix = [&](const MDB_val& k) { return std::memcmp(k.mv_data, keyImage, keyLength); };

    std::shared_lock<std::shared_mutex> pages(im.env->pageLock);
    MDB_cursor* cur = nullptr;
    int rc = im.BeginRead();
    if (rc == 0) rc = im.Cursor(size_t(index) + 1, cur);
    if (rc != 0) {
        c.m_engineCode = rc;
        return int(c.m_errorCode = Fail(TTableIoError, rc, "read of [" + im.path + "] failed: " + RecStore::EngineText(rc)));
    }
    MDB_val k = Val(probe, probeLength), v;
    rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    switch (comparator) {
        case TTableEqual:
            if (rc == 0 && prefix(k) != 0) rc = MDB_NOTFOUND;
            break;
        case TTableGreater:
            while (rc == 0 && prefix(k) <= 0) rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            break;
        case TTableGreaterOrEqual:
            break;
        case TTableLess:
        case TTableLessOrEqual:
            if (rc == MDB_NOTFOUND) {
                rc = mdb_cursor_get(cur, &k, &v, MDB_LAST);
            } else if (rc == 0 && !(comparator == TTableLessOrEqual && prefix(k) <= 0)) {
                rc = mdb_cursor_get(cur, &k, &v, MDB_PREV);
            }
            while (rc == 0 && (comparator == TTableLess ? prefix(k) >= 0 : prefix(k) > 0)) {
                rc = mdb_cursor_get(cur, &k, &v, MDB_PREV);
            }
            break;
    }
    if (rc != 0) {
        return CursorFailure(c, rc, "lookup");
    }
    return Land(c, size_t(index) + 1, k.mv_data, k.mv_size, v.mv_data, v.mv_size);
}

int CTreeTableBase::ScanByIndex(CTreeCursorBase& c, int index, int op) {
    c.m_table = this;
    c.m_index = index;
    c.m_positioned = false;
    c.m_valid = false;
    m_impl->hasLast = false;
    if (!IsOpen()) return int(c.m_errorCode = Fail(TTableNotOpen, 0, "scan of a closed table"));
    Impl& im = *m_impl;
    if (index < -1 || index >= int(im.schema.indexes.size())) {
        return int(c.m_errorCode = Fail(TTableBadArgument, EINVAL, "bad index"));
    }
    if (index >= 0 && im.suspended) {
        return int(c.m_errorCode = Fail(TTableIndexSuspended, 0, "index scan during a bulk load"));
    }
    if (index < 0 && FlushPending() != TTableOk) return int(c.m_errorCode = TTableIoError);
    size_t slot = size_t(index + 1);
    std::shared_lock<std::shared_mutex> pages(im.env->pageLock);
    MDB_cursor* cur = nullptr;
    int rc = im.BeginRead();
    if (rc == 0) rc = im.Cursor(slot, cur);
    MDB_val k, v;
    if (rc == 0) rc = mdb_cursor_get(cur, &k, &v, op == TTableScanLast ? MDB_LAST : MDB_FIRST);
    if (rc != 0) {
        return CursorFailure(c, rc, "scan");
    }
    return Land(c, slot, k.mv_data, k.mv_size, v.mv_data, v.mv_size);
}

namespace {
// A step reads a few entries ahead; a walk that keeps stepping reads more.
constexpr size_t kFirstBatch = 4;
constexpr size_t kMaxBatch = 256;
}

// Defined here rather than with the rest of the cursor: a record-order
// walk's next record is usually in the table's read-ahead batch and still
// current (no commit since it was read; this object's own unwritten bulk
// adds would come after it), and serving it should cost little more than
// copying it.
int CTreeCursorBase::GetNext() {
    if (m_table == nullptr) return int(m_errorCode = TTableNotOpen);
    CTreeTableBase& t = *m_table;
    CTreeTableBase::Impl& im = *t.m_impl;
    CTreeTableBase::Impl::Batch& b = im.batch;
    if (m_index < 0 && b.slot == 0 && b.pos + 1 < b.count && b.entries[b.pos].recordId == m_recordId &&
        m_positioned && b.forward == (m_direction == TCursorForward) && im.pendingEnds.empty() &&
        b.generation == im.env->generation.load(std::memory_order_acquire)) {
        const CTreeTableBase::Impl::BatchEntry& e = b.entries[++b.pos];
        const uint32_t length = e.recordLength;  // checked whole when the batch was read
        ctree_buffer_t& read = t.m_readBuffer;
        if (length + 1 > read.capacity) read.realloc_buffer(length + 1);
        std::memcpy(read.data, b.bytes.data() + e.recordOffset, length);
        read.data[length] = 0;
        read.used = length;
        m_recordId = e.recordId;
        m_keyLength = 0;
        m_readStamp = ++t.m_readStamp;
        m_valid = true;
        m_hasReadVarPart = true;
        m_errorCode = TTableOk;
        m_engineCode = 0;
        im.hasLast = true;
        im.lastRecordId = e.recordId;
        Patch();
        return TTableOk;
    }
    return t.StepCursor(*this);
}

int CTreeTableBase::StepCursor(CTreeCursorBase& c) {
    Impl& im = *m_impl;
    Impl::Batch& b = im.batch;
    const size_t slot = size_t(c.m_index + 1);
    const bool forward = c.m_direction == TCursorForward;
    const bool keyOnly = slot != 0 && c.m_keyOnly;
    auto isCursorAt = [&](const Impl::BatchEntry& e) {
        if (e.recordId != c.m_recordId) return false;
        return slot == 0 || (e.keyLength == c.KeySize() &&
                             std::memcmp(b.bytes.data() + e.keyOffset, c.KeyData(), e.keyLength) == 0);
    };
    auto serve = [&]() {
        const Impl::BatchEntry& e = b.entries[b.pos];
        c.m_positioned = true;
        c.m_recordId = e.recordId;
        im.hasLast = true;
        im.lastRecordId = e.recordId;
        if (slot == 0) {
            c.m_keyLength = 0;
        } else {
            const char* key = b.bytes.data() + e.keyOffset;
            c.SetKey(key, e.keyLength);
            if (e.keyLength > m_keyBuffer.capacity) m_keyBuffer.realloc_buffer(e.keyLength);
            std::memcpy(m_keyBuffer.data, key, e.keyLength);
            m_keyBuffer.used = im.schema.indexes[slot - 1].keyLength;
            if (keyOnly) {
                c.m_valid = false;
                c.m_hasReadVarPart = false;
                c.m_engineCode = 0;
                return int(c.m_errorCode = TTableOk);
            }
        }
        // Checked whole when the batch was read.
        const uint32_t length = e.recordLength;
        if (length + 1 > m_readBuffer.capacity) m_readBuffer.realloc_buffer(length + 1);
        std::memcpy(m_readBuffer.data, b.bytes.data() + e.recordOffset, length);
        m_readBuffer.data[length] = 0;
        m_readBuffer.used = length;
        c.m_readStamp = ++m_readStamp;
        c.m_valid = true;
        c.m_hasReadVarPart = true;
        c.m_errorCode = TTableOk;
        c.m_engineCode = 0;
        c.Patch();
        return int(TTableOk);
    };
    // The walk's next entry is usually in the batch, still current: no
    // commit happened since it was read (this object's own unwritten bulk
    // adds come after every record it holds).
    const bool sameWalk = b.pos < b.count && c.m_positioned && b.slot == slot && b.forward == forward &&
                          b.keyOnly == keyOnly && isCursorAt(b.entries[b.pos]);
    if (sameWalk && b.pos + 1 < b.count && (slot != 0 || im.pendingEnds.empty()) &&
        b.generation == im.env->generation.load(std::memory_order_acquire)) {
        ++b.pos;
        return serve();
    }

    if (!IsOpen()) return int(c.m_errorCode = TTableNotOpen);
    if (!c.m_positioned) return int(c.m_errorCode = TTableNoRecord);
    if (c.m_index >= 0 && im.suspended) return int(c.m_errorCode = TTableIndexSuspended);
    if (c.m_index < 0 && !im.pendingEnds.empty() && FlushPending() != TTableOk) {
        return int(c.m_errorCode = TTableIoError);
    }
    // A walk that used up its batch reads a larger one next time.
    b.target = sameWalk && b.pos + 1 == b.count ? std::min(b.target * 2, kMaxBatch) : kFirstBatch;

    MDB_val saved = slot == 0 ? Val(&c.m_recordId, 8) : Val(c.KeyData(), c.KeySize());
    auto atSaved = [&](const MDB_val& k) {
        return k.mv_size == saved.mv_size && std::memcmp(k.mv_data, saved.mv_data, saved.mv_size) == 0;
    };
    std::shared_lock<std::shared_mutex> pages(im.env->pageLock);
    MDB_cursor* cur = nullptr;
    int rc = im.BeginRead();
    if (rc == 0) rc = im.Cursor(slot, cur);
    MDB_val k, v;
    if (rc == 0) {
        // The shared LMDB cursor is usually still where this cursor left it;
        // otherwise seek back to the stored key, which may have moved away.
        if (mdb_cursor_get(cur, &k, &v, MDB_GET_CURRENT) == 0 && atSaved(k)) {
            rc = mdb_cursor_get(cur, &k, &v, forward ? MDB_NEXT : MDB_PREV);
        } else {
            k = saved;
            rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
            if (forward) {
                if (rc == 0 && atSaved(k)) rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            } else if (rc == 0) {
                rc = mdb_cursor_get(cur, &k, &v, MDB_PREV);
            } else if (rc == MDB_NOTFOUND) {
                rc = mdb_cursor_get(cur, &k, &v, MDB_LAST);
            }
        }
    }
    if (rc != 0) {
        b.Clear();
        return CursorFailure(c, rc, "step");
    }
    // Copy this entry and the next ones; a problem with a later entry only
    // ends the batch early (the step that reaches it reports it).
    b.slot = slot;
    b.forward = forward;
    b.keyOnly = keyOnly;
    b.generation = im.rtxnGeneration;
    b.used = 0;
    b.count = 0;
    b.pos = 0;
    if (b.entries.size() < b.target) b.entries.resize(kMaxBatch);
    const TableSchema& schema = im.schema;
    const RecStore::IndexInfo* idx = slot == 0 ? nullptr : &schema.indexes[slot - 1];
    while (rc == 0 && b.count < b.target) {
        Impl::BatchEntry& e = b.entries[b.count];
        const void* record = v.mv_data;
        size_t recordLength = v.mv_size;
        if (slot == 0) {
            e.recordId = GetLE64(k.mv_data);
            e.keyOffset = uint32_t(b.used);
            e.keyLength = 0;
        } else {
            if (k.mv_size < idx->StoredLength() || (!idx->duplicates && v.mv_size != 8)) break;
            e.recordId = idx->duplicates ? GetBE64(static_cast<const char*>(k.mv_data) + idx->keyLength) : GetLE64(v.mv_data);
            recordLength = 0;
            if (!keyOnly) {
                MDB_val rk = Val(&e.recordId, 8), rv;
                if (mdb_get(im.rtxn, im.recDbi, &rk, &rv) != 0) break;
                record = rv.mv_data;
                recordLength = rv.mv_size;
            }
            e.keyLength = uint32_t(k.mv_size);
            e.keyOffset = b.Append(k.mv_data, k.mv_size);
        }
        if (!keyOnly) {
            bool intact = schema.varType == 0 ? recordLength >= schema.fixedLength
                                              : schema.RecordIntact(static_cast<const char*>(record), uint32_t(recordLength));
            if (!intact) break;
        }
        e.recordLength = uint32_t(recordLength);
        e.recordOffset = b.Append(record, recordLength);
        ++b.count;
        rc = mdb_cursor_get(cur, &k, &v, forward ? MDB_NEXT : MDB_PREV);
    }
    if (b.count == 0) {
        // The first entry itself is malformed: let Land report it.
        rc = mdb_cursor_get(cur, &k, &v, MDB_GET_CURRENT);
        b.Clear();
        if (rc != 0) return int(c.m_errorCode = TTableIoError);
        return Land(c, slot, k.mv_data, k.mv_size, v.mv_data, v.mv_size);
    }
    pages.unlock();
    return serve();
}

int CTreeTableBase::ValidateCursor(CTreeCursorBase& c) {
    if (!IsOpen()) return int(c.m_errorCode = TTableNotOpen);
    if (!c.m_positioned) return int(c.m_errorCode = TTableNoRecord);
    Impl& im = *m_impl;
    if (FlushPending() != TTableOk) return int(c.m_errorCode = TTableIoError);
    std::shared_lock<std::shared_mutex> pages(im.env->pageLock);
    int rc = im.BeginRead();
    MDB_val k = Val(&c.m_recordId, 8), v;
    if (rc == 0) rc = mdb_get(im.rtxn, im.recDbi, &k, &v);
    if (rc != 0) {
        c.m_valid = false;
        return CursorFailure(c, rc, "read");
    }
    if (c.m_index >= 0 && size_t(c.m_index) < im.schema.indexes.size()) {
        m_keyBuffer.realloc_buffer(uint32_t(c.KeySize()));
        std::memcpy(m_keyBuffer.data, c.KeyData(), c.KeySize());
        m_keyBuffer.used = im.schema.indexes[size_t(c.m_index)].keyLength;
    }
    return LoadRecord(c, v.mv_data, v.mv_size);
}

uint64_t CTreeTableBase::GetRecordCount() {
    if (!IsOpen()) return ~uint64_t(0);
    Impl& im = *m_impl;
    if (FlushPending() != TTableOk) return ~uint64_t(0);
    std::shared_lock<std::shared_mutex> pages(im.env->pageLock);
    MDB_stat st {};
    int rc = im.BeginRead();
    if (rc == 0) rc = mdb_stat(im.rtxn, im.recDbi, &st);
    if (rc != 0) {
        Fail(TTableIoError, rc, "count failed: " + RecStore::EngineText(rc));
        return ~uint64_t(0);
    }
    return st.ms_entries;
}

CTreeCursorBase CTreeTableBase::BaseScan(TCursorDirection direction) {
    CTreeCursorBase c;
    c.SetTable(this);
    c.SetIndexNum(-1);
    c.SetDirection(direction);
    c.SetErrorCode(ScanByIndex(c, -1, direction == TCursorForward ? TTableScanFirst : TTableScanLast));
    return c;
}

int CTreeTableBase::SaveContext(CTreeCursorBase* c) {
    if (c == nullptr) return Fail(TTableBadArgument, EINVAL, "no cursor");
    m_impl->saved[c] = Impl::Saved{c->m_index, c->m_direction, c->m_positioned, c->m_recordId,
                                   std::string(c->KeyData(), c->KeySize())};
    return TTableOk;
}

int CTreeTableBase::RestoreContext(CTreeCursorBase* c) {
    if (c == nullptr) return Fail(TTableBadArgument, EINVAL, "no cursor");
    auto it = m_impl->saved.find(c);
    if (it == m_impl->saved.end()) return Fail(TTableBadArgument, EINVAL, "no context saved for this cursor");
    Impl::Saved s = std::move(it->second);
    m_impl->saved.erase(it);
    c->m_table = this;
    c->m_index = s.index;
    c->m_direction = s.direction;
    c->m_positioned = s.positioned;
    c->m_recordId = s.recordId;
    c->SetKey(s.key.data(), s.key.size());
    if (!c->m_positioned) return TTableOk;
    int rc = ValidateCursor(*c);
    if (rc == TTableOk) {
        m_impl->hasLast = true;
        m_impl->lastRecordId = c->m_recordId;
    }
    return rc;
}

void CTreeTableBase::OverrideWriteBuffer(ctree_buffer_t* buffer) { m_override = buffer; }

int CTreeTableBase::SuspendIndexing() {
    if (!IsOpen()) return Fail(TTableNotOpen, 0, "SuspendIndexing on a closed table");
    Impl& im = *m_impl;
    if (!im.writer) return Fail(TTableReadOnly, EACCES, "table [" + im.path + "] was opened read only");
    if (im.suspended) return TTableOk;
    // Marked on disk first: a file whose bulk load never finished must not
    // open as if its indexes were whole.
    bool empty = false;
    int rc = im.env->Write([&](MDB_txn* txn) {
        MDB_stat st {};
        int r = mdb_stat(txn, im.recDbi, &st);
        empty = r == 0 && st.ms_entries == 0;
        MDB_val k = Val(kStaleKey, sizeof kStaleKey - 1), v = Val("1", 1);
        return r != 0 ? r : mdb_put(txn, im.metaDbi, &k, &v, 0);
    });
    if (rc != 0) return Fail(TTableIoError, rc, "cannot suspend indexing: " + RecStore::EngineText(rc));
    im.suspended = true;
    im.collected.Drop();
    if (empty) {
        im.collected.on = true;
        im.collected.entries.resize(im.schema.indexes.size());
    }
    return TTableOk;
}

namespace {

// The order of `count` index entries (`stride` bytes each, the key image
// first) by key image. The entries come in record order, so keeping equal
// keys in entry order sorts them by key image and record id. A radix sort
// on the first 8 key bytes (skipping the bytes every entry shares), then a
// comparison sort inside each run of equal prefixes: most keys differ early.
std::vector<uint32_t> SortedOrder(const uint8_t* entries, size_t count, size_t stride, size_t keyLength) {
    std::vector<uint32_t> order(count);
    auto entry = [&](size_t n) { return entries + n * stride; };
    bool sorted = true;
    for (size_t n = 1; n < count && sorted; ++n) sorted = std::memcmp(entry(n - 1), entry(n), keyLength) <= 0;
    if (sorted) {
        for (size_t n = 0; n < count; ++n) order[n] = uint32_t(n);
        return order;
    }
    struct Item {
        uint64_t prefix;
        uint32_t row;
    };
    const size_t prefixLength = std::min<size_t>(keyLength, 8);
    std::vector<Item> items(count), spare(count);
    std::vector<std::array<uint32_t, 256>> counts(8);
    for (auto& c : counts) c.fill(0);
    for (size_t n = 0; n < count; ++n) {
        uint8_t bytes[8] = {};
        std::memcpy(bytes, entry(n), prefixLength);
        uint64_t prefix = GetBE64(bytes);
        items[n] = Item{prefix, uint32_t(n)};
        for (int d = 0; d < 8; ++d) ++counts[size_t(d)][(prefix >> (8 * d)) & 0xFF];
    }
    for (int d = 0; d < 8; ++d) {  // least significant byte first; each pass keeps the order of equals
        std::array<uint32_t, 256>& c = counts[size_t(d)];
        if (std::find(c.begin(), c.end(), uint32_t(count)) != c.end()) continue;  // every entry shares it
        uint32_t at = 0;
        for (uint32_t& bucket : c) {
            uint32_t n = bucket;
            bucket = at;
            at += n;
        }
        for (const Item& item : items) spare[c[(item.prefix >> (8 * d)) & 0xFF]++] = item;
        items.swap(spare);
    }
    const size_t rest = keyLength - prefixLength;
    for (size_t from = 0; from < count;) {
        size_t to = from + 1;
        while (to < count && items[to].prefix == items[from].prefix) ++to;
        if (rest > 0 && to - from > 1) {
            std::sort(items.begin() + long(from), items.begin() + long(to), [&](const Item& a, const Item& b) {
                int c = std::memcmp(entry(a.row) + 8, entry(b.row) + 8, rest);
                return c < 0 || (c == 0 && a.row < b.row);
            });
        }
        from = to;
    }
    for (size_t n = 0; n < count; ++n) order[n] = items[n].row;
    return order;
}

}  // namespace

// Rebuilds index `i`: every entry (key image + big-endian record id), as a
// bulk load into an empty table kept them or else read from the records, is
// sorted, checked for a repeated unique key, then appended in chunks.
int CTreeTableBase::BuildIndex(size_t i) {
    Impl& im = *m_impl;
    const RecStore::IndexInfo& idx = im.schema.indexes[i];
    const size_t keyLength = idx.keyLength, stride = keyLength + 8;
    std::vector<uint8_t> entries;
    size_t count = 0;
    {
        std::shared_lock<std::shared_mutex> pages(im.env->pageLock);
        MDB_cursor* cur = nullptr;
        int rc = im.BeginRead();
        if (rc == 0) rc = im.Cursor(0, cur);
        MDB_stat st {};
        if (rc == 0) rc = mdb_stat(im.rtxn, im.recDbi, &st);
        if (rc != 0) return Fail(TTableIoError, rc, "rebuild read failed: " + RecStore::EngineText(rc));
        Impl::Collected& col = im.collected;
        const bool useCollected = col.on && col.rows == col.written && col.rows == st.ms_entries &&
                                  i < col.entries.size() && col.entries[i].size() >= col.rows * stride;
        if (useCollected) {
            entries = std::move(col.entries[i]);
            count = col.rows;
        } else {
            entries.resize(st.ms_entries * stride);
        }
        MDB_val k, v;
        for (rc = useCollected ? MDB_NOTFOUND : mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0 && count < st.ms_entries;
             rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
            if (v.mv_size < im.schema.fixedLength) {
                return Fail(TTableDamagedRecord, MDB_CORRUPTED, "record shorter than its fixed part");
            }
            uint8_t* e = entries.data() + count * stride;
            im.schema.BuildKey(i, static_cast<const char*>(v.mv_data), e);
            PutBE64(e + keyLength, GetLE64(k.mv_data));
            ++count;
        }
        if (rc != 0 && rc != MDB_NOTFOUND) return Fail(TTableIoError, rc, "rebuild read failed: " + RecStore::EngineText(rc));
    }
    std::vector<uint32_t> order = SortedOrder(entries.data(), count, stride, keyLength);
    auto entry = [&](uint32_t n) { return entries.data() + size_t(n) * stride; };
    if (!idx.duplicates) {
        for (size_t n = 1; n < count; ++n) {
            if (std::memcmp(entry(order[n - 1]), entry(order[n]), keyLength) == 0) {
                return Fail(TTableDuplicateKey, TTableDuplicateKey,
                            "rebuild: unique index " + std::to_string(i) + " of [" + im.path + "] would hold a key twice");
            }
        }
    }
    MDB_dbi dbi = im.indexDbi[i];
    const size_t chunk = std::min(kRebuildChunk, kBulkBytes / (stride + 16));
    for (size_t start = 0; start == 0 || start < count; start += chunk) {
        size_t end = std::min(count, start + chunk);
        int rc = im.env->Write([&](MDB_txn* txn) {
            int r = 0;
            if (start == 0) r = mdb_drop(txn, dbi, 0);
            MDB_cursor* cur = nullptr;
            if (r == 0) r = mdb_cursor_open(txn, dbi, &cur);
            for (size_t n = start; r == 0 && n < end; ++n) {
                uint8_t* e = entry(order[n]);
                if (idx.duplicates) {
                    MDB_val k = Val(e, stride), v = Val(nullptr, 0);
                    r = mdb_cursor_put(cur, &k, &v, MDB_APPEND);
                } else {
                    uint64_t id = GetBE64(e + keyLength);
                    MDB_val k = Val(e, keyLength), v = Val(&id, 8);
                    r = mdb_cursor_put(cur, &k, &v, MDB_APPEND);
                }
            }
            if (cur != nullptr) mdb_cursor_close(cur);
            return r;
        }, (end - start) * (stride + 16));
        if (rc != 0) return Fail(TTableIoError, rc, "rebuild write failed: " + RecStore::EngineText(rc));
        if (count == 0) break;
    }
    return TTableOk;
}

int CTreeTableBase::ResumeIndexingAndRebuild() {
    if (!IsOpen()) return Fail(TTableNotOpen, 0, "ResumeIndexingAndRebuild on a closed table");
    Impl& im = *m_impl;
    if (!im.suspended) return TTableOk;
    int rc = FlushPending();
    for (size_t i = 0; rc == TTableOk && i < im.schema.indexes.size(); ++i) rc = BuildIndex(i);
    im.collected.Drop();
    // On failure the table stays suspended and marked: its indexes are not whole.
    if (rc != TTableOk) return rc;
    int engine = im.env->Write([&](MDB_txn* txn) {
        MDB_val k = Val(kStaleKey, sizeof kStaleKey - 1);
        int r = mdb_del(txn, im.metaDbi, &k, nullptr);
        return r == MDB_NOTFOUND ? 0 : r;
    });
    if (engine != 0) return Fail(TTableIoError, engine, "cannot finish the rebuild: " + RecStore::EngineText(engine));
    im.suspended = false;
    return TTableOk;
}

CKoError CTreeTableBase::RemoveTable(const std::string& path) {
    std::string dat = path + ".dat", idx = path + ".idx";
    if (EnvRegistry::IsOpen(dat)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, TTableInUse, "table [%s] is open; close it before removing it",
                                       path.c_str());
    }
    EnvRegistry::Forget(dat);
    for (const std::string& file : {dat, idx}) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            int e = errno;
            return FXErrorUtil::ErrorErrNo(FX_LOC, e, "cannot remove [%s]: %s", file.c_str(),
                                           RecStore::EngineText(e).c_str());
        }
    }
    RecStore::SyncParentDir(dat);  // the removal is done; a lost sync only brings the files back
    return CKoError::Success();
}

CKoError CTreeTableBase::ReplaceTable(const std::string& tablePath, const std::string& newTablePath) {
    std::string dat = tablePath + ".dat", idx = tablePath + ".idx";
    std::string newDat = newTablePath + ".dat", newIdx = newTablePath + ".idx";
    if (EnvRegistry::IsOpen(dat) || EnvRegistry::IsOpen(newDat)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, TTableInUse, "table [%s] or [%s] is open; close both first",
                                       tablePath.c_str(), newTablePath.c_str());
    }
    if (!FileExists(newDat) || !FileExists(newIdx)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, TTableFileMissing, "new table [%s] is missing a file",
                                       newTablePath.c_str());
    }
    EnvRegistry::Forget(dat);
    EnvRegistry::Forget(newDat);
    // The descriptor copy goes first: should the second rename fail or never
    // happen, the old data file still opens (its own descriptor rules) and a
    // writer rewrites the copy.
    if (::rename(newIdx.c_str(), idx.c_str()) != 0) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "cannot rename [%s] to [%s]: %s", newIdx.c_str(), idx.c_str(),
                                       RecStore::EngineText(e).c_str());
    }
    if (::rename(newDat.c_str(), dat.c_str()) != 0) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "cannot rename [%s] to [%s]: %s", newDat.c_str(), dat.c_str(),
                                       RecStore::EngineText(e).c_str());
    }
    int rc = RecStore::SyncParentDir(dat);
    if (rc == 0) rc = RecStore::SyncParentDir(newDat);
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "cannot sync the directory of [%s]: %s", dat.c_str(),
                                       RecStore::EngineText(rc).c_str());
    }
    return CKoError::Success();
}

int CTreeTableBase::Upgrade(const std::string& path, CTreeTableBase* newTable, bool* quit) {
    if (newTable == nullptr || newTable == this || IsOpen() || newTable->IsOpen()) {
        return Fail(TTableBadArgument, EINVAL, "upgrade needs two closed table objects");
    }
    int rc = OpenFile(path, TTableAccessRead, true);
    if (rc != TTableOk) return rc;
    if (m_version == GetCurrentTableVersion()) {
        Close();
        return TTableOk;
    }
    const std::string tmp = path + ".upgrade";
    RemoveTable(tmp);  // what a crashed earlier attempt left; failing here shows at Create
    auto fail = [&](int code) {
        if (newTable->IsOpen()) {
            // Nothing of the copy is kept: skip the rebuild Close would do.
            newTable->m_impl->suspended = false;
            newTable->m_impl->pendingBytes.clear();
            newTable->m_impl->pendingEnds.clear();
            newTable->m_impl->collected.Drop();
            newTable->Close();
        }
        Close();
        RemoveTable(tmp);
        return code;
    };
    rc = newTable->Create(tmp, TTableAccessWrite);
    if (rc != TTableOk) {
        m_lastError = newTable->GetLastError();
        return fail(rc);
    }
    newTable->OverrideWriteBuffer(nullptr);
    rc = newTable->SuspendIndexing();
    if (rc != TTableOk) return fail(rc);
    Impl& im = *m_impl;
    ctree_buffer_t& out = newTable->m_writeBuffer;
    const uint32_t newFixed = newTable->m_impl->schema.fixedLength;
    CTreeCursorBase position;  // stands in for the record being copied
    position.m_table = this;
    uint64_t copied = 0;
    std::shared_lock<std::shared_mutex> pages(im.env->pageLock);
    MDB_cursor* cur = nullptr;
    rc = im.BeginRead();
    if (rc == 0) rc = im.Cursor(0, cur);
    MDB_val k, v;
    if (rc == 0) rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        if (copied++ % kQuitTestInterval == 0 && quit != nullptr && *quit) {
            pages.unlock();
            Fail(TTableQuit, 0, "upgrade of [" + path + "] stopped by its quit flag");
            return fail(TTableQuit);
        }
        position.m_recordId = GetLE64(k.mv_data);
        int r = LoadRecord(position, v.mv_data, v.mv_size);
        if (r != TTableOk) {
            pages.unlock();
            return fail(r);
        }
        out.realloc_buffer(newFixed + 1);
        std::memset(out.data, 0, newFixed);
        out.used = 0;
        if (Upgrade(m_readBuffer, out) != 0) {
            pages.unlock();
            Fail(TTableBadArgument, 0, "record upgrade hook failed");
            return fail(TTableBadArgument);
        }
        r = newTable->AddRecord();
        if (r != TTableOk) {
            pages.unlock();
            m_lastError = newTable->GetLastError();
            return fail(r);
        }
    }
    pages.unlock();
    if (rc != MDB_NOTFOUND) {
        Fail(TTableIoError, rc, "upgrade read failed: " + RecStore::EngineText(rc));
        return fail(TTableIoError);
    }
    if (quit != nullptr && *quit) {
        Fail(TTableQuit, 0, "upgrade of [" + path + "] stopped by its quit flag");
        return fail(TTableQuit);
    }
    rc = newTable->ResumeIndexingAndRebuild();
    if (rc != TTableOk) {
        m_lastError = newTable->GetLastError();
        return fail(rc);
    }
    rc = newTable->Close();  // syncs the new file
    if (rc != TTableOk) return fail(rc);
    Close();
    CKoError err = ReplaceTable(path, tmp);
    if (err.IsError()) {
        m_lastError = err;
        RemoveTable(tmp);
        return TTableIoError;
    }
    return TTableOk;
}

}  // namespace I2
