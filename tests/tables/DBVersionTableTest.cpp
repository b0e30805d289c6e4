/*
 * Tests of the version table over three schema versions. Records are written with Write, which
 * fills any writer of 16 values in Values order, then AddRecord. They are read back through
 * cursors of the table's four searches: by parent, name and order; by version id; by version GUID;
 * and by node and order. The tests check the layout of each version, the key bytes, the round trip
 * and update of every field, and which keys may repeat in version 2. They also check the upgrade
 * of version 0 and version 1 files, including a record that version 1 refused and version 2
 * accepts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tables/DBVersionTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::Guid;
using I2::Test::KeyImage;

struct Values {
    uint16_t idxFlags;
    uint32_t birthImage, deathImage, nodeId, parentNodeId, nameId;
    uint64_t versionId, orderBy, totalCount, modifiedCount, deletedCount, addedCount;
    uint32_t flags, afileId;
    uint64_t offset;
    Guid guid;
};

// The GUID comes from versionId * 16 cut to one byte, so ids 1 to 15 give distinct GUIDs, with 5
// giving Guid(0x50); id 16 would wrap to 0x00.
Values Sample(uint64_t versionId, uint32_t nodeId, uint64_t orderBy) {
    return Values{0x20, 2,  0,  nodeId, 40, 41, versionId,  orderBy, 1000, 10, 5, 7, 0x80000005u, 9, 1ull << 36,
                  Guid(static_cast<unsigned char>(versionId * 16))};
}

// The ASSERT returns only from this helper, so a failed search skips the field checks while the
// calling test goes on.
void ExpectValues(const Values& v, const DBVersionTableCursor& c) {
    ASSERT_TRUE(c.IsOK());
    EXPECT_EQ(v.idxFlags, c.GetIdxFlags());
    EXPECT_EQ(v.birthImage, c.GetBirthImage());
    EXPECT_EQ(v.deathImage, c.GetDeathImage());
    EXPECT_EQ(v.nodeId, c.GetNodeId());
    EXPECT_EQ(v.parentNodeId, c.GetParentNodeId());
    EXPECT_EQ(v.nameId, c.GetNameId());
    EXPECT_EQ(v.versionId, c.GetVersionId());
    EXPECT_EQ(v.orderBy, c.GetOrderBy());
    EXPECT_EQ(v.totalCount, c.GetTotalCount());
    EXPECT_EQ(v.modifiedCount, c.GetModifiedCount());
    EXPECT_EQ(v.deletedCount, c.GetDeletedCount());
    EXPECT_EQ(v.addedCount, c.GetAddedCount());
    EXPECT_EQ(v.flags, c.GetFlags());
    EXPECT_EQ(v.afileId, c.GetAfileId());
    EXPECT_EQ(v.offset, c.GetOffset());
    // length is set by GetVersionGuid and checked to be the full 16 bytes.
    uint64_t length = 0;
    EXPECT_EQ(v.guid.hex(), I2::Test::Hex(c.GetVersionGuid(length), 16));
    EXPECT_EQ(16u, length);
}

// A template, so the same fill serves both the current writer and the version 1 writer, which take
// the same 16 values.
template <class Rec> void Write(Rec* rec, const Values& v) {
    rec->SetValues(v.idxFlags, v.birthImage, v.deathImage, v.nodeId, v.parentNodeId, v.nameId, v.versionId,
                   v.orderBy, v.totalCount, v.modifiedCount, v.deletedCount, v.addedCount, v.flags, v.afileId,
                   v.offset, v.guid.data());
}

class DBVersionTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("DBVersionTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    int Add(const Values& v) {
        Write(table.GetWriter(), v);
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    DBVersionTable table;
};

TEST_F(DBVersionTableTest, SchemaOfEachVersion) {
    I2::Test::ExpectHistory(table, {{0, 16, 4, 7, 96, false}, {1, 17, 4, 7, 104, false}, {2, 17, 4, 7, 104, false}});
    for (uint32_t version : {0u, 1u, 2u}) {
        uint32_t n = 0;
        // The GUID segment points at field 15 in version 0 and at field 16 in the later versions.
        EXPECT_EQ(version == 0 ? 15 : 16, table.GetSegments(version, n)[1].field);  // VersionGuid
        const IndexDef_t* idx = table.GetIndices(version, n);
        // Indices 0 and 3 allow duplicates only in version 2; indices 1 and 2 stay unique in all
        // three versions.
        const uint8_t dup = version == 2 ? 1 : 0;
        EXPECT_EQ(dup, idx[0].duplicates) << version;
        EXPECT_EQ(0, idx[1].duplicates);
        EXPECT_EQ(0, idx[2].duplicates);
        EXPECT_EQ(dup, idx[3].duplicates) << version;
    }
}

TEST_F(DBVersionTableTest, KeyImagesOfEachSearch) {
    Guid g(0xB0);
    // Parent 40 and name 41 show as 00000028 and 00000029, then comes the 8-byte order 255, then
    // eight ff bytes, since index 0 allows duplicates in the current version.
    EXPECT_EQ("00000028" "00000029" "00000000000000ff" "ffffffffffffffff" "00",
              KeyImage(table, 0, TTableLessOrEqual, {40u, 41u, 255ull}));
    EXPECT_EQ("000000000000000500", KeyImage(table, 1, TTableEqual, {5ull}));
    // Only 8 GUID bytes are given, so the other 8 are filled with zeros and the image differs from
    // the full-GUID image below.
    EXPECT_EQ("b0b1b2b3b4b5b6b7" + std::string(16, '0') + "00", KeyImage(table, 2, TTableEqual, {{g.data(), 8}}));
    EXPECT_EQ(g.hex() + "00", KeyImage(table, 2, TTableEqual, {{g.data(), 16}}));
    // Node 3 and order 1, then eight 00 bytes for an upward search on this duplicate index.
    EXPECT_EQ("00000003" "0000000000000001" "0000000000000000" "00",
              KeyImage(table, 3, TTableGreaterOrEqual, {3u, 1ull}));
}

TEST_F(DBVersionTableTest, ValuesRoundTripAndPrint) {
    Values v = Sample(5, 3, 100);
    ASSERT_EQ(0, Add(v));
    DBVersionTableCursor c = table.SearchByVersionGuid(v.guid.data(), 16, TTableEqual);
    ExpectValues(v, c);
    // Flags 0x80000005 print as 2147483653 and offset 1<<36 as 68719476736; the GUID prints in
    // hex.
    EXPECT_EQ("(32, 2, 0, 3, 40, 41, 5, 100, 1000, 10, 5, 7, 2147483653, 9, 68719476736, " + v.guid.hex() + ", )",
              c.ToString());

    // Deleting a version marks it through the cursor.
    c.SetFlags(v.flags | 4);
    c.SetDeathImage(6);
    ASSERT_EQ(0, c.UpdateRecord());
    v.flags |= 4;
    v.deathImage = 6;
    // Read back by id, the record shows both changes made through the other cursor, with the
    // remaining fields as they were added.
    DBVersionTableCursor byId = table.SearchByVersionId(5, TTableEqual);
    ExpectValues(v, byId);
    EXPECT_EQ(5u, byId.GetVersionIdFromVersionIdKey());

    DBVersionTableCursor byName = table.SearchByParentNameOrderBy(40, 41, 100, TTableEqual);
    ASSERT_TRUE(byName.IsOK());
    EXPECT_EQ(40u, byName.GetParentNodeIdFromParentNameOrderByKey());
    EXPECT_EQ(41u, byName.GetNameIdFromParentNameOrderByKey());
    EXPECT_EQ(100u, byName.GetOrderByFromParentNameOrderByKey());
    DBVersionTableCursor byNode = table.SearchByNodeOrderBy(3, 100, TTableEqual);
    ASSERT_TRUE(byNode.IsOK());
    EXPECT_EQ(3u, byNode.GetNodeIdFromNodeOrderByKey());
    EXPECT_EQ(100u, byNode.GetOrderByFromNodeOrderByKey());
}

TEST_F(DBVersionTableTest, VersionsMayShareAnOrderButNotAnIdOrGuid) {
    ASSERT_EQ(0, Add(Sample(1, 3, 100)));
    // Versions 1 and 2 share node 3, parent 40, name 41 and order 100, which indices 0 and 3
    // accept as duplicates.
    ASSERT_EQ(0, Add(Sample(2, 3, 100)));  // same node, parent, name and order
    ASSERT_EQ(0, Add(Sample(3, 3, 200)));
    Values sameId = Sample(1, 4, 1);
    sameId.guid = Guid(0xEE);
    // Version id 1 is taken; its GUID is replaced so that only the id key refuses the record.
    EXPECT_EQ(2, Add(sameId));
    EXPECT_EQ(2, Add(Sample(2, 4, 1)));  // same GUID
    // The downward search from the greatest order finds version 3 (order 200); ++ then continues
    // downward to version 2.
    DBVersionTableCursor latest = table.SearchByNodeOrderBy(3, ~0ull, TTableLessOrEqual);
    ASSERT_TRUE(latest.IsOK());
    EXPECT_EQ(3u, latest.GetVersionId());
    latest++;
    ASSERT_TRUE(latest.IsOK());
    EXPECT_EQ(2u, latest.GetVersionId());
}

TEST(DBVersionTableUpgradeTest, EveryOlderVersionKeepsItsFields) {
    const std::vector<Values> rows = {Sample(1, 3, 100), Sample(2, 3, 200), Sample(9, 1, 0)};
    // Each source version gets its own temporary directory and file.
    for (uint32_t version : {0u, 1u}) {
        SCOPED_TRACE("from version " + std::to_string(version));
        I2::Test::TempDir dir;
        const std::string path = dir.file("DBVersionTable");
        {
            DBVersionTable current;
            if (version == 0) {
                I2::Test::TableAtVersion<DBVersionTableRecV0> old(current, 0);
                ASSERT_EQ(0, old.Create(path, TTableAccessWrite));
                for (const Values& v : rows) {
                    // The version 0 writer has no addedCount, so it takes 15 values.
                    old.GetWriter()->SetValues(v.idxFlags, v.birthImage, v.deathImage, v.nodeId, v.parentNodeId,
                                               v.nameId, v.versionId, v.orderBy, v.totalCount, v.modifiedCount,
                                               v.deletedCount, v.flags, v.afileId, v.offset, v.guid.data());
                    ASSERT_EQ(0, old.AddRecord());
                }
                ASSERT_EQ(0, old.Close());
            } else {
                I2::Test::TableAtVersion<DBVersionTableRecV1> old(current, 1);
                ASSERT_EQ(0, old.Create(path, TTableAccessWrite));
                for (const Values& v : rows) {
                    Write(old.GetWriter(), v);
                    ASSERT_EQ(0, old.AddRecord());
                }
                Values sameOrder = Sample(10, 3, 100);
                Write(old.GetWriter(), sameOrder);
                EXPECT_EQ(2, old.AddRecord());  // version 1 kept one version per order
                ASSERT_EQ(0, old.Close());
            }
        }
        ASSERT_EQ(0, I2::Test::UpgradeFile<DBVersionTable>(path));
        DBVersionTable table;
        // Opened for writing so that a record can be added after the upgrade.
        ASSERT_EQ(0, table.Open(path, TTableAccessWrite));
        EXPECT_EQ(2u, table.GetVersion());
        for (Values v : rows) {
            // Rows from version 0 had no addedCount and read back with 0; rows from version 1 keep
            // 7.
            if (version == 0) v.addedCount = 0;
            ExpectValues(v, table.SearchByVersionId(v.versionId, TTableEqual));
            // After either upgrade the record's first two bytes read as zero, while idxFlags still
            // reads 0x20 through the cursor.
            EXPECT_EQ("0000", I2::Test::Hex(table.GetReadBuffer()->data, 2));
        }
        // Node 3 with order 100 again, the record that version 1 refused, now goes in because
        // version 2 lets indices 0 and 3 repeat.
        Write(table.GetWriter(), Sample(10, 3, 100));
        EXPECT_EQ(0, table.AddRecord());
        table.Close();
    }
}

}  // namespace
}  // namespace I2
