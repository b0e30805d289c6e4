/*
 * Exercises VersionTable: the schemas of versions 0 and 1, key images for its three indices, value
 * round trips and in-place updates, refusal of repeated unique keys, ordered searches for a node's
 * latest version, cursors sharing one read buffer, and the upgrade of a file written in the
 * version-0 layout. Sample, Write and ExpectValues carry one record in a Values struct to the
 * writer and back from a cursor, so tests compare whole records. The upgrade tests write a
 * version-0 file through a RecordTable built on a restated old layout. They then check that the
 * current table refuses that file until Upgrade has run, and keeps every key afterwards.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/TestSupport.h"
#include "tables/TableTestUtil.h"
#include "tables/VersionTable.h"

namespace I2 {
namespace {

using I2::Test::Guid;
using I2::Test::KeyImage;

// One version record's values, in field order.
struct Values {
    uint16_t idxFlags;
    uint32_t nameId, birthImage, deathImage, nodeId, parentId;
    // changeTime belongs only to version-1 records; the version-0 writer call in the upgrade test
    // has no argument for it.
    uint64_t versionId, orderBy, appSize, sizeOnDisk, modTime, changeTime;
    uint32_t flags, afileId;
    uint64_t offset;
    Guid guid;
};

// Only versionId, nodeId and orderBy vary. appSize is all ones and flags has its top bit set, so
// ToString is seen to print them unsigned. The guid seed is versionId * 16 cut to a byte, so
// version 5 yields the guid printed as 50 through 5f.
Values Sample(uint64_t versionId, uint32_t nodeId, uint64_t orderBy) {
    return Values{0x8001,
                  11,
                  12,
                  13,
                  nodeId,
                  15,
                  versionId,
                  orderBy,
                  0xFFFFFFFFFFFFFFFFull,
                  17,
                  18,
                  19,
                  0x80000201u,
                  21,
                  1ull << 40,
                  Guid(static_cast<unsigned char>(versionId * 16))};
}

// Passes the guid as a raw byte pointer; the field's length comes from the schema, not from this
// call.
void Write(VersionTableRecV1* rec, const Values& v) {
    rec->SetValues(v.idxFlags, v.nameId, v.birthImage, v.deathImage, v.nodeId, v.parentId, v.versionId, v.orderBy,
                   v.appSize, v.sizeOnDisk, v.modTime, v.changeTime, v.flags, v.afileId, v.offset, v.guid.data());
}

// GetVersionGuid returns a pointer and reports the field length through its out parameter. The
// bytes are compared as hex so a mismatch prints readably.
void ExpectValues(VersionTableCursor& c, const Values& v) {
    EXPECT_EQ(v.idxFlags, c.GetIdxFlags());
    EXPECT_EQ(v.nameId, c.GetNameId());
    EXPECT_EQ(v.birthImage, c.GetBirthImage());
    EXPECT_EQ(v.deathImage, c.GetDeathImage());
    EXPECT_EQ(v.nodeId, c.GetNodeId());
    EXPECT_EQ(v.parentId, c.GetParentId());
    EXPECT_EQ(v.versionId, c.GetVersionId());
    EXPECT_EQ(v.orderBy, c.GetOrderBy());
    EXPECT_EQ(v.appSize, c.GetAppSize());
    EXPECT_EQ(v.sizeOnDisk, c.GetSizeOnDisk());
    EXPECT_EQ(v.modTime, c.GetModTime());
    EXPECT_EQ(v.changeTime, c.GetChangeTime());
    EXPECT_EQ(v.flags, c.GetFlags());
    EXPECT_EQ(v.afileId, c.GetAfileId());
    EXPECT_EQ(v.offset, c.GetOffset());
    uint64_t length = 0;
    const char* guid = c.GetVersionGuid(length);
    EXPECT_EQ(16u, length);
    EXPECT_EQ(v.guid.hex(), I2::Test::Hex(guid, 16));
}

class VersionTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("VersionTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    // Returns AddRecord's status; the tests expect 2 when a unique key (version id or guid) is
    // already present.
    int Add(const Values& v) {
        Write(table.GetWriter(), v);
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    VersionTable table;
};

// Version 1 has one more field than version 0, moves the guid segment's field from 15 to 16, and
// grows the record by 8 bytes (96 to 104). Version 2 is unknown, so GetSegments returns null with
// a zero count.
TEST_F(VersionTableTest, SchemaOfEachVersion) {
    struct Case {
        uint32_t version;
        uint32_t fields, indices, segments, recordLength, guidField;
    };
    for (const Case& c : {Case{0, 16, 3, 4, 96, 15}, Case{1, 17, 3, 4, 104, 16}}) {
        uint32_t n = 0;
        EXPECT_NE(nullptr, table.GetFields(c.version, n));
        EXPECT_EQ(c.fields, n);
        EXPECT_NE(nullptr, table.GetIndices(c.version, n));
        EXPECT_EQ(c.indices, n);
        const SegmentDef_t* segs = table.GetSegments(c.version, n);
        ASSERT_EQ(c.segments, n);
        EXPECT_EQ(c.guidField, segs[3].field);
        TableProperties props;
        table.GetTableProperties(c.version, props);
        EXPECT_EQ(c.recordLength, props.fixedRecordLength);
        EXPECT_FALSE(props.hasVariablePart);
    }
    uint32_t n = 5;
    EXPECT_EQ(nullptr, table.GetSegments(2, n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(1u, table.GetCurrentTableVersion());
}

TEST_F(VersionTableTest, KeyImagesOfEachSearch) {
    // These values are passed to KeyImage as index numbers 0, 1 and 2.
    enum { VersionIdIdx, NodeOrderByIdx, VersionGuidIdx };
    Guid g(0xA0);
    const char* twenty = "0123456789abcdefXYZW";
    struct Case {
        const char* name;
        std::string got;
        const char* image;
    };
    // The node/order image is a 4-byte node, an 8-byte order and 8 filler bytes: 00 for upward
    // searches, ff for downward and strict Less ones. Guid input shorter than 16 bytes is zero
    // padded, and longer input keeps only its first 16 bytes.
    const std::vector<Case> cases = {
        {"version id", KeyImage(table, VersionIdIdx, TTableEqual, {0x0102030405060708ull}), "010203040506070800"},
        {"node and order upwards", KeyImage(table, NodeOrderByIdx, TTableGreaterOrEqual, {9u, 0x1122ull}),
         "00000009"
         "0000000000001122"
         "0000000000000000"
         "00"},
        {"node and order downwards", KeyImage(table, NodeOrderByIdx, TTableLessOrEqual, {9u, ~0ull}),
         "00000009"
         "ffffffffffffffff"
         "ffffffffffffffff"
         "00"},
        {"node and order strictly below", KeyImage(table, NodeOrderByIdx, TTableLess, {1u, 2ull}),
         "00000001"
         "0000000000000002"
         "ffffffffffffffff"
         "00"},
        {"whole guid", KeyImage(table, VersionGuidIdx, TTableEqual, {{g.data(), 16}}),
         "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf00"},
        {"short guid is zero padded", KeyImage(table, VersionGuidIdx, TTableGreaterOrEqual, {{g.data(), 3}}),
         "a0a1a20000000000000000000000000000"},
        {"long guid is cut", KeyImage(table, VersionGuidIdx, TTableEqual, {{twenty, 20}}),
         "3031323334353637383961626364656600"},
        {"empty guid keeps the blank", KeyImage(table, VersionGuidIdx, TTableEqual, {{nullptr, 0}}),
         "2000000000000000000000000000000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.image, c.got) << c.name;
}

// Writes one sample, finds it by each of the three indices, then checks that a cursor update
// persists.
TEST_F(VersionTableTest, ValuesRoundTripThroughTheStore) {
    Values v = Sample(5, 4, 100);
    ASSERT_EQ(0, Add(v));
    VersionTableCursor c = table.SearchByVersionId(5, TTableEqual);
    ASSERT_TRUE(c.IsOK());
    ExpectValues(c, v);
    EXPECT_EQ(5u, c.GetVersionIdFromVersionIdKey());
    // ToString lists the fields in schema order, ending with the guid in hex and a trailing comma.
    EXPECT_EQ(
        "(32769, 11, 12, 13, 4, 15, 5, 100, 18446744073709551615, 17, 18, 19, 2147484161, 21, "
        "1099511627776, 505152535455565758595a5b5c5d5e5f, )",
        c.ToString());

    VersionTableCursor byNode = table.SearchByNodeOrderBy(4, 100, TTableEqual);
    ASSERT_TRUE(byNode.IsOK());
    EXPECT_EQ(4u, byNode.GetNodeIdFromNodeOrderByKey());
    EXPECT_EQ(100u, byNode.GetOrderByFromNodeOrderByKey());
    VersionTableCursor byGuid = table.SearchByVersionGuid(v.guid.data(), 16, TTableEqual);
    ASSERT_TRUE(byGuid.IsOK());
    EXPECT_EQ(5u, byGuid.GetVersionId());

    // A change through the cursor reaches the file only on UpdateRecord.
    byGuid.SetDeathImage(77);
    // Both setters change only the cursor's record. The fresh search after UpdateRecord shows that
    // both changes were stored.
    byGuid.SetChangeTime(78);
    ASSERT_EQ(0, byGuid.UpdateRecord());
    VersionTableCursor again = table.SearchByVersionId(5, TTableEqual);
    v.deathImage = 77;
    v.changeTime = 78;
    ExpectValues(again, v);
}

// Versions 1 and 2 share node 7 and order 10, which the duplicate index accepts. sameId repeats
// version id 1 with its own guid, and sameGuid takes version 2's guid under a new id 3. Each is
// refused by its unique index.
TEST_F(VersionTableTest, UniqueKeysAndDuplicateOrder) {
    ASSERT_EQ(0, Add(Sample(1, 7, 10)));
    ASSERT_EQ(0, Add(Sample(2, 7, 10)));  // same node and order: both kept
    Values sameId = Sample(1, 8, 1);
    sameId.guid = Guid(0xEE);
    EXPECT_EQ(2, Add(sameId));
    Values sameGuid = Sample(3, 8, 1);
    sameGuid.guid = Sample(2, 0, 0).guid;
    EXPECT_EQ(2, Add(sameGuid));
    EXPECT_EQ(2u, table.GetRecordCount());
}

TEST_F(VersionTableTest, LatestVersionOfANode) {
    ASSERT_EQ(0, Add(Sample(1, 3, 5)));
    ASSERT_EQ(0, Add(Sample(2, 3, 9)));
    ASSERT_EQ(0, Add(Sample(3, 4, 1)));
    ASSERT_EQ(0, Add(Sample(4, 6, 2)));

    // All-ones order with LessOrEqual lands on node 3's highest order, version 2. The next step
    // down reaches version 1.
    VersionTableCursor latest = table.SearchByNodeOrderBy(3, ~0ull, TTableLessOrEqual);
    ASSERT_TRUE(latest.IsOK());
    EXPECT_EQ(2u, latest.GetVersionId());
    latest++;  // walks towards smaller keys
    ASSERT_TRUE(latest.IsOK());
    EXPECT_EQ(1u, latest.GetVersionId());

    // Node 5 has no version: the search lands on node 4, which the caller rejects.
    VersionTableCursor lower = table.SearchByNodeOrderBy(5, ~0ull, TTableLessOrEqual);
    ASSERT_TRUE(lower.IsOK());
    EXPECT_EQ(4u, lower.GetNodeId());

    // An all-ones id with LessOrEqual finds the largest stored version id.
    VersionTableCursor largest = table.SearchByVersionId(~0ull, TTableLessOrEqual);
    ASSERT_TRUE(largest.IsOK());
    EXPECT_EQ(4u, largest.GetVersionId());

    // (1, 0) lies below the smallest key (3, 5), so a strict Less search finds nothing.
    VersionTableCursor none = table.SearchByNodeOrderBy(1, 0, TTableLess);
    EXPECT_FALSE(none.IsOK());
}

TEST_F(VersionTableTest, TwoCursorsShareTheReadBuffer) {
    ASSERT_EQ(0, Add(Sample(1, 1, 1)));
    ASSERT_EQ(0, Add(Sample(2, 2, 2)));
    // Both cursors read through the table's one reader, so the second search overwrites the buffer
    // the first one filled.
    VersionTableCursor first = table.SearchByVersionId(1, TTableEqual);
    VersionTableCursor second = table.SearchByVersionId(2, TTableEqual);
    ASSERT_TRUE(first.IsOK() && second.IsOK());
    EXPECT_EQ(1u, first.GetNodeId());  // reloads its own record
    EXPECT_EQ(2u, second.GetNodeId());
    // Built from the base-class view of first, it reports first's record.
    VersionTableCursor generic(static_cast<const CTreeCursorBase&>(first));
    EXPECT_EQ(1u, generic.GetVersionId());
}

// ---------------------------------------------------------------------------
// Upgrade from a version-0 file made through the store.

// The version-0 schema as the old files carry it, restated here so that the
// test checks the table's own lists against it.
struct OldLayout {
    // Field numbers in schema order; Segment uses them to name the field each segment covers.
    enum : uint16_t {
        Spare,
        IdxFlags,
        NameId,
        BirthImage,
        DeathImage,
        NodeId,
        ParentId,
        VersionId,
        OrderBy,
        AppSize,
        SizeOnDisk,
        ModTime,
        Flags,
        AfileId,
        Offset,
        VersionGuid,
    };
    // Sixteen fields with no ChangeTime. VersionGuid is field 15, matching the version-0 row of
    // the schema test.
    static constexpr FieldDef_t fields[] = {
        TableLayout::Field("Spare", FIELD_TYPE_UINT16),      TableLayout::Field("IdxFlags", FIELD_TYPE_UINT16),
        TableLayout::Field("NameId", FIELD_TYPE_UINT32),     TableLayout::Field("BirthImage", FIELD_TYPE_UINT32),
        TableLayout::Field("DeathImage", FIELD_TYPE_UINT32), TableLayout::Field("NodeId", FIELD_TYPE_UINT32),
        TableLayout::Field("ParentId", FIELD_TYPE_UINT32),   TableLayout::Field("VersionId", FIELD_TYPE_UINT64),
        TableLayout::Field("OrderBy", FIELD_TYPE_UINT64),    TableLayout::Field("AppSize", FIELD_TYPE_UINT64),
        TableLayout::Field("SizeOnDisk", FIELD_TYPE_UINT64), TableLayout::Field("ModTime", FIELD_TYPE_UINT64),
        TableLayout::Field("Flags", FIELD_TYPE_UINT32),      TableLayout::Field("AfileId", FIELD_TYPE_UINT32),
        TableLayout::Field("Offset", FIELD_TYPE_UINT64),     TableLayout::Field("VersionGuid", FIELD_TYPE_BYTES16),
    };
    static constexpr SegmentDef_t segs[] = {
        TableLayout::Segment(fields, VersionId),
        TableLayout::Segment(fields, NodeId),
        TableLayout::Segment(fields, OrderBy),
        TableLayout::Segment(fields, VersionGuid),
    };
    // The node/order index spans segments 1 and 2 and allows duplicates; the guid index starts at
    // segment 3.
    static constexpr IndexDef_t idx[] = {
        TableLayout::Index("VersionIdIdx", segs, 0, 1, TableLayout::UNIQUE),
        TableLayout::Index("NodeOrderByIdx", segs, 1, 2, TableLayout::DUPLICATES),
        TableLayout::Index("VersionGuidIdx", segs, 3, 1, TableLayout::UNIQUE),
    };
};
// Only one version is defined, so a table built on kOldTable creates files at version 0.
constexpr TableVersionDef kOldVersions[] = {DescribeVersion<OldLayout>()};
constexpr TableDefinition kOldTable(kOldVersions);

class VersionTableAtV0 : public RecordTable<VersionTableRecV0, TableCursor<VersionTableRecV0>> {
public:
    VersionTableAtV0() : RecordTable(kOldTable) {}
};

// Inner scopes close each table before the next one opens the same file.
TEST(VersionTableUpgradeTest, VersionZeroFileGainsChangeTimeAndKeepsItsKeys) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("VersionTable");
    std::vector<Values> rows = {Sample(1, 3, 5), Sample(2, 3, 9), Sample(7, 1, 0)};
    {
        VersionTableAtV0 old;
        ASSERT_EQ(0, old.Create(path, TTableAccessWrite));
        for (const Values& v : rows) {
            // The version-0 writer takes every Values field except changeTime.
            old.GetWriter()->SetValues(v.idxFlags, v.nameId, v.birthImage, v.deathImage, v.nodeId, v.parentId,
                                       v.versionId, v.orderBy, v.appSize, v.sizeOnDisk, v.modTime, v.flags, v.afileId,
                                       v.offset, v.guid.data());
            ASSERT_EQ(0, old.AddRecord());
        }
        ASSERT_EQ(0, old.Close());
    }
    {
        VersionTable current;
        // The current table refuses the old file with TTableNeedsUpgrade, and it is closed before
        // Upgrade runs.
        EXPECT_EQ(static_cast<int>(TTableNeedsUpgrade), current.Open(path, TTableAccessWrite));
        current.Close();
    }
    VersionTable first, second;
    bool quit = false;
    // Upgrade is given a second table object and a quit flag left false.
    ASSERT_EQ(0, first.Upgrade(path, &second, &quit));

    VersionTable table;
    ASSERT_EQ(0, table.Open(path, TTableAccessRead));
    EXPECT_EQ(1u, table.GetVersion());
    EXPECT_EQ(rows.size(), table.GetRecordCount());
    for (Values v : rows) {
        // Upgraded rows are expected to carry changeTime 0. The check on the two leading buffer
        // bytes expects them to be zero as well.
        v.changeTime = 0;
        VersionTableCursor byId = table.SearchByVersionId(v.versionId, TTableEqual);
        ASSERT_TRUE(byId.IsOK());
        ExpectValues(byId, v);
        EXPECT_EQ(0, table.GetReader()->Getbuffer()->data[0] | table.GetReader()->Getbuffer()->data[1]);
        VersionTableCursor byGuid = table.SearchByVersionGuid(v.guid.data(), 16, TTableEqual);
        ASSERT_TRUE(byGuid.IsOK());
        EXPECT_EQ(v.versionId, byGuid.GetVersionId());
    }
    // Node 3's latest version is still found through the rebuilt node/order index.
    VersionTableCursor latest = table.SearchByNodeOrderBy(3, ~0ull, TTableLessOrEqual);
    ASSERT_TRUE(latest.IsOK());
    EXPECT_EQ(2u, latest.GetVersionId());
    table.Close();
}

TEST(VersionTableUpgradeTest, HookRefusesAShortOldRecord) {
    // A fresh object reports version 0, which the hook maps; an old record
    // shorter than its layout is refused rather than half copied.
    VersionTable table;
    ctree_buffer_t shortRecord, out;
    // 50 bytes is shorter than the 96-byte version-0 record.
    shortRecord.realloc_buffer(50);
    shortRecord.used = 50;
    EXPECT_NE(0, table.Upgrade(shortRecord, out));
    // On refusal the output buffer is left with nothing used.
    EXPECT_EQ(0u, out.used);
    free_8byte_aligned_memory(shortRecord.data);
    free_8byte_aligned_memory(out.data);
}

}  // namespace
}  // namespace I2
