#include "platform/idxutil/MatchString.h"

#include <gtest/gtest.h>

#include "platform/idxutil/CRC32.h"

namespace I2::Utils {
namespace {

TEST(MatchStringTest, CaseRuleAndAgreementWithHash) {
    struct Case {
        const char* a;
        const char* b;
        bool caseSensitive;
        bool expected;
    };
    const Case cases[] = {
        {"/Data/x", "/Data/x", true, true},   {"/Data/x", "/data/X", true, false},
        {"/Data/x", "/data/X", false, true},  {"/Data/x", "/Data/x/", false, false},
        {"", "", true, true},                 {"@[", "`{", false, false},  // neighbours of the letter ranges
        {"\xC3\x84", "\xC3\xA4", false, false},  // non-ASCII letters are not folded
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, MatchString(c.a, c.b, c.caseSensitive)) << c.a << " vs " << c.b;
        // Texts that match must hash alike under the same flag.
        if (c.expected) {
            EXPECT_EQ(GetCRC32(c.a, c.caseSensitive), GetCRC32(c.b, c.caseSensitive)) << c.a;
        }
    }
    EXPECT_FALSE(MatchString(std::string("a\0b", 3), std::string("a\0c", 3), true));
}

}  // namespace
}  // namespace I2::Utils
