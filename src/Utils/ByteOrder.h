#pragma once
// Big-endian key images of unsigned integers: the most significant byte
// first whatever the machine's byte order, so that images compare bytewise in
// numeric order. Buffers are the caller's and hold 2, 4 or 8 bytes.
#include <cstdint>

namespace I2 {

void host_value_to_netorder_bytes(uint16_t value, void* out);
void host_value_to_netorder_bytes(uint32_t value, void* out);
void host_value_to_netorder_bytes(uint64_t value, void* out);

void netorder_bytes_to_host_value(const void* in, uint16_t& value);
void netorder_bytes_to_host_value(const void* in, uint32_t& value);
void netorder_bytes_to_host_value(const void* in, uint64_t& value);

// Copy 2, 4 or 8 bytes from src to dst unchanged, in order.
void copy_bytes_2(const void* src, void* dst);
void copy_bytes_4(const void* src, void* dst);
void copy_bytes_8(const void* src, void* dst);

}  // namespace I2
