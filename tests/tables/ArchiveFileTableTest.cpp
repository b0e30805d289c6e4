/*
 * Tests of the archive-file table, each run on a fresh file that the fixture creates in a
 * temporary directory and closes afterwards. Records go in through the writer's SetValues followed
 * by AddRecord, and come back through cursors returned by the Search methods. The tests check
 * every field, the printed form, the key bytes each search builds, and the refusal of duplicate
 * keys. They also check the upgrade of a version 0 file to version 1, in which the flags move to
 * the last field and idxFlags starts at zero.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/TestSupport.h"
#include "tables/ArchiveFileTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::KeyImage;

// The nine values, in the order that SetValues and the cursor's getters take them.
struct Values {
    uint16_t idxFlags;
    uint32_t afileId;
    uint64_t afileNumber, validOffset, creationTime;
    uint32_t aGroup, realmSetNumber, imageId, flags;
};

// Only the id, number and realm set vary. validOffset 1<<33 lies above 32 bits, so a truncating
// field would show up; it prints as 8589934592.
Values Sample(uint32_t afileId, uint64_t number, uint32_t realmSet) {
    return Values{4, afileId, number, 1ull << 33, 1700000000, 6, realmSet, 8, 1u << 13};
}

void ExpectValues(const ArchiveFileTableCursor& c, const Values& v) {
    EXPECT_EQ(v.idxFlags, c.GetIdxFlags());
    EXPECT_EQ(v.afileId, c.GetAfileId());
    EXPECT_EQ(v.afileNumber, c.GetAfileNumber());
    EXPECT_EQ(v.validOffset, c.GetValidOffset());
    EXPECT_EQ(v.creationTime, c.GetCreationTime());
    EXPECT_EQ(v.aGroup, c.GetAGroup());
    EXPECT_EQ(v.realmSetNumber, c.GetRealmSetNumber());
    EXPECT_EQ(v.imageId, c.GetImageId());
    EXPECT_EQ(v.flags, c.GetFlags());
}

class ArchiveFileTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("ArchiveFileTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    // Returns AddRecord's code: 0 when the record is stored, 2 when a unique key already holds the
    // values, as BothKeysAreUnique shows.
    int Add(const Values& v) {
        table.GetWriter()->SetValues(v.idxFlags, v.afileId, v.afileNumber, v.validOffset, v.creationTime, v.aGroup,
                                     v.realmSetNumber, v.imageId, v.flags);
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    ArchiveFileTable table;
};

TEST_F(ArchiveFileTableTest, SchemaOfEachVersion) {
    I2::Test::ExpectHistory(table, {{0, 9, 2, 3, 44, false}, {1, 10, 2, 3, 48, false}});
    uint32_t n = 0;
    // GetSegments sets n to the version's segment count and returns the segment array; here the
    // version 1 array is checked.
    const SegmentDef_t* segs = table.GetSegments(1, n);
    EXPECT_EQ(7, segs[2].field);  // RealmSetNumber keeps its place in both versions
}

TEST_F(ArchiveFileTableTest, KeyImagesOfEachSearch) {
    struct Case {
        const char* name;
        std::string got;
        const char* image;
    };
    // Each image is the key's values as big-endian bytes in hex, followed by a final 00: id
    // 0x01020304 gives 0102030400. The number-and-realm-set key is the 8-byte number followed by
    // the 4-byte realm set. Neither index pads a downward search with extra bytes.
    const std::vector<Case> cases = {
        {"archive-file id", KeyImage(table, 0, TTableEqual, {0x01020304u}), "0102030400"},
        {"largest id downwards", KeyImage(table, 0, TTableLessOrEqual, {0xFFFFFFFFu}), "ffffffff00"},
        {"number and realm set", KeyImage(table, 1, TTableGreaterOrEqual, {0x1122334455667788ull, 9u}),
         "1122334455667788"
         "00000009"
         "00"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.image, c.got) << c.name;
}

TEST_F(ArchiveFileTableTest, ValuesRoundTripAndPrint) {
    Values v = Sample(3, 0xABCDEF0123ull, 2);
    ASSERT_EQ(0, Add(v));
    ArchiveFileTableCursor byId = table.SearchByAfileId(3, TTableEqual);
    ASSERT_TRUE(byId.IsOK());
    ExpectValues(byId, v);
    EXPECT_EQ(3u, byId.GetAfileIdFromAfileIdKey());
    // ToString prints every field in decimal, each followed by ", ", inside parentheses.
    // 0xABCDEF0123 prints as 737894400291 and flags 1<<13 as 8192.
    EXPECT_EQ("(4, 3, 737894400291, 8589934592, 1700000000, 6, 2, 8, 8192, )", byId.ToString());

    ArchiveFileTableCursor byNumber = table.SearchByAfileRealmSet(0xABCDEF0123ull, 2, TTableEqual);
    ASSERT_TRUE(byNumber.IsOK());
    EXPECT_EQ(0xABCDEF0123ull, byNumber.GetAfileNumberFromAfileRealmSetKey());
    EXPECT_EQ(2u, byNumber.GetRealmSetNumberFromAfileRealmSetKey());

    // The job view clears the early-record mark when the information arrives.
    byNumber.SetIdxFlags(0);
    byNumber.SetValidOffset(77);
    // UpdateRecord writes the cursor's changed fields back. The re-read by id below shows both
    // changes, with the other seven values as they were added.
    ASSERT_EQ(0, byNumber.UpdateRecord());
    v.idxFlags = 0;
    v.validOffset = 77;
    ExpectValues(table.SearchByAfileId(3, TTableEqual), v);
}

TEST_F(ArchiveFileTableTest, BothKeysAreUnique) {
    ASSERT_EQ(0, Add(Sample(1, 100, 1)));
    ASSERT_EQ(0, Add(Sample(2, 100, 2)));  // same number, other realm set
    // Id 1 is already taken, even though the number differs. The next line repeats number 100 with
    // realm set 2, so the second key refuses that record, and only the first two records remain.
    EXPECT_EQ(2, Add(Sample(1, 200, 1)));
    EXPECT_EQ(2, Add(Sample(5, 100, 2)));
    EXPECT_EQ(2u, table.GetRecordCount());
}

TEST_F(ArchiveFileTableTest, LargestIdSeedsTheCounter) {
    // On an empty table the downward search from the largest id finds nothing and reports
    // TTableNoRecord instead of a record.
    ArchiveFileTableCursor empty = table.SearchByAfileId(0xFFFFFFFF, TTableLessOrEqual);
    EXPECT_FALSE(empty.IsOK());
    EXPECT_EQ(static_cast<uint32_t>(TTableNoRecord), empty.GetErrorCode());
    for (uint32_t id : {7u, 40u, 12u}) ASSERT_EQ(0, Add(Sample(id, id, 0)));
    ArchiveFileTableCursor largest = table.SearchByAfileId(0xFFFFFFFF, TTableLessOrEqual);
    ASSERT_TRUE(largest.IsOK());
    // Ids go in as 7, 40, 12, yet the downward search from 0xFFFFFFFF lands on 40, the greatest,
    // whatever the order of adding.
    EXPECT_EQ(40u, largest.GetAfileId());
}

TEST(ArchiveFileTableUpgradeTest, VersionZeroFlagsWidenAndIdxFlagsStartClear) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("ArchiveFileTable");
    ArchiveFileTable current;
    struct Old {
        uint16_t flags;
        uint32_t afileId;
        uint64_t number;
    };
    // 0xFFFF checks that the 16-bit flags widen without sign extension: it reads back as 65535
    // after the upgrade.
    const std::vector<Old> rows = {{0xFFFF, 1, 10}, {0x2000, 2, 11}, {0, 9, 12}};
    {
        // The old table lives in this scope, so it is closed before UpgradeFile rewrites the file.
        I2::Test::TableAtVersion<ArchiveFileTableRecV0> old(current, 0);
        ASSERT_EQ(0, old.Create(path, TTableAccessWrite));
        for (const Old& r : rows) {
            // The version 0 writer takes the flags first and has no idxFlags. Its last five values
            // become validOffset, creationTime, aGroup, realmSetNumber and imageId, as the check
            // below shows.
            old.GetWriter()->SetValues(r.flags, r.afileId, r.number, 5, 6, 7, 3, 8);
            ASSERT_EQ(0, old.AddRecord());
        }
        ASSERT_EQ(0, old.Close());
    }
    ASSERT_EQ(0, I2::Test::UpgradeFile<ArchiveFileTable>(path));
    ASSERT_EQ(0, current.Open(path, TTableAccessRead));
    EXPECT_EQ(1u, current.GetVersion());
    EXPECT_EQ(rows.size(), current.GetRecordCount());
    for (const Old& r : rows) {
        ArchiveFileTableCursor byId = current.SearchByAfileId(r.afileId, TTableEqual);
        ASSERT_TRUE(byId.IsOK());
        // idxFlags reads 0 for every upgraded row, and the old flags appear in the last field.
        ExpectValues(byId, Values{0, r.afileId, r.number, 5, 6, 7, 3, 8, r.flags});
    }
    EXPECT_EQ("(0, 1, 10, 5, 6, 7, 3, 8, 65535, )", current.SearchByAfileId(1, TTableEqual).ToString());
    current.Close();
}

}  // namespace
}  // namespace I2
