/*
 * Tests of the relations table over three schema versions. They check the segment and index layout
 * of each version, the key bytes its two searches build, and the round trip of all fields,
 * including a name of variable length. They also check that duplicate relations are kept, and the
 * upgrade of version 0 and version 1 files to version 2. Records are written by SetValues, which
 * here returns a CKoError, then AddRecord. They are read back through cursors from
 * SearchByImageTableColumn or SearchByImageDependantTableDependantColumn.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tables/DBRelationsTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::Guid;
using I2::Test::KeyImage;

// The expected record, with GUIDs as 32 hex digits so they compare as strings.
struct Relation {
    uint32_t dummy, imageId;
    std::string tableGuid, dependantTableGuid;  // hexadecimal
    uint32_t columnNameId, dependantColumnNameId, relationType;
    std::string name;
};

// The ASSERT returns only from this helper, so a failed search skips the field checks while the
// calling test goes on.
void ExpectRelation(const Relation& want, const DBRelationsTableCursor& c) {
    ASSERT_TRUE(c.IsOK());
    uint64_t length = 0;
    EXPECT_EQ(want.dummy, c.GetDummy());
    EXPECT_EQ(want.imageId, c.GetImageId());
    // Each GUID getter sets length; only the value left by the second call is checked against 16.
    EXPECT_EQ(want.tableGuid, I2::Test::Hex(c.GetTableGuid(length), 16));
    EXPECT_EQ(want.dependantTableGuid, I2::Test::Hex(c.GetDependantTableGuid(length), 16));
    EXPECT_EQ(16u, length);
    EXPECT_EQ(want.columnNameId, c.GetColumnNameId());
    EXPECT_EQ(want.dependantColumnNameId, c.GetDependantColumnNameId());
    EXPECT_EQ(want.relationType, c.GetRelationType());
    EXPECT_EQ(want.name, c.GetRelationName());
}

class DBRelationsTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("DBRelationsTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    int Add(uint32_t image, const Guid& t, uint32_t column, const Guid& d, uint32_t dependant,
            const std::string& name) {
        // Dummy 0 and relation type 1 are fixed; the name goes in with its length.
        CKoError err =
            table.GetWriter()->SetValues(0, image, t.data(), d.data(), column, dependant, 1, name.c_str(), name.size());
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    DBRelationsTable table;
};

TEST_F(DBRelationsTableTest, SchemaOfEachVersion) {
    I2::Test::ExpectHistory(table, {{0, 6, 2, 6, 48, false}, {1, 6, 2, 6, 48, false}, {2, 8, 2, 6, 52, true}});
    // The field numbers of each version's segments. Versions 1 and 2 share one list, while version
    // 0 points at other field numbers.
    const std::vector<std::vector<uint16_t>> segmentFields = {{0, 1, 2, 0, 3, 4}, {1, 2, 4, 1, 3, 5}, {1, 2, 4, 1, 3, 5}};
    for (uint32_t version = 0; version < 3; ++version) {
        uint32_t n = 0;
        const SegmentDef_t* segs = table.GetSegments(version, n);
        std::vector<uint16_t> fields;
        for (uint32_t i = 0; i < n; ++i) fields.push_back(segs[i].field);
        EXPECT_EQ(segmentFields[version], fields) << "version " << version;
        const IndexDef_t* idx = table.GetIndices(version, n);
        // In every version, index 0 is 24 bytes long and both indices allow duplicates.
        EXPECT_EQ(24, idx[0].keyLength);
        EXPECT_EQ(1, idx[0].duplicates);
        EXPECT_EQ(1, idx[1].duplicates);
    }
}

TEST_F(DBRelationsTableTest, KeyImagesOfEachSearch) {
    // Guid(n) holds the bytes n, n+1 and so on, so Guid(0x10) starts 10111213.
    Guid g(0x10);
    // Image 7, the full 16-byte GUID and column 9 make the 24 key bytes. Because the index allows
    // duplicates, an upward search adds eight 00 bytes before the final 00.
    EXPECT_EQ("00000007" + g.hex() + "00000009" + "0000000000000000" + "00",
              KeyImage(table, 0, TTableGreaterOrEqual, {7u, {g.data(), 16}, 9u}));
    // Given only 4 GUID bytes, the search fills the other 12 with zeros even when searching
    // downward, while the eight trailing bytes of a downward search are all ff.
    EXPECT_EQ("00000007" "10111213" + std::string(24, '0') + "00000009" + "ffffffffffffffff" + "00",
              KeyImage(table, 1, TTableLessOrEqual, {7u, {g.data(), 4}, 9u}));
}

TEST_F(DBRelationsTableTest, ValuesRoundTripAndPrint) {
    Guid t(0x10), d(0x60);
    // Runs once with a 16-character name and once with an empty one, each under its own image id
    // so that each search lands on its own record.
    for (const std::string& name : {std::string("Account_Contacts"), std::string()}) {
        const uint32_t image = name.empty() ? 2 : 1;
        CKoError err = table.GetWriter()->SetValues(5, image, t.data(), d.data(), 30, 31, 7, name.c_str(), name.size());
        ASSERT_FALSE(err.IsError());
        ASSERT_EQ(0, table.AddRecord());
        DBRelationsTableCursor c = table.SearchByImageTableColumn(image, t.data(), 16, 30, TTableEqual);
        ExpectRelation({5, image, t.hex(), d.hex(), 30, 31, 7, name}, c);
        // The read buffer holds 53 bytes plus the name: 69 for Account_Contacts, 53 for the empty
        // name.
        EXPECT_EQ(53u + name.size(), table.GetReadBuffer()->used);
        EXPECT_EQ(image, c.GetImageIdFromImageTableColumnKey());
        EXPECT_EQ(30u, c.GetColumnNameIdFromImageTableColumnKey());
        // An empty name prints as nothing between its two commas.
        EXPECT_EQ("(5, " + std::to_string(image) + ", " + t.hex() + ", " + d.hex() + ", 30, 31, 7, " + name + ", )",
                  c.ToString());
        DBRelationsTableCursor back =
            table.SearchByImageDependantTableDependantColumn(image, d.data(), 16, 31, TTableEqual);
        ASSERT_TRUE(back.IsOK());
        EXPECT_EQ(image, back.GetImageIdFromImageDependantTableDependantColumnKey());
        EXPECT_EQ(31u, back.GetDependantColumnNameIdFromImageDependantTableDependantColumnKey());
    }
}

TEST_F(DBRelationsTableTest, RelationsOfOneColumnAreAllKept) {
    Guid t(0x10), d1(0x60), d2(0x70);
    ASSERT_EQ(0, Add(1, t, 30, d1, 31, "first"));
    ASSERT_EQ(0, Add(1, t, 30, d2, 32, "second"));
    // Accepted because both indices allow duplicates.
    ASSERT_EQ(0, Add(1, t, 30, d1, 31, "first"));  // even the same relation twice
    std::vector<std::string> names;
    // The walk goes upward from the column's first record and stops at the end, or at the first
    // record with another column id.
    for (DBRelationsTableCursor c = table.SearchByImageTableColumn(1, t.data(), 16, 30, TTableGreaterOrEqual);
         c.IsOK() && c.GetColumnNameId() == 30; c++) {
        names.push_back(c.GetRelationName());
    }
    // All three share image, table and column, the whole key of index 0, so they come back in the
    // order they were added.
    EXPECT_EQ((std::vector<std::string>{"first", "second", "first"}), names);
}

TEST(DBRelationsTableUpgradeTest, BothOlderLayoutsGiveTheSameRecord) {
    Guid t(0x10), d(0x60);
    for (uint32_t version : {0u, 1u}) {
        SCOPED_TRACE("from version " + std::to_string(version));
        I2::Test::TempDir dir;
        const std::string path = dir.file("DBRelationsTable");
        {
            // Scoped so the old table is closed before UpgradeFile rewrites the file.
            DBRelationsTable current;
            if (version == 0) {
                I2::Test::TableAtVersion<DBRelationsTableRecV0> old(current, 0);
                ASSERT_EQ(0, old.Create(path, TTableAccessWrite));
                // The version 0 writer takes image, table GUID, column, dependant GUID, dependant
                // column, and then the value that reads back as dummy 9.
                old.GetWriter()->SetValues(4, t.data(), 30, d.data(), 31, 9);
                ASSERT_EQ(0, old.AddRecord());
                ASSERT_EQ(0, old.AddRecord());  // duplicates carry over too
                ASSERT_EQ(0, old.Close());
            } else {
                I2::Test::TableAtVersion<DBRelationsTableRecV1> old(current, 1);
                ASSERT_EQ(0, old.Create(path, TTableAccessWrite));
                // The version 1 writer starts with dummy 9, followed by the image, the two GUIDs
                // and the two column ids.
                old.GetWriter()->SetValues(9, 4, t.data(), d.data(), 30, 31);
                ASSERT_EQ(0, old.AddRecord());
                ASSERT_EQ(0, old.AddRecord());
                ASSERT_EQ(0, old.Close());
            }
        }
        ASSERT_EQ(0, I2::Test::UpgradeFile<DBRelationsTable>(path));
        DBRelationsTable table;
        ASSERT_EQ(0, table.Open(path, TTableAccessRead));
        EXPECT_EQ(2u, table.GetVersion());
        EXPECT_EQ(2u, table.GetRecordCount());
        DBRelationsTableCursor c = table.SearchByImageDependantTableDependantColumn(4, d.data(), 16, 31, TTableEqual);
        // Neither old writer takes a relation type or a name. After the upgrade each record reads
        // type 2 and an empty name, so the buffer holds the bare 53 bytes.
        ExpectRelation({9, 4, t.hex(), d.hex(), 30, 31, 2, ""}, c);
        EXPECT_EQ(53u, table.GetReadBuffer()->used);
        table.Close();
    }
}

}  // namespace
}  // namespace I2
