/*
 * Each width is handed to the matching PutBE or GetBE helper. The copies use memcpy, which places
 * no alignment demand on either buffer.
 */
#include "Utils/ByteOrder.h"

#include <cstring>

#include "platform/base/FixedWidth.h"

namespace I2 {

void copy_bytes_2(const void* src, void* dst) { memcpy(dst, src, 2); }
void copy_bytes_4(const void* src, void* dst) { memcpy(dst, src, 4); }
void copy_bytes_8(const void* src, void* dst) { memcpy(dst, src, 8); }

// For example, 0x0102 is written as the bytes 01 then 02.
void host_value_to_netorder_bytes(uint16_t value, void* out) { PutBE16(out, value); }
void host_value_to_netorder_bytes(uint32_t value, void* out) { PutBE32(out, value); }
void host_value_to_netorder_bytes(uint64_t value, void* out) { PutBE64(out, value); }

void netorder_bytes_to_host_value(const void* in, uint16_t& value) { value = GetBE16(in); }
void netorder_bytes_to_host_value(const void* in, uint32_t& value) { value = GetBE32(in); }
void netorder_bytes_to_host_value(const void* in, uint64_t& value) { value = GetBE64(in); }

}  // namespace I2
