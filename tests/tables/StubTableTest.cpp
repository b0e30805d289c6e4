/*
 * Tests the stub table across four on-disk versions; its records hold a stub type, flags, a
 * version id and the GUID of a data version. Read and ExpectStub compare a cursor's fields with an
 * expected Stub, with the GUID in hexadecimal. The fixture creates the current table in a
 * temporary directory. The tests cover the schema history, key images, round trips, moving a stub
 * in the stub-type index and walking the stubs of one data GUID. The upgrade test writes files at
 * each older version through a table whose history stops there, upgrades them and checks every
 * record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "support/TestSupport.h"
#include "tables/StubTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::Guid;
using I2::Test::KeyImage;

struct Stub {
    uint16_t stubType;
    uint32_t flags;
    uint64_t versionId;
    std::string guid;  // hexadecimal
};

// Expects the GUID to be 16 bytes long and gathers the four fields.
Stub Read(const StubTableCursor& c) {
    uint64_t length = 0;
    const char* guid = c.GetDataVersionGuid(length);
    EXPECT_EQ(16u, length);
    return Stub{c.GetStubType(), c.GetFlags(), c.GetVersionId(), I2::Test::Hex(guid, 16)};
}

// The ASSERT returns only from this helper, and the calling test goes on.
void ExpectStub(const Stub& want, const StubTableCursor& c) {
    ASSERT_TRUE(c.IsOK());
    Stub got = Read(c);
    EXPECT_EQ(want.stubType, got.stubType);
    EXPECT_EQ(want.flags, got.flags);
    EXPECT_EQ(want.versionId, got.versionId);
    EXPECT_EQ(want.guid, got.guid);
}

class StubTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("StubTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    int Add(uint16_t type, uint32_t flags, uint64_t versionId, const Guid& guid) {
        table.GetWriter()->SetValues(type, flags, versionId, guid.data());
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    StubTable table;
};

TEST_F(StubTableTest, SchemaOfEachVersion) {
    // Each entry is version, fields, indices, segments, fixed length and variable part. Version 2
    // cuts the fixed length from 40 to 32, and version 3 has one segment fewer than version 2.
    I2::Test::ExpectHistory(table, {{0, 4, 1, 1, 40, false},
                                    {1, 4, 2, 2, 40, false},
                                    {2, 5, 3, 6, 32, false},
                                    {3, 5, 3, 5, 32, false}});
    struct Case {
        uint32_t version, index;
        const char* name;
        uint16_t keyLength;
        uint8_t duplicates;
    };
    // The stub-type index moves from position 0 in version 2 to position 2 in version 3, and its
    // key shrinks from 26 to 10 bytes. The VersionGuid index of version 1 is the only one here
    // that allows duplicates.
    for (const Case& c : {Case{1, 1, "VersionGuid", 16, 1}, Case{2, 0, "StubTypeVGuidIdIdx", 26, 0},
                          Case{2, 2, "VersionGuidIdIdx", 24, 0}, Case{3, 1, "VersionGuidIdIdx", 24, 0},
                          Case{3, 2, "StubTypeVGuidIdIdx", 10, 0}}) {
        uint32_t n = 0;
        const IndexDef_t& x = table.GetIndices(c.version, n)[c.index];
        EXPECT_STREQ(c.name, x.name);
        EXPECT_EQ(c.keyLength, x.keyLength) << c.name << " of version " << c.version;
        EXPECT_EQ(c.duplicates, x.duplicates) << c.name << " of version " << c.version;
    }
    uint32_t n = 0;
    EXPECT_EQ(0, table.GetSegments(3, n)[3].mode);  // stub type and GUID compare as raw bytes
    EXPECT_EQ(1, table.GetSegments(3, n)[4].mode);
}

TEST_F(StubTableTest, KeyImagesOfEachSearch) {
    Guid g(0x10);
    // Version id 5 as 8 big-endian bytes, then a trailing zero.
    EXPECT_EQ("000000000000000500", KeyImage(table, 0, TTableEqual, {5ull}));
    // The 16 GUID bytes come first, then version id 0 as 8 bytes.
    EXPECT_EQ(g.hex() + "0000000000000000" + "00", KeyImage(table, 1, TTableGreaterOrEqual, {{g.data(), 16}, 0ull}));
    // Stub type 0 in 2 bytes, then version id 9: the 10-byte key of the current stub-type index.
    EXPECT_EQ(
        "0000"
        "0000000000000009"
        "00",
        KeyImage(table, 2, TTableEqual, {0u, 9ull}));
}

TEST_F(StubTableTest, ValuesRoundTripAndPrint) {
    Guid g(0xA0);
    ASSERT_EQ(0, Add(3, 0x10001, 77, g));
    StubTableCursor c = table.SearchByVersionId(77, TTableEqual);
    ExpectStub({3, 0x10001, 77, g.hex()}, c);
    EXPECT_EQ(77u, c.GetVersionIdFromVersionIdKey());
    // Flags 0x10001 print in decimal as 65537.
    EXPECT_EQ("(3, 65537, 77, " + g.hex() + ", )", c.ToString());

    StubTableCursor byType = table.SearchByStubTypeVGuidId(3, 77, TTableEqual);
    ASSERT_TRUE(byType.IsOK());
    EXPECT_EQ(3, byType.GetStubTypeFromStubTypeVGuidIdKey());
    EXPECT_EQ(77u, byType.GetVersionIdFromStubTypeVGuidIdKey());

    // Marking the stub not resolved moves it in the stub-type index.
    byType.SetStubType(0);
    ASSERT_EQ(0, byType.UpdateRecord());
    EXPECT_FALSE(table.SearchByStubTypeVGuidId(3, 77, TTableEqual).IsOK());
    // The record's other fields come through the move unchanged.
    ExpectStub({0, 0x10001, 77, g.hex()}, table.SearchByStubTypeVGuidId(0, 77, TTableEqual));

    Guid zero(0);
    // Guid(0) counts up from 0, so its bytes are cleared here.
    memset(zero.bytes, 0, 16);
    ASSERT_EQ(0, Add(0, 0, 5, zero));
    EXPECT_EQ("(0, 0, 5, " + std::string(32, '0') + ", )", table.SearchByVersionId(5, TTableEqual).ToString());
}

TEST_F(StubTableTest, StubsOfOneDataVersion) {
    Guid data(0x30), other(0x40);
    ASSERT_EQ(0, Add(0, 0, 9, data));
    ASSERT_EQ(0, Add(0, 0, 4, data));  // a second stub of the same data version
    ASSERT_EQ(0, Add(0, 0, 6, other));
    EXPECT_EQ(2, Add(1, 1, 4, other));  // version 4 already has a stub

    std::vector<uint64_t> versions;
    // The search starts at version id 0 under the GUID, so it finds that GUID's first stub. Stubs
    // then come back by version id, 4 before 9, not in the order they were added, and the loop
    // stops at the first other GUID.
    for (StubTableCursor c = table.SearchByVersionGuidId(data.data(), 16, 0, TTableGreaterOrEqual); c.IsOK(); c++) {
        uint64_t length = 0;
        if (memcmp(c.GetDataVersionGuid(length), data.data(), 16) != 0) break;
        EXPECT_EQ(c.GetVersionId(), c.GetVersionIdFromVersionGuidIdKey());
        versions.push_back(c.GetVersionId());
    }
    EXPECT_EQ((std::vector<uint64_t>{4, 9}), versions);
}

// ---------------------------------------------------------------------------
// Upgrade from files of every older version, made through the store.

struct OldStub {
    uint16_t stubType;  // versions 2 and 3 only
    uint32_t flags;     // versions 2 and 3 only
    uint64_t versionId;
    uint64_t lastSeen;  // versions 0 and 1 only
    unsigned char guidStart;
};
// Two stubs share the GUID starting 0x10, so the upgrade test can check their order. The first and
// third have stub types 5 and 0xFFFF, both expected as 0 after upgrade.
const std::vector<OldStub> kOldStubs = {{5, 0x80, 1, 111, 0x10}, {0, 0, 2, 222, 0x10}, {0xFFFF, 7, 30, 0, 0x90}};

// Writes kOldStubs into a new file at path in the layout of the given version, then requires Close
// to succeed.
template <class OldRec> void WriteOld(const std::string& path, uint32_t version) {
    StubTable current;
    I2::Test::TableAtVersion<OldRec> old(current, version);
    ASSERT_EQ(0, old.Create(path, TTableAccessWrite));
    for (const OldStub& s : kOldStubs) {
        // Record types derived from StubTableRecV0 take version id, lastSeen and GUID; the others
        // also take stub type and flags.
        if constexpr (std::is_base_of_v<StubTableRecV0, OldRec>) {
            old.GetWriter()->SetValues(s.versionId, s.lastSeen, Guid(s.guidStart).data());
        } else {
            old.GetWriter()->SetValues(s.stubType, s.flags, s.versionId, Guid(s.guidStart).data());
        }
        ASSERT_EQ(0, old.AddRecord());
    }
    ASSERT_EQ(0, old.Close());
}

TEST(StubTableUpgradeTest, EveryOlderVersionBecomesANotResolvedStub) {
    for (uint32_t version : {0u, 1u, 2u}) {
        SCOPED_TRACE("from version " + std::to_string(version));
        I2::Test::TempDir dir;
        const std::string path = dir.file("StubTable");
        if (version == 0) WriteOld<StubTableRecV0>(path, 0);
        if (version == 1) WriteOld<StubTableRecV1>(path, 1);
        if (version == 2) WriteOld<StubTableRecV2>(path, 2);
        // The upgraded file must open at version 3 with every record kept.
        ASSERT_EQ(0, I2::Test::UpgradeFile<StubTable>(path));
        StubTable table;
        ASSERT_EQ(0, table.Open(path, TTableAccessRead));
        EXPECT_EQ(3u, table.GetVersion());
        EXPECT_EQ(kOldStubs.size(), table.GetRecordCount());
        for (const OldStub& s : kOldStubs) {
            // Flags exist only from version 2 on, so older files give 0. The stub type is 0 after
            // upgrade even where version 2 stored 5 or 0xFFFF.
            const uint32_t flags = version == 2 ? s.flags : 0;
            ExpectStub({0, flags, s.versionId, Guid(s.guidStart).hex()}, table.SearchByVersionId(s.versionId, TTableEqual));
            // The first two bytes of each record read are zero.
            EXPECT_EQ("0000", I2::Test::Hex(table.GetReadBuffer()->data, 2));
            EXPECT_TRUE(table.SearchByStubTypeVGuidId(0, s.versionId, TTableEqual).IsOK());
        }
        Guid shared(0x10);
        // Version ids 1 and 2 share this GUID, so the smaller, 1, comes first.
        StubTableCursor first = table.SearchByVersionGuidId(shared.data(), 16, 0, TTableGreaterOrEqual);
        ASSERT_TRUE(first.IsOK());
        EXPECT_EQ(1u, first.GetVersionId());
        table.Close();
    }
}

}  // namespace
}  // namespace I2
