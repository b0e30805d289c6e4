#include "platform/idxutil/Md5Text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace I2::Utils {

namespace {

// Digit values by byte, -1 for a byte that is no hexadecimal digit. GUID
// texts are converted once or twice per item on ingestion's hot path, where
// a branch per digit mispredicts on random digits.
constexpr auto kHexValues = [] {
    std::array<int8_t, 256> values{};
    for (auto& v : values) v = -1;
    for (int d = 0; d < 10; ++d) values['0' + d] = static_cast<int8_t>(d);
    for (int d = 0; d < 6; ++d) {
        values['a' + d] = static_cast<int8_t>(10 + d);
        values['A' + d] = static_cast<int8_t>(10 + d);
    }
    return values;
}();

bool Convert(const char* text, size_t length, void* bytes) {
    uint8_t out[16];
    bool valid = text != nullptr && length == 32;
    if (valid) {
        int bad = 0;  // negative once any digit was not one
        for (size_t i = 0; i < 16; ++i) {
            const int hi = kHexValues[static_cast<uint8_t>(text[2 * i])];
            const int lo = kHexValues[static_cast<uint8_t>(text[2 * i + 1])];
            bad |= hi | lo;
            out[i] = static_cast<uint8_t>((hi & 0x0F) << 4 | (lo & 0x0F));
        }
        valid = bad >= 0;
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
