/*
 * Converts between UTF-8 and UTF-32, one character per loop turn. Decoding reads the trailing-byte
 * count from the lead byte, validates the sequence with isLegalUTF8, then sums the bytes with
 * 6-bit shifts and subtracts a per-length constant to strip the marker bits. Encoding picks a
 * length from the code point's range and fills the bytes from last to first. When a loop stops,
 * the positions it hands back sit at the start of the character it did not convert.
 */
#include "pathmatch/ConvertUTF.h"

namespace I2 {

namespace {

// Number of bytes that follow a lead byte. Values 4 and 5 belong to the old
// five- and six-byte forms and are always refused by isLegalUTF8.
const char trailingBytesForUTF8[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5,
};

// Subtracted after summing the shifted bytes, to remove the marker bits.
const UTF32 offsetsFromUTF8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                  0x03C82080UL, 0xFA082080UL, 0x82082080UL};

// Marker bits of a lead byte, by encoded length.
const UTF8 firstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// Written in place of a surrogate under lenient flags, or in place of a value above U+10FFFF.
constexpr UTF32 kReplacementChar = 0x0000FFFD;
constexpr UTF32 kMaxLegalUTF32 = 0x0010FFFF;
constexpr UTF32 kSurrogateHighStart = 0xD800;
constexpr UTF32 kSurrogateLowEnd = 0xDFFF;

}  // namespace

// Walks from the last byte back to the lead by falling through the cases: each trailing byte must
// lie in 0x80..0xBF, and any length outside 1 to 4 is refused.
bool isLegalUTF8(const UTF8* source, int length) {
    UTF8 a;
    switch (length) {
        default:
            return false;
        case 4:
            if ((a = source[3]) < 0x80 || a > 0xBF) return false;
            [[fallthrough]];
        case 3:
            if ((a = source[2]) < 0x80 || a > 0xBF) return false;
            [[fallthrough]];
        case 2:
            if ((a = source[1]) > 0xBF) return false;
            switch (*source) {
                // After E0 the second byte must be A0 or more, which refuses overlong three-byte
                // forms: E0 9F BF fails.
                case 0xE0:
                    if (a < 0xA0) return false;
                    break;
                // After F0 the second byte must be 90 or more; after F4 it may be at most 8F,
                // which keeps results at or below U+10FFFF.
                case 0xF0:
                    if (a < 0x90) return false;
                    break;
                case 0xF4:
                    if (a > 0x8F) return false;
                    break;
                default:
                    if (a < 0x80) return false;
            }
            [[fallthrough]];
        case 1:
            // Leads 80..C1 are continuation bytes or overlong two-byte leads; leads above F4 fail
            // on return.
            if (*source >= 0x80 && *source < 0xC2) return false;
    }
    return *source <= 0xF4;
}

ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart,
                                    UTF32* targetEnd, ConversionFlags /*flags*/) {
    ConversionResult result = conversionOK;
    const UTF8* source = *sourceStart;
    UTF32* target = *targetStart;
    while (source < sourceEnd) {
        int extra = trailingBytesForUTF8[*source];
        // The character is cut off: lead E2 with only two bytes left gives 2 >= 2, and source
        // stays at the lead.
        if (extra >= sourceEnd - source) {
            result = sourceExhausted;
            break;
        }
        if (!isLegalUTF8(source, extra + 1)) {
            result = sourceIllegal;
            break;
        }
        if (target >= targetEnd) {
            result = targetExhausted;
            break;
        }
        // Worked: C3 A9 gives (0xC3 << 6) + 0xA9 = 0x3169, and subtracting 0x3080 gives 0xE9.
        UTF32 ch = 0;
        for (int i = 0; i < extra; ++i) {
            ch += *source++;
            ch <<= 6;
        }
        ch += *source++;
        ch -= offsetsFromUTF8[extra];
        *target++ = ch;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd, UTF8** targetStart,
                                    UTF8* targetEnd, ConversionFlags flags) {
    ConversionResult result = conversionOK;
    const UTF32* source = *sourceStart;
    UTF8* target = *targetStart;
    while (source < sourceEnd) {
        UTF32 ch = *source++;
        // Strict mode backs up so the surrogate is where conversion stopped; lenient mode writes
        // U+FFFD instead.
        if (ch >= kSurrogateHighStart && ch <= kSurrogateLowEnd) {
            if (flags == strictConversion) {
                --source;
                result = sourceIllegal;
                break;
            }
            ch = kReplacementChar;
        }
        int bytesToWrite;
        if (ch < 0x80) {
            bytesToWrite = 1;
        } else if (ch < 0x800) {
            bytesToWrite = 2;
        } else if (ch < 0x10000) {
            bytesToWrite = 3;
        } else if (ch <= kMaxLegalUTF32) {
            bytesToWrite = 4;
        } else {
            // U+FFFD goes out in three bytes and the loop goes on; the result stays sourceIllegal
            // unless the output fills later.
            bytesToWrite = 3;
            ch = kReplacementChar;
            result = sourceIllegal;
        }
        // Too little room: the character is left unconsumed and none of it is written.
        if (targetEnd - target < bytesToWrite) {
            --source;
            result = targetExhausted;
            break;
        }
        target += bytesToWrite;
        UTF8* out = target;
        // target already points past the character. Each trailing byte takes the low six bits of
        // ch with the 10 mark, and the lead byte takes what is left with its length's mark. For
        // U+00E9 the last byte is (0xE9|0x80)&0xBF = 0xA9, ch becomes 3, and the lead is 3|0xC0 =
        // 0xC3.
        switch (bytesToWrite) {
            case 4:
                *--out = static_cast<UTF8>((ch | 0x80) & 0xBF);
                ch >>= 6;
                [[fallthrough]];
            case 3:
                *--out = static_cast<UTF8>((ch | 0x80) & 0xBF);
                ch >>= 6;
                [[fallthrough]];
            case 2:
                *--out = static_cast<UTF8>((ch | 0x80) & 0xBF);
                ch >>= 6;
                [[fallthrough]];
            case 1:
                *--out = static_cast<UTF8>(ch | firstByteMark[bytesToWrite]);
        }
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

}  // namespace I2
