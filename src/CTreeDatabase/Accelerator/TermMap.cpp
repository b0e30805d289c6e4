/*
 * Implements the accelerator's write cache. Every add takes the write lock and goes through
 * FindOrAdd, which creates the bucket array on first use and appends each new element at the tail
 * of its chain with release stores. Searches hold the pin shared, return nothing when
 * CachedBuckets is null, and walk the chains with acquire loads, either by Find for exact keys or
 * ForEachElement for patterns and ranges. They copy ids into ResultSets through
 * FetchDocIdsFromBlock. Clear takes the write lock and then the pin exclusively before FlushNoLock
 * frees the elements and empties the pool.
 */
#include "CTreeDatabase/Accelerator/TermMap.h"

#include <algorithm>
#include <cstring>

#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "platform/base/FixedWidth.h"
#include "Utils/Varint.h"
#include "pathmatch/TPathMatch.h"

namespace I2 {

namespace {

// A prefixed key: a 16-bit prefix, then a 64-bit value.
constexpr uint32_t PREFIXED_KEY_BYTES = 10;

// A numeric key's image, zero-filled beyond its 8 bytes so that a compare over
// any key length up to the term index's limit stays inside the buffer.
struct NumericImage {
    // The value's 8 big-endian bytes fill the front of the buffer and the initializer leaves the
    // rest zero, so a memcmp over any key length up to 64 compares the value followed by zeros.
    explicit NumericImage(uint64_t key) { host_value_to_netorder_bytes(key, bytes); }
    char bytes[TermMap::MAX_KEY_LENGTH] = {};
};

}  // namespace

// Any mask above the maximum is clamped, so 0x1FFFF becomes 0xFFFF and the map gets 65536 chains.
TermMap::TermMap(uint32_t keyLength, uint64_t bucketMask)
    : m_keyLength(keyLength), m_mask(bucketMask > MAX_BUCKET_MASK ? MAX_BUCKET_MASK : bucketMask) {}

TermMap::~TermMap() {
    // Passing true frees the bucket array along with the elements.
    DeleteElements(true);
}

void TermMap::ForEachElement(const std::function<bool(uint64_t bucket, Element& element)>& fn) const {
    Head* buckets = Buckets();
    if (buckets == nullptr)
        return;
    // The mask is inclusive, so this visits mask + 1 chains, and an early false from fn ends the
    // whole walk, not just the current bucket.
    for (uint64_t b = 0; b <= m_mask; ++b) {
        for (Element* element = buckets[b].load(std::memory_order_acquire); element != nullptr;
             element = element->m_next.load(std::memory_order_acquire)) {
            if (!fn(b, *element))
                return;
        }
    }
}

void TermMap::ForEachElementNoLock(const std::function<bool(uint64_t bucket, Element& element)>& fn) {
    // Only the lock annotation differs from ForEachElement; the walk itself is the same.
    ForEachElement(fn);
}

void TermMap::DeleteElements(bool buckets) {
    Head* heads = m_buckets.load(std::memory_order_relaxed);
    if (heads == nullptr)
        return;
    // Under the exclusive pin: plain loads, and a store only where a chain
    // hangs (a flush that writes each add through runs this for every add).
    for (uint64_t b = 0; b <= m_mask; ++b) {
        Element* element = heads[b].load(std::memory_order_relaxed);
        if (element == nullptr)
            continue;
        // The head is cleared before its chain is freed, so no bucket is left pointing at a
        // deleted element.
        heads[b].store(nullptr, std::memory_order_relaxed);
        while (element != nullptr) {
            Element* next = element->m_next.load(std::memory_order_relaxed);
            delete element;
            element = next;
        }
    }
    // Without `buckets` the zeroed array stays published, so the next add reuses it without
    // allocating and HasMap stays true.
    if (buckets) {
        m_buckets.store(nullptr, std::memory_order_relaxed);
        delete[] heads;
    }
}

Element* TermMap::Find(Head* buckets, uint64_t hash, const char* image, Compare compare, Element** last) const {
    Element* previous = nullptr;
    for (Element* element = buckets[hash & m_mask].load(std::memory_order_acquire); element != nullptr;
         element = element->m_next.load(std::memory_order_acquire)) {
        // Text keys stop comparing at the first zero byte within the key length, while prefixed
        // and numeric keys compare every byte of it.
        const bool same = compare == Compare::Text ? std::strncmp(element->m_key, image, m_keyLength) == 0
                                                   : std::memcmp(element->m_key, image, m_keyLength) == 0;
        if (same)
            return element;
        previous = element;
    }
    // `last` is set only on a miss; FindOrAdd uses it to append after the chain's tail.
    if (last != nullptr)
        *last = previous;
    return nullptr;
}

Element* TermMap::FindOrAdd(uint64_t hash, const char* image, Compare compare) {
    // A relaxed load is enough here because only writers, which hold the write lock, ever store
    // this pointer.
    Head* buckets = m_buckets.load(std::memory_order_relaxed);
    if (buckets == nullptr) {
        // The trailing () value-initialises the heads, so every chain starts null before the
        // release store publishes the array.
        buckets = new Head[m_mask + 1]();
        m_buckets.store(buckets, std::memory_order_release);
    }
    Element* last = nullptr;
    if (Element* found = Find(buckets, hash, image, compare, &last))
        return found;
    char* key = static_cast<char*>(m_pool.AllocateMemory(m_keyLength));
    if (compare == Compare::Text) {
        // Zero-filling after the token keeps later strncmp and strnlen calls inside the key. With
        // key length 8, "ab" is stored as 'a', 'b' and six zeros; a ten-byte token is cut to its
        // first 8 bytes.
        const size_t n = strnlen(image, m_keyLength);
        std::memcpy(key, image, n);
        std::memset(key + n, 0, m_keyLength - n);
    } else {
        std::memcpy(key, image, m_keyLength);
    }
    auto* element = new Element(key, m_pool);
    // Built whole before a search can reach it.
    (last != nullptr ? last->m_next : buckets[hash & m_mask]).store(element, std::memory_order_release);
    // A plain load then store is not an atomic increment, but only the lock holder writes the
    // count, and the release store pairs with GetKeyCount's acquire.
    m_keyCount.store(m_keyCount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return element;
}

// The limit is checked after each add, so the add that crosses it still counts. With limit 1000,
// memory 900 after key 0 and 1050 after key 1, the call returns 2 with memory 1050, and keys from
// index 2 onward are not added.
template <class Image>
size_t TermMap::AddMany(const uint32_t* hashes, size_t count, Image image, Compare compare, uint64_t id,
                        uint64_t limit, uint64_t& memory) {
    MutexLock lock(m_writeLock);
    size_t added = 0;
    memory = MemoryConsumedNoLock();  // for an empty batch
    while (added < count) {
        FindOrAdd(hashes[added], image(added), compare)->m_docIds.AddtoDocBlock(id, m_pool);
        ++added;
        memory = MemoryConsumedNoLock();
        if (memory > limit)
            break;
    }
    return added;
}

int TermMap::AddDocIdtoBlock(uint32_t hash, const char* token, uint64_t id, uint64_t& memory) {
    // A limit of UINT64_MAX means a single add never stops early, and the return is always 0.
    AddMany(&hash, 1, [token](size_t) { return token; }, Compare::Text, id, UINT64_MAX, memory);
    return 0;
}

int TermMap::AddPrefixDocIdtoBlock(uint32_t hash, const char* key, uint64_t id, uint64_t& memory) {
    AddMany(&hash, 1, [key](size_t) { return key; }, Compare::Bytes, id, UINT64_MAX, memory);
    return 0;
}

int TermMap::AddDocIdtoBlock(uint64_t key, uint64_t id, uint64_t& memory) {
    // For numeric keys the value itself is the hash, so with mask 0xFFFF key 0x10001 lands in
    // bucket 1.
    NumericImage image(key);
    MutexLock lock(m_writeLock);
    FindOrAdd(key, image.bytes, Compare::Bytes)->m_docIds.AddtoDocBlock(id, m_pool);
    memory = MemoryConsumedNoLock();
    return 0;
}

// Memory is read once after all ids, with no limit, so a long list can pass the accelerator's
// limit within one call.
int TermMap::AddDocIdstoBlock(uint64_t key, const std::vector<uint64_t>& ids, uint64_t& memory) {
    NumericImage image(key);
    MutexLock lock(m_writeLock);
    Element* element = FindOrAdd(key, image.bytes, Compare::Bytes);
    for (uint64_t id : ids)
        element->m_docIds.AddtoDocBlock(id, m_pool);
    memory = MemoryConsumedNoLock();
    return 0;
}

size_t TermMap::AddDocIdtoBlocks(const uint32_t* hashes, const std::string* tokens, size_t count, uint64_t id,
                                 uint64_t limit, uint64_t& memory) {
    return AddMany(hashes, count, [tokens](size_t i) { return tokens[i].c_str(); }, Compare::Text, id, limit, memory);
}

size_t TermMap::AddPrefixDocIdtoBlocks(const uint32_t* hashes, const char* keys, size_t count, uint64_t id,
                                       uint64_t limit, uint64_t& memory) {
    const uint32_t length = m_keyLength;
    // The i-th image starts i * length bytes in, so with 10-byte keys image 3 begins at offset 30.
    return AddMany(hashes, count, [keys, length](size_t i) { return keys + i * length; }, Compare::Bytes, id, limit,
                   memory);
}

uint64_t TermMap::MemoryConsumedNoLock() const {
    // Each key is charged 56 bytes on top of the pool, so 1000 keys with 40000 pool bytes report
    // 96000.
    return m_pool.MemoryConsumed() + ELEMENT_BYTES * m_keyCount.load(std::memory_order_relaxed);
}

void TermMap::FlushNoLock(bool force) {
    // Elements go first because their keys and id blocks point into the pool that FreeAll releases
    // next.
    DeleteElements(force);
    m_pool.FreeAll();
    m_keyCount.store(0, std::memory_order_relaxed);
}

void TermMap::Clear(bool force) {
    MutexLock lock(m_writeLock);
    // The write lock is taken before the pin, in the order the header sets, so Clear cannot
    // deadlock against a flush.
    CachePinExclusive pin(m_pin);
    FlushNoLock(force);
}

CKoError TermMap::FetchDocIdsFromBlock(const DocIdBlock& block, ResultSet& result) {
    // Straight into the set, a stack-sized piece at a time.
    constexpr size_t kPiece = 256;
    // Ids are buffered 256 at a time, so 600 ids go in as 256, 256 and a final 88. The last
    // AddMany may get zero ids when the count is a multiple of 256.
    uint64_t ids[kPiece];
    size_t n = 0;
    block.ForEachId([&](uint64_t id) {
        ids[n++] = id;
        if (n == kPiece) {
            result.AddMany(ids, n);
            n = 0;
        }
    });
    result.AddMany(ids, n);
    return CKoError::Success();
}

CKoError TermMap::FetchFound(const Element* element, ResultSet& result) {
    // A missing key adds nothing and is not an error.
    if (element == nullptr)
        return CKoError::Success();
    CKoError err = FetchDocIdsFromBlock(element->m_docIds, result);
    return err.Push(FX_LOC);
}

CKoError TermMap::SearchToken(uint32_t hash, const char* token, ResultSet& result) {
    CachePinShared pin(m_pin);
    Head* buckets = CachedBuckets();
    // An empty cache answers with nothing, even when a bucket array survived a flush that was not
    // forced.
    if (buckets == nullptr)
        return CKoError::Success();
    CKoError err = FetchFound(Find(buckets, hash, token, Compare::Text), result);
    return err.Push(FX_LOC);
}

CKoError TermMap::SearchPrefixToken(uint32_t hash, const char* key, ResultSet& result) {
    CachePinShared pin(m_pin);
    Head* buckets = CachedBuckets();
    if (buckets == nullptr)
        return CKoError::Success();
    CKoError err = FetchFound(Find(buckets, hash, key, Compare::Bytes), result);
    return err.Push(FX_LOC);
}

CKoError TermMap::Search(const std::vector<uint64_t>& keys, ResultSet& result) {
    CachePinShared pin(m_pin);
    Head* buckets = CachedBuckets();
    if (buckets == nullptr)
        return CKoError::Success();
    for (uint64_t key : keys) {
        NumericImage image(key);
        // The key doubles as its hash, matching how the numeric adds placed it.
        CKoError err = FetchFound(Find(buckets, key, image.bytes, Compare::Bytes), result);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

CKoError TermMap::Search(ResultSet& keys, ResultSet& result) {
    CachePinShared pin(m_pin);
    Head* buckets = CachedBuckets();
    if (buckets == nullptr)
        return CKoError::Success();
    for (ResultSetIterator it = keys.iterator(), stop = keys.end(); it != stop; ++it) {
        const uint64_t key = *it;
        NumericImage image(key);
        CKoError err = FetchFound(Find(buckets, key, image.bytes, Compare::Bytes), result);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

CKoError TermMap::PatternSearch(const std::string& pattern, char delimiter, ResultSet& result) {
    // With no `probable`, nothing is ever sent to the second set, so passing `result` twice is
    // harmless.
    return PatternSearch(pattern, delimiter, result, nullptr, result);
}

CKoError TermMap::PatternSearch(const std::string& pattern, char delimiter, ResultSet& result,
                                const std::function<bool(const char* key)>& probable, ResultSet& probableIds) {
    CachePinShared pin(m_pin);
    if (CachedBuckets() == nullptr)
        return CKoError::Success();
    TPathMatch matcher;
    matcher.caseInsensitive();
    (void)matcher.initialize(pattern.c_str(), true, false);  // a refused pattern matches nothing
    matcher.setDelimiter(delimiter);
    // The extra byte keeps the text zero-terminated for the matcher even when a key fills all of
    // its key length.
    std::vector<char> text(m_keyLength + 1);
    ForEachElement([&](uint64_t, const Element& element) {
        std::fill(text.begin(), text.end(), 0);
        std::memcpy(text.data(), element.m_key, strnlen(element.m_key, m_keyLength));
        // A key the pattern matches goes only to `result`, never also to `probableIds`.
        if (matcher.match(text.data()))
            (void)FetchDocIdsFromBlock(element.m_docIds, result);  // cannot fail
        else if (probable && probable(text.data()))
            (void)FetchDocIdsFromBlock(element.m_docIds, probableIds);
        return true;
    });
    return CKoError::Success();
}

CKoError TermMap::RangeSearch(const uint64_t& low, bool lowPartial, const uint64_t& high, bool highPartial,
                              ResultSet& exact, ResultSet& boundary) {
    CKoError err = RangeOverKeys(false, 0, low, lowPartial, high, highPartial, exact, boundary);
    return err.Push(FX_LOC);
}

CKoError TermMap::RangeSearchWithKeyPrefix(uint16_t prefix, const uint64_t& low, bool lowPartial, const uint64_t& high,
                                           bool highPartial, ResultSet& exact, ResultSet& boundary) {
    CKoError err = RangeOverKeys(true, prefix, low, lowPartial, high, highPartial, exact, boundary);
    return err.Push(FX_LOC);
}

CKoError TermMap::RangeOverKeys(bool prefixed, uint16_t prefix, uint64_t low, bool lowPartial, uint64_t high,
                                bool highPartial, ResultSet& exact, ResultSet& boundary) {
    // An inverted range is empty. Taken key by key, the boundary tests would
    // still return the low or high key's ids, but only while they are cached:
    // the files' walk stops at once, so the answer would change at a flush.
    if (low > high || (prefixed && m_keyLength < PREFIXED_KEY_BYTES))
        return CKoError::Success();
    // The inverted-range and short-key cases above return before the pin is taken.
    CachePinShared pin(m_pin);
    if (CachedBuckets() == nullptr)
        return CKoError::Success();
    ForEachElement([&](uint64_t, const Element& element) {
        // The first two key bytes, read big-endian, are the prefix; keys of any other prefix are
        // skipped.
        if (prefixed && GetBE16(element.m_key) != prefix)
            return true;
        const uint64_t v = GetBE64(element.m_key + (prefixed ? 2 : 0));
        ResultSet* target = nullptr;
        // With low 5 partial and high 9 not partial, v = 5 goes to boundary, 7 and 9 to exact, and
        // 10 nowhere. When low equals high and both are partial, the key goes to boundary once.
        if (lowPartial && v == low) {
            target = &boundary;
            lowPartial = false;
        } else if (highPartial && v == high) {
            target = &boundary;
        } else if (low <= v && v <= high) {
            target = &exact;
        }
        if (target != nullptr)
            (void)FetchDocIdsFromBlock(element.m_docIds, *target);  // cannot fail
        return true;
    });
    return CKoError::Success();
}

}  // namespace I2
