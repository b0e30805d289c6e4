#pragma once
// The job view's per-database state: the image, archive-file and dictionary
// id counters and the locks that every CommonView of one database
// shares.
//
// Lock order (outer first): the archive-file update lock or the dictionary
// lock, then the id-generation lock. The id-generation lock is the innermost;
// a caller may hold it across a whole image creation and draw ids inside it,
// since the sections are re-entrant.
#include <cstdint>
#include <string>

#include "CTreeDatabase/CTreeDb.h"
#include "platform/base/CKoError.h"
#include "platform/base/OxCriticalSection.h"

namespace I2 {

class CommonViewCache : public DbViewCache {
public:
    explicit CommonViewCache(const std::string& path);
    ~CommonViewCache() override;

    // Nothing of the job view is held in memory: success, nothing written.
    CKoError Flush() override;
    void HandleJobFailure() override;

    // Draw the next id of a counter (the first is 1). An id is never given
    // back. A counter that already stands on 0xFFFFFFFF has no id left: the
    // draw fails with 1001 and leaves the counter there, so an id in use is
    // never handed out twice.
    CKoError GetNewImageId(uint32_t& id);
    CKoError GetNewAfileId(uint32_t& id);
    CKoError GetNewSIId(uint32_t& id);

    // Seed a counter without the lock: only while the cache is not yet shared
    // (which the lock analysis cannot see).
    void SetLastImageId(uint32_t id) NO_THREAD_SAFETY_ANALYSIS { m_lastImageId = id; }
    void SetLastAfileId(uint32_t id) NO_THREAD_SAFETY_ANALYSIS { m_lastAfileId = id; }
    void SetLastSingleInstancedId(uint32_t id) NO_THREAD_SAFETY_ANALYSIS { m_lastSIId = id; }

    // Held by image creation as a whole (drawing ids re-enters it).
    OxCriticalSection* GetIdGenLock() RETURN_CAPABILITY(m_idGenLock) { return &m_idGenLock; }
    // Serialises archive-file creation and updates.
    OxCriticalSection* GetAfileUpdateLock() RETURN_CAPABILITY(m_afileUpdateLock) { return &m_afileUpdateLock; }
    // Held for a whole dictionary look-up-or-insert.
    OxCriticalSection* GetSingleInstanceIdGenLock() RETURN_CAPABILITY(m_siLock) { return &m_siLock; }
    // Held across each read-modify-write of the view-properties file (the
    // delayed-aging list), so two connections never drop each other's
    // entries. No other lock is taken while it is held.
    OxCriticalSection* GetViewPropsLock() RETURN_CAPABILITY(m_propsLock) { return &m_propsLock; }

    // Bytes counted as cached; the job view counts none today. No lock.
    uint64_t GetCacheMemoryUsage() const { return m_memoryUsage; }
    // Returns the memory usage and sets it to 0. No lock.
    uint64_t ClearCache();
    // "\nApprox Memory Usage   =\t<KiB>(KB)\n"
    std::string GetCacheStats() const;

private:
    CKoError DrawId(uint32_t& counter, const char* what, uint32_t& id) REQUIRES(m_idGenLock);

    uint64_t m_memoryUsage = 0;
    OxCriticalSection m_idGenLock ACQUIRED_AFTER(m_afileUpdateLock, m_siLock);
    OxCriticalSection m_afileUpdateLock;
    uint32_t m_lastImageId GUARDED_BY(m_idGenLock) = 0;
    uint32_t m_lastAfileId GUARDED_BY(m_idGenLock) = 0;
    uint32_t m_lastSIId GUARDED_BY(m_idGenLock) = 0;
    OxCriticalSection m_siLock;
    OxCriticalSection m_propsLock;
};

}  // namespace I2
