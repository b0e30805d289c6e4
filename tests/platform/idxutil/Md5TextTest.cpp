/*
 * Checks conversion between 16 raw bytes and 32-character hex text. Output is lowercase, and input
 * accepts either case but nothing else. A refused text zeroes the 16 output bytes and leaves the
 * bytes around them alone. Each case runs through both the std::string and the C-text overloads.
 */
#include "platform/idxutil/Md5Text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace I2::Utils {
namespace {

const unsigned char kBytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                  0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

TEST(Md5TextTest, BytesToTextIsLowerCaseHexAndRoundTrips) {
    // 33 characters hold the 32 digits plus the terminator, and zero-initialising guarantees that
    // the terminator is there.
    char text[33] = {};
    md5_bytes_to_str(kBytes, text);
    EXPECT_STREQ("0123456789abcdeffedcba9876543210", text);
    unsigned char back[16] = {};
    EXPECT_TRUE(md5_str_to_bytes(text, back));
    EXPECT_EQ(0, memcmp(kBytes, back, 16));
}

TEST(Md5TextTest, TextToBytesAcceptsOnlyThirtyTwoHexDigits) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"lower", "0123456789abcdeffedcba9876543210", true},
        {"upper", "0123456789ABCDEFFEDCBA9876543210", true},
        {"with hyphens", "01234567-89ab-cdef-fedc-ba9876543210", false},
        {"short", "0123456789abcdeffedcba987654321", false},
        {"long", "0123456789abcdeffedcba98765432100", false},
        {"not hex", "0123456789abcdeffedcba987654321g", false},
        {"empty", "", false},
        {"embedded NUL", std::string("0123456789abcdef\0edcba9876543210", 32), false},
        {"byte above 0x7F", "0123456789abcdef\xE6" "edcba9876543210", false},
        {"digit bytes plus 0x80", "0123456789abcdef\xB0" "edcba9876543210", false},
    };
    for (const Case& c : cases) {
        // Guard bytes around the 16 catch any write past the output.
        unsigned char buf[18];
        memset(buf, 0xAA, sizeof buf);
        EXPECT_EQ(c.valid, md5_str_to_bytes(c.text, buf + 1)) << c.name;
        EXPECT_EQ(0xAA, buf[0]) << c.name;
        EXPECT_EQ(0xAA, buf[17]) << c.name;
        if (c.valid) {
            EXPECT_EQ(0, memcmp(kBytes, buf + 1, 16)) << c.name;
        } else {
            // A refused text must leave all 16 output bytes zero, not a partly decoded prefix and
            // not the 0xAA fill.
            for (int i = 1; i <= 16; ++i) EXPECT_EQ(0, buf[i]) << c.name << " byte " << i;
        }
        memset(buf, 0xAA, sizeof buf);
        // The C-text overload stops at the first NUL, so the embedded-NUL case reads as 16 digits
        // and is refused as too short.
        EXPECT_EQ(c.valid, md5_str_to_bytes(c.text.c_str(), buf + 1)) << c.name << " (C text)";
        EXPECT_EQ(0xAA, buf[17]) << c.name;
    }
    unsigned char buf[16];
    memset(buf, 0xAA, sizeof buf);
    // A null pointer is refused and still clears the output, which is checked at its last byte.
    EXPECT_FALSE(md5_str_to_bytes(static_cast<const char*>(nullptr), buf));
    EXPECT_EQ(0, buf[15]);
}

}  // namespace
}  // namespace I2::Utils
