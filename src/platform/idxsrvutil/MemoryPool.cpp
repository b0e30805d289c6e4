/*
 * Hands out pool memory: small requests are carved from the last block, and a larger one gets a
 * block slipped in before it.
 */
#include "platform/idxsrvutil/MemoryPool.h"

#include <new>

namespace I2 {

namespace {

constexpr uint64_t kAlign = 16;

// Valid because kAlign is a power of two; for example 17 becomes 32.
uint64_t RoundUp(uint64_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

MemoryPool::~MemoryPool() { FreeAll(); }

char* MemoryPool::AllocateMemory(uint64_t n) {
    uint64_t need = RoundUp(n == 0 ? 1 : n);
    if (need < n) return nullptr;  // n so large that rounding wrapped
    // With no current block both fields are 0, so this test fails and a block is made.
    if (need <= m_blockSize - m_blockUsed) {
        char* out = m_blocks.back() + m_blockUsed;
        m_blockUsed += need;
        return out;
    }
    bool ownBlock = need > kBlockSize;
    uint64_t size = ownBlock ? need : kBlockSize;
    try {
        // Reserved before the new, so the later insert or push_back cannot throw and lose the
        // block.
        m_blocks.reserve(m_blocks.size() + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    char* block = new (std::nothrow) char[size];
    if (block == nullptr) return nullptr;
    m_allocated += size;
    if (ownBlock && !m_blocks.empty() && m_blockSize != 0) {
        // Keep carving from the current block: slip the big one in before it.
        m_blocks.insert(m_blocks.end() - 1, block);
        return block;
    }
    m_blocks.push_back(block);
    // A block of its own is full, so size 0 leaves nothing to carve from.
    m_blockSize = ownBlock ? 0 : size;
    m_blockUsed = ownBlock ? 0 : need;
    return block;
}

void MemoryPool::FreeAll() {
    for (char* block : m_blocks) delete[] block;
    std::vector<char*>().swap(m_blocks);
    m_allocated = 0;
    m_blockUsed = 0;
    m_blockSize = 0;
}

// For example two 64 KiB blocks with capacity 2 give 131072 + 16.
uint64_t MemoryPool::MemoryConsumed() const { return m_allocated + 8 * static_cast<uint64_t>(m_blocks.capacity()); }

}  // namespace I2
