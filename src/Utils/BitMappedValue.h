#pragma once
// A bitmap of ids, bit n for id n: the valid-archive-file and valid-image
// filter. Built for a largest id n it has n + 1 bits; the empty bitmap (size 0)
// restricts nothing and admits every id. No lock: its owner guards it.
#include <cstdint>
#include <string>
#include <vector>

namespace I2::Utils {

class BitMappedValue {
public:
    BitMappedValue() = default;
    explicit BitMappedValue(uint64_t largestId);
    BitMappedValue(const BitMappedValue&) = default;
    BitMappedValue& operator=(const BitMappedValue&) = default;
    BitMappedValue(BitMappedValue&&) = default;
    BitMappedValue& operator=(BitMappedValue&&) = default;
    ~BitMappedValue() = default;

    // largestId != 0: largestId + 1 bits, each set to value; 0: empty bitmap.
    void initialize(uint64_t largestId, bool value);
    void reset(uint64_t largestId) { initialize(largestId, false); }
    // An id at or beyond the size is ignored.
    void setId(uint64_t id);
    void resetId(uint64_t id);
    // Empty bitmap: true; otherwise the id's bit, false beyond the size.
    bool isIdSet(uint64_t id) const;
    uint64_t getCount() const;
    uint64_t getMaxSize() const { return m_size; }
    // The set ids in ascending order, `separator` between them (none after the last).
    std::string getValidIds(char separator) const;

private:
    std::vector<uint64_t> m_words;  // bit i of the bitmap is bit i % 64 of word i / 64
    uint64_t m_size = 0;            // number of bits
};

}  // namespace I2::Utils
