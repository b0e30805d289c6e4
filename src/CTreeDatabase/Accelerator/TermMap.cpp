#include "CTreeDatabase/Accelerator/TermMap.h"

#include <cstring>

#include "Utils/ByteOrder.h"

namespace I2 {

namespace {

// A numeric key's image, zero-filled beyond its 8 bytes so that a compare over
// any key length up to the term index's limit stays inside the buffer.
struct NumericImage {
    explicit NumericImage(uint64_t key) { host_value_to_netorder_bytes(key, bytes); }
    char bytes[TermMap::MAX_KEY_LENGTH] = {};
};

}  // namespace

TermMap::TermMap(uint32_t keyLength, uint64_t bucketMask)
    : m_keyLength(keyLength), m_mask(bucketMask > MAX_BUCKET_MASK ? MAX_BUCKET_MASK : bucketMask) {}

TermMap::~TermMap() {
    DeleteElements();
}

void TermMap::DeleteElements() {
    if (!m_map)
        return;
    for (uint64_t b = 0; b <= m_mask; ++b) {
        for (Element* element : m_map[b])
            delete element;
        m_map[b].clear();
    }
}

Element* TermMap::FindOrAdd(uint64_t hash, const char* image, Compare compare) {
    if (!m_map)
        m_map = std::make_unique<Bucket[]>(m_mask + 1);
    Bucket& bucket = m_map[hash & m_mask];
    for (Element* element : bucket) {
        const bool same = compare == Compare::Text ? std::strncmp(element->m_key, image, m_keyLength) == 0
                                                   : std::memcmp(element->m_key, image, m_keyLength) == 0;
        if (same)
            return element;
    }
    char* key = static_cast<char*>(m_pool.AllocateMemory(m_keyLength));
    if (compare == Compare::Text) {
        const size_t n = strnlen(image, m_keyLength);
        std::memcpy(key, image, n);
        std::memset(key + n, 0, m_keyLength - n);
    } else {
        std::memcpy(key, image, m_keyLength);
    }
    Element* element = new Element(key, m_pool);
    bucket.push_back(element);
    ++m_keyCount;
    return element;
}

int TermMap::AddDocIdtoBlock(uint32_t hash, const char* token, uint64_t id, uint64_t& memory) {
    OxCriticalSectionLock lock(m_lock);
    FindOrAdd(hash, token, Compare::Text)->m_docIds.AddtoDocBlock(id, m_pool);
    memory = MemoryConsumedNoLock();
    return 0;
}

int TermMap::AddPrefixDocIdtoBlock(uint32_t hash, const char* key, uint64_t id, uint64_t& memory) {
    OxCriticalSectionLock lock(m_lock);
    FindOrAdd(hash, key, Compare::Bytes)->m_docIds.AddtoDocBlock(id, m_pool);
    memory = MemoryConsumedNoLock();
    return 0;
}

int TermMap::AddDocIdtoBlock(uint64_t key, uint64_t id, uint64_t& memory) {
    NumericImage image(key);
    OxCriticalSectionLock lock(m_lock);
    FindOrAdd(key, image.bytes, Compare::Bytes)->m_docIds.AddtoDocBlock(id, m_pool);
    memory = MemoryConsumedNoLock();
    return 0;
}

int TermMap::AddDocIdstoBlock(uint64_t key, const std::vector<uint64_t>& ids, uint64_t& memory) {
    NumericImage image(key);
    OxCriticalSectionLock lock(m_lock);
    Element* element = FindOrAdd(key, image.bytes, Compare::Bytes);
    for (uint64_t id : ids)
        element->m_docIds.AddtoDocBlock(id, m_pool);
    memory = MemoryConsumedNoLock();
    return 0;
}

uint64_t TermMap::MemoryConsumedNoLock() const {
    return m_pool.MemoryConsumed() + ELEMENT_BYTES * m_keyCount;
}

void TermMap::FlushNoLock(bool force) {
    DeleteElements();
    m_pool.FreeAll();
    if (force)
        m_map.reset();
    m_keyCount = 0;
}

}  // namespace I2
