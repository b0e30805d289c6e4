/*
 * Tests the extent table from its schema history down to its stored bytes, including the upgrade
 * from layout versions 0, 1 and 2 to version 3. Each fixture test gets a fresh table file in a
 * temporary directory and closes it afterwards. Add fills every field through the writer before
 * AddRecord, and it stores the complement of the backup time. Read and ExpectExtent compare every
 * field of a cursor's current record. The upgrade tests write a file at an old layout through
 * TableAtVersion, run UpgradeFile, and reopen the file as the current table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tables/ExtentTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::Guid;
using I2::Test::KeyImage;

// Holds one record's fields as plain values, so that a whole expected record can be compared with
// what a cursor reads in one call.
struct Extent {
    uint16_t flags;
    uint32_t extentId;
    uint64_t backupTime;  // as stored: the complement
    uint32_t extentSize, afileId;
    uint64_t offset, id;
    uint32_t crc;
    std::string digest;  // hexadecimal
};

// Reads every field of the cursor's current record; the digest must be exactly 16 bytes long and
// is turned into 32 hex characters.
Extent Read(const ExtentTableCursor& c) {
    uint64_t length = 0;
    const char* digest = c.GetExtentCRC(length);
    EXPECT_EQ(16u, length);
    return Extent{c.GetFlags(),  c.GetExtentId(), c.GetBackupTime(), c.GetExtentSize(),         c.GetAfileId(),
                  c.GetOffset(), c.GetId(),       c.GetCRC(),        I2::Test::Hex(digest, 16)};
}

// The ASSERT on IsOK returns from this helper alone, so a missing record skips the field checks;
// the EXPECTs then report every field that differs, not just the first.
void ExpectExtent(const Extent& want, const ExtentTableCursor& c) {
    ASSERT_TRUE(c.IsOK());
    Extent got = Read(c);
    EXPECT_EQ(want.flags, got.flags);
    EXPECT_EQ(want.extentId, got.extentId);
    EXPECT_EQ(want.backupTime, got.backupTime);
    EXPECT_EQ(want.extentSize, got.extentSize);
    EXPECT_EQ(want.afileId, got.afileId);
    EXPECT_EQ(want.offset, got.offset);
    EXPECT_EQ(want.id, got.id);
    EXPECT_EQ(want.crc, got.crc);
    EXPECT_EQ(want.digest, got.digest);
}

class ExtentTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("ExtentTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    // Stores ~time, so a later backup gets a smaller stored value. The offset is id * 512, so id 7
    // gives 3584. Returns AddRecord's code, which the tests expect to be 0 on success and 2 on a
    // duplicate key.
    int Add(uint64_t id, uint32_t extentId, uint64_t time, const Guid& digest = Guid(0x20)) {
        table.GetWriter()->SetValues(0x8001, extentId, ~time, 65536, 4, id * 512, id, 0xC0FFEE, digest.data());
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    ExtentTable table;
};

TEST_F(ExtentTableTest, SchemaOfEachVersion) {
    I2::Test::ExpectHistory(table, {{0, 8, 2, 3, 40, false},
                                    {1, 9, 2, 3, 44, false},
                                    {2, 10, 2, 3, 60, false},
                                    {3, 10, 2, 3, 60, false}});
    for (uint32_t version : {0u, 1u, 2u, 3u}) {
        uint32_t n = 0;
        // Only version 3 lets the second index hold duplicates, which is why two records of one
        // extent and time can both be kept there.
        EXPECT_EQ(version == 3 ? 1 : 0, table.GetIndices(version, n)[1].duplicates) << version;
    }
}

TEST_F(ExtentTableTest, KeyImagesOfEachSearch) {
    // A key image is the key bytes in big-endian order followed by one zero byte, so ~0 becomes
    // eight ff bytes and then 00.
    EXPECT_EQ("ffffffffffffffff00", KeyImage(table, 0, TTableLessOrEqual, {~0ull}));
    EXPECT_EQ(
        "0000002a"
        "0000000000000000"
        "0000000000000000"
        "00",
        KeyImage(table, 1, TTableGreaterOrEqual, {42u, 0ull}));
}

TEST_F(ExtentTableTest, ValuesRoundTripAndPrint) {
    Guid digest(0x50);
    // With time 1000 the record stores ~1000, and ToString prints it in decimal as
    // 18446744073709550615. In the same way 0x8001 prints as 32769 and 0xC0FFEE as 12648430.
    ASSERT_EQ(0, Add(7, 42, 1000, digest));
    ExtentTableCursor c = table.SearchById(7, TTableEqual);
    ExpectExtent({0x8001, 42, ~1000ull, 65536, 4, 3584, 7, 0xC0FFEE, digest.hex()}, c);
    EXPECT_EQ(7u, c.GetIdFromIdKey());
    EXPECT_EQ("(32769, 42, 18446744073709550615, 65536, 4, 3584, 7, 12648430, " + digest.hex() + ", )",
              c.ToString());

    // The live update rewrites the flags.
    c.SetFlags(1);
    // UpdateRecord writes the cursor's record back in place, so a new search sees flags 1.
    ASSERT_EQ(0, c.UpdateRecord());
    EXPECT_EQ(1, table.SearchById(7, TTableEqual).GetFlags());
}

TEST_F(ExtentTableTest, RecordsOfAnExtentRunFromNewestToOldest) {
    ASSERT_EQ(0, Add(1, 42, 100));
    ASSERT_EQ(0, Add(2, 42, 300));
    ASSERT_EQ(0, Add(3, 42, 300));  // same extent and time: both kept
    ASSERT_EQ(0, Add(4, 43, 500));
    ASSERT_EQ(0, Add(5, 41, 900));
    // Id 5 is already taken, so the add fails with 2 even though the extent id 44 is new.
    EXPECT_EQ(2, Add(5, 44, 1));  // the record id is unique

    std::vector<uint64_t> ids;
    // Seeking extent 42 with stored time 0 lands on its smallest stored value. Because times are
    // complemented, that is the newest backup: ~300 sorts before ~100. Ids 2 and 3 share a key and
    // come back in the order they were added. The loop stops at extent 43.
    for (ExtentTableCursor c = table.SearchByExtentIdOrder(42, 0, TTableGreaterOrEqual);
         c.IsOK() && c.GetExtentId() == 42; c++) {
        EXPECT_EQ(42u, c.GetExtentIdFromExtentIdOrderKey());
        EXPECT_EQ(c.GetBackupTime(), c.GetBackupTimeFromExtentIdOrderKey());
        ids.push_back(c.GetId());
    }
    EXPECT_EQ((std::vector<uint64_t>{2, 3, 1}), ids);

    // A less-or-equal search from the largest possible id lands on the largest id present.
    ExtentTableCursor largest = table.SearchById(~0ull, TTableLessOrEqual);
    ASSERT_TRUE(largest.IsOK());
    EXPECT_EQ(5u, largest.GetId());
}

// ---------------------------------------------------------------------------
// Upgrade: a file of any older version reaches version 3 in one copy pass.

const std::string kNoDigest(32, '0');

// Version 0 has no CRC and no digest, so the upgraded record must hold CRC 0 and a zero digest.
// Version 1 keeps its CRC but has no digest. Version 2 keeps both.
TEST(ExtentTableUpgradeTest, EveryOlderVersionBecomesAWholeCurrentRecord) {
    Guid digest(0x70);
    struct Row {
        uint64_t id;
        uint32_t extentId;
        uint64_t time;
    };
    // Extent 0xFFFFFFFF tests the top of the 32-bit range. Two rows of extent 5 with different
    // times check the index order after the upgrade.
    const std::vector<Row> rows = {{1, 0xFFFFFFFF, ~1000ull}, {2, 5, ~2000ull}, {3, 5, ~1000ull}};
    for (uint32_t version : {0u, 1u, 2u}) {
        SCOPED_TRACE("from version " + std::to_string(version));
        I2::Test::TempDir dir;
        const std::string path = dir.file("ExtentTable");
        {
            ExtentTable current;
            // Creates the file at the old layout and adds each row through a writer lambda of that
            // layout's record type. One generic lambda serves all three versions.
            auto fill = [&](auto& old, auto write) {
                ASSERT_EQ(0, old.Create(path, TTableAccessWrite));
                for (const Row& r : rows) {
                    write(*old.GetWriter(), r);
                    ASSERT_EQ(0, old.AddRecord());
                }
                ASSERT_EQ(0, old.Close());
            };
            if (version == 0) {
                I2::Test::TableAtVersion<ExtentTableRecV0> old(current, 0);
                fill(old, [](ExtentTableRecV0& w, const Row& r) {
                    w.SetValues(0x8002, r.extentId, r.time, 4096, 9, r.id * 10, r.id);
                });
            } else if (version == 1) {
                I2::Test::TableAtVersion<ExtentTableRecV1> old(current, 1);
                fill(old, [](ExtentTableRecV1& w, const Row& r) {
                    w.SetValues(0x8002, r.extentId, r.time, 4096, 9, r.id * 10, r.id, 0xABCD);
                });
            } else {
                I2::Test::TableAtVersion<ExtentTableRecV2> old(current, 2);
                fill(old, [&](ExtentTableRecV2& w, const Row& r) {
                    w.SetValues(0x8002, r.extentId, r.time, 4096, 9, r.id * 10, r.id, 0xABCD, digest.data());
                });
            }
        }
        ASSERT_EQ(0, I2::Test::UpgradeFile<ExtentTable>(path));
        ExtentTable table;
        ASSERT_EQ(0, table.Open(path, TTableAccessWrite));
        EXPECT_EQ(3u, table.GetVersion());
        EXPECT_EQ(rows.size(), table.GetRecordCount());
        for (const Row& r : rows) {
            const uint32_t crc = version == 0 ? 0 : 0xABCD;
            const std::string want = version == 2 ? digest.hex() : kNoDigest;
            ExpectExtent({0x8002, r.extentId, r.time, 4096, 9, r.id * 10, r.id, crc, want},
                         table.SearchById(r.id, TTableEqual));
            // The first two bytes of every upgraded record must read zero.
            EXPECT_EQ("0000", I2::Test::Hex(table.GetReadBuffer()->data, 2));
        }
        ExtentTableCursor newest = table.SearchByExtentIdOrder(5, 0, TTableGreaterOrEqual);
        ASSERT_TRUE(newest.IsOK());
        // Extent 5 at time 2000 has the smaller stored time ~2000, so it comes first as the
        // newest.
        EXPECT_EQ(2u, newest.GetId());
        // Version 3 takes a second record of one extent and time.
        table.GetWriter()->SetValues(0, 5, ~2000ull, 1, 1, 1, 99, 0, digest.data());
        // This record repeats extent 5 and stored time ~2000 under a new id. Version 3 accepts it
        // because its second index allows duplicates.
        EXPECT_EQ(0, table.AddRecord());
        table.Close();
    }
}

TEST(ExtentTableUpgradeTest, VersionTwoRefusedWhatVersionThreeTakes) {
    I2::Test::TempDir dir;
    ExtentTable current;
    I2::Test::TableAtVersion<ExtentTableRecV2> old(current, 2);
    ASSERT_EQ(0, old.Create(dir.file("ExtentTable"), TTableAccessWrite));
    Guid digest(0);
    old.GetWriter()->SetValues(0, 5, 10, 1, 1, 1, 1, 0, digest.data());
    ASSERT_EQ(0, old.AddRecord());
    old.GetWriter()->SetValues(0, 5, 10, 1, 1, 1, 2, 0, digest.data());
    // This second record differs from the first only in its id, yet version 2 refuses it with 2.
    EXPECT_EQ(2, old.AddRecord());
    old.Close();
}

TEST(ExtentTableUpgradeTest, HookWritesAWholeCurrentRecordIntoAReusedBuffer) {
    // The store reuses its record buffer from one record to the next: every
    // byte of the current layout must come from this call, none from before.
    ExtentTable table;  // a fresh object reports version 0
    ctree_buffer_t old, out;
    ASSERT_EQ(0, old.realloc_buffer(40));
    ExtentTableRecV0 rec;
    rec.Setbuffer(&old);
    rec.SetValues(0x8002, 0xFFFFFFFF, ~1000ull, 4096, 9, 10, 1);
    old.used = 40;
    ASSERT_EQ(0, out.realloc_buffer(64));
    // Filling the output with 0xEE makes any byte the hook leaves unwritten show up in the checks
    // below.
    memset(out.data, 0xEE, 64);
    ASSERT_EQ(0, table.Upgrade(old, out));
    ExtentTableRecV3 upgraded;
    upgraded.Setbuffer(&out);
    EXPECT_EQ(0x8002, upgraded.GetFlags());
    EXPECT_EQ(0xFFFFFFFFu, upgraded.GetExtentId());
    EXPECT_EQ(~1000ull, upgraded.GetBackupTime());
    EXPECT_EQ(4096u, upgraded.GetExtentSize());
    EXPECT_EQ(9u, upgraded.GetAfileId());
    EXPECT_EQ(10u, upgraded.GetOffset());
    EXPECT_EQ(1u, upgraded.GetId());
    EXPECT_EQ(0u, upgraded.GetCRC());
    uint64_t length = 0;
    // The digest must come out all zero, not as the 0xEE filler.
    EXPECT_EQ(kNoDigest, I2::Test::Hex(upgraded.GetExtentCRC(length), 16));
    free_8byte_aligned_memory(old.data);
    free_8byte_aligned_memory(out.data);
}

TEST(ExtentTableUpgradeTest, HookRefusesAShortOldRecord) {
    ExtentTable table;  // a fresh object reports version 0
    ctree_buffer_t shortRecord, out;
    shortRecord.realloc_buffer(30);
    shortRecord.used = 30;
    // Thirty bytes is less than the 40-byte version 0 record built in the previous test, so the
    // hook must return a nonzero code.
    EXPECT_NE(0, table.Upgrade(shortRecord, out));
    free_8byte_aligned_memory(shortRecord.data);
    free_8byte_aligned_memory(out.data);
}

}  // namespace
}  // namespace I2
