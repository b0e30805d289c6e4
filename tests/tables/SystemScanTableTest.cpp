/*
 * Creates the system-scan table and checks its one version: 3 fields, one index, 20 fixed bytes
 * and no variable part. It round-trips flags stored under a unique GUID and covers a refused
 * duplicate, an update, and searches with GUIDs shorter or longer than 16 bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"
#include "tables/SystemScanTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::Guid;
using I2::Test::KeyImage;

TEST(SystemScanTableTest, GuidsWithFlagsRoundTripOnce) {
    I2::Test::TempDir dir;
    SystemScanTable table;
    ASSERT_EQ(0, table.Create(dir.file("scan"), TTableAccessWrite));
    I2::Test::ExpectHistory(table, {{0, 3, 1, 1, 20, false}});

    Guid a(0x10), b(0x40);
    // Flags 0x8001 print in decimal as 32769.
    table.GetWriter()->SetValues(0x8001, a.data());
    ASSERT_EQ(0, table.AddRecord());
    table.GetWriter()->SetValues(2, b.data());
    ASSERT_EQ(0, table.AddRecord());
    table.GetWriter()->SetValues(7, a.data());
    // GUID a is already stored, so the third record is refused with 2.
    EXPECT_EQ(2, table.AddRecord());

    SystemScanTableCursor c = table.SearchByGuid(a.data(), 16, TTableEqual);
    ASSERT_TRUE(c.IsOK());
    EXPECT_EQ(0x8001, c.GetFlags());
    uint64_t length = 0;
    EXPECT_EQ(a.hex(), I2::Test::Hex(c.GetGuid(length), 16));
    EXPECT_EQ(16u, length);
    EXPECT_EQ("(32769, " + a.hex() + ", )", c.ToString());

    c.SetFlags(3);
    ASSERT_EQ(0, c.UpdateRecord());
    EXPECT_EQ(3, table.SearchByGuid(a.data(), 16, TTableEqual).GetFlags());

    // A short GUID is looked up as its bytes and zeros; a long one is cut.
    std::string longGuid(b.bytes, 16);
    longGuid += "XXXX";
    EXPECT_EQ("10111213" + std::string(24, '0') + "00", KeyImage(table, 0, TTableEqual, {{a.data(), 4}}));
    EXPECT_EQ(b.hex() + "00", KeyImage(table, 0, TTableEqual, {{longGuid.data(), 20}}));
    // Only b's first 16 bytes take part in the key, so the 20-byte search finds b with flags 2.
    EXPECT_EQ(2, table.SearchByGuid(longGuid.data(), 20, TTableEqual).GetFlags());
    // The bytes 10 11 12 13 padded with zeros sort below a's full GUID 10 11 12 13 14..., so
    // GreaterOrEqual lands on a.
    SystemScanTableCursor near = table.SearchByGuid(a.data(), 4, TTableGreaterOrEqual);
    ASSERT_TRUE(near.IsOK());
    EXPECT_EQ(a.hex(), I2::Test::Hex(near.GetGuid(length), 16));
    table.Close();
}

}  // namespace
}  // namespace I2
