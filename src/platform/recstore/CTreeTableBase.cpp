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

#include "platform/base/FixedWidth.h"
#include "platform/file/DurableFile.h"
#include "platform/recstore/CTreeTableBaseImpl.h"

// Record ids are LMDB integer keys, in the host's byte order; they are read
// and written here as little-endian.
static_assert(std::endian::native == std::endian::little, "record ids assume a little-endian host");

namespace I2 {

using RecStore::EnvRegistry;
using RecStore::EnvResult;
using RecStore::LmdbEnv;
using RecStore::TableSchema;
using RecStore::Val;
using RecStore::kDescKey;
using RecStore::kStaleKey;

namespace {

// Starting size of each of the three record buffers; Create and Open later grow the read and write
// buffers to the schema's fixed length plus one when that is larger.
constexpr uint32_t kInitialBufferSize = 4096;

// stat follows links, so a link to an existing file counts as present; used where a table's files
// must already exist.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether anything, a link to nowhere included, has the name.
bool NameTaken(const std::string& path) {
    // lstat does not follow the link, so a dangling symbolic link still takes the name and Create
    // refuses it.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Returns 0 with the file's bytes in out, or the errno of the failing open or read; the descriptor
// is closed on every path, and a read interrupted by a signal is retried.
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
        // Reading stops once more than 1 MiB is held, so a huge file costs little memory; contents
        // that long cannot equal a descriptor, so the caller sees a mismatch.
        if (out.size() > (1u << 20)) break;  // no descriptor is this long
    }
    ::close(fd);
    return 0;
}

// Sub-database name of index i: index 0 is "i0", index 12 is "i12".
std::string IndexName(size_t i) { return "i" + std::to_string(i); }

}  // namespace

// Each buffer starts as 4096 zeroed bytes; realloc_buffer throws std::bad_alloc when the
// allocation fails instead of returning an error.
CTreeTableBase::CTreeTableBase() : m_impl(std::make_unique<Impl>()) {
    m_readBuffer.realloc_buffer(kInitialBufferSize);
    m_writeBuffer.realloc_buffer(kInitialBufferSize);
    m_keyBuffer.realloc_buffer(kInitialBufferSize);
    std::memset(m_readBuffer.data, 0, kInitialBufferSize);
    std::memset(m_writeBuffer.data, 0, kInitialBufferSize);
    std::memset(m_keyBuffer.data, 0, kInitialBufferSize);
}

// Close runs first, so a suspended bulk load is rebuilt and a writer synced before the buffers are
// freed; the code Close returns is not passed on from here.
CTreeTableBase::~CTreeTableBase() {
    Close();
    free_8byte_aligned_memory(m_readBuffer.data);
    free_8byte_aligned_memory(m_writeBuffer.data);
    free_8byte_aligned_memory(m_keyBuffer.data);
}

// The base hands out no index definitions: count is set to 0 and the result is null.
const void* CTreeTableBase::GetCIndex(uint32_t, uint32_t& count) {
    count = 0;
    return nullptr;
}

// Records a failure in m_lastError and returns the code to report. A file opened by another
// process becomes TTableInUse whatever code was asked; engine damage reported as an I/O or damage
// failure goes to Damage so the held environment is marked.
int CTreeTableBase::Fail(int code, int engine, const std::string& message) {
    if (engine == RecStore::kOpenedElsewhere) code = TTableInUse;
    if (RecStore::IsDamage(engine) && (code == TTableIoError || code == TTableFileDamaged)) {
        return Damage(engine, message);
    }
    m_lastEngine = engine;
    // A not-found is an ordinary outcome, so it leaves the previous error text in place.
    if (code != TTableNoRecord) m_lastError = FXErrorUtil::ErrorErrNo(FX_LOC, code, "%s", message.c_str());
    return code;
}

// Marks the held environment damaged when there is one, records the engine code and text, and
// always returns TTableFileDamaged.
int CTreeTableBase::Damage(int engine, const std::string& message) {
    if (m_impl->env) m_impl->env->MarkDamaged();
    m_lastEngine = engine;
    m_lastError = FXErrorUtil::ErrorErrNo(FX_LOC, TTableFileDamaged, "%s", message.c_str());
    return TTableFileDamaged;
}

// Read failures split two ways: engine codes IsReadDamage accepts mark the file damaged, anything
// else is an I/O error.
int CTreeTableBase::ReadFailure(int engine, const std::string& message) {
    return RecStore::IsReadDamage(engine) ? Damage(engine, message) : Fail(TTableIoError, engine, message);
}

bool CTreeTableBase::IsOpen() const { return m_impl->env != nullptr; }

// Zero while closed; otherwise the environment's settled generation.
uint64_t CTreeTableBase::GetCommitGeneration() const {
    return m_impl->env != nullptr ? m_impl->env->SettledGeneration() : 0;
}

// Compiles the current version's schema, creates P.dat exclusively, writes the descriptor into
// "meta", syncs, then writes P.idx; on success the object is open for writing. Any failure after
// the data file exists removes both files.
int CTreeTableBase::Create(const std::string& path, int access) {
    if (IsOpen()) return Fail(TTableBadArgument, 0, "table object is already open on [" + m_impl->path + "]");
    (void)access;  // a new table is always opened for writing
    TableSchema schema;
    std::string why;
    if (!schema.Compile(*this, GetCurrentTableVersion(), why)) {
        return Fail(TTableBadArgument, 0, "bad schema for [" + path + "]: " + why);
    }
    std::string dat = path + ".dat", idx = path + ".idx";
    // Nothing already at either name is used, a planted link least of all.
    if (NameTaken(idx)) return Fail(TTableExists, EEXIST, "table [" + path + "] exists");
    int fd = -1;
    // An EEXIST or ELOOP from the creation is reported as TTableExists, every other errno as
    // TTableIoError.
    CKoError created = Utils::CreateNewFile(dat, O_RDWR, fd);
    if (created.IsError()) {
        const int e = created.GetErrNo();
        return Fail(e == EEXIST || e == ELOOP ? TTableExists : TTableIoError, e,
                    "cannot create [" + dat + "]: " + created.AsString());
    }
    // Shared exit for failures once the environment is held: the read ends, both names are
    // removed, the environment is released as a writer, and the failure is recorded.
    auto undo = [&](int code, int engine, const std::string& message) {
        m_impl->EndReads();
        // Removed first: the release then closes the file instead of
        // keeping it open for a reopening that can never come.
        ::unlink(dat.c_str());
        ::unlink(idx.c_str());
        EnvRegistry::Release(m_impl->env, true);
        return Fail(code, engine, message);
    };
    EnvResult er;
    m_impl->env = EnvRegistry::AcquireNew(dat, fd, er);
    // No environment is held yet, so only the new data file needs removing.
    if (!m_impl->env) {
        ::unlink(dat.c_str());
        return Fail(er.code, er.engine, er.message);
    }
    // Marked as writer so Close later syncs the file and releases the environment as a writer.
    m_impl->writer = true;
    LmdbEnv& env = *m_impl->env;
    // The record database uses MDB_INTEGERKEY because record ids are native uint64 keys; each
    // index gets its own named database, all created empty. The chain stops at the first nonzero
    // rc, which then reaches undo.
    int rc = env.OpenDbi("rec", MDB_CREATE | MDB_INTEGERKEY, m_impl->recDbi);
    if (rc == 0) rc = env.OpenDbi("meta", MDB_CREATE, m_impl->metaDbi);
    m_impl->indexDbi.assign(schema.indexes.size(), 0);
    for (size_t i = 0; rc == 0 && i < schema.indexes.size(); ++i) {
        rc = env.OpenDbi(IndexName(i), MDB_CREATE, m_impl->indexDbi[i]);
    }
    // The descriptor is produced once and written to both files, so the copy matches the data
    // file's byte for byte.
    std::string desc = schema.Descriptor();
    if (rc == 0) {
        MDB_dbi meta = m_impl->metaDbi;
        rc = env.Write([&](MDB_txn* txn) {
            MDB_val k = Val(kDescKey, sizeof kDescKey - 1), v = Val(desc);
            return mdb_put(txn, meta, &k, &v, 0);
        });
    }
    // The sync makes the descriptor durable before the copy is written beside it.
    if (rc == 0) rc = env.Sync();
    if (rc != 0) return undo(TTableIoError, rc, "cannot create [" + dat + "]: " + RecStore::EngineText(rc));
    CKoError copied = Utils::ReplaceFileDurably(idx, desc);
    if (copied.IsError()) return undo(TTableIoError, copied.GetErrNo(), "cannot write [" + idx + "]: " + copied.AsString());
    m_impl->path = path;
    m_impl->schema = std::move(schema);
    m_version = m_impl->schema.version;
    // One byte beyond the fixed length; realloc_buffer never shrinks, so with the 4096 bytes
    // already allocated this only grows buffers for longer records.
    m_readBuffer.realloc_buffer(m_impl->schema.fixedLength + 1);
    m_writeBuffer.realloc_buffer(m_impl->schema.fixedLength + 1);
    return TTableOk;
}

// Only the current table version opens here; older files come back as TTableNeedsUpgrade.
int CTreeTableBase::Open(const std::string& path, int access) { return OpenFile(path, access, false); }

// Checks in order: both files exist, the environment is acquired, "meta" holds a descriptor whose
// version this program handles, the schema compiled at that version reproduces the descriptor
// exactly, and every sub-database is present. allowOlder lets an older version through instead of
// TTableNeedsUpgrade.
int CTreeTableBase::OpenFile(const std::string& path, int access, bool allowOlder) {
    if (IsOpen()) return Fail(TTableBadArgument, 0, "table object is already open on [" + m_impl->path + "]");
    // Access 0 and 3 read; every other value, unknown ones included, opens for writing.
    bool write = access != TTableAccessRead && access != TTableAccessReadNoWriters;
    std::string dat = path + ".dat", idx = path + ".idx";
    if (!FileExists(dat) || !FileExists(idx)) {
        return Fail(TTableFileMissing, ENOENT, "table [" + path + "] is missing a file");
    }
    EnvResult er;
    m_impl->env = EnvRegistry::Acquire(dat, write, er);
    if (!m_impl->env) return Fail(er.code, er.engine, er.message);
    m_impl->writer = write;
    // Failure exit after acquisition: the failure is recorded while the environment is still held
    // so Damage can mark it, then the read ends and the environment is released with the writer
    // flag it was acquired with.
    auto fail = [&](int code, int engine, const std::string& message) {
        code = Fail(code, engine, message);  // while the file is held: damage found is marked on it
        m_impl->EndReads();
        EnvRegistry::Release(m_impl->env, m_impl->writer);
        return code;
    };
    LmdbEnv& env = *m_impl->env;
    int rc = env.OpenDbi("meta", 0, m_impl->metaDbi);
    if (rc != 0) {
        // A missing or incompatible "meta" means the file is not a table; any other code is an I/O
        // failure.
        return fail(rc == MDB_NOTFOUND || rc == MDB_INCOMPATIBLE ? TTableFileDamaged : TTableIoError, rc,
                    "[" + dat + "] is not a table: " + RecStore::EngineText(rc));
    }
    std::string desc;
    bool stale = false;
    {
        Impl::ReadEnd end{*m_impl};
        RecStore::ReadScope pages(m_impl->env->gate, m_impl->Slot());
        rc = m_impl->BeginRead();
        if (rc == 0) {
            MDB_val k = Val(kDescKey, sizeof kDescKey - 1), v;
            rc = mdb_get(m_impl->read.Txn(), m_impl->metaDbi, &k, &v);
            // A value whose bytes are not inside the held mapping is treated as corruption instead
            // of being copied.
            if (rc == 0 && !m_impl->Held(m_impl->read.Txn(), v)) rc = MDB_CORRUPTED;
            if (rc == 0) desc.assign(static_cast<const char*>(v.mv_data), v.mv_size);
            MDB_val sk = Val(kStaleKey, sizeof kStaleKey - 1), sv;
            // The stale marker is looked up only after the descriptor was read; its absence is the
            // normal case, and any other failure replaces rc.
            const int found = rc == 0 ? mdb_get(m_impl->read.Txn(), m_impl->metaDbi, &sk, &sv) : MDB_NOTFOUND;
            stale = found == 0;
            if (found != 0 && found != MDB_NOTFOUND) rc = found;
        }
    }
    // MDB_NOTFOUND and read damage fall through to the descriptor check below and come back as
    // TTableFileDamaged.
    if (rc != 0 && rc != MDB_NOTFOUND && !RecStore::IsReadDamage(rc)) {
        // Not the file's fault: too many readers, memory, the disk.
        return fail(TTableIoError, rc, "cannot read [" + dat + "]: " + RecStore::EngineText(rc));
    }
    uint32_t fileVersion = 0;
    // desc stays empty whenever rc is nonzero, so both cases report a missing or unreadable
    // descriptor.
    if (rc != 0 || !TableSchema::DescriptorVersion(desc, fileVersion)) {
        return fail(TTableFileDamaged, rc, "[" + dat + "] has no valid table descriptor");
    }
    uint32_t current = GetCurrentTableVersion();
    // Example: a program at version 5 refuses a file at 6 with TTableVersionTooNew, and one at 4
    // with TTableNeedsUpgrade unless allowOlder is set.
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
    // The byte comparison catches a file of another table layout that carries an acceptable
    // version number.
    if (schema.Descriptor() != desc) {
        return fail(TTableFileDamaged, 0, "[" + path + "] does not hold this table's schema");
    }
    // A read-only open cannot rebuild the indexes, so readers see a table whose bulk load never
    // finished as damaged.
    if (stale && !write) {
        return fail(TTableFileDamaged, 0,
                    "[" + path + "] has indexes left unbuilt by a bulk load (an open for writing rebuilds them)");
    }
    // Opened without MDB_CREATE: a missing record or index database makes the table damaged, it is
    // not created here.
    rc = env.OpenDbi("rec", MDB_INTEGERKEY, m_impl->recDbi);
    m_impl->indexDbi.assign(schema.indexes.size(), 0);
    for (size_t i = 0; rc == 0 && i < schema.indexes.size(); ++i) {
        rc = env.OpenDbi(IndexName(i), 0, m_impl->indexDbi[i]);
    }
    if (rc != 0) {
        return fail(rc == MDB_NOTFOUND || rc == MDB_INCOMPATIBLE ? TTableFileDamaged : TTableIoError, rc,
                    "[" + dat + "] lacks a part: " + RecStore::EngineText(rc));
    }
    if (write) {
        // A replace that stopped between its two renames leaves the copy
        // behind; the data file's descriptor is the authority.
        std::string copy;
        // A failed read of the copy and a differing copy both lead to a rewrite.
        if (ReadWholeFile(idx, copy) != 0 || copy != desc) {
            // Only a convenience for tools that read the copy: a failure
            // here leaves the table as usable as it was.
            (void)Utils::ReplaceFileDurably(idx, desc);
        }
    }
    // The read transaction began before the sub-databases were opened and
    // would not know their handles.
    m_impl->EndReads();
    // From here the object is open; path, schema and version are set before a possible rebuild so
    // the rebuild and Close can use them.
    m_impl->path = path;
    m_impl->schema = std::move(schema);
    m_version = fileVersion;
    m_readBuffer.realloc_buffer(m_impl->schema.fixedLength + 1);
    m_writeBuffer.realloc_buffer(m_impl->schema.fixedLength + 1);
    if (stale) {
        // A bulk load stopped before its rebuild (its process died): the
        // records it committed are kept and the indexes are built from them.
        m_impl->suspended = true;
        // suspended is set so the rebuild below finds the table in the same state Close would
        // during a bulk load.
        rc = ResumeIndexingAndRebuild();
        if (rc != TTableOk) {
            // The error text is saved because Close may record its own failure over it.
            const CKoError why = m_lastError;
            m_impl->suspended = false;  // Close must not try the rebuild again
            Close();
            m_lastError = why;
            // Records a unique index cannot hold make a table that cannot
            // open whole, not a refused add.
            return rc == TTableDuplicateKey ? Fail(TTableFileDamaged, rc, why.AsString()) : rc;
        }
    }
    return TTableOk;
}

// Closing with nothing open succeeds. A suspended bulk load is finished, reads end, a writer
// syncs, and the environment is released; the first failure is the result, but every step still
// runs and all per-open state is cleared.
int CTreeTableBase::Close() {
    if (!IsOpen()) return TTableOk;
    int result = TTableOk;
    // A forked child's copy of the handle lets go of it and nothing else:
    // the load, the sync and the file are its parent's.
    const bool inherited = m_impl->env->Inherited();
    if (m_impl->suspended && !inherited) {
        // Leaving a bulk load half done would leave the file unopenable.
        result = ResumeIndexingAndRebuild();
    }
    m_impl->EndReads();
    if (m_impl->writer && !inherited) {
        int rc = m_impl->env->Sync();
        if (rc != 0 && result == TTableOk) result = Fail(TTableIoError, rc, "sync failed: " + RecStore::EngineText(rc));
    }
    EnvRegistry::Release(m_impl->env, m_impl->writer);
    // Saved cursor contexts, the looked-up record, pending bulk-load records and the write-buffer
    // override do not outlive the open.
    m_impl->saved.clear();
    m_impl->hasLast = false;
    m_impl->suspended = false;
    m_impl->pendingBytes.clear();
    m_impl->pendingEnds.clear();
    m_impl->collected.Drop();
    m_override = nullptr;
    return result;
}

// Forces the environment to disk; TTableNotOpen when closed.
int CTreeTableBase::Sync() {
    if (!IsOpen()) return Fail(TTableNotOpen, 0, "table is not open");
    int rc = m_impl->env->Sync();
    return rc == 0 ? int(TTableOk) : Fail(TTableIoError, rc, "sync failed: " + RecStore::EngineText(rc));
}

namespace {

// The record a buffer holds: its length, checked against the schema.
int RecordLength(const TableSchema& schema, const ctree_buffer_t& buffer, uint32_t& length) {
    // Fixed-length tables ignore buffer.used. Example: fixedLength 24 with a variable part and
    // used 30 gives length 30, which must not exceed capacity; used 20 is refused as shorter than
    // the fixed part.
    length = schema.varType != 0 ? buffer.used : schema.fixedLength;
    if (buffer.data == nullptr || length < schema.fixedLength || length > buffer.capacity) return TTableBadArgument;
    // The layout check decides whether the variable part is whole; a failure here is the caller's
    // bad argument, not file damage.
    if (!schema.RecordIntact(buffer.data, length)) return TTableBadArgument;
    return TTableOk;
}

}  // namespace

// Stores the write buffer's record (or the override's) under a new id, with an entry in every
// index, in one write transaction; during a bulk load it only collects the record. A collision on
// a unique index commits nothing.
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
    if (im.suspended) return AddPending(buffer.data, length);
    size_t indexCount = schema.indexes.size();
    // Key images of the first eight indexes live on the stack, further ones in a heap vector with
    // the same stride; each slot keeps 8 spare bytes for the id suffix of duplicate keys.
    uint8_t keys[8][RecStore::kMaxKeyLength + 8];
    std::vector<uint8_t> spill;
    auto keyAt = [&](size_t i) -> uint8_t* {
        return i < 8 ? keys[i] : spill.data() + (i - 8) * (RecStore::kMaxKeyLength + 8);
    };
    if (indexCount > 8) spill.resize((indexCount - 8) * (RecStore::kMaxKeyLength + 8));
    // Keys are built before the write begins, so the transaction does only database work.
    for (size_t i = 0; i < indexCount; ++i) schema.BuildKey(i, buffer.data, keyAt(i));
    int collided = -1;
    im.LetGoBeforeWrite();
    int rc = im.env->Write([&](MDB_txn* txn) {
        im.env->AssertWriting();
        uint64_t id = 0;
        // The id is chosen inside the transaction from the environment's cached next id.
        int r = NextRecordId(*im.env, txn, im.recDbi, id);
        if (r != 0) return r;
        // Unique indexes first: a collision then costs nothing.
        for (size_t i = 0; i < indexCount; ++i) {
            const RecStore::IndexInfo& idx = schema.indexes[i];
            if (idx.duplicates) continue;
            MDB_val k = Val(keyAt(i), idx.keyLength), v = Val(&id, 8);
            r = mdb_put(txn, im.indexDbi[i], &k, &v, MDB_NOOVERWRITE);
            // The colliding index is remembered so the error can name it; the nonzero return
            // aborts the transaction.
            if (r == MDB_KEYEXIST) collided = int(i);
            if (r != 0) return r;
        }
        for (size_t i = 0; i < indexCount; ++i) {
            const RecStore::IndexInfo& idx = schema.indexes[i];
            if (!idx.duplicates) continue;
            // The big-endian id suffix sorts equal keys by id, hence by add order. Example: key
            // image 00 07 with id 3 becomes 00 07 00 00 00 00 00 00 00 03.
            PutBE64(keyAt(i) + idx.keyLength, id);
            MDB_val k = Val(keyAt(i), idx.keyLength + 8), v = Val(nullptr, 0);
            r = mdb_put(txn, im.indexDbi[i], &k, &v, 0);
            if (r != 0) return r;
        }
        MDB_val k = Val(&id, 8), v = Val(buffer.data, length);
        // MDB_APPEND relies on ids rising: an id not above the last stored one fails with
        // MDB_KEYEXIST instead of inserting out of order.
        r = mdb_put(txn, im.recDbi, &k, &v, MDB_APPEND);
        if (r != 0) return r;
        // Advanced inside the transaction so the next add on this environment takes the following
        // id.
        im.env->nextRecordId = id + 1;
        return 0;
    });
    if (rc == 0) return TTableOk;
    // MDB_KEYEXIST with no index recorded comes from the record append and is reported as an I/O
    // failure.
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
    // Each index's old and new key images get a slot of kMaxKeyLength + 8 bytes so duplicate-index
    // keys can take their id suffix in place.
    size_t indexCount = schema.indexes.size();
    size_t stride = RecStore::kMaxKeyLength + 8;
    std::vector<uint8_t> oldKeys(indexCount * stride), newKeys(indexCount * stride);
    for (size_t i = 0; i < indexCount; ++i) schema.BuildKey(i, record, newKeys.data() + i * stride);
    return env.Write([&](MDB_txn* txn) {
        MDB_val k = Val(&id, 8), v;
        int r = mdb_get(txn, rec, &k, &v);
        if (r != 0) return r;
        // The stored record must lie inside the mapping and match the layout before old keys are
        // derived from it.
        if (!env.Holds(txn, v) || !schema.RecordIntact(static_cast<const char*>(v.mv_data), uint32_t(v.mv_size))) {
            return MDB_CORRUPTED;
        }
        // A record written back as it is stored changes nothing: no page is
        // copied, and the transaction commits nothing.
        if (v.mv_size == length && std::memcmp(v.mv_data, record, length) == 0) return 0;
        for (size_t i = 0; i < indexCount; ++i) {
            schema.BuildKey(i, static_cast<const char*>(v.mv_data), oldKeys.data() + i * stride);
        }
        for (size_t i = 0; i < indexCount; ++i) {
            const RecStore::IndexInfo& idx = schema.indexes[i];
            uint8_t* oldKey = oldKeys.data() + i * stride;
            uint8_t* newKey = newKeys.data() + i * stride;
            // Only the key bytes are compared, so an index whose key did not change is not
            // touched.
            if (std::memcmp(oldKey, newKey, idx.keyLength) == 0) continue;
            if (idx.duplicates) {
                PutBE64(oldKey + idx.keyLength, id);
                PutBE64(newKey + idx.keyLength, id);
                MDB_val ok = Val(oldKey, idx.keyLength + 8), nk = Val(newKey, idx.keyLength + 8), none = Val(nullptr, 0);
                // A duplicate entry is moved by deleting the old composite key and inserting the
                // new one; the id suffix keeps the new one from colliding.
                r = mdb_del(txn, indexDbi[i], &ok, nullptr);
                if (r == 0) r = mdb_put(txn, indexDbi[i], &nk, &none, 0);
            } else {
                MDB_val ok = Val(oldKey, idx.keyLength), nk = Val(newKey, idx.keyLength), idv = Val(&id, 8);
                // The new unique key goes in before the old is deleted, so a collision aborts the
                // transaction with the old entry still present.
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

// Replaces the looked-up record with the write buffer's contents; the override buffer is not used
// here. Every LookUp and ScanByIndex clears the looked-up mark first, so it must be set again
// before this succeeds.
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
    im.LetGoBeforeWrite();
    int rc = RewriteRecord(*im.env, im.schema, im.recDbi, im.indexDbi, im.lastRecordId, m_writeBuffer.data, length,
                           collided);
    if (rc == 0) return TTableOk;
    if (rc == MDB_KEYEXIST && collided >= 0) {
        return Fail(TTableDuplicateKey, TTableDuplicateKey, "unique index " + std::to_string(collided) + " holds the new key");
    }
    if (rc == MDB_NOTFOUND) return Fail(TTableNoRecord, rc, "record is gone");
    return Fail(TTableIoError, rc, "modify in [" + im.path + "] failed: " + RecStore::EngineText(rc));
}

// A cursor never attached to a table reports TTableNotOpen in its own error code.
int CTreeCursorBase::UpdateRecord() {
    if (m_table == nullptr) return int(m_errorCode = TTableNotOpen);
    return m_table->UpdateCursorRecord(*this);
}

// Writes the read buffer back as the record the cursor is on, identified by its record id. The
// cursor's engine code is cleared, then set to the cause of a failure.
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
    im.LetGoBeforeWrite();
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

// Positions c on index `index` by comparator against keyImage; the cursor is reset and marked
// unpositioned first, so every failure leaves it invalid.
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
    // The probe holds the caller's keyLength bytes, plus an 8-byte id suffix for duplicate
    // indexes.
    uint8_t probe[RecStore::kMaxKeyLength + 8];
    std::memcpy(probe, keyImage, keyLength);
    size_t probeLength = keyLength;
    if (idx.duplicates) {
        // The caller's suffix is ignored: comparators 1 and 4 must pass every
        // equal key, comparators 0, 2 and 3 must start before the first.
        bool high = comparator == TTableGreater || comparator == TTableLessOrEqual;
        // Example: duplicate index, key image "AB", comparator 1: the probe "AB" plus eight 0xFF
        // bytes sorts after every "AB" entry, so MDB_SET_RANGE lands on the first larger key.
        std::memset(probe + keyLength, high ? 0xFF : 0x00, 8);
        probeLength += 8;
    }
    // Compares only the key part of an entry with the caller's image, so duplicate suffixes never
    // affect a comparator.
    auto prefix = [&](const MDB_val& k) { return std::memcmp(k.mv_data, keyImage, keyLength); };


    Impl::ReadEnd end{im};
    RecStore::ReadScope pages(im.env->gate, im.Slot());
    MDB_cursor* cur = nullptr;
    int rc = im.BeginRead();
    // Cursor slot 0 is the record database (index -1 in ScanByIndex); index n uses slot n + 1.
    if (rc == 0) rc = im.Cursor(size_t(index) + 1, cur);
    if (rc != 0) {
        c.m_engineCode = rc;
        return int(c.m_errorCode = ReadFailure(rc, "read of [" + im.path + "] failed: " + RecStore::EngineText(rc)));
    }
    MDB_val k = Val(probe, probeLength), v;
    // MDB_SET_RANGE puts the cursor on the first entry at or above the probe, or gives
    // MDB_NOTFOUND when there is none.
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
            // With nothing at or above the probe the last entry is the candidate; otherwise the
            // landing entry is kept only for comparator 4 when it is not above the key, else the
            // cursor steps back once.
            if (rc == MDB_NOTFOUND) {
                rc = mdb_cursor_get(cur, &k, &v, MDB_LAST);
            } else if (rc == 0 && !(comparator == TTableLessOrEqual && prefix(k) <= 0)) {
                rc = mdb_cursor_get(cur, &k, &v, MDB_PREV);
            }
            // Further steps back skip entries not below (comparator 3) or above (comparator 4) the
            // key. Example: unique keys 10, 20, 30, comparator 3 with 20: SET_RANGE lands on 20,
            // one step back reaches 10, which the loop accepts.
            while (rc == 0 && (comparator == TTableLess ? prefix(k) >= 0 : prefix(k) > 0)) {
                rc = mdb_cursor_get(cur, &k, &v, MDB_PREV);
            }
            break;
    }
    if (rc != 0) {
        // Not found and stepping past either end arrive here with the engine's code.
        return CursorFailure(c, rc, "lookup");
    }
    return Land(c, size_t(index) + 1, k.mv_data, k.mv_size, v.mv_data, v.mv_size);
}

// op picks the first or last entry of index `index`, or of the record database, in add order, when
// index is -1.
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
    // Records held back by a bulk load are written before a scan of the record database so the
    // scan sees them.
    if (index < 0) {
        const int flushed = FlushPending();
        if (flushed != TTableOk) return int(c.m_errorCode = flushed);
    }
    size_t slot = size_t(index + 1);
    Impl::ReadEnd end{im};
    RecStore::ReadScope pages(im.env->gate, im.Slot());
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

// Returns all ones when closed, when pending records cannot be flushed, or when the count cannot
// be read; the count comes from the record database's statistics, without a walk.
uint64_t CTreeTableBase::GetRecordCount() {
    if (!IsOpen()) return ~uint64_t(0);
    Impl& im = *m_impl;
    if (FlushPending() != TTableOk) return ~uint64_t(0);
    Impl::ReadEnd end{im};
    RecStore::ReadScope pages(im.env->gate, im.Slot());
    MDB_stat st {};
    int rc = im.BeginRead();
    if (rc == 0) rc = mdb_stat(im.read.Txn(), im.recDbi, &st);
    if (rc != 0) {
        ReadFailure(rc, "count failed: " + RecStore::EngineText(rc));
        return ~uint64_t(0);
    }
    return st.ms_entries;
}

// The cursor comes back by value with its error code set, on the first record for a forward scan
// or the last for a backward one.
CTreeCursorBase CTreeTableBase::BaseScan(TCursorDirection direction) {
    CTreeCursorBase c;
    c.SetTable(this);
    c.SetIndexNum(-1);
    c.SetDirection(direction);
    c.SetErrorCode(ScanByIndex(c, -1, direction == TCursorForward ? TTableScanFirst : TTableScanLast));
    return c;
}

// One saved context per cursor address; saving again replaces the earlier one. The key bytes are
// copied.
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
    // The context is removed as it is restored, so each save serves one restore.
    Impl::Saved s = std::move(it->second);
    m_impl->saved.erase(it);
    c->m_table = this;
    c->m_index = s.index;
    c->m_direction = s.direction;
    c->m_positioned = s.positioned;
    c->m_recordId = s.recordId;
    c->SetKey(s.key.data(), s.key.size());
    // An unpositioned cursor needs no check; a positioned one is validated and, when it still
    // holds, becomes the record ModifyRecord replaces.
    if (!c->m_positioned) return TTableOk;
    int rc = ValidateCursor(*c);
    if (rc == TTableOk) {
        m_impl->hasLast = true;
        m_impl->lastRecordId = c->m_recordId;
    }
    return rc;
}

// Null returns AddRecord to the object's write buffer; Close also clears the override. The buffer
// must stay alive while it is set.
void CTreeTableBase::OverrideWriteBuffer(ctree_buffer_t* buffer) { m_override = buffer; }

// Refused while the table's data file is open; files already missing are not an error.
CKoError CTreeTableBase::RemoveTable(const std::string& path) {
    std::string dat = path + ".dat", idx = path + ".idx";
    if (EnvRegistry::IsOpen(dat)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, TTableInUse, "table [%s] is open; close it before removing it",
                                       path.c_str());
    }
    // Any handle the registry keeps for the closed file is dropped before its name disappears, as
    // in Create's failure path.
    EnvRegistry::Forget(dat);
    for (const std::string& file : {dat, idx}) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            int e = errno;
            return FXErrorUtil::ErrorErrNo(FX_LOC, e, "cannot remove [%s]: %s", file.c_str(),
                                           RecStore::EngineText(e).c_str());
        }
    }
    // The removal is done; a lost sync only brings the files back.
    (void)Utils::SyncParentDirectory(dat);
    return CKoError::Success();
}

// Moves the table at newTablePath over tablePath; both must be closed and the new one must have
// both files.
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
    // Handles the registry keeps for either closed file are dropped before the renames change what
    // the names refer to.
    EnvRegistry::Forget(dat);
    EnvRegistry::Forget(newDat);
    // The data file goes first: it holds the whole table, its descriptor
    // included, so its rename alone puts the new table in place and a new
    // table is never half moved. Should the copy's rename fail or never
    // happen, the table opens all the same (no open trusts the copy, and a
    // writer's rewrites it); the new copy stays under the new name, without
    // a data file beside it, for the caller to remove.
    if (::rename(newDat.c_str(), dat.c_str()) != 0) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "cannot rename [%s] to [%s]: %s", newDat.c_str(), dat.c_str(),
                                       RecStore::EngineText(e).c_str());
    }
    if (::rename(newIdx.c_str(), idx.c_str()) != 0) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "cannot rename [%s] to [%s]: %s", newIdx.c_str(), idx.c_str(),
                                       RecStore::EngineText(e).c_str());
    }
    // Both directories are synced so the renames survive a crash; the second only when the first
    // succeeded.
    CKoError err = Utils::SyncParentDirectory(dat);
    if (!err.IsError()) err = Utils::SyncParentDirectory(newDat);
    return err.Push(FX_LOC);
}

namespace RecStore {

// The next id is cached on the environment; 0 means not yet known, and then the highest stored id
// is read once. Example: last stored id 41 gives 42; an empty record database gives 1.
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
            // Stored ids are native integer keys, read as little-endian as the static_assert above
            // requires.
            env.nextRecordId = GetLE64(k.mv_data) + 1;
        } else {
            return rc;
        }
    }
    id = env.nextRecordId;
    return 0;
}

}  // namespace RecStore

}  // namespace I2
