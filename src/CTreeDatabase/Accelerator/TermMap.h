#pragma once
// The write cache of one accelerator: a hash table from key image to the ids
// added under that key since the last flush.
//
// Key images, bucket choice and equality by kind of key:
//   text token     image = the token's bytes up to its first zero byte, cut at
//                  the key length and zero-filled; bucket = compute_hash of
//                  the token & mask; compared like strncmp over the key length
//   prefixed key   image = the key-length bytes as given; bucket =
//                  compute_hash of those bytes & mask; compared with memcmp
//   numeric key    image = the value's 8 bytes big-endian; bucket = the value
//                  itself & mask; compared with memcmp
// All key images and id bytes come from one MemoryPool, so a flush releases
// them with one call. Memory use, which the accelerator compares with its
// limit after every add, is the pool's consumption plus ELEMENT_BYTES per key.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/DocIdBlock.h"
#include "platform/base/CKoError.h"
#include "platform/base/OxCriticalSection.h"
#include "platform/idxsrvutil/MemoryPool.h"

namespace I2 {

class ResultSet;

// One cached key: its image in the pool and its id list.
struct Element {
    Element(char* key, MemoryPool& pool) : m_key(key), m_docIds(pool) {}

    char* m_key;          // key-length bytes in the cache's pool
    DocIdBlock m_docIds;
};

class TermMap {
public:
    using Bucket = std::vector<Element*>;

    // Accounting charge of one cached key: the size of its element record.
    static constexpr uint64_t ELEMENT_BYTES = 56;
    // Masks at or above this are clamped to MAX_BUCKET_MASK.
    static constexpr uint64_t MAX_BUCKET_MASK = 0xFFFF;
    // Longest key image the term index takes.
    static constexpr uint32_t MAX_KEY_LENGTH = 64;

    TermMap(uint32_t keyLength, uint64_t bucketMask);
    // Frees the elements still cached as well: a map destroyed without a
    // successful flush must not leak them.
    ~TermMap();
    TermMap(const TermMap&) = delete;
    TermMap& operator=(const TermMap&) = delete;

    // The four adds take the lock, report the memory use after the add through
    // `memory` and return 0.
    int AddDocIdtoBlock(uint32_t hash, const char* token, uint64_t id, uint64_t& memory);
    int AddPrefixDocIdtoBlock(uint32_t hash, const char* key, uint64_t id, uint64_t& memory);
    int AddDocIdtoBlock(uint64_t key, uint64_t id, uint64_t& memory);
    // An empty list still creates the key, with no ids.
    int AddDocIdstoBlock(uint64_t key, const std::vector<uint64_t>& ids, uint64_t& memory);

    // Searches of the cache. Each holds the lock for its whole run and only
    // adds to the caller's sets. The exact searches stop at the first failing
    // fetch; the pattern and range searches go on past one.
    // A token, found in bucket hash & mask by text comparison.
    CKoError SearchToken(uint32_t hash, const char* token, ResultSet& result);
    // A key of key-length bytes, found in bucket hash & mask by byte comparison.
    CKoError SearchPrefixToken(uint32_t hash, const char* key, ResultSet& result);
    // Numeric keys, in the order given; a key given twice adds its ids twice.
    CKoError Search(const std::vector<uint64_t>& keys, ResultSet& result);
    CKoError Search(ResultSet& keys, ResultSet& result);
    // Every text key the pattern matches, ignoring case.
    CKoError PatternSearch(const std::string& pattern, char delimiter, ResultSet& result);
    // The same; the ids of keys the pattern does not match but `probable`
    // accepts go to `probableIds`.
    CKoError PatternSearch(const std::string& pattern, char delimiter, ResultSet& result,
                           const std::function<bool(const char* key)>& probable, ResultSet& probableIds);
    // Every numeric key in [low, high] under the accelerators' boundary rule.
    CKoError RangeSearch(const uint64_t& low, bool lowPartial, const uint64_t& high, bool highPartial,
                         ResultSet& exact, ResultSet& boundary);
    // The same over the prefixed keys (16-bit prefix, 64-bit value) of one
    // prefix, by value; a map whose keys are shorter than 10 bytes holds none.
    CKoError RangeSearchWithKeyPrefix(uint16_t prefix, const uint64_t& low, bool lowPartial, const uint64_t& high,
                                      bool highPartial, ResultSet& exact, ResultSet& boundary);
    // Adds the ids of one cached key in stored order, repeats included.
    CKoError FetchDocIdsFromBlock(DocIdBlock& block, ResultSet& result);

    // The caller holds GetLock().
    uint64_t MemoryConsumedNoLock() const REQUIRES(m_lock);
    // Empties the cache; `force` also releases the bucket array. The caller
    // holds GetLock().
    void FlushNoLock(bool force) REQUIRES(m_lock);

    // GetKeySpace() + 1 buckets, or null before the first add and after a
    // forced flush. Used under GetLock().
    Bucket* GetMap() REQUIRES(m_lock) { return m_map.get(); }
    OxCriticalSection* GetLock() RETURN_CAPABILITY(m_lock) { return &m_lock; }
    uint64_t GetKeySpace() const { return m_mask; }
    MemoryPool& GetMemPool() REQUIRES(m_lock) { return m_pool; }
    uint64_t GetKeyCount() const REQUIRES(m_lock) { return m_keyCount; }
    uint32_t GetKeyLength() const { return m_keyLength; }

private:
    enum class Compare { Text, Bytes };
    // The element of `image` in bucket `hash & mask`, or null; the caller
    // holds the lock and has checked that the map exists.
    Element* Find(uint64_t hash, const char* image, Compare compare) const REQUIRES(m_lock);
    // The ids of `element` when it is not null; the caller holds the lock.
    CKoError FetchFound(Element* element, ResultSet& result) REQUIRES(m_lock);
    // True when the cache holds nothing to search; the caller holds the lock.
    bool NothingCachedNoLock() const REQUIRES(m_lock) { return !m_map || m_pool.MemoryConsumed() == 0; }
    // Finds or creates the element of `image` in bucket `hash & mask`; the
    // caller holds the lock.
    Element* FindOrAdd(uint64_t hash, const char* image, Compare compare) REQUIRES(m_lock);
    void DeleteElements() REQUIRES(m_lock);
    // The range searches: with `prefixed`, only keys of `prefix`, their value
    // after it; else the value is the whole key. Takes the lock.
    CKoError RangeOverKeys(bool prefixed, uint16_t prefix, uint64_t low, bool lowPartial, uint64_t high,
                           bool highPartial, ResultSet& exact, ResultSet& boundary);

    OxCriticalSection m_lock;
    std::unique_ptr<Bucket[]> m_map GUARDED_BY(m_lock);
    uint64_t m_keyCount GUARDED_BY(m_lock) = 0;
    MemoryPool m_pool GUARDED_BY(m_lock);
    const uint32_t m_keyLength;  // both fixed at construction
    const uint64_t m_mask;
};

}  // namespace I2
