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

TEST(PathUtilTest, SplitParentFolder) {
    struct Case {
        const char* in;
        char delimiter;
        const char* parent;
        const char* base;
    };
    std::vector<Case> cases = {
        {"/a/b/c.txt", '/', "/a/b", "c.txt"},
        {"/top.txt", '/', "/", "top.txt"},  // right under the root
        {"/", '/', "", ""},                 // the root lies in no folder
        {"name", '/', "", "name"},
        {"", '/', "", ""},
        {"\\x", '\\', "\\", "x"},
        {"C:\\dir\\f", '\\', "C:\\dir", "f"},
        {"C:\\f", '\\', "C:", "f"},       // a volume holds its top items
        {"C:", '\\', "", "C:"},             // and is a top entry itself
        {"\\\\server\\share", '\\', "\\\\server", "share"},
    };
    for (const Case& c : cases) {
        std::string parent = "junk", base = "junk";
        Utils::SplitParentFolder(c.in, c.delimiter, parent, base);
        EXPECT_EQ(c.parent, parent) << c.in;
        EXPECT_EQ(c.base, base) << c.in;
    }
    // One string as path and parent: the walk up reaches the root, then ends.
    std::vector<std::string> walked;
    for (std::string cur = "/a/b", base; !cur.empty(); Utils::SplitParentFolder(cur, '/', cur, base)) {
        walked.push_back(cur);
    }
    EXPECT_EQ((std::vector<std::string>{"/a/b", "/a", "/"}), walked);
}

}  // namespace
}  // namespace I2
