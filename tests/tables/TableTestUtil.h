#pragma once
// Helpers of the record-table tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "tables/TableFramework.h"

namespace I2::Test {

// Bytes as lower-case hexadecimal pairs without separators.
inline std::string Hex(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0x0f];
    }
    return out;
}

// The key image a search builds, in hexadecimal.
inline std::string KeyImage(const SchemaTable& table, uint32_t index, TTableComparator comparator,
                            std::initializer_list<SchemaTable::KeyPart> parts) {
    char image[TABLE_MAX_KEY_IMAGE];
    uint32_t n = table.BuildKeyImage(index, comparator, parts, image);
    return Hex(image, n);
}

// 16 bytes counting up from `first`.
struct Guid {
    explicit Guid(unsigned char first) {
        for (int i = 0; i < 16; ++i) bytes[i] = static_cast<char>(first + i);
    }
    const char* data() const { return bytes; }
    std::string hex() const { return Hex(bytes, 16); }
    char bytes[16];
};

}  // namespace I2::Test
