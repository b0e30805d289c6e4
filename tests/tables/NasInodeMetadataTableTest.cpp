/*
 * Tests the NAS inode metadata table, which stores one text per 8-byte inode key, in a single
 * test. It checks the schema, the key image, round trips of a short and an empty text, refusal of
 * a duplicate inode, and rewriting a text through a cursor.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"
#include "tables/NasInodeMetadataTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::KeyImage;

TEST(NasInodeMetadataTableTest, OneTextPerInode) {
    I2::Test::TempDir dir;
    NasInodeMetadataTable table;
    ASSERT_EQ(0, table.Create(dir.file("inodeMetadata"), TTableAccessWrite));
    I2::Test::ExpectHistory(table, {{0, 2, 1, 1, 8, true}});
    EXPECT_EQ("000000000000000900", KeyImage(table, 0, TTableEqual, {9ull}));

    struct Case {
        uint64_t inode;
        std::string text;
        std::string printed;
    };
    for (const Case& c : {Case{9, "ab", "(9, ab, )"}, Case{10, "", "(10, , )"}}) {
        ASSERT_FALSE(table.GetWriter()->SetValues(c.inode, c.text.c_str(), c.text.size()).IsError());
        ASSERT_EQ(0, table.AddRecord());
        NasInodeMetadataTableCursor cur = table.SearchByInode(c.inode, TTableEqual);
        ASSERT_TRUE(cur.IsOK());
        EXPECT_EQ(c.text, cur.GetMetadata());
        EXPECT_EQ(c.inode, cur.GetInode());
        EXPECT_EQ(c.inode, cur.GetInodeFromInodeKey());
        // The record holds the inode, the text and a terminating byte, so "ab" takes 8 + 2 + 1 =
        // 11 bytes.
        EXPECT_EQ(8u + c.text.size() + 1, table.GetReadBuffer()->used);
        EXPECT_EQ(c.printed, cur.ToString());
    }
    ASSERT_FALSE(table.GetWriter()->SetValues(9, "other", 5).IsError());
    // Inode 9 already has a text, so the add is refused with 2 and the original "ab" stays.
    EXPECT_EQ(2, table.AddRecord());
    EXPECT_STREQ("ab", table.SearchByInode(9, TTableEqual).GetMetadata());

    // Rewriting through the cursor replaces the text.
    NasInodeMetadataTableCursor cur = table.SearchByInode(10, TTableEqual);
    ASSERT_FALSE(cur.SetValues(10, "filled", 6).IsError());
    ASSERT_EQ(0, cur.UpdateRecord());
    EXPECT_STREQ("filled", table.SearchByInode(10, TTableEqual).GetMetadata());
    table.Close();
}

}  // namespace
}  // namespace I2
