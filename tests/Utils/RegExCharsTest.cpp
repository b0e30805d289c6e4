/*
 * Checks that only '*', '[' and '?' count as wildcard characters across every char value. It also
 * checks that HasRegEx returns the index of the first one, or npos; "a?c*" gives 1 because '?'
 * comes first.
 */
#include "Utils/RegExChars.h"

#include <gtest/gtest.h>

namespace I2 {
namespace {

TEST(RegExCharsTest, WildcardCharactersAndFirstPosition) {
    for (int c = -128; c < 128; ++c) {
        bool expected = c == '*' || c == '[' || c == '?';
        EXPECT_EQ(expected, IsRegExChar(static_cast<char>(c))) << c;
    }
    struct Case {
        std::string text;
        size_t expected;
    };
    const Case cases[] = {
        {"plain.txt", std::string::npos}, {"", std::string::npos}, {"a?c*", 1}, {"[ab]c", 0},
        {"x]y{z}", std::string::npos},    {"abc*", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, HasRegEx(c.text)) << c.text;
}

}  // namespace
}  // namespace I2
