/*
 * The bitmap is stored in 64-bit words, bit i in word i / 64, with m_size bits in use. initialize
 * and the bounds checks in setId keep every bit past m_size clear, so counting and listing read
 * whole words without masking.
 */
#include "Utils/BitMappedValue.h"

#include <bit>

namespace I2::Utils {

BitMappedValue::BitMappedValue(uint64_t largestId) { reset(largestId); }

void BitMappedValue::initialize(uint64_t largestId, bool value) {
    m_words.clear();
    m_size = 0;
    if (largestId == 0) {
        m_words.shrink_to_fit();
        return;
    }
    m_size = largestId + 1;
    // For largestId 99 there are 100 bits in two words. Filled with true, the last word keeps only
    // its low 36 bits set.
    m_words.assign((m_size + 63) / 64, value ? ~uint64_t{0} : 0);
    // Bits past the size stay clear so that getCount needs no mask.
    if (value && m_size % 64 != 0) m_words.back() = (uint64_t{1} << (m_size % 64)) - 1;
}

void BitMappedValue::setId(uint64_t id) {
    if (id < m_size) m_words[id / 64] |= uint64_t{1} << (id % 64);
}

void BitMappedValue::resetId(uint64_t id) {
    if (id < m_size) m_words[id / 64] &= ~(uint64_t{1} << (id % 64));
}

bool BitMappedValue::isIdSet(uint64_t id) const {
    if (m_size == 0) return true;
    if (id >= m_size) return false;
    return (m_words[id / 64] >> (id % 64)) & 1;
}

uint64_t BitMappedValue::getCount() const {
    uint64_t count = 0;
    for (uint64_t word : m_words) count += static_cast<uint64_t>(std::popcount(word));
    return count;
}

std::string BitMappedValue::getValidIds(char separator) const {
    std::string out;
    for (size_t w = 0; w < m_words.size(); ++w) {
        // word &= word - 1 drops the lowest set bit, so each pass emits one id.
        for (uint64_t word = m_words[w]; word != 0; word &= word - 1) {
            if (!out.empty()) out.push_back(separator);
            out += std::to_string(w * 64 + static_cast<uint64_t>(std::countr_zero(word)));
        }
    }
    return out;
}

}  // namespace I2::Utils
