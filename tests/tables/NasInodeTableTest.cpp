/*
 * Checks the inode table against a fresh file made in a temporary directory: its single schema
 * version, the key images built for inode searches, a round trip of every field, and walking the
 * records that share one inode in both directions and then updating one of them. The fixture
 * creates the table writable before each test and closes it after.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tables/NasInodeTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::KeyImage;

class NasInodeTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("inodes"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    // Stores one record with flags 1 and parent inode 2 under the given inode, node and name, and
    // returns AddRecord's code, 0 on success.
    int Add(uint64_t inode, uint32_t nodeId, const std::string& name) {
        CKoError err = table.GetWriter()->SetValues(1, nodeId, 1ull << 40, inode, 2, name.c_str(), name.size());
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    NasInodeTable table;
};

TEST_F(NasInodeTableTest, SchemaAndKeyImage) {
    // Version 0 has 7 fields, one index on one segment, 32 fixed bytes and a variable part, and no
    // version follows it.
    I2::Test::ExpectHistory(table, {{0, 7, 1, 1, 32, true}});
    // The 8 bytes after the inode are zero-filled for GreaterOrEqual and ff-filled for
    // LessOrEqual, so the search lands on the first or the last record of inode 9.
    EXPECT_EQ("0000000000000009" "0000000000000000" "00", KeyImage(table, 0, TTableGreaterOrEqual, {9ull}));
    EXPECT_EQ("0000000000000009" "ffffffffffffffff" "00", KeyImage(table, 0, TTableLessOrEqual, {9ull}));
}

TEST_F(NasInodeTableTest, NamesRoundTripWithTheirLength) {
    uint64_t inode = 100;
    for (const std::string& name : {std::string("report.txt"), std::string()}) {
        CKoError err = table.GetWriter()->SetValues(0x8000, 7, 1ull << 40, inode, 99, name.c_str(), name.size());
        ASSERT_FALSE(err.IsError());
        ASSERT_EQ(0, table.AddRecord());
        NasInodeTableCursor c = table.SearchByInode(inode, TTableEqual);
        ASSERT_TRUE(c.IsOK());
        EXPECT_EQ(0x8000, c.GetFlags());
        EXPECT_EQ(7u, c.GetNodeId());
        EXPECT_EQ(1ull << 40, c.GetAfileId());
        EXPECT_EQ(inode, c.GetInode());
        EXPECT_EQ(99u, c.GetParentInode());
        EXPECT_EQ(name, c.GetName());
        EXPECT_EQ(inode, c.GetInodeFromInodeKey());
        // The record read is the 32 fixed bytes, the name and its terminating zero: 43 bytes for
        // "report.txt" and 33 for the empty name.
        EXPECT_EQ(32u + name.size() + 1, table.GetReadBuffer()->used);
        EXPECT_EQ("(32768, 7, 1099511627776, " + std::to_string(inode) + ", 99, " + name + ", )", c.ToString());
        ++inode;
    }
}

TEST_F(NasInodeTableTest, RecordsOfOneInodeWalkBothWays) {
    ASSERT_EQ(0, Add(5, 1, "a"));
    ASSERT_EQ(0, Add(5, 2, "b"));  // hard links share the inode
    ASSERT_EQ(0, Add(6, 3, "c"));
    NasInodeTableCursor first = table.SearchByInode(5, TTableGreaterOrEqual);
    ASSERT_TRUE(first.IsOK());
    EXPECT_STREQ("a", first.GetName());
    std::vector<std::string> backwards;
    // Opened with LessOrEqual, the cursor starts on the last record of inode 5 and its ++ moves
    // backwards, so the record of inode 6 is never reached.
    for (NasInodeTableCursor c = table.SearchByInode(5, TTableLessOrEqual); c.IsOK(); c++) {
        backwards.push_back(c.GetName());
    }
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), backwards);

    // Updating the parent inode through the cursor keeps the name and the record's place under
    // inode 5.
    first.SetParentInode(77);
    ASSERT_EQ(0, first.UpdateRecord());
    NasInodeTableCursor again = table.SearchByInode(5, TTableGreaterOrEqual);
    EXPECT_EQ(77u, again.GetParentInode());
    EXPECT_STREQ("a", again.GetName());
}

}  // namespace
}  // namespace I2
