/*
 * Exercises TagTable against a fresh file: the schema lists each table version reports, the byte
 * image built for each search key, values round-tripping through the writer and cursors, refusal
 * of a repeated node/tag pair, and ordered walks and scans over both indices. Each test starts
 * from the empty table that SetUp creates in a temporary directory. It writes records through Add,
 * which fills the table's one writer record and then appends it. It reads them back through
 * cursors returned by the Search and Scan methods.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/TestSupport.h"
#include "tables/TableTestUtil.h"
#include "tables/TagTable.h"

namespace I2 {
namespace {

using I2::Test::KeyImage;

class TagTableTest : public ::testing::Test {
protected:
    // ASSERT in SetUp stops the test before its body when creation fails, so no test body runs
    // against an unopened table.
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("TagTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    // Returns AddRecord's status unchanged: the tests expect 0 for a stored record and 2 when the
    // node/tag pair already exists.
    int Add(uint16_t flags, uint32_t node, uint32_t tag) {
        table.GetWriter()->SetValues(flags, node, tag);
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    TagTable table;
};

// Version 0 has four fields, and its two segments cover fields 2 and 3. Index 0 is a unique 8-byte
// key over both segments. Index 1 begins at segment 1 and allows duplicates. Records are a fixed
// 12 bytes. Version 1 is unknown to the table.
TEST_F(TagTableTest, SchemaOfEachVersion) {
    // Seeded with a value no getter should return, so each call is seen to overwrite the count.
    uint32_t n = 99;
    ASSERT_NE(nullptr, table.GetFields(0, n));
    EXPECT_EQ(4u, n);
    ASSERT_NE(nullptr, table.GetIndices(0, n));
    EXPECT_EQ(2u, n);
    const SegmentDef_t* segs = table.GetSegments(0, n);
    ASSERT_EQ(2u, n);
    EXPECT_EQ(2, segs[0].field);
    EXPECT_EQ(3, segs[1].field);
    const IndexDef_t* idx = table.GetIndices(0, n);
    EXPECT_EQ(8, idx[0].keyLength);
    EXPECT_EQ(0, idx[0].duplicates);
    EXPECT_EQ(1, idx[1].firstSegment);  // the tag index reuses the pair index's second segment
    EXPECT_EQ(1, idx[1].duplicates);
    TableProperties props;
    table.GetTableProperties(0, props);
    EXPECT_EQ(12u, props.fixedRecordLength);
    EXPECT_FALSE(props.hasVariablePart);

    // For an unknown version, the getters return null and set the count to zero.
    EXPECT_EQ(nullptr, table.GetFields(1, n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(nullptr, table.GetCIndex(0, n));
    EXPECT_EQ(0u, n);
    // Seeded with values that version 0 would not produce, so the test can see that
    // GetTableProperties leaves the struct alone for an unknown version.
    TableProperties untouched{77, true};
    table.GetTableProperties(1, untouched);
    EXPECT_EQ(77u, untouched.fixedRecordLength);
    EXPECT_TRUE(untouched.hasVariablePart);
    EXPECT_EQ(0u, table.GetCurrentTableVersion());
}

// Images are hex. The pair index holds the 4-byte node and 4-byte tag high byte first, then one
// trailing byte. The tag index holds the tag, then 8 bytes filled with 00 for equal and upward
// searches and with ff for downward ones. When both pair parts are given, no filler is added.
TEST_F(TagTableTest, KeyImagesOfEachSearch) {
    struct Case {
        const char* name;
        uint32_t index;
        TTableComparator comparator;
        std::vector<uint32_t> parts;
        const char* image;
    };
    const std::vector<Case> cases = {
        {"pair equal", 0, TTableEqual, {0x01020304, 5}, "010203040000000500"},
        {"pair downwards has no suffix", 0, TTableLessOrEqual, {7, 0xFFFFFFFF}, "00000007ffffffff00"},
        {"tag equal", 1, TTableEqual, {5}, "00000005000000000000000000"},
        {"tag at or above", 1, TTableGreaterOrEqual, {5}, "00000005000000000000000000"},
        {"tag above", 1, TTableGreater, {5}, "00000005000000000000000000"},
        {"tag below", 1, TTableLess, {5}, "00000005ffffffffffffffff00"},
        {"tag at or below", 1, TTableLessOrEqual, {5}, "00000005ffffffffffffffff00"},
    };
    for (const Case& c : cases) {
        // KeyImage takes a braced list, so the part count picks between a one- and a two-element
        // call.
        std::string got = c.parts.size() == 2 ? KeyImage(table, c.index, c.comparator, {c.parts[0], c.parts[1]})
                                              : KeyImage(table, c.index, c.comparator, {c.parts[0]});
        EXPECT_EQ(c.image, got) << c.name;
    }
}

TEST_F(TagTableTest, ValuesRoundTripAndPrint) {
    ASSERT_EQ(0, Add(2, 17, 5));
    // Searches the pair index, then reads every field and both key parts back from the found
    // record.
    TagTableCursor c = table.SearchByNodeTagId(17, 5, TTableEqual);
    ASSERT_TRUE(c.IsOK());
    EXPECT_EQ(2, c.GetFlags());
    EXPECT_EQ(17u, c.GetNodeId());
    EXPECT_EQ(5u, c.GetTagId());
    EXPECT_EQ(17u, c.GetNodeIdFromNodeTagIdKey());
    EXPECT_EQ(5u, c.GetTagIdFromNodeTagIdKey());
    EXPECT_EQ("(2, 17, 5, )", c.ToString());
    // Spare is written as zero whatever the buffer held before.
    EXPECT_EQ(0, table.GetReader()->Getbuffer()->data[0] | table.GetReader()->Getbuffer()->data[1]);

    // SetValues here changes only the cursor's copy; UpdateRecord writes it, and the later search
    // through the tag index confirms the stored flags became 0.
    c.SetValues(0, 17, 5);
    ASSERT_EQ(0, c.UpdateRecord());
    TagTableCursor again = table.SearchByTagId(5, TTableEqual);
    ASSERT_TRUE(again.IsOK());
    EXPECT_EQ(0, again.GetFlags());
    EXPECT_EQ(5u, again.GetTagIdFromTagIdKey());
}

// The second Add repeats pair (1, 9), gets 2, and leaves the first record's flags and the record
// count as they were.
TEST_F(TagTableTest, ExistingPairIsRefusedAndKept) {
    ASSERT_EQ(0, Add(2, 1, 9));
    EXPECT_EQ(2, Add(0, 1, 9));
    TagTableCursor c = table.SearchByNodeTagId(1, 9, TTableEqual);
    ASSERT_TRUE(c.IsOK());
    EXPECT_EQ(2, c.GetFlags());
    EXPECT_EQ(1u, table.GetRecordCount());
}

TEST_F(TagTableTest, WalksByTagAndByNode) {
    // Nodes of tag 7 are added out of numeric order, so the walk below shows arrival order rather
    // than node order.
    for (uint32_t node : {30u, 10u, 20u}) ASSERT_EQ(0, Add(0, node, 7));
    ASSERT_EQ(0, Add(0, 10, 3));
    ASSERT_EQ(0, Add(0, 10, 8));
    ASSERT_EQ(0, Add(0, 40, 9));

    // Nodes of tag 7, in index order (duplicates keep their order of arrival).
    std::vector<uint32_t> nodes;
    // The cursor keeps going past the last tag-7 record, so the loop ends by checking the tag
    // rather than IsOK alone.
    for (TagTableCursor c = table.SearchByTagId(7, TTableGreaterOrEqual); c.IsOK() && c.GetTagId() == 7; c++) {
        nodes.push_back(c.GetNodeId());
    }
    EXPECT_EQ((std::vector<uint32_t>{30, 10, 20}), nodes);

    // Tags of node 10 from the smallest.
    std::vector<uint32_t> tags;
    // Tag 0 with GreaterOrEqual lands on node 10's smallest tag, 3. The loop stops at the first
    // record of another node.
    for (TagTableCursor c = table.SearchByNodeTagId(10, 0, TTableGreaterOrEqual); c.IsOK() && c.GetNodeId() == 10;
         c++) {
        tags.push_back(c.GetTagId());
    }
    EXPECT_EQ((std::vector<uint32_t>{3, 7, 8}), tags);

    // A node without tags lands on the next node's first pair.
    TagTableCursor next = table.SearchByNodeTagId(35, 0, TTableGreaterOrEqual);
    ASSERT_TRUE(next.IsOK());
    EXPECT_EQ(40u, next.GetNodeId());

    // Downwards from the top: the last pair, walking towards smaller keys.
    TagTableCursor last = table.SearchByNodeTagId(0xFFFFFFFF, 0xFFFFFFFF, TTableLessOrEqual);
    ASSERT_TRUE(last.IsOK());
    EXPECT_EQ(40u, last.GetNodeId());
    last++;
    ASSERT_TRUE(last.IsOK());
    EXPECT_EQ(30u, last.GetNodeId());

    // A search with no match leaves the cursor not OK and reports TTableNoRecord through
    // GetErrorCode.
    TagTableCursor none = table.SearchByTagId(99, TTableEqual);
    EXPECT_FALSE(none.IsOK());
    EXPECT_EQ(static_cast<uint32_t>(TTableNoRecord), none.GetErrorCode());
}

// Scan follows insertion order (node 2 first). ScanByNodeTagId sorts by pair, so node 1 comes
// first. A backward scan of the tag index yields tag 2 before tag 1.
TEST_F(TagTableTest, ScansVisitEveryRecordInTheirOrder) {
    ASSERT_EQ(0, Add(0, 2, 1));
    ASSERT_EQ(0, Add(0, 1, 2));
    std::vector<uint32_t> physical, byPair, byTagBackwards;
    for (TagTableCursor c = table.Scan(TCursorForward); c.IsOK(); c++) physical.push_back(c.GetNodeId());
    for (TagTableCursor c = table.ScanByNodeTagId(TCursorForward); c.IsOK(); c++) byPair.push_back(c.GetNodeId());
    for (TagTableCursor c = table.ScanByTagId(TCursorBackward); c.IsOK(); c++) byTagBackwards.push_back(c.GetTagId());
    EXPECT_EQ((std::vector<uint32_t>{2, 1}), physical);
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), byPair);
    EXPECT_EQ((std::vector<uint32_t>{2, 1}), byTagBackwards);
}

}  // namespace
}  // namespace I2
