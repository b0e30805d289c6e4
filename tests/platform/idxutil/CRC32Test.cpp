/*
 * Fixes the values of GetCRC32 and GetHashForDirectory for chosen strings in case-sensitive and
 * case-insensitive modes. It also compares GetCRC32 with a bytewise reference over many lengths
 * and start offsets. In case-insensitive mode only 'A' to 'Z' fold to lower case, so "ABC" folded
 * matches "abc", and a mixed-case path folded matches its lower-case form hashed as it is.
 */
#include "platform/idxutil/CRC32.h"

#include <gtest/gtest.h>

#include <string>

#include "Utils/DirectoryHash.h"

namespace I2::Utils {
namespace {

// Stored directory hashes and dictionary keys depend on these values.
TEST(CRC32Test, GoldenValues) {
    struct Case {
        std::string text;
        bool caseSensitive;
        uint32_t expected;
    };
    const Case cases[] = {
        {"", true, 0x00000000u},
        {"", false, 0x00000000u},
        {"a", true, 0xE8B7BE43u},
        {"abc", true, 0x352441C2u},
        {"ABC", false, 0x352441C2u},
        {"123456789", true, 0xCBF43926u},
        {"123456789", false, 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", true, 0x414FA339u},
        {"/home/User/Documents", true, 0x2E16F0E0u},
        {"/home/User/Documents", false, 0x61830A9Bu},
        {"/home/user/documents", true, 0x61830A9Bu},
        // Only ASCII letters fold: the two UTF-8 bytes of A-umlaut stay as they are.
        {"\xC3\x84rger/Datei.TXT", true, 0xDD5CE3FBu},
        {"\xC3\x84rger/Datei.TXT", false, 0xC90A23D2u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, GetCRC32(c.text, c.caseSensitive)) << c.text << " " << c.caseSensitive;
        // Both functions must give the same value for every case, in both modes.
        EXPECT_EQ(c.expected, GetHashForDirectory(c.text, c.caseSensitive)) << c.text;
    }
}

TEST(CRC32Test, EveryLengthAndAlignmentAgreesWithBytewiseCrc) {
    // Covers the 8-byte stride, its tail, and the folding inside the stride.
    std::string text;
    // The 16 characters include the bytes just outside 'A'..'Z' ('@', '[', '`', '{') and high
    // bytes, none of which may be folded.
    for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>("AbCdEfGhZ@[`{/\x80\xFF"[i % 16]));
    // Computes the reflected CRC-32 one bit at a time, starting from all ones and inverting at the
    // end. Before hashing in case-insensitive mode, it adds 32 only to 'A'..'Z'.
    auto reference = [](const std::string& s, bool cs) {
        uint32_t crc = 0xFFFFFFFFu;
        for (char ch : s) {
            unsigned char b = static_cast<unsigned char>(ch);
            if (!cs && b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
            crc ^= b;
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        return crc ^ 0xFFFFFFFFu;
    };
    // Starts 0 to 8 cover every alignment modulo 8. Lengths stepping by 7 pass through every
    // remainder modulo 8, so each tail length after the 8-byte stride is tried.
    for (size_t start = 0; start < 9; ++start) {
        for (size_t len = 0; start + len <= text.size(); len += 7) {
            std::string part = text.substr(start, len);
            ASSERT_EQ(reference(part, true), GetCRC32(part, true)) << start << "+" << len;
            ASSERT_EQ(reference(part, false), GetCRC32(part, false)) << start << "+" << len;
        }
    }
}

}  // namespace
}  // namespace I2::Utils
