/*
 * Tests of the tree table, which has one schema version and three indices: image with parent and
 * name, version id, and node, the last allowing duplicates. Records go in through SetValues and
 * AddRecord and come back through cursors from the three searches. The tests check the key bytes,
 * the round trip and cursor update of every field, and which additions the first two keys refuse.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/TestSupport.h"
#include "tables/DBTreeTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::KeyImage;

class DBTreeTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("DBTreeTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    // Every record gets flags 1, afile 6, offset 4096 and an order of 100 plus its version id.
    // Only image, node, parent, name and version vary.
    int Add(uint32_t image, uint32_t node, uint32_t parent, uint32_t name, uint64_t versionId) {
        table.GetWriter()->SetValues(0x20, image, node, parent, name, 0, versionId, 1, 6, 4096, 100 + versionId);
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    DBTreeTable table;
};

TEST_F(DBTreeTableTest, SchemaOfEachVersion) {
    I2::Test::ExpectHistory(table, {{0, 12, 3, 5, 56, false}});
    uint32_t n = 0;
    // Index 0 starts at segment 1 and spans 12 bytes, the three 4-byte ids of its key image below;
    // index 1 starts at segment 0.
    const IndexDef_t* idx = table.GetIndices(0, n);
    EXPECT_EQ(1, idx[0].firstSegment);
    EXPECT_EQ(12, idx[0].keyLength);
    EXPECT_EQ(0, idx[1].firstSegment);
    EXPECT_EQ(1, idx[2].duplicates);
}

TEST_F(DBTreeTableTest, KeyImagesOfEachSearch) {
    EXPECT_EQ("000000010000000200000003" "00", KeyImage(table, 0, TTableEqual, {1u, 2u, 3u}));
    // Index 1 is the 8-byte version id with no padding; index 2 is the node id followed by eight
    // ff bytes for a downward search.
    EXPECT_EQ("00000000000000ff" "00", KeyImage(table, 1, TTableLessOrEqual, {255ull}));
    EXPECT_EQ("00000009" "ffffffffffffffff" "00", KeyImage(table, 2, TTableLessOrEqual, {9u}));
}

TEST_F(DBTreeTableTest, ValuesRoundTripAndPrint) {
    // 0x80000001 has its top bit set and 1<<35 needs more than 32 bits; they print as 2147483649
    // and 34359738368.
    table.GetWriter()->SetValues(0x20, 3, 40, 4, 77, 5, 900, 0x80000001u, 6, 1ull << 35, 12345);
    ASSERT_EQ(0, table.AddRecord());
    DBTreeTableCursor c = table.SearchByImageParentName(3, 4, 77, TTableEqual);
    ASSERT_TRUE(c.IsOK());
    EXPECT_EQ(0x20, c.GetIdxFlags());
    EXPECT_EQ(3u, c.GetImageId());
    EXPECT_EQ(40u, c.GetNodeId());
    EXPECT_EQ(4u, c.GetParentNodeId());
    EXPECT_EQ(77u, c.GetNameId());
    EXPECT_EQ(5u, c.GetDummy());
    EXPECT_EQ(900u, c.GetVersionId());
    EXPECT_EQ(0x80000001u, c.GetFlags());
    EXPECT_EQ(6u, c.GetAfileId());
    EXPECT_EQ(1ull << 35, c.GetOffset());
    EXPECT_EQ(12345u, c.GetOrderBy());
    EXPECT_EQ(3u, c.GetImageIdFromImageParentNameKey());
    EXPECT_EQ(4u, c.GetParentNodeIdFromImageParentNameKey());
    EXPECT_EQ(77u, c.GetNameIdFromImageParentNameKey());
    EXPECT_EQ("(32, 3, 40, 4, 77, 5, 900, 2147483649, 6, 34359738368, 12345, )", c.ToString());

    // A newer item of the same name refreshes the stored version.
    c.SetIdxFlags(0);
    c.SetOrderBy(20000);
    c.SetAfileId(8);
    // The record is changed through the parent-name cursor and then read back by its version id,
    // showing the update reached the stored record.
    ASSERT_EQ(0, c.UpdateRecord());
    DBTreeTableCursor byVersion = table.SearchByVersion(900, TTableEqual);
    ASSERT_TRUE(byVersion.IsOK());
    EXPECT_EQ(900u, byVersion.GetVersionIdFromVersionKey());
    EXPECT_EQ(20000u, byVersion.GetOrderBy());
    EXPECT_EQ(8u, byVersion.GetAfileId());
    EXPECT_EQ(0, byVersion.GetIdxFlags());
}

TEST_F(DBTreeTableTest, OneVersionPerNameAndJobButManyPerNode) {
    ASSERT_EQ(0, Add(1, 40, 4, 77, 10));
    ASSERT_EQ(0, Add(2, 40, 4, 77, 11));  // the same object in the next job
    ASSERT_EQ(0, Add(1, 41, 4, 78, 12));
    // Image 1, parent 4 and name 77 already belong to version 10, so index 0 refuses this record
    // even though its node and version are new.
    EXPECT_EQ(2, Add(1, 42, 4, 77, 13));  // same job, parent and name
    EXPECT_EQ(2, Add(3, 43, 5, 79, 12));  // the version id is taken

    std::vector<uint64_t> versions;
    // Node 40 has two versions, from images 1 and 2; the walk collects them until the node id
    // changes.
    for (DBTreeTableCursor c = table.SearchByNode(40, TTableGreaterOrEqual); c.IsOK() && c.GetNodeId() == 40; c++) {
        EXPECT_EQ(40u, c.GetNodeIdFromNodeKey());
        versions.push_back(c.GetVersionId());
    }
    EXPECT_EQ((std::vector<uint64_t>{10, 11}), versions);

    // Counters start past the greatest stored version and node.
    EXPECT_EQ(12u, table.SearchByVersion(~0ull, TTableLessOrEqual).GetVersionId());
    EXPECT_EQ(41u, table.SearchByNode(0xFFFFFFFF, TTableLessOrEqual).GetNodeId());
}

}  // namespace
}  // namespace I2
