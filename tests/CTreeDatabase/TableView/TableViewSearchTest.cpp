// Directory pattern search: the wildcard-free prefix, one level per
// component below it, case-insensitive components, results appended in the
// order of the levels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CTreeDatabase/TableView/TableViewTestUtil.h"
#include "platform/base/ErrorCodes.h"

namespace I2::Test {
namespace {

class TableViewSearchTest : public TableViewFixture {
protected:
    void SetUp() override {
        TableViewFixture::SetUp();
        // node, parent, path; /a/bx comes before /a/by among /a's children.
        const std::vector<std::tuple<NODETYPE, NODETYPE, std::string>> directories = {
            {1, 0, "/"},         {2, 1, "/a"},        {3, 2, "/a/bx"},     {4, 2, "/a/by"},   {5, 2, "/a/bz"},
            {6, 3, "/a/bx/c"},   {7, 4, "/a/by/c"},   {8, 5, "/a/bz/d"},   {9, 2, "/a/b"},    {10, 6, "/a/bx/c/e"},
            {11, 1, "/q"},       {12, 11, "/q/r"},
        };
        for (const auto& [node, parent, path] : directories) {
            ASSERT_NE(0u, m_view.AddInDBDirTable(node, parent, path));
        }
    }
};

TEST_P(TableViewSearchTest, PatternTable) {
    struct Case {
        std::string pattern;
        int code;
        std::vector<NODETYPE> expected;
    };
    const std::vector<Case> cases = {
        {"/a/b*/c", 0, {6, 7}},         // prefix /a; the children of /a/bx first
        {"/a/b", 0, {9}},               // no wildcard: the last component is still matched
        {"/a/B", 0, {9}},               // components ignore letter case
        {"/A/b", 1001, {}},             // the prefix follows the view's own (case-sensitive) rule
        {"/a/b?/*", 0, {6, 7, 8}},
        {"/a/[bx]*", 0, {3, 4, 5, 9}},
        {"/a/**", 0, {3, 4, 5, 9}},     // a component meets one base name: no deeper
        {"/a/b*/c/*", 0, {10}},
        {"/a/b*/x", 0, {}},             // nothing matches: success, nothing appended
        {"/*", 0, {2, 11}},             // the prefix is the root, a directory of its own
        {"/*/r", 0, {12}},
        {"*", 1001, {}},                // the prefix is "", which is no directory
        {"/z/*", 1001, {}},
        {"/q/*", 0, {12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<NODETYPE> found = {77};  // results are appended
        CKoError err = m_view.FindMatchingDirectories(c.pattern, found, '/');
        std::vector<NODETYPE> expected = {77};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        if (c.code == 0) {
            ASSERT_FALSE(err.IsError()) << err.AsString();
        } else {
            EXPECT_EQ(c.code, err.GetErrNo());
            EXPECT_EQ("No matching directories found", err.GetMessage());
        }
        EXPECT_EQ(expected, found);
    }
}

TEST_P(TableViewSearchTest, OtherDelimiter) {
    ASSERT_NE(0u, m_view.AddInDBDirTable(20, 0, "C:"));
    ASSERT_NE(0u, m_view.AddInDBDirTable(21, 20, "C:\\Users"));
    ASSERT_NE(0u, m_view.AddInDBDirTable(22, 20, "C:\\Temp"));
    ASSERT_NE(0u, m_view.AddInDBDirTable(23, 21, "C:\\Users\\Ann"));
    std::vector<NODETYPE> found;
    ASSERT_FALSE(m_view.FindMatchingDirectories("C:\\*\\A*", found, '\\').IsError());
    EXPECT_EQ(std::vector<NODETYPE>{23}, found);
}

INSTANTIATE_TEST_SUITE_P(Flavours, TableViewSearchTest, ::testing::Bool(), FlavourName);

}  // namespace
}  // namespace I2::Test
