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
//
// Locks. Searches never wait for adds, nor adds for searches:
//   - the write lock (GetLock) serialises the adds and the flushes, the only
//     writers of the cache. It is not re-entrant: an add that passes the
//     limit has let it go before its flush takes it again;
//   - between flushes the cache only grows, and every piece of it is built
//     before it is published with a release store: the bucket array, each
//     element (pushed at the end of its bucket's chain, key image and first
//     id block in place), each id block and each varint of an id list (see
//     DocIdBlock.h). Searches walk it with acquire loads and no lock, so a
//     search sees every id whose add returned before it began, and each list
//     as a prefix of whole ids;
//   - the pin (GetPin) is what a search holds, shared, for its whole walk; a
//     flush or a clear holds it exclusively, inside the write lock, before it
//     rewrites lists in place (OptimizeBlocks) or frees elements, the pool or
//     the bucket array. A waiting flush keeps new searches out (CachePin.h).
// Order: the write lock, then the pin, then the accelerator's read/write
// lock (SearchAccelerator.h).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/CachePin.h"
#include "CTreeDatabase/Accelerator/DocIdBlock.h"
#include "platform/base/CKoError.h"
#include "platform/base/Mutex.h"
#include "platform/idxsrvutil/MemoryPool.h"

namespace I2 {

class ResultSet;

// One cached key: its image in the pool and its id list. Published whole:
// the key bytes never change afterwards, the list only grows (DocIdBlock.h).
struct Element {
    Element(char* key, MemoryPool& pool) : m_key(key), m_docIds(pool) {}

    char* const m_key;    // key-length bytes in the cache's pool
    DocIdBlock m_docIds;
    // The next key of the same bucket, in the order keys were first added.
    std::atomic<Element*> m_next{nullptr};
};

class TermMap {
public:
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

    // The adds take the write lock, report the memory use after the add
    // through `memory` and return 0.
    int AddDocIdtoBlock(uint32_t hash, const char* token, uint64_t id, uint64_t& memory) EXCLUDES(m_writeLock);
    int AddPrefixDocIdtoBlock(uint32_t hash, const char* key, uint64_t id, uint64_t& memory) EXCLUDES(m_writeLock);
    int AddDocIdtoBlock(uint64_t key, uint64_t id, uint64_t& memory) EXCLUDES(m_writeLock);
    // An empty list still creates the key, with no ids.
    int AddDocIdstoBlock(uint64_t key, const std::vector<uint64_t>& ids, uint64_t& memory) EXCLUDES(m_writeLock);
    // One id under several keys in one hold of the write lock, as that many
    // single adds in turn would: the keys of one version (the tokens of a
    // name, a version's metadata keys) cost one hand-off of the lock among
    // the adding threads instead of one per key. The adds stop after the one
    // that takes the memory use above `limit`, which the caller then flushes
    // as it would after that single add; the answer is how many keys were
    // added (all, or up to that one). Text tokens come as tokens[i] with
    // hashes[i]; prefixed keys as images of key-length bytes laid end to end
    // in `keys`.
    size_t AddDocIdtoBlocks(const uint32_t* hashes, const std::string* tokens, size_t count, uint64_t id,
                            uint64_t limit, uint64_t& memory) EXCLUDES(m_writeLock);
    size_t AddPrefixDocIdtoBlocks(const uint32_t* hashes, const char* keys, size_t count, uint64_t id,
                                  uint64_t limit, uint64_t& memory) EXCLUDES(m_writeLock);

    // Searches of the cache. Each holds the pin shared for its whole run and
    // only adds to the caller's sets. The exact searches stop at the first
    // failing fetch; the pattern and range searches go on past one.
    // A token, found in bucket hash & mask by text comparison.
    CKoError SearchToken(uint32_t hash, const char* token, ResultSet& result) EXCLUDES(m_pin);
    // A key of key-length bytes, found in bucket hash & mask by byte comparison.
    CKoError SearchPrefixToken(uint32_t hash, const char* key, ResultSet& result) EXCLUDES(m_pin);
    // Numeric keys, in the order given; a key given twice adds its ids twice.
    CKoError Search(const std::vector<uint64_t>& keys, ResultSet& result) EXCLUDES(m_pin);
    CKoError Search(ResultSet& keys, ResultSet& result) EXCLUDES(m_pin);
    // Every text key the pattern matches, ignoring case.
    CKoError PatternSearch(const std::string& pattern, char delimiter, ResultSet& result) EXCLUDES(m_pin);
    // The same; the ids of keys the pattern does not match but `probable`
    // accepts go to `probableIds`. `probable` runs inside the walk: it must
    // not search this cache again.
    CKoError PatternSearch(const std::string& pattern, char delimiter, ResultSet& result,
                           const std::function<bool(const char* key)>& probable, ResultSet& probableIds)
        EXCLUDES(m_pin);
    // Every numeric key in [low, high] under the accelerators' boundary rule.
    CKoError RangeSearch(const uint64_t& low, bool lowPartial, const uint64_t& high, bool highPartial,
                         ResultSet& exact, ResultSet& boundary) EXCLUDES(m_pin);
    // The same over the prefixed keys (16-bit prefix, 64-bit value) of one
    // prefix, by value; a map whose keys are shorter than 10 bytes holds none.
    CKoError RangeSearchWithKeyPrefix(uint16_t prefix, const uint64_t& low, bool lowPartial, const uint64_t& high,
                                      bool highPartial, ResultSet& exact, ResultSet& boundary) EXCLUDES(m_pin);
    // Adds the ids of one cached key in stored order, repeats included. Safe
    // beside the adds; the caller holds the pin or the write lock.
    CKoError FetchDocIdsFromBlock(const DocIdBlock& block, ResultSet& result);

    // The caller holds GetLock().
    uint64_t MemoryConsumedNoLock() const REQUIRES(m_writeLock);
    // Empties the cache; `force` also releases the bucket array. The caller
    // holds GetLock() and then GetPin() exclusively.
    void FlushNoLock(bool force) REQUIRES(m_writeLock, m_pin);
    // Takes both and empties the cache: what was cached is dropped.
    void Clear(bool force) EXCLUDES(m_writeLock, m_pin);

    // Calls fn(bucket, element) for every cached key, in bucket order and,
    // within a bucket, in the order keys were first added, until fn returns
    // false. The caller holds GetLock(), so nothing is freed meanwhile.
    void ForEachElementNoLock(const std::function<bool(uint64_t bucket, Element& element)>& fn)
        REQUIRES(m_writeLock);

    // False before the first add and after a forced flush.
    bool HasMap() const { return Buckets() != nullptr; }
    Mutex& GetLock() RETURN_CAPABILITY(m_writeLock) { return m_writeLock; }
    CachePin& GetPin() RETURN_CAPABILITY(m_pin) { return m_pin; }
    uint64_t GetKeySpace() const { return m_mask; }
    MemoryPool& GetMemPool() REQUIRES(m_writeLock) { return m_pool; }
    uint64_t GetKeyCount() const { return m_keyCount.load(std::memory_order_acquire); }
    uint32_t GetKeyLength() const { return m_keyLength; }

private:
    using Head = std::atomic<Element*>;
    enum class Compare { Text, Bytes };

    // The published bucket array (GetKeySpace() + 1 chain heads), or null.
    Head* Buckets() const { return m_buckets.load(std::memory_order_acquire); }
    // The same, or null when no key is cached: what the searches walk.
    Head* CachedBuckets() const { return GetKeyCount() == 0 ? nullptr : Buckets(); }
    // The element of `image` in bucket `hash & mask`, or null; `last` gets
    // the bucket's last element when there is no match. The caller holds the
    // pin or the write lock and has checked that the map exists.
    Element* Find(Head* buckets, uint64_t hash, const char* image, Compare compare, Element** last = nullptr) const;
    // The ids of `element` when it is not null.
    CKoError FetchFound(const Element* element, ResultSet& result);
    // Finds or creates the element of `image` in bucket `hash & mask`.
    Element* FindOrAdd(uint64_t hash, const char* image, Compare compare) REQUIRES(m_writeLock);
    // The batch adds: image(i) is the i-th key's image, compared as `compare`.
    template <class Image>
    size_t AddMany(const uint32_t* hashes, size_t count, Image image, Compare compare, uint64_t id, uint64_t limit,
                   uint64_t& memory) EXCLUDES(m_writeLock);
    // Frees every element, and with `buckets` the bucket array as well.
    void DeleteElements(bool buckets);
    // Calls fn(bucket, element) for every element; the caller holds the pin
    // or the write lock.
    void ForEachElement(const std::function<bool(uint64_t bucket, Element& element)>& fn) const;
    // The range searches: with `prefixed`, only keys of `prefix`, their value
    // after it; else the value is the whole key. Takes the pin.
    CKoError RangeOverKeys(bool prefixed, uint16_t prefix, uint64_t low, bool lowPartial, uint64_t high,
                           bool highPartial, ResultSet& exact, ResultSet& boundary) EXCLUDES(m_pin);

    Mutex m_writeLock;
    CachePin m_pin;
    // Made by the first add (write lock), freed by a forced flush (write lock
    // and pin); read by searches under the pin.
    std::atomic<Head*> m_buckets{nullptr};
    // Changed under the write lock; read by searches, which take 0 for an
    // empty cache.
    std::atomic<uint64_t> m_keyCount{0};
    MemoryPool m_pool GUARDED_BY(m_writeLock);
    const uint32_t m_keyLength;  // both fixed at construction
    const uint64_t m_mask;
};

}  // namespace I2
