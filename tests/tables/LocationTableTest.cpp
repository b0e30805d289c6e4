/*
 * Tests the location table, which maps a version id to its archive-file copies. It covers the
 * schema of both versions, key images, a round trip with a rekeying update, walks over one
 * version's copies, and the upgrade from version 0. Location tuples stand for records; Read builds
 * a tuple from a cursor and Add writes one through the writer. Each fixture test uses a fresh file
 * in a temporary directory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "support/TestSupport.h"
#include "tables/LocationTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::KeyImage;
using Location = std::tuple<uint16_t, uint32_t, uint64_t, uint64_t>;  // flags, afile, version, offset

Location Read(const LocationTableCursor& c) {
    return Location{c.GetFlags(), c.GetAfileId(), c.GetVersionId(), c.GetOffset()};
}

class LocationTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("LocationTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    int Add(const Location& l) {
        table.GetWriter()->SetValues(std::get<0>(l), std::get<1>(l), std::get<2>(l), std::get<3>(l));
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    LocationTable table;
};

TEST_F(LocationTableTest, SchemaOfEachVersion) {
    // Version 0's index keys on version and archive file only, in 12 bytes. Version 1's key adds
    // the 8-byte offset, which makes it 20 bytes.
    I2::Test::ExpectHistory(table, {{0, 5, 1, 2, 24, false}, {1, 5, 1, 3, 24, false}});
    uint32_t n = 0;
    EXPECT_STREQ("VersionAfileIdIdx", table.GetIndices(0, n)[0].name);
    EXPECT_EQ(12, table.GetIndices(0, n)[0].keyLength);
    EXPECT_STREQ("VersionAfileOffset", table.GetIndices(1, n)[0].name);
    EXPECT_EQ(20, table.GetIndices(1, n)[0].keyLength);
}

TEST_F(LocationTableTest, KeyImagesOfEachSearch) {
    // 4242 is 0x1092 and 1048576 is 0x100000. Each value fills its segment's full width in
    // big-endian order.
    EXPECT_EQ(
        "0000000000001092"
        "00000007"
        "0000000000100000"
        "00",
        KeyImage(table, 0, TTableEqual, {4242ull, 7u, 1048576ull}));
    EXPECT_EQ(
        "0000000000000005"
        "ffffffff"
        "ffffffffffffffff"
        "00",
        KeyImage(table, 0, TTableLess, {5ull, 0xFFFFFFFFu, ~0ull}));
}

TEST_F(LocationTableTest, ValuesRoundTripAndPrint) {
    ASSERT_EQ(0, Add({1, 7, 4242, 1048576}));
    ASSERT_EQ(0, Add({0, 0, 0, 0}));
    LocationTableCursor c = table.SearchByVersionAfileOffset(4242, 7, 1048576, TTableEqual);
    ASSERT_TRUE(c.IsOK());
    EXPECT_EQ(Location(1, 7, 4242, 1048576), Read(c));
    EXPECT_EQ(4242u, c.GetVersionIdFromVersionAfileOffsetKey());
    EXPECT_EQ(7u, c.GetAfileIdFromVersionAfileOffsetKey());
    EXPECT_EQ(1048576u, c.GetOffsetFromVersionAfileOffsetKey());
    EXPECT_EQ("(1, 7, 4242, 1048576, )", c.ToString());
    // An all-zero record is found and printed like any other.
    EXPECT_EQ("(0, 0, 0, 0, )", table.SearchByVersionAfileOffset(0, 0, 0, TTableEqual).ToString());

    // Renumbering rewrites the version id, and with it the key.
    c.SetVersionId(5000);
    ASSERT_EQ(0, c.UpdateRecord());
    // The update moved the record, so its old key finds nothing.
    EXPECT_FALSE(table.SearchByVersionAfileOffset(4242, 7, 1048576, TTableEqual).IsOK());
    EXPECT_EQ(Location(1, 7, 5000, 1048576), Read(table.SearchByVersionAfileOffset(5000, 7, 1048576, TTableEqual)));
}

TEST_F(LocationTableTest, CopiesOfAVersionAreFoundAsTheViewWalksThem) {
    ASSERT_EQ(0, Add({0, 3, 10, 100}));
    ASSERT_EQ(0, Add({0, 3, 10, 200}));  // a second copy in the same archive file
    ASSERT_EQ(0, Add({0, 4, 10, 50}));
    ASSERT_EQ(0, Add({0, 1, 12, 0}));
    // This repeats version 10, archive file 3 and offset 200. It is refused even though the flags
    // differ, because the flags are not part of the key.
    EXPECT_EQ(2, Add({9, 3, 10, 200}));

    std::vector<uint64_t> offsets;
    // The walk is ordered by archive file and then by offset: 3/100, 3/200, then 4/50. It stops
    // when version 12 is reached.
    for (LocationTableCursor c = table.SearchByVersionAfileOffset(10, 0, 0, TTableGreaterOrEqual);
         c.IsOK() && c.GetVersionId() == 10; c++) {
        offsets.push_back(c.GetOffset());
    }
    EXPECT_EQ((std::vector<uint64_t>{100, 200, 50}), offsets);

    // A strictly-less search from the largest archive file and offset gives version 10's last
    // location.
    LocationTableCursor last = table.SearchByVersionAfileOffset(10, 0xFFFFFFFF, ~0ull, TTableLess);
    ASSERT_TRUE(last.IsOK());
    EXPECT_EQ(Location(0, 4, 10, 50), Read(last));
    // Fixing archive file 3 and searching at or below the largest offset gives the last copy in
    // that file.
    LocationTableCursor lastInAfile = table.SearchByVersionAfileOffset(10, 3, ~0ull, TTableLessOrEqual);
    ASSERT_TRUE(lastInAfile.IsOK());
    EXPECT_EQ(200u, lastInAfile.GetOffset());

    // A version without locations lands on the next version's first one.
    LocationTableCursor none = table.SearchByVersionAfileOffset(11, 0, 0, TTableGreaterOrEqual);
    ASSERT_TRUE(none.IsOK());
    EXPECT_EQ(12u, none.GetVersionId());
}

// Version 0 refuses a second offset in an archive file it already holds for the same version.
// After the upgrade, the wider key accepts it.
TEST(LocationTableUpgradeTest, VersionZeroKeepsItsFieldsAndGainsTheWiderKey) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("LocationTable");
    LocationTable current;
    const std::vector<Location> rows = {{1, 7, 4242, 1048576}, {0xFFFF, 8, 4242, 0}, {6, 7, 1, ~0ull}};
    {
        I2::Test::TableAtVersion<LocationTableRecV0> old(current, 0);
        ASSERT_EQ(0, old.Create(path, TTableAccessWrite));
        for (const Location& l : rows) {
            old.GetWriter()->SetValues(std::get<0>(l), std::get<1>(l), std::get<2>(l), std::get<3>(l));
            memset(old.GetWriteBuffer()->data, 0xAB, 2);  // whatever an old Spare held
            ASSERT_EQ(0, old.AddRecord());
        }
        old.GetWriter()->SetValues(0, 7, 4242, 5);
        EXPECT_EQ(2, old.AddRecord());  // version 0 keeps one copy per archive file
        ASSERT_EQ(0, old.Close());
    }
    ASSERT_EQ(0, I2::Test::UpgradeFile<LocationTable>(path));
    ASSERT_EQ(0, current.Open(path, TTableAccessWrite));
    EXPECT_EQ(1u, current.GetVersion());
    for (const Location& l : rows) {
        LocationTableCursor c =
            current.SearchByVersionAfileOffset(std::get<2>(l), std::get<1>(l), std::get<3>(l), TTableEqual);
        ASSERT_TRUE(c.IsOK());
        EXPECT_EQ(l, Read(c));
        // The Spare bytes that were set to 0xAB before the upgrade must read zero after it.
        EXPECT_EQ("0000", I2::Test::Hex(current.GetReadBuffer()->data, 2));
    }
    current.GetWriter()->SetValues(0, 7, 4242, 5);
    EXPECT_EQ(0, current.AddRecord());  // now a second copy in the same archive file
    current.Close();
}

}  // namespace
}  // namespace I2
