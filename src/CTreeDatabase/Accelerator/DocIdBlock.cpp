#include "CTreeDatabase/Accelerator/DocIdBlock.h"

#include <algorithm>
#include <cstring>

#include "Utils/Varint.h"
#include "platform/idxsrvutil/MemoryPool.h"

namespace I2 {

void MemBlock::PutVarint(uint64_t v) {
    used += static_cast<uint32_t>(I2::PutVarint(data + used, v));
}

DocIdBlock::DocIdBlock(MemoryPool& pool) {
    StartFirstBlock(pool);
}

DocIdBlock::~DocIdBlock() {
    reset();
}

void DocIdBlock::StartFirstBlock(MemoryPool& pool) {
    MemBlock first;
    first.capacity = FIRST_BLOCK_BYTES;
    first.data = static_cast<char*>(pool.AllocateMemory(FIRST_BLOCK_BYTES));
    first.PutVarint(0);
    m_blocks.push_back(first);
    m_current = 0;
}

void DocIdBlock::AddtoDocBlock(uint64_t id, MemoryPool& pool) {
    if (m_blocks.empty())
        StartFirstBlock(pool);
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
    const uint32_t need = m_blocks[m_current].used + static_cast<uint32_t>(VarintLen(value));
    if (need > m_blocks[m_current].capacity)
        CreateNewBlock(need < GROWTH_STEP ? need * 2 : need + GROWTH_STEP, pool);
    m_blocks[m_current].PutVarint(value);
}

void DocIdBlock::CreateNewBlock(uint32_t size, MemoryPool& pool) {
    if (m_blocks.empty() || static_cast<size_t>(m_current) + 1 == m_blocks.size()) {
        MemBlock next;
        next.capacity = size;
        next.data = static_cast<char*>(pool.AllocateMemory(size));
        m_blocks.push_back(next);
        if (m_blocks.size() == 1) {
            m_current = 0;
            return;
        }
    }
    ++m_current;
    MemBlock& block = m_blocks[m_current];
    // Only blocks that OptimizeBlocks emptied are reused; their used count is 0.
    if (block.capacity < size) {
        block.data = static_cast<char*>(pool.AllocateMemory(size));
        block.capacity = size;
    }
}

void DocIdBlock::FetchDocIds(std::vector<uint64_t>& out) const {
    out.reserve(out.size() + m_idCount);
    ForEachId([&out](uint64_t id) { out.push_back(id); });
}

uint32_t DocIdBlock::OptimizeBlocks(MemoryPool& pool) {
    std::vector<uint64_t> ids;
    ids.push_back(0);
    FetchDocIds(ids);
    std::sort(ids.begin(), ids.end());

    uint64_t last = 0;
    uint32_t room = 0;
    uint32_t total = 0;
    size_t next = 0;  // next MemBlock of the list to take
    MemBlock* block = nullptr;
    for (uint64_t v : ids) {
        if (v == last && last != 0) {
            --m_idCount;
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(VarintLen(v - last));
        if (block == nullptr || n > room) {
            if (next < m_blocks.size()) {
                m_current = static_cast<uint16_t>(next);
            } else {
                if (!m_blocks.empty())
                    m_current = static_cast<uint16_t>(m_blocks.size() - 1);
                CreateNewBlock(OPTIMIZE_BLOCK_BYTES, pool);
            }
            ++next;
            block = &m_blocks[m_current];
            std::memset(block->data, 0, block->capacity);
            block->used = 0;
            room = block->capacity;
        }
        block->PutVarint(v - last);
        last = v;
        room -= n;
        total += n;
    }
    for (size_t i = next; i < m_blocks.size(); ++i) {
        std::memset(m_blocks[i].data, 0, m_blocks[i].capacity);
        m_blocks[i].used = 0;
    }
    m_lastId = last;
    m_resetCount = 0;
    return total;
}

void DocIdBlock::reset() {
    m_lastId = 0;
    m_idCount = 0;
    m_current = 0;
    m_resetCount = 0;
    m_blocks.clear();
}

uint64_t DocIdBlock::GetPayloadSize() const {
    uint64_t bytes = 0;
    for (const MemBlock& block : m_blocks)
        bytes += block.used;
    return bytes;
}

}  // namespace I2
