/*
 * Tests the string class. Each empty form, nullptr included, gives a non-null empty text. Copies
 * are deep, so appending to one leaves the other unchanged. Format replaces {N} placeholders by
 * the 1-based number of the argument.
 */
#include "platform/base/CKoString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace I2 {
namespace {

TEST(CKoStringTest, EmptyStringsGiveEmptyTextNeverNull) {
    for (const CKoString& s : {CKoString(), CKoString(""), CKoString(nullptr), CKoString(std::string())}) {
        ASSERT_NE(nullptr, s.c_str());
        EXPECT_STREQ("", s.c_str());
        EXPECT_STREQ("", static_cast<const char*>(s));
        EXPECT_TRUE(s.IsEmpty());
    }
}

TEST(CKoStringTest, KeepsTextAndCopiesDeeply) {
    CKoString a("path/to");
    CKoString b = a;
    b += CKoString("/file");
    EXPECT_STREQ("path/to", a.c_str());
    EXPECT_STREQ("path/to/file", b.c_str());
    // The 7 characters of "path/to" plus the 5 of "/file" give 12.
    EXPECT_EQ(12u, b.Length());
    EXPECT_TRUE(CKoString("x") == CKoString(std::string("x")));
}

TEST(CKoStringTest, FormatReplacesNumberedPlaceholders) {
    struct Case {
        const char* name;
        CKoString got;
        const char* expected;
    };
    // Placeholders count arguments from 1 and may repeat or appear in any order. {0}, a number
    // with no argument, and an unclosed brace all stay as literal text. Integers print in full, up
    // to the 64-bit maximum.
    const Case cases[] = {
        {"one", CKoString::Format("node {1}", 7u), "node 7"},
        {"order", CKoString::Format("{2}-{1}", "a", "b"), "b-a"},
        {"repeat", CKoString::Format("{1}{1}", std::string("x")), "xx"},
        {"four", CKoString::Format("{1} {2} {3} {4}", -1, 4294967295u, uint64_t{18446744073709551615u},
                                   CKoString("/p")),
         "-1 4294967295 18446744073709551615 /p"},
        {"missing argument stays", CKoString::Format("{1} {3} {0}", 1, 2), "1 {3} {0}"},
        {"unterminated", CKoString::Format("{1", 1), "{1"},
        {"empty argument", CKoString::Format("[{1}]", ""), "[]"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.expected, c.got.c_str()) << c.name;
}

}  // namespace
}  // namespace I2
