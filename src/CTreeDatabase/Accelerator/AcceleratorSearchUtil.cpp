#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {
namespace AccelSearch {

ReadSession::ReadSession(SearchAccelerator& owner) : accel(owner), readLock(owner.GetLock()) {}

CKoError ReadSession::Open() {
    CKoError err = accel.Open(termIndex, docOffsets, docIds, TTableAccessRead);
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

CKoError ReadSession::ReadRecord(int64_t at, const char* message, DocIdOffsetRec& record) {
    CKoError err = ReadKeyRecord(docOffsets, at, accel.GetDocOffsetEndOffset(), accel.GetFileVersion(),
                                 ErrorCode::kInvalidArgument, message, record);
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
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
    char image[MIN_BLOCK_SIZE];
    uint64_t got = 0;
    if (at >= static_cast<int64_t>(sizeof(ACCELERATOR_VERSION_HEADER)) &&
        at <= end - static_cast<int64_t>(sizeof(image))) {
        CKoError err = AccelIo::ReadAt(docOffsets, at, image, sizeof(image), got);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    if (!record.Decode(image, got))
        return FXErrorUtil::ErrorErrNo(FX_LOC, code, message, static_cast<long long>(at), static_cast<int>(version));
    return CKoError::Success();
}

CKoError FetchChains(CKoFile& docIds, const std::vector<int64_t>& chains, ResultSet& result) {
    for (int64_t newest : chains) {
        CKoError err = SearchAccelerator::FetchDocIds(docIds, newest, result);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

CKoError RequireKeyLength(const SearchAccelerator& accel, uint32_t expected, const char* operation) {
    if (accel.GetKeyLength() == expected)
        return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, 22, "%s needs keys of [%u] bytes; accelerator [%s] has [%u]", operation,
                                   expected, accel.getName().c_str(), accel.GetKeyLength());
}

void LogCacheError(const Utils::DbgLogger& log, const char* function, const CKoError& err) {
    if (log.getDebugLevel() >= 1)
        log.Debug(LogFn(log, function), "Error [%s] while searching in cache",
                  err.AsString().c_str());
}

const Utils::DbgLogger& AccelLog() {
    static const Utils::DbgLogger log;
    return log;
}

}  // namespace AccelSearch
}  // namespace I2
