/*
 * Appends delta-encoded ids to a chain of pool-backed MemBlocks, publishing each varint and each
 * new block with release stores. AddtoDocBlock turns each id into a delta or a reset marker, and
 * PutDocIdInBlock finds room for it. CreateNewBlock moves on to the next MemBlock, reusing one
 * that OptimizeBlocks left or appending a larger one. OptimizeBlocks reads everything back, sorts
 * it and rewrites it from the first MemBlock on. reset frees the MemBlock records while their
 * bytes stay with the pool.
 */
#include "CTreeDatabase/Accelerator/DocIdBlock.h"

#include <algorithm>
#include <cstring>

#include "Utils/Varint.h"
#include "platform/idxsrvutil/MemoryPool.h"

namespace I2 {

void MemBlock::PutVarint(uint64_t v) {
    // Only the writer changes used, so a relaxed load suffices. The release store follows the
    // bytes, so a reader acquiring the count sees them.
    const uint32_t at = used.load(std::memory_order_relaxed);
    const uint32_t n = static_cast<uint32_t>(I2::PutVarint(data + at, v));
    used.store(at + n, std::memory_order_release);
}

DocIdBlock::DocIdBlock(MemoryPool& pool) {
    StartFirstBlock(pool);
}

DocIdBlock::~DocIdBlock() {
    reset();
}

void DocIdBlock::SetCurrent(MemBlock* block, uint16_t index) {
    m_currentIndex = index;
    m_current.store(block, std::memory_order_release);
}

void DocIdBlock::StartFirstBlock(MemoryPool& pool) {
    auto* first = new MemBlock;
    first->capacity = FIRST_BLOCK_BYTES;
    first->data = static_cast<char*>(pool.AllocateMemory(FIRST_BLOCK_BYTES));
    // The leading varint 0 takes one of the 16 bytes.
    first->PutVarint(0);
    m_first.store(first, std::memory_order_release);
    m_last = first;
    m_blockCount = 1;
    SetCurrent(first, 0);
}

void DocIdBlock::AddtoDocBlock(uint64_t id, MemoryPool& pool) {
    if (m_blockCount == 0)
        StartFirstBlock(pool);
    // E.g. appending 5, 9, 3 stores 5, 4, then a 0 marker since 3 < 9, then 3, and the reset count
    // becomes 1. A second 9 straight after 9 would be dropped.
    if (id != 0 && id == m_lastId)
        return;
    if (id == 0) {
        m_lastId = 0;
    } else if (id < m_lastId) {
        PutDocIdInBlock(0, pool);
        m_lastId = 0;
        ++m_resetCount;
    }
    PutDocIdInBlock(id - m_lastId, pool);
    m_lastId = id;
    ++m_idCount;
}

void DocIdBlock::PutDocIdInBlock(uint64_t value, MemoryPool& pool) {
    MemBlock* current = m_current.load(std::memory_order_relaxed);
    const uint32_t need = current->used.load(std::memory_order_relaxed) + static_cast<uint32_t>(VarintLen(value));
    if (need > current->capacity) {
        // The new block is sized from need, which includes the old block's used bytes. E.g. used
        // 16 plus a 1-byte varint gives need 17 and a 34-byte block, and the varint goes whole
        // into it.
        CreateNewBlock(need < GROWTH_STEP ? need * 2 : need + GROWTH_STEP, pool);
        current = m_current.load(std::memory_order_relaxed);
    }
    current->PutVarint(value);
}

void DocIdBlock::CreateNewBlock(uint32_t size, MemoryPool& pool) {
    MemBlock* current = m_current.load(std::memory_order_relaxed);
    MemBlock* next = current != nullptr ? current->next.load(std::memory_order_relaxed) : nullptr;
    if (next == nullptr) {
        next = new MemBlock;
        next->capacity = size;
        next->data = static_cast<char*>(pool.AllocateMemory(size));
        // The block's bytes and capacity are set before it is linked and before SetCurrent
        // publishes it, the order readers rely on.
        if (m_last != nullptr)
            m_last->next.store(next, std::memory_order_release);
        else
            m_first.store(next, std::memory_order_release);
        m_last = next;
        ++m_blockCount;
        if (m_blockCount == 1) {
            SetCurrent(next, 0);
            return;
        }
    } else if (next->capacity < size) {
        // Only blocks that OptimizeBlocks emptied are reused; their used count
        // is 0, and no reader looks at them before they become current.
        next->data = static_cast<char*>(pool.AllocateMemory(size));
        next->capacity = size;
    }
    SetCurrent(next, static_cast<uint16_t>(m_currentIndex + 1));
}

void DocIdBlock::FetchDocIds(std::vector<uint64_t>& out) const {
    out.reserve(out.size() + m_idCount);
    ForEachId([&out](uint64_t id) { out.push_back(id); });
}

uint32_t DocIdBlock::OptimizeBlocks(MemoryPool& pool) {
    std::vector<uint64_t> ids;
    // The 0 pushed first sorts to the front and becomes the leading varint 0. E.g. stored 9, 3, 9
    // sort to 0,3,9,9 and are rewritten as 0,3,6; the repeat drops m_idCount from 3 to 2, and
    // total is 3 bytes.
    ids.push_back(0);
    FetchDocIds(ids);
    std::sort(ids.begin(), ids.end());

    uint64_t last = 0;
    uint32_t room = 0;
    uint32_t total = 0;
    MemBlock* next = m_first.load(std::memory_order_relaxed);  // next MemBlock of the list to take
    uint16_t nextIndex = 0;
    MemBlock* block = nullptr;
    auto empty = [](MemBlock& b) {
        std::memset(b.data, 0, b.capacity);
        b.used.store(0, std::memory_order_relaxed);
    };
    for (uint64_t v : ids) {
        if (v == last && last != 0) {
            --m_idCount;
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(VarintLen(v - last));
        if (block == nullptr || n > room) {
            if (next != nullptr) {
                SetCurrent(next, nextIndex);
            } else {
                // With no MemBlock left, current moves to the last one so CreateNewBlock appends
                // after it; for a list with no blocks this creates the first.
                if (m_last != nullptr)
                    SetCurrent(m_last, static_cast<uint16_t>(m_blockCount - 1));
                CreateNewBlock(OPTIMIZE_BLOCK_BYTES, pool);
            }
            block = m_current.load(std::memory_order_relaxed);
            next = block->next.load(std::memory_order_relaxed);
            nextIndex = static_cast<uint16_t>(m_currentIndex + 1);
            empty(*block);
            room = block->capacity;
        }
        block->PutVarint(v - last);
        last = v;
        room -= n;
        total += n;
    }
    // MemBlocks past the rewritten run are emptied, so none keeps old bytes.
    for (; next != nullptr; next = next->next.load(std::memory_order_relaxed))
        empty(*next);
    m_lastId = last;
    m_resetCount = 0;
    return total;
}

void DocIdBlock::reset() {
    MemBlock* block = m_first.load(std::memory_order_relaxed);
    while (block != nullptr) {
        MemBlock* next = block->next.load(std::memory_order_relaxed);
        delete block;
        block = next;
    }
    m_first.store(nullptr, std::memory_order_relaxed);
    m_current.store(nullptr, std::memory_order_relaxed);
    m_last = nullptr;
    m_blockCount = 0;
    m_lastId = 0;
    m_idCount = 0;
    m_currentIndex = 0;
    m_resetCount = 0;
}

uint64_t DocIdBlock::GetPayloadSize() const {
    uint64_t bytes = 0;
    for (const MemBlock& block : GetBlocks())
        bytes += block.Used();
    return bytes;
}

}  // namespace I2
