#include "Utils/ByteOrder.h"

#include <bit>
#include <cstring>

namespace I2 {

namespace {

template <typename T>
T ToBigEndian(T value) {
    if constexpr (std::endian::native == std::endian::big) {
        return value;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(value));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(value));
    } else {
        return static_cast<T>(__builtin_bswap64(value));
    }
}

}  // namespace

void copy_bytes_2(const void* src, void* dst) { memcpy(dst, src, 2); }
void copy_bytes_4(const void* src, void* dst) { memcpy(dst, src, 4); }
void copy_bytes_8(const void* src, void* dst) { memcpy(dst, src, 8); }

void host_value_to_netorder_bytes(uint16_t value, void* out) {
    uint16_t be = ToBigEndian(value);
    copy_bytes_2(&be, out);
}

void host_value_to_netorder_bytes(uint32_t value, void* out) {
    uint32_t be = ToBigEndian(value);
    copy_bytes_4(&be, out);
}

void host_value_to_netorder_bytes(uint64_t value, void* out) {
    uint64_t be = ToBigEndian(value);
    copy_bytes_8(&be, out);
}

void netorder_bytes_to_host_value(const void* in, uint16_t& value) {
    uint16_t be;
    copy_bytes_2(in, &be);
    value = ToBigEndian(be);
}

void netorder_bytes_to_host_value(const void* in, uint32_t& value) {
    uint32_t be;
    copy_bytes_4(in, &be);
    value = ToBigEndian(be);
}

void netorder_bytes_to_host_value(const void* in, uint64_t& value) {
    uint64_t be;
    copy_bytes_8(in, &be);
    value = ToBigEndian(be);
}

}  // namespace I2
