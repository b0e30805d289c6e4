/*
 * Computes the standard reflected CRC-32 eight bytes at a time with lookup tables built at compile
 * time. The case-insensitive form passes each byte through the fold table before it enters the
 * CRC, and Update is instantiated for both forms.
 */
#include "platform/idxutil/CRC32.h"

#include <array>
#include <cstring>

namespace I2::Utils {

namespace {

// Slicing-by-8 tables: kTables[k][b] is the CRC of byte b followed by k zero bytes.
struct CrcTables {
    std::array<std::array<uint32_t, 256>, 8> t;
    std::array<uint8_t, 256> fold;
    constexpr CrcTables() : t(), fold() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b;
            // Bitwise reflected CRC of the single byte b.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[0][b] = c;
            fold[b] = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
        }
        for (uint32_t b = 0; b < 256; ++b) {
            // Each table extends the previous one by one zero byte.
            for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
        }
    }
};

constexpr CrcTables kCrc;

template <bool kFold>
uint32_t Update(uint32_t crc, const uint8_t* p, size_t n) {
    auto byte = [](uint8_t b) -> uint32_t { return kFold ? kCrc.fold[b] : b; };
    while (n >= 8) {
        uint32_t lo = crc ^ (byte(p[0]) | byte(p[1]) << 8 | byte(p[2]) << 16 | byte(p[3]) << 24);
        uint32_t hi = byte(p[4]) | byte(p[5]) << 8 | byte(p[6]) << 16 | byte(p[7]) << 24;
        // Each byte indexes the table for the number of bytes that follow it in the block, so p[0]
        // uses t[7] and p[7] uses t[0].
        crc = kCrc.t[7][lo & 0xFF] ^ kCrc.t[6][(lo >> 8) & 0xFF] ^ kCrc.t[5][(lo >> 16) & 0xFF] ^
              kCrc.t[4][lo >> 24] ^ kCrc.t[3][hi & 0xFF] ^ kCrc.t[2][(hi >> 8) & 0xFF] ^
              kCrc.t[1][(hi >> 16) & 0xFF] ^ kCrc.t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ kCrc.t[0][(crc ^ byte(*p++)) & 0xFF];
    return crc;
}

}  // namespace

uint32_t GetCRC32(const void* data, size_t length, bool caseSensitive) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = caseSensitive ? Update<false>(0xFFFFFFFFu, p, length) : Update<true>(0xFFFFFFFFu, p, length);
    return crc ^ 0xFFFFFFFFu;
}

uint32_t GetCRC32(const std::string& text, bool caseSensitive) {
    return GetCRC32(text.data(), text.size(), caseSensitive);
}

}  // namespace I2::Utils
