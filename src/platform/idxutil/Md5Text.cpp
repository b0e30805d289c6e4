#include "platform/idxutil/Md5Text.h"

#include <cstdint>
#include <cstring>

namespace I2::Utils {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Convert(const char* text, size_t length, void* bytes) {
    uint8_t out[16];
    bool valid = text != nullptr && length == 32;
    for (size_t i = 0; valid && i < 16; ++i) {
        int hi = HexValue(text[2 * i]);
        int lo = HexValue(text[2 * i + 1]);
        valid = hi >= 0 && lo >= 0;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!valid) memset(out, 0, sizeof out);
    memcpy(bytes, out, sizeof out);
    return valid;
}

}  // namespace

void md5_bytes_to_str(const void* bytes, char* text) {
    static const char kDigits[] = "0123456789abcdef";
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < 16; ++i) {
        text[2 * i] = kDigits[in[i] >> 4];
        text[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    text[32] = '\0';
}

bool md5_str_to_bytes(const char* text, void* bytes) {
    // strnlen: a text longer than 32 is invalid without reading all of it.
    return Convert(text, text ? strnlen(text, 33) : 0, bytes);
}

bool md5_str_to_bytes(const std::string& text, void* bytes) { return Convert(text.data(), text.size(), bytes); }

}  // namespace I2::Utils
