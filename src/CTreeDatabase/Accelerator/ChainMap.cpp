/*
 * Keeps the compaction's chains in progress in a list sorted by old block offset, so they can be
 * found by binary search, and purges invalidated entries in bulk. The varint routines are thin
 * wrappers over the shared codec.
 */
#include "CTreeDatabase/Accelerator/ChainMap.h"

#include <algorithm>

#include "Utils/Varint.h"

namespace I2 {

OffsetChainInfo_t* ChainMap::find(int64_t offset) {
    // The binary search is valid only because entries are appended in ascending offset order. A
    // pointer it returns lasts only until the next insert or compact moves the entries.
    auto it = std::lower_bound(m_chainList.begin(), m_chainList.end(), OffsetChainInfo_t(offset));
    if (it == m_chainList.end() || it->m_offset != offset)
        return nullptr;
    return &*it;
}

void ChainMap::insert(const OffsetChainInfo_t& entry) {
    m_chainList.push_back(entry);
}

void ChainMap::invalidate(OffsetChainInfo_t* entry) {
    entry->m_chain = nullptr;
    ++m_invalidated;
}

void ChainMap::compact() {
    // E.g. 10 entries with 6 invalidated leave 4 live, so the purge runs; 5 invalidated and 5 live
    // do not.
    const uint64_t live = m_chainList.size() - m_invalidated;
    if (m_invalidated <= live)
        return;
    m_chainList.erase(std::remove_if(m_chainList.begin(), m_chainList.end(),
                                     [](const OffsetChainInfo_t& e) { return e.m_chain == nullptr; }),
                      m_chainList.end());
    m_invalidated = 0;
}

// The compact names of the compactions; the bytes are those of the one codec.
uint32_t VarintLenC(uint64_t v) {
    return static_cast<uint32_t>(VarintLen(v));
}

void PutVarintInc(char*& p, uint64_t v) {
    p += PutVarint(p, v);
}

bool GetVarintC(const char*& p, const char* end, uint64_t& v) {
    const int n = GetVarint(p, end, &v);
    if (n == 0)
        return false;
    p += n;
    return true;
}

}  // namespace I2
