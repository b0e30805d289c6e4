#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"

namespace I2 {
namespace AccelSearch {

ReadSession::ReadSession(SearchAccelerator& owner) : accel(owner), readLock(owner.GetLock()) {}

CKoError ReadSession::Open() {
    CKoError err = accel.Open(termIndex, docOffsets, docIds, TTableAccessRead);
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

CKoError ReadKeyRecord(CKoFile& docOffsets, int64_t at, uint32_t version, const char* message,
                       DocIdOffsetRec& record) {
    char image[MIN_BLOCK_SIZE];
    uint64_t got = 0;
    CKoError err = AccelIo::ReadAt(docOffsets, at, image, sizeof(image), got);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (got == sizeof(image))
        record.DeNormalize(image);
    if (got != sizeof(image) || record.m_magic != DOCID_RECORD_MAGIC)
        return FXErrorUtil::ErrorErrNo(FX_LOC, 22, message, static_cast<long long>(at), static_cast<int>(version));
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
        log.Debug(log.getDebugLevel() > 1 ? function : "", "Error [%s] while searching in cache",
                  err.AsString().c_str());
}

}  // namespace AccelSearch
}  // namespace I2
