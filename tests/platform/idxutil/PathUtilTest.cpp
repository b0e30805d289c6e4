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

// Both splits: at the last delimiter (`parent`), and the folder an item lies
// in (`folder`), which differs only right under the root. The base is the
// same for both.
TEST(PathUtilTest, SplitParentBaseNameAndParentFolder) {
    struct Case {
        const char* in;
        char delimiter;
        const char* parent;
        const char* base;
        const char* folder;
    };
    std::vector<Case> cases = {
        {"/a/b/c.txt", '/', "/a/b", "c.txt", "/a/b"},
        {"/a", '/', "", "a", "/"},  // right under the root
        {"/", '/', "", "", ""},     // the root lies in no folder
        {"name", '/', "", "name", ""},
        {"", '/', "", "", ""},
        {"a/b/", '/', "a/b", "", "a/b"},
        {"\\x", '\\', "", "x", "\\"},
        {"C:\\dir\\f", '\\', "C:\\dir", "f", "C:\\dir"},
        {"C:\\f", '\\', "C:", "f", "C:"},  // a volume holds its top items
        {"C:", '\\', "", "C:", ""},         // and is a top entry itself
        {"/x\\y", '\\', "/x", "y", "/x"},
        {"\\\\server\\share", '\\', "\\\\server", "share", "\\\\server"},
    };
    for (const Case& c : cases) {
        std::string parent = "junk", base = "junk";
        Utils::SplitParentBaseName(c.in, c.delimiter, parent, base);
        EXPECT_EQ(c.parent, parent) << c.in;
        EXPECT_EQ(c.base, base) << c.in;
        parent = base = "junk";
        Utils::SplitParentFolder(c.in, c.delimiter, parent, base);
        EXPECT_EQ(c.folder, parent) << c.in;
        EXPECT_EQ(c.base, base) << c.in;
    }
    // Walking up with one string as path and parent: the split ends at an
    // empty parent; the folders reach the root, then end.
    std::string cur = "/a/b/c", base;
    int steps = 0;
    while (!cur.empty() && steps < 10) {
        Utils::SplitParentBaseName(cur, '/', cur, base);
        ++steps;
    }
    EXPECT_EQ(3, steps);
    std::vector<std::string> walked;
    for (cur = "/a/b"; !cur.empty(); Utils::SplitParentFolder(cur, '/', cur, base)) walked.push_back(cur);
    EXPECT_EQ((std::vector<std::string>{"/a/b", "/a", "/"}), walked);
}

}  // namespace
}  // namespace I2
