// GUIDs in their stored form: host text in, raw bytes in, ordering.
#include "CTreeDatabase/BinGuidStr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace I2 {
namespace {

// The 16 bytes that every accepted text form in the first test must decode to; later tests also
// use them directly as raw input to the pointer forms.
const uint8_t kBytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                            0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// The equality operator is used against 16 zero bytes, the state the tests expect both from a
// default-constructed value and from any text that fails to parse.
bool IsZero(const BinGuidStr_t& g) {
    static const char zero[16] = {};
    return g == zero;
}

TEST(BinGuidStrTest, HostTextWithOrWithoutHyphensGivesTheBytes) {
    // Hyphens may appear anywhere, even leading, trailing or doubled, and hex digits may be either
    // case; each form must give the same 16 bytes.
    const char* const texts[] = {
        "0123456789abcdeffedcba9876543210",
        "01234567-89ab-cdef-fedc-ba9876543210",
        "01234567-89AB-CDEF-FEDC-BA9876543210",
        "-0123456789abcdef--fedcba9876543210-",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The explicit std::string picks the parsing constructor; a bare literal would pick the
        // pointer form, which copies raw bytes instead.
        BinGuidStr_t g{std::string(text)};
        EXPECT_EQ(0, memcmp(g.guid, kBytes, 16));
    }
}

TEST(BinGuidStrTest, OtherTextIsInvalidAndGivesZeroBytes) {
    // Only exactly 32 hex digits after hyphens are dropped is accepted; anything else leaves all
    // bytes zero rather than a partial parse. The NUL entry is built with an explicit length so
    // the NUL stays inside the 32 characters.
    const std::vector<std::string> texts = {
        "",
        "0123",                                  // too few digits
        "0123456789abcdeffedcba987654321",       // 31
        "0123456789abcdeffedcba98765432100",     // 33: no byte may be written past 16
        "0123456789abcdeffedcba9876543210ffff",  // far too many
        "0123456789abcdeffedcba987654321g",      // not hexadecimal
        "{0123456789abcdeffedcba9876543210}",    // braces are not removed
        std::string("0123456789abcdef\0edcba9876543210", 32),
        "--------------------------------",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        BinGuidStr_t g{text};
        EXPECT_TRUE(IsZero(g));
    }
}

TEST(BinGuidStrTest, PointerFormsCopyRawBytes) {
    // A literal through the pointer form is 16 raw bytes, not text.
    const char* text = "0123456789abcdef0123";
    // The 20-character literal supplies at least the 16 bytes the pointer form copies; its first
    // 16 characters become the GUID as they are.
    BinGuidStr_t raw(text);
    EXPECT_EQ(0, memcmp(raw.guid, text, 16));

    BinGuidStr_t assigned;
    EXPECT_TRUE(IsZero(assigned));
    // Assignment from a pointer copies 16 bytes the same way as the pointer constructor.
    assigned = reinterpret_cast<const char*>(kBytes);
    EXPECT_TRUE(assigned == reinterpret_cast<const char*>(kBytes));
    BinGuidStr_t copy(assigned);
    EXPECT_TRUE(copy == assigned);
}

TEST(BinGuidStrTest, OrdersBytewiseAsUnsigned) {
    char low[16] = {}, high[16] = {};
    low[5] = 0x7F;
    // Byte 5 holds 0x80, which is negative if char is signed; the test expects 0x7F < 0x80, so
    // bytes must compare as unsigned.
    high[5] = static_cast<char>(0x80);
    BinGuidStr_t a(low), b(high);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);

    char later[16] = {};
    later[0] = 1;  // the first differing byte decides
    // `high` is zero at byte 0 and `later` has 1 there, so `later` sorts higher even though `high`
    // has the larger byte 5.
    EXPECT_TRUE(BinGuidStr_t(high) < BinGuidStr_t(later));

    std::map<BinGuidStr_t, int> byGuid;
    byGuid[b] = 2;
    byGuid[a] = 1;
    // Three distinct keys give three entries. `a` sorts first: its byte 0 is zero like `b`'s, and
    // the parsed GUID starts with a non-zero byte.
    byGuid[BinGuidStr_t(std::string("0123456789abcdeffedcba9876543210"))] = 3;
    EXPECT_EQ(3u, byGuid.size());
    EXPECT_EQ(1, byGuid.begin()->second);
}

}  // namespace
}  // namespace I2
