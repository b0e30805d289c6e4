/*
 * Tests the file-system extent table: its schema history, its key image, walks and updates on the
 * version-id and backup-time index, and the upgrade from layout versions 0 and 1 to version 2.
 * Extent tuples stand for records. Read turns a cursor's record into a tuple, and Write fills any
 * record type whose SetValues takes the six fields in tuple order. Each fixture test uses a fresh
 * file in a temporary directory.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/TestSupport.h"
#include "tables/FSExtentTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::KeyImage;
// flags, afile, extent, offset, version, backup time
using Extent = std::tuple<uint16_t, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t>;

Extent Read(const FSExtentTableCursor& c) {
    return Extent{c.GetFlags(), c.GetAfileId(), c.GetExtentId(), c.GetOffset(), c.GetVersionId(), c.GetBackupTime()};
}

template <class Rec> void Write(Rec* rec, const Extent& e) {
    rec->SetValues(std::get<0>(e), std::get<1>(e), std::get<2>(e), std::get<3>(e), std::get<4>(e), std::get<5>(e));
}

class FSExtentTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("FSExtentTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    int Add(const Extent& e) {
        Write(table.GetWriter(), e);
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    FSExtentTable table;
};

TEST_F(FSExtentTableTest, SchemaOfEachVersion) {
    I2::Test::ExpectHistory(table, {{0, 11, 2, 3, 56, false}, {1, 7, 2, 5, 40, false}, {2, 7, 1, 2, 40, false}});
    uint32_t n = 0;
    // Version 2's only index allows duplicates, while version 1's first index has a 20-byte key.
    EXPECT_EQ(1, table.GetIndices(2, n)[0].duplicates);
    EXPECT_EQ(20, table.GetIndices(1, n)[0].keyLength);
}

TEST_F(FSExtentTableTest, KeyImageAndWalksOfAVersion) {
    // The search passes two values, yet the image holds three 8-byte parts; for this less-or-equal
    // search the third part comes out as all ff.
    EXPECT_EQ(
        "0000000000000007"
        "ffffffffffffffff"
        "ffffffffffffffff"
        "00",
        KeyImage(table, 0, TTableLessOrEqual, {7ull, ~0ull}));
    ASSERT_EQ(0, Add({1, 2, 100, 4096, 7, 50}));
    ASSERT_EQ(0, Add({1, 2, 100, 4096, 7, 50}));  // nothing refuses the same extent twice
    ASSERT_EQ(0, Add({3, 4, 101, 0, 7, 60}));
    ASSERT_EQ(0, Add({0, 4, 102, 0, 8, 10}));

    // Version 7 holds times 50 (twice) and 60, so a greater-or-equal search from time 0 lands on a
    // time-50 record.
    FSExtentTableCursor first = table.SearchByVersionIdBackupTime(7, 0, TTableGreaterOrEqual);
    ASSERT_TRUE(first.IsOK());
    EXPECT_EQ(Extent(1, 2, 100, 4096, 7, 50), Read(first));
    // Time ~0 with less-or-equal lands on version 7's latest time, 60, and not on version 8.
    FSExtentTableCursor last = table.SearchByVersionIdBackupTime(7, ~0ull, TTableLessOrEqual);
    ASSERT_TRUE(last.IsOK());
    EXPECT_EQ(Extent(3, 4, 101, 0, 7, 60), Read(last));
    EXPECT_EQ(7u, last.GetVersionIdFromVersionIdBackupTimeKey());
    EXPECT_EQ(60u, last.GetBackupTimeFromVersionIdBackupTimeKey());
    EXPECT_EQ("(3, 4, 101, 0, 7, 60, )", last.ToString());

    // Both fields change in one update. The record is then found only under the new key 9 and 60,
    // and extent 0xFFFFFFFF reads back whole.
    last.SetVersionId(9);
    last.SetExtentId(0xFFFFFFFFull);
    ASSERT_EQ(0, last.UpdateRecord());
    EXPECT_EQ(Extent(3, 4, 0xFFFFFFFF, 0, 9, 60), Read(table.SearchByVersionIdBackupTime(9, 60, TTableEqual)));
}

TEST(FSExtentTableUpgradeTest, EveryOlderVersionReachesTheCurrentLayout) {
    // The rows cover an offset above 32 bits, an all-zero row except for the version, and the
    // largest backup time.
    const std::vector<Extent> rows = {
        {0x8001, 3, 0xFFFFFFFF, 1ull << 40, 12, 1000},
        {0, 0, 0, 0, 12, 1000},
        {2, 9, 17, 5, 1, ~0ull},
    };
    for (uint32_t version : {0u, 1u}) {
        SCOPED_TRACE("from version " + std::to_string(version));
        I2::Test::TempDir dir;
        const std::string path = dir.file("FSExtentTable");
        {
            FSExtentTable current;
            if (version == 0) {
                I2::Test::TableAtVersion<FSExtentTableRecV0> old(current, 0);
                ASSERT_EQ(0, old.Create(path, TTableAccessWrite));
                uint64_t id = 1;
                // Version 0's SetValues takes its fields in a different order and holds the extent
                // id in 32 bits. The cast keeps each row's extent, since none here exceeds
                // 0xFFFFFFFF.
                for (const auto& [flags, afile, extent, offset, versionId, time] : rows) {
                    // Size, node, checksum and record id hold values the upgrade must drop.
                    old.GetWriter()->SetValues(flags, static_cast<uint32_t>(extent), time, 0xEEEEEEEE, 0xDDDDDDDD,
                                               0xCCCCCCCC, afile, offset, id++, versionId);
                    ASSERT_EQ(0, old.AddRecord());
                }
                ASSERT_EQ(0, old.Close());
            } else {
                I2::Test::TableAtVersion<FSExtentTableRecV1> old(current, 1);
                ASSERT_EQ(0, old.Create(path, TTableAccessWrite));
                for (const Extent& e : rows) {
                    Write(old.GetWriter(), e);
                    ASSERT_EQ(0, old.AddRecord());
                }
                ASSERT_EQ(0, old.Close());
            }
        }
        ASSERT_EQ(0, I2::Test::UpgradeFile<FSExtentTable>(path));
        FSExtentTable table;
        ASSERT_EQ(0, table.Open(path, TTableAccessRead));
        EXPECT_EQ(2u, table.GetVersion());
        std::vector<Extent> got;
        // A forward scan of the version-id and backup-time index returns the records in key order.
        for (FSExtentTableCursor c = table.ScanByVersionIdBackupTime(TCursorForward); c.IsOK(); c++) {
            got.push_back(Read(c));
            // The first two bytes of each upgraded record must read zero.
            EXPECT_EQ("0000", I2::Test::Hex(table.GetReadBuffer()->data, 2));
        }
        // Index order: version 1 first, then version 12's two in their order of arrival.
        EXPECT_EQ((std::vector<Extent>{rows[2], rows[0], rows[1]}), got);
        table.Close();
    }
}

}  // namespace
}  // namespace I2
