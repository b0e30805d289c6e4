#pragma once
// The text hash of directory tables and the name dictionary.
//
// Standard CRC-32 (the zlib and Ethernet one: reflected polynomial 0xEDB88320,
// initial value and final XOR 0xFFFFFFFF). The case-insensitive form hashes
// the text with ASCII letters A-Z folded to a-z, so texts that differ only in
// ASCII letter case hash alike. Stored keys depend on these values: never
// change them.
#include <cstddef>
#include <cstdint>
#include <string>

namespace I2::Utils {

uint32_t GetCRC32(const std::string& text, bool caseSensitive);
uint32_t GetCRC32(const void* data, size_t length, bool caseSensitive);

}  // namespace I2::Utils
