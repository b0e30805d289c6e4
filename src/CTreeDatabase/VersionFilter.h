#pragma once
// Admission filters over 32-bit ids, for walks over the versions of many
// objects that want to treat each object a limited number of times.
//
// Both are sized once, at construction, for the whole id range 0..largest:
// LVersionFilter costs one bit per id, NVersionFilter one byte per id. They
// take no lock; a filter belongs to the one operation that made it.
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace I2 {

namespace VersionFilterDetail {
struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using ZeroedBytes = std::unique_ptr<uint8_t[], FreeDeleter>;
// `count` zeroed bytes; throws std::bad_alloc when they cannot be had.
ZeroedBytes AllocateZeroed(uint64_t count);
}  // namespace VersionFilterDetail

// Admits each id once.
class LVersionFilter {
public:
    explicit LVersionFilter(uint32_t largest);
    ~LVersionFilter();
    LVersionFilter(const LVersionFilter&) = delete;
    LVersionFilter& operator=(const LVersionFilter&) = delete;

    // Drops what was admitted and sizes the filter for ids 0..largest.
    void Initialize(uint32_t largest);
    // Admits id and returns true, unless id is beyond the range or was
    // admitted already.
    bool AddVersion(uint32_t id);
    // Whether AddVersion(id) would admit id; changes nothing.
    bool CanAddVersion(uint32_t id) const;

private:
    VersionFilterDetail::ZeroedBytes m_bits;  // id i is bit (i % 8) of byte i / 8
    uint32_t m_largest = 0;
};

// Admits up to n versions of each id.
class NVersionFilter {
public:
    NVersionFilter(uint32_t largest, uint8_t n);
    ~NVersionFilter();
    NVersionFilter(const NVersionFilter&) = delete;
    NVersionFilter& operator=(const NVersionFilter&) = delete;

    void Initialize(uint32_t largest, uint8_t n);
    bool AddVersion(uint32_t id);
    bool CanAddVersion(uint32_t id) const;

private:
    uint8_t m_limit = 0;
    VersionFilterDetail::ZeroedBytes m_counters;  // one per id 0..largest
    uint32_t m_largest = 0;
};

}  // namespace I2
