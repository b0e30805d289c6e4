#pragma once
// Single-bit operations on flag words. Bit n is the bit of value 2^n; n must
// be below the word's width.
#include <cstdint>
#include <type_traits>

namespace I2::Utils {

template <typename T>
    requires std::is_unsigned_v<T>
inline void SetBit(T& word, uint32_t n) {
    word = static_cast<T>(word | static_cast<T>(T{1} << n));
}

template <typename T>
    requires std::is_unsigned_v<T>
inline void ClearBit(T& word, uint32_t n) {
    word = static_cast<T>(word & static_cast<T>(~static_cast<T>(T{1} << n)));
}

template <typename T>
    requires std::is_unsigned_v<T>
inline bool TestBit(T word, uint32_t n) {
    return (word & static_cast<T>(T{1} << n)) != 0;
}

}  // namespace I2::Utils
