#include "CTreeDatabase/CommonView/CommonViewCache.h"

#include <limits>

namespace I2 {

namespace {

constexpr int kGeneralFailure = 1001;

}  // namespace

CommonViewCache::CommonViewCache(const std::string& path) : DbViewCache(path) {}

CommonViewCache::~CommonViewCache() = default;

CKoError CommonViewCache::Flush() { return CKoError::Success(); }

void CommonViewCache::HandleJobFailure() {}

CKoError CommonViewCache::DrawId(uint32_t& counter, const char* what, uint32_t& id) {
    // Wrapping to 0 would hand out ids that records already carry.
    if (counter == std::numeric_limits<uint32_t>::max()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "No %s id left, the last one given is [%u]", what,
                                       counter);
    }
    id = ++counter;
    return CKoError::Success();
}

CKoError CommonViewCache::GetNewImageId(uint32_t& id) {
    OxCriticalSectionLock lock(m_idGenLock);
    CKoError err = DrawId(m_lastImageId, "image", id);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError CommonViewCache::GetNewAfileId(uint32_t& id) {
    OxCriticalSectionLock lock(m_idGenLock);
    CKoError err = DrawId(m_lastAfileId, "afile", id);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError CommonViewCache::GetNewSIId(uint32_t& id) {
    OxCriticalSectionLock lock(m_idGenLock);
    CKoError err = DrawId(m_lastSIId, "single instance", id);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

uint64_t CommonViewCache::ClearCache() {
    const uint64_t usage = m_memoryUsage;
    m_memoryUsage = 0;
    return usage;
}

std::string CommonViewCache::GetCacheStats() const {
    return "\nApprox Memory Usage   =\t" + std::to_string(m_memoryUsage >> 10) + "(KB)\n";
}

}  // namespace I2
