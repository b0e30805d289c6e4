#include "CTreeDatabase/VersionFilter.h"

#include <new>

namespace I2 {

namespace VersionFilterDetail {

// calloc rather than a value-initialised array: the whole id range is
// reserved up front, and untouched pages of a large range then cost nothing.
ZeroedBytes AllocateZeroed(uint64_t count) {
    auto* p = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(count), 1));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return ZeroedBytes(p);
}

}  // namespace VersionFilterDetail

LVersionFilter::LVersionFilter(uint32_t largest) { Initialize(largest); }

LVersionFilter::~LVersionFilter() { m_largest = 0; }

void LVersionFilter::Initialize(uint32_t largest) {
    m_bits = VersionFilterDetail::AllocateZeroed(uint64_t(largest) / 8 + 1);
    m_largest = largest;
}

bool LVersionFilter::CanAddVersion(uint32_t id) const {
    return id <= m_largest && (m_bits[id / 8] & (1u << (id % 8))) == 0;
}

bool LVersionFilter::AddVersion(uint32_t id) {
    if (!CanAddVersion(id)) {
        return false;
    }
    m_bits[id / 8] |= uint8_t(1u << (id % 8));
    return true;
}

NVersionFilter::NVersionFilter(uint32_t largest, uint8_t n) { Initialize(largest, n); }

NVersionFilter::~NVersionFilter() { m_largest = 0; }

void NVersionFilter::Initialize(uint32_t largest, uint8_t n) {
    m_limit = n;
    // Counted in 64 bits: largest + 1 overflows 32 bits for the top id.
    m_counters = VersionFilterDetail::AllocateZeroed(uint64_t(largest) + 1);
    m_largest = largest;
}

bool NVersionFilter::CanAddVersion(uint32_t id) const {
    return id <= m_largest && m_counters[id] < m_limit;
}

bool NVersionFilter::AddVersion(uint32_t id) {
    if (!CanAddVersion(id)) {
        return false;
    }
    ++m_counters[id];
    return true;
}

}  // namespace I2
