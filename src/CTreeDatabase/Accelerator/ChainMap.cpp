#include "CTreeDatabase/Accelerator/ChainMap.h"

#include <algorithm>

namespace I2 {

OffsetChainInfo_t* ChainMap::find(int64_t offset) {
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
    const uint64_t live = m_chainList.size() - m_invalidated;
    if (m_invalidated <= live)
        return;
    m_chainList.erase(std::remove_if(m_chainList.begin(), m_chainList.end(),
                                     [](const OffsetChainInfo_t& e) { return e.m_chain == nullptr; }),
                      m_chainList.end());
    m_invalidated = 0;
}

uint32_t VarintLenC(uint64_t v) {
    uint32_t n = 1;
    for (uint64_t limit = 0x80; n < 10 && v >= limit; limit <<= 7)
        ++n;
    return n;
}

void PutVarintInc(char*& p, uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
}

bool GetVarintC(const char*& p, const char* end, uint64_t& v) {
    uint64_t value = 0;
    unsigned shift = 0;
    for (const char* q = p; q < end; ++q) {
        const auto byte = static_cast<unsigned char>(*q);
        if (shift < 64)
            value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            v = value;
            p = q + 1;
            return true;
        }
        shift += 7;
    }
    return false;
}

}  // namespace I2
