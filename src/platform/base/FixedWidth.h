#pragma once
// Fixed-width unsigned integers as bytes: big- and little-endian put and get
// of 16-, 32- and 64-bit values, whatever the host's byte order, at any
// alignment. Every file format and key image lays its integers out through
// these, so that two readers of the same bytes cannot disagree.
//
//   GetBE32(p) / PutBE32(p, v)        p: char, unsigned char or std::byte
//   GetLE64(p) / PutLE64(p, v)        pointers (void pointers too)
//   AppendLE32(text, v)               appends the bytes to a std::string
//
// The pointer forms are constexpr, so that a format's constants can be
// checked at compile time; at run time they are one memcpy and at most one
// byte swap.
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace I2 {

namespace FixedWidthDetail {

template <class B>
concept Byte = std::same_as<std::remove_cv_t<B>, char> || std::same_as<std::remove_cv_t<B>, unsigned char> ||
               std::same_as<std::remove_cv_t<B>, signed char> || std::same_as<std::remove_cv_t<B>, std::byte>;

template <class T>
concept Width = std::same_as<T, uint16_t> || std::same_as<T, uint32_t> || std::same_as<T, uint64_t>;

template <Width T>
constexpr T Swap(T v) {
    if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(v));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(v));
    } else {
        return static_cast<T>(__builtin_bswap64(v));
    }
}

template <Width T, bool Big, Byte B>
constexpr T Get(const B* p) {
    if (std::is_constant_evaluated()) {
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t at = Big ? i : sizeof(T) - 1 - i;
            v = static_cast<T>((v << 8) | static_cast<unsigned char>(p[at]));
        }
        return v;
    }
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr ((std::endian::native == std::endian::big) != Big) v = Swap(v);
    return v;
}

template <Width T, bool Big, Byte B>
constexpr void Put(B* p, T v) {
    if (std::is_constant_evaluated()) {
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t at = Big ? sizeof(T) - 1 - i : i;
            p[at] = static_cast<B>(static_cast<unsigned char>(v >> (8 * i)));
        }
        return;
    }
    if constexpr ((std::endian::native == std::endian::big) != Big) v = Swap(v);
    std::memcpy(p, &v, sizeof v);
}

template <Width T, bool Big>
void Append(std::string& out, T v) {
    char bytes[sizeof(T)];
    Put<T, Big>(bytes, v);
    out.append(bytes, sizeof bytes);
}

}  // namespace FixedWidthDetail

// One byte order's functions: Get<Order>16/32/64 and Put<Order>16/32/64 on
// byte pointers (constexpr) and on untyped pointers (values handed out by a
// storage engine), and Append<Order>16/32/64 onto a byte string.
#define I2_FIXED_WIDTH_WIDTH(Order, Big, Bits)                                  \
    template <FixedWidthDetail::Byte B>                                          \
    constexpr uint##Bits##_t Get##Order##Bits(const B* p) {                      \
        return FixedWidthDetail::Get<uint##Bits##_t, Big>(p);                    \
    }                                                                            \
    template <FixedWidthDetail::Byte B>                                          \
    constexpr void Put##Order##Bits(B* p, uint##Bits##_t v) {                    \
        FixedWidthDetail::Put<uint##Bits##_t, Big>(p, v);                        \
    }                                                                            \
    inline uint##Bits##_t Get##Order##Bits(const void* p) {                      \
        return Get##Order##Bits(static_cast<const unsigned char*>(p));          \
    }                                                                            \
    inline void Put##Order##Bits(void* p, uint##Bits##_t v) {                    \
        Put##Order##Bits(static_cast<unsigned char*>(p), v);                     \
    }                                                                            \
    inline void Append##Order##Bits(std::string& out, uint##Bits##_t v) {        \
        FixedWidthDetail::Append<uint##Bits##_t, Big>(out, v);                   \
    }
#define I2_FIXED_WIDTH_ORDER(Order, Big) \
    I2_FIXED_WIDTH_WIDTH(Order, Big, 16) \
    I2_FIXED_WIDTH_WIDTH(Order, Big, 32) \
    I2_FIXED_WIDTH_WIDTH(Order, Big, 64)

// Big-endian: the most significant byte first, so that images compare
// bytewise in numeric order.
I2_FIXED_WIDTH_ORDER(BE, true)
// Little-endian: the least significant byte first.
I2_FIXED_WIDTH_ORDER(LE, false)

#undef I2_FIXED_WIDTH_ORDER
#undef I2_FIXED_WIDTH_WIDTH

}  // namespace I2
