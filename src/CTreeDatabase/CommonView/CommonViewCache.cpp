/*
 * Keeps the per-database counters that hand out image, archive-file and dictionary ids under one
 * critical section, and a two-way name cache under a reader-writer lock. The cache maps a key
 * built from kind, case rule and text to an id, and maps an id back to its text. Additions try the
 * write lock without waiting, and they are dropped when the lock is busy or memory runs out. Each
 * addition charges an estimated byte cost to an atomic counter, and when the next charge would
 * pass kNameCacheLimit both maps are emptied and counting starts again. Flush and HandleJobFailure
 * do nothing, because the cache holds only what the tables already hold.
 */
#include "CTreeDatabase/CommonView/CommonViewCache.h"

#include <limits>
#include <new>
#include <stdexcept>

#include "Utils/RWLockGuards.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// What one remembered entry costs beyond its text, roughly: a hash node and
// its bucket slot in each of the two maps.
constexpr uint64_t kNameEntryOverhead = 2 * 72;

// Only A to Z are folded; every other byte, including each byte of a non-ASCII UTF-8 sequence,
// passes through unchanged.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// One key per (kind, case rule, text as the dictionary compares it), so that
// the case-insensitive kinds find "README" under "Readme".
std::string NameKey(uint32_t kind, bool caseSensitive, const std::string& text) {
    std::string key;
    key.reserve(text.size() + 2);
    // Only the top four bits of kind go into the key, as one char. For kind 0x30000005 under the
    // 'I' rule, "README" and "Readme" both give the key 3, 'I', "readme".
    key += static_cast<char>(kind >> 28);
    key += caseSensitive ? 'S' : 'I';
    if (caseSensitive) {
        key += text;
    } else {
        for (char c : text) key += FoldAscii(c);
    }
    return key;
}

// A refused id-generation lock, caught at the entry point: 1001 with its reason.
CKoError IdLockRefused(const FXCodeLocation& where, const std::exception& refusal) {
    return FXErrorUtil::ErrorErrNo(where, kGeneralFailure, "%s", refusal.what());
}

}  // namespace

// Delegates with a fresh lock of its own; the second constructor keeps whatever lock it is given.
CommonViewCache::CommonViewCache(const std::string& path)
    : CommonViewCache(path, std::make_unique<Utils::RWLock>()) {}

CommonViewCache::CommonViewCache(const std::string& path, std::unique_ptr<Utils::RWLock> namesLock)
    : DbViewCache(path), m_namesLock(std::move(namesLock)) {}

CommonViewCache::~CommonViewCache() = default;

CKoError CommonViewCache::Flush() { return CKoError::Success(); }

void CommonViewCache::HandleJobFailure() {}

// Pre-increments, so a counter seeded at 0 gives 1 first. From 0xFFFFFFFE it gives 0xFFFFFFFF, and
// every later draw fails with the counter left where it is.
CKoError CommonViewCache::DrawId(uint32_t& counter, const char* what, uint32_t& id) {
    // Wrapping to 0 would hand out ids that records already carry.
    if (counter == std::numeric_limits<uint32_t>::max()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "No %s id left, the last one given is [%u]", what,
                                       counter);
    }
    id = ++counter;
    return CKoError::Success();
}

CKoError CommonViewCache::GetNewImageId(uint32_t& id) try {
    // A std::runtime_error thrown while taking the lock or drawing is caught below and returned as
    // a kGeneralFailure error that carries its message.
    OxCriticalSectionLock lock(m_idGenLock);
    return DrawId(m_lastImageId, "image", id).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return IdLockRefused(FX_LOC, e);
}

CKoError CommonViewCache::GetNewAfileId(uint32_t& id) try {
    OxCriticalSectionLock lock(m_idGenLock);
    return DrawId(m_lastAfileId, "afile", id).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return IdLockRefused(FX_LOC, e);
}

CKoError CommonViewCache::GetNewSIId(uint32_t& id) try {
    OxCriticalSectionLock lock(m_idGenLock);
    return DrawId(m_lastSIId, "single instance", id).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return IdLockRefused(FX_LOC, e);
}

bool CommonViewCache::FindNameId(uint32_t kind, bool caseSensitive, const std::string& text, uint32_t& id) {
    // The key is built before the lock is taken, so the string work is not done while readers
    // block writers.
    const std::string key = NameKey(kind, caseSensitive, text);
    Utils::ReadLockGuard lock(m_namesLock.get());
    auto found = m_nameIds.find(key);
    if (found == m_nameIds.end()) return false;
    id = found->second;
    return true;
}

bool CommonViewCache::FindNameText(uint32_t id, std::string& text) {
    Utils::ReadLockGuard lock(m_namesLock.get());
    auto found = m_nameTexts.find(id);
    if (found == m_nameTexts.end()) return false;
    text = found->second;
    return true;
}

void CommonViewCache::RememberName(uint32_t kind, bool caseSensitive, const std::string& text, uint32_t id) {
    std::string key = NameKey(kind, caseSensitive, text);
    // LockWrite(0) does not wait: when another thread holds the lock, this name is simply not
    // remembered.
    if (!m_namesLock->LockWrite(0)) return;
    RememberLocked(std::move(key), id, text);
    m_namesLock->UnlockWrite();
}

void CommonViewCache::RememberNameText(uint32_t id, const std::string& text) {
    if (!m_namesLock->LockWrite(0)) return;
    // An empty key tells RememberLocked to fill only the id-to-text map.
    RememberLocked(std::string(), id, text);
    m_namesLock->UnlockWrite();
}

void CommonViewCache::RememberLocked(std::string key, uint32_t id, const std::string& text) try {
    // The charge is the key and text bytes plus 144 bytes of overhead, or 72 when only one map is
    // filled. For example, an 8-byte key and a 6-byte text charge 158 bytes.
    ReserveNameBytes(key.size() + text.size() + (key.empty() ? kNameEntryOverhead / 2 : kNameEntryOverhead));
    if (!key.empty()) m_nameIds.emplace(std::move(key), id);
    m_nameTexts.emplace(id, text);
} catch (const std::bad_alloc&) {
    // Left out of the cache; the dictionary table still answers.
}

void CommonViewCache::ReserveNameBytes(uint64_t bytes) {
    uint64_t usage = m_memoryUsage.load(std::memory_order_relaxed);
    // Starting over is crude but bounded, and costs the next look-ups no
    // more than a cold cache does.
    if (usage + bytes > kNameCacheLimit) {
        // Example: a usage of 33554400 plus 158 passes 33554432 (32 MiB), so both maps are emptied
        // and usage restarts at 158.
        ClearNamesLocked();
        usage = 0;
    }
    m_memoryUsage.store(usage + bytes, std::memory_order_relaxed);
}

uint64_t CommonViewCache::ClearNamesLocked() {
    m_nameIds.clear();
    m_nameTexts.clear();
    // Returns the usage as it stood just before it was zeroed; ClearCache hands that value to its
    // caller.
    return m_memoryUsage.exchange(0, std::memory_order_relaxed);
}

void CommonViewCache::ClearNames() {
    Utils::WriteLockGuard lock(m_namesLock.get());
    ClearNamesLocked();
}

uint64_t CommonViewCache::ClearCache() try {
    Utils::WriteLockGuard lock(m_namesLock.get());
    return ClearNamesLocked();
} catch (const std::runtime_error& e) {
    // A refused write lock leaves the cache as it was and reports 0 bytes cleared. ClearNames has
    // no such catch and lets the exception through.
    EvDebug().Debug("CommonViewCache::ClearCache", "Name cache of [%s] not cleared: %s", GetPath().c_str(), e.what());
    return 0;
}

std::string CommonViewCache::GetCacheStats() const {
    // Shifting by 10 truncates to whole KiB, so 1536 bytes shows as 1(KB).
    return "\nApprox Memory Usage   =\t" + std::to_string(GetCacheMemoryUsage() >> 10) + "(KB)\n";
}

}  // namespace I2
