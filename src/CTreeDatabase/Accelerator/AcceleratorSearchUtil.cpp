/*
 * Implements ReadSession and the helpers the accelerator's searches share. A session takes the
 * accelerator's read lock on construction, and Open takes the kept read files or opens new ones.
 * Each read method then runs on m_files and passes its result through Files, so that file errors
 * reach NoteFilesFailed. The destructor hands the files back for the next session. ReadKeyRecord
 * checks a record's position against the header size and the records' end before it reads.
 */
#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {
namespace AccelSearch {

// The lock is held from here until the session is destroyed. The read methods need a prior
// successful Open, because they use m_files without a check.
ReadSession::ReadSession(SearchAccelerator& owner) : accel(owner), m_readLock(owner.GetLock()) {}

ReadSession::~ReadSession() {
    // A failed Open leaves m_files null, so half-opened files are never handed back.
    if (m_files)
        accel.ReturnReadFiles(std::move(m_files));
}

CKoError ReadSession::Open() {
    m_files = accel.TakeReadFiles();
    if (m_files)
        return CKoError::Success();
    auto files = std::make_unique<ReadFiles>();
    // Taken before the files are opened: a change meanwhile makes them stale.
    files->generation = accel.ReadGeneration();
    // On failure, the partly opened files are dropped with `files` when Open returns.
    CKoError err = accel.Open(files->termIndex, files->docOffsets, files->docIds, TTableAccessRead);
    if (!err.IsError())
        err = AccelIo::FileSize(files->docIds, files->docIdsSize);
    if (err.IsError())
        return Files(err).Push(FX_LOC);
    // No writer runs beside the read lock, so these are what this Open found.
    files->version = accel.GetFileVersion();
    files->numKeys = accel.GetNumKeys();
    files->recordsEnd = accel.GetDocOffsetEndOffset();
    m_files = std::move(files);
    return CKoError::Success();
}

ReadFilesChange::~ReadFilesChange() {
    // Runs on every exit from the scope, unwinding included, so an unfinished compaction also
    // makes the kept files stale.
    m_accel.InvalidateReadFiles();
}

CKoError ReadSession::Files(CKoError err) {
    if (err.IsError())
        accel.NoteFilesFailed(err);
    return err;
}

CKoError ReadSession::FindKey(const char* image, int64_t& at) {
    record_offset_t offset;
    CKoError err = m_files->termIndex.Lookup(image, nullptr, offset, TTableEqual);
    if (err.IsError())
        return Files(err).Push(FX_LOC);
    // A key that is not found gives 0, which lies inside the version header, so ReadKeyRecord
    // would refuse it as a record.
    at = offset.isValid() ? CKoFileOffset(offset) : 0;
    return CKoError::Success();
}

CKoError ReadSession::ReadRecord(int64_t at, const char* message, DocIdOffsetRec& record) {
    CKoError err = ReadKeyRecord(m_files->docOffsets, at, m_files->recordsEnd, m_files->version,
                                 ErrorCode::kInvalidArgument, message, record);
    // Files is called on success too and passes the result through unchanged.
    return Files(err).Push(FX_LOC);
}

CKoError ReadSession::FetchChain(int64_t newest, ResultSet& result) {
    CKoError err = AccelSearch::FetchChain(m_files->docIds, m_files->docIdsSize, m_files->buffer, newest, result);
    return Files(err).Push(FX_LOC);
}

CKoError ReadSession::FetchChains(const std::vector<int64_t>& chains, ResultSet& result) {
    for (int64_t newest : chains) {
        CKoError err = FetchChain(newest, result);
        // Stops at the first failing chain. Ids from earlier chains stay in `result`.
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

CKoError ReadSession::FirstMatching(int64_t newest, ResultSet& filter, bool& found) {
    CKoError err = FirstMatchingInChain(m_files->docIds, m_files->docIdsSize, m_files->buffer, newest, filter, found);
    return Files(err).Push(FX_LOC);
}

CKoError ReadSession::CollectChain(int64_t at, std::vector<int64_t>& chains) {
    DocIdOffsetRec record;
    CKoError err = ReadRecord(at, RECORD_MESSAGE, record);
    if (err.IsError())
        return err.Push(FX_LOC);
    chains.push_back(static_cast<int64_t>(record.m_newestBlock));
    return CKoError::Success();
}

CKoError ReadKeyRecord(CKoFile& docOffsets, int64_t at, int64_t end, uint32_t version, int code, const char* message,
                       DocIdOffsetRec& record) {
    // `image` is read only when the whole image fits between the header and `end`. Otherwise `got`
    // stays 0 and Decode sees no bytes, so an offset of 2 is reported as damage and never read.
    char image[MIN_BLOCK_SIZE];
    uint64_t got = 0;
    if (at >= static_cast<int64_t>(sizeof(ACCELERATOR_VERSION_HEADER)) &&
        at <= end - static_cast<int64_t>(sizeof(image))) {
        CKoError err = AccelIo::ReadAt(docOffsets, at, image, sizeof(image), got);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    // A short read near the file's end fails Decode in the same way.
    if (!record.Decode(image, got))
        return FXErrorUtil::ErrorErrNo(FX_LOC, code, message, static_cast<long long>(at), static_cast<int>(version));
    return CKoError::Success();
}

CKoError RequireKeyLength(const SearchAccelerator& accel, uint32_t expected, const char* operation) {
    if (accel.GetKeyLength() == expected)
        return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "%s needs keys of [%u] bytes; accelerator [%s] has [%u]", operation,
                                   expected, accel.getName().c_str(), accel.GetKeyLength());
}

CKoError LockRefused(const FXCodeLocation& where, const std::exception& refusal) {
    return FXErrorUtil::ErrorErrNo(where, ErrorCode::kGeneralFailure, "%s", refusal.what());
}

void LogCacheError(const Utils::DbgLogger& log, const char* function, const CKoError& err) {
    // Logged only at debug level 1 or higher; the caller continues either way.
    if (log.getDebugLevel() >= 1)
        log.Debug(LogFn(log, function), "Error [%s] while searching in cache", err.AsString().c_str());
}

namespace {

// Made at load, not behind a static's guard that a child could find held.
const Utils::DbgLogger g_accelLog;

}  // namespace

// Returns the logger built at load time, so no function-local static guard is involved.
const Utils::DbgLogger& AccelLog() { return g_accelLog; }

}  // namespace AccelSearch
}  // namespace I2
