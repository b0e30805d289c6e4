#pragma once
// The job view's per-database state: the image, archive-file and dictionary
// id counters, the name cache of the dictionary, and the locks that every
// CommonView of one database shares.
//
// Lock order (outer first): the view-properties lock; then the archive-file
// update lock or the dictionary lock; then the id-generation lock. The
// id-generation lock is the innermost but for the name-cache lock, which is
// held only inside this class and never around another; a caller may hold
// the id-generation lock across a whole image creation and draw ids inside
// it, since the sections are re-entrant.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "CTreeDatabase/CTreeDb.h"
#include "platform/base/CKoError.h"
#include "platform/base/OxCriticalSection.h"
#include "platform/idxutil/RWLock.h"

namespace I2 {

class CommonViewCache : public DbViewCache {
public:
    explicit CommonViewCache(const std::string& path);
    // The same, with the lock of the name cache given (tests pass one that
    // refuses, to see what callers make of a refused lock).
    CommonViewCache(const std::string& path, std::unique_ptr<Utils::RWLock> namesLock);
    ~CommonViewCache() override;

    // The name cache holds only what the table holds: success, nothing written.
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
    // entries; the outermost lock (see the order above).
    OxCriticalSection* GetViewPropsLock() RETURN_CAPABILITY(m_propsLock) { return &m_propsLock; }

    // ---- Name cache: the dictionary's answers, read through ----
    // A dictionary id never changes once given, so an entry never goes stale;
    // only answers read from or added to the table are remembered. The cache
    // is bounded: once its bytes would pass kNameCacheLimit it starts over.
    // Lookups and additions throw std::runtime_error when the name-cache lock
    // is refused (the callers at the job view's entry points catch it).
    static constexpr uint64_t kNameCacheLimit = 32u << 20;
    // The id of a text of one kind and case rule, if remembered.
    bool FindNameId(uint32_t kind, bool caseSensitive, const std::string& text, uint32_t& id);
    // The text of an id, if remembered.
    bool FindNameText(uint32_t id, std::string& text);
    // Remembers both directions: `text` is the stored text of `id`. Only a
    // cache, so the name is left out rather than the lock waited for while
    // others hold it: an ingesting thread would otherwise queue behind every
    // search that resolves names.
    void RememberName(uint32_t kind, bool caseSensitive, const std::string& text, uint32_t id);
    // Remembers id -> text only (the kind and case rule are unknown); the
    // same rule.
    void RememberNameText(uint32_t id, const std::string& text);
    // Forgets every name (compaction and close).
    void ClearNames();

    // Bytes the name cache holds, approximately. Read without a lock.
    uint64_t GetCacheMemoryUsage() const { return m_memoryUsage.load(std::memory_order_relaxed); }
    // Empties the name cache; returns the bytes it held.
    uint64_t ClearCache();
    // "\nApprox Memory Usage   =\t<KiB>(KB)\n"
    std::string GetCacheStats() const;

private:
    CKoError DrawId(uint32_t& counter, const char* what, uint32_t& id) REQUIRES(m_idGenLock);
    // Makes room for `bytes` more, starting over when the limit would pass.
    void ReserveNameBytes(uint64_t bytes) REQUIRES(m_namesLock);
    // Adds `id` -> `text`, and `key` -> `id` unless `key` is empty; leaves
    // them out when memory runs short.
    void RememberLocked(std::string key, uint32_t id, const std::string& text) REQUIRES(m_namesLock);
    uint64_t ClearNamesLocked() REQUIRES(m_namesLock);

    // Written only under m_namesLock; atomic so that GetCacheMemoryUsage may
    // read it without the lock.
    std::atomic<uint64_t> m_memoryUsage{0};
    OxCriticalSection m_idGenLock;
    OxCriticalSection m_afileUpdateLock;
    uint32_t m_lastImageId GUARDED_BY(m_idGenLock) = 0;
    uint32_t m_lastAfileId GUARDED_BY(m_idGenLock) = 0;
    uint32_t m_lastSIId GUARDED_BY(m_idGenLock) = 0;
    OxCriticalSection m_siLock;
    OxCriticalSection m_propsLock;
    std::unique_ptr<Utils::RWLock> m_namesLock;
    // Key: the kind's top nibble, the case rule and the text (ASCII-folded
    // under the case-insensitive rule, as the dictionary compares).
    std::unordered_map<std::string, uint32_t> m_nameIds GUARDED_BY(m_namesLock);
    std::unordered_map<uint32_t, std::string> m_nameTexts GUARDED_BY(m_namesLock);
};

}  // namespace I2
