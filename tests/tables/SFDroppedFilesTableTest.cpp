/*
 * Creates the dropped-files table and checks its one version: 3 fields, one index, 28 fixed bytes
 * and no variable part. It then round-trips a record keyed by a unique version GUID and covers a
 * refused duplicate, the printed form, a prefix key image and an update of the reason code.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"
#include "tables/SFDroppedFilesTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::Guid;
using I2::Test::KeyImage;

TEST(SFDroppedFilesTableTest, DroppedVersionsRoundTripOnce) {
    I2::Test::TempDir dir;
    SFDroppedFilesTable table;
    ASSERT_EQ(0, table.Create(dir.file("dropped"), TTableAccessWrite));
    I2::Test::ExpectHistory(table, {{0, 3, 1, 1, 28, false}});
    uint32_t n = 0;
    EXPECT_EQ(2, table.GetSegments(0, n)[0].mode);

    Guid v(0x80);
    table.GetWriter()->SetValues(0xDEAD, v.data());
    ASSERT_EQ(0, table.AddRecord());
    EXPECT_EQ("0000000000000000", I2::Test::Hex(table.GetWriteBuffer()->data, 8));  // Spare: all 8 bytes
    table.GetWriter()->SetValues(1, v.data());
    // The same version GUID a second time is refused with 2.
    EXPECT_EQ(2, table.AddRecord());

    SFDroppedFilesTableCursor c = table.SearchByVersionGuid(v.data(), 16, TTableEqual);
    ASSERT_TRUE(c.IsOK());
    EXPECT_EQ(0xDEADu, c.GetDroppedReasonCode());
    uint64_t length = 0;
    EXPECT_EQ(v.hex(), I2::Test::Hex(c.GetVersionGuid(length), 16));
    // The reason code 0xDEAD prints in decimal as 57005.
    EXPECT_EQ("(57005, " + v.hex() + ", )", c.ToString());
    // A 4-byte prefix is padded with 12 zero bytes to the full 16-byte key.
    EXPECT_EQ("80818283" + std::string(24, '0') + "00", KeyImage(table, 0, TTableEqual, {{v.data(), 4}}));

    c.SetDroppedReasonCode(4);
    ASSERT_EQ(0, c.UpdateRecord());
    EXPECT_EQ(4u, table.SearchByVersionGuid(v.data(), 16, TTableEqual).GetDroppedReasonCode());
    table.Close();
}

}  // namespace
}  // namespace I2
