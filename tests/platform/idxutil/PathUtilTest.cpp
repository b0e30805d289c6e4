#include "platform/idxutil/PathUtil.h"

#include <gtest/gtest.h>

#include <vector>

namespace I2 {
namespace {

TEST(PathUtilTest, FixPath) {
    struct Case {
        const char* in;
        char delimiter;
        const char* out;
    };
    std::vector<Case> cases = {
        {"", '/', ""},
        {"/", '/', "/"},
        {"//", '/', "/"},
        {"/a/b", '/', "/a/b"},
        {"/a//b///c/", '/', "/a/b/c"},
        {"a/b/", '/', "a/b"},
        {"/a\\b", '/', "/a\\b"},  // a backslash is a name character under '/'
        {"C:\\a\\\\b\\", '\\', "C:\\a\\b"},
        {"C:/a/b", '\\', "C:\\a\\b"},
        {"C:\\", '\\', "C:"},
        {"\\", '\\', "\\"},
        {"\\\\server\\share\\", '\\', "\\\\server\\share"},
        {"\\\\\\server", '\\', "\\\\server"},
        {"//server/share", '\\', "\\\\server\\share"},
        {"\\\\", '\\', "\\\\"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, Utils::FixPath(c.in, c.delimiter)) << c.in;
}

TEST(PathUtilTest, SplitParentBaseName) {
    struct Case {
        const char* in;
        char delimiter;
        const char* parent;
        const char* base;
    };
    std::vector<Case> cases = {
        {"/a/b/c.txt", '/', "/a/b", "c.txt"},
        {"/a", '/', "", "a"},
        {"/", '/', "", ""},
        {"name", '/', "", "name"},
        {"", '/', "", ""},
        {"a/b/", '/', "a/b", ""},
        {"C:\\dir\\f", '\\', "C:\\dir", "f"},
        {"C:", '\\', "", "C:"},
        {"/x\\y", '\\', "/x", "y"},
    };
    for (const Case& c : cases) {
        std::string parent = "junk", base = "junk";
        Utils::SplitParentBaseName(c.in, c.delimiter, parent, base);
        EXPECT_EQ(c.parent, parent) << c.in;
        EXPECT_EQ(c.base, base) << c.in;
    }
    // Walking up by splitting ends at an empty parent.
    std::string cur = "/a/b/c", base;
    int steps = 0;
    while (!cur.empty() && steps < 10) {
        Utils::SplitParentBaseName(cur, '/', cur, base);
        ++steps;
    }
    EXPECT_EQ(3, steps);
}

}  // namespace
}  // namespace I2
