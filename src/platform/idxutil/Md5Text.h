#pragma once
// Text form of 16-byte digests and GUIDs: 32 hexadecimal digits.
#include <string>

namespace I2::Utils {

// Writes the 32 lower-case hexadecimal digits of the 16 bytes and a NUL into
// `text`, a buffer of at least 33 bytes.
void md5_bytes_to_str(const void* bytes, char* text);

// Reads exactly 32 hexadecimal digits (either case) into 16 bytes. Anything
// else (other characters, fewer or more digits, null) is invalid: the 16
// bytes are set to zero and the answer is false. Never writes past 16 bytes.
bool md5_str_to_bytes(const char* text, void* bytes);
bool md5_str_to_bytes(const std::string& text, void* bytes);

}  // namespace I2::Utils
