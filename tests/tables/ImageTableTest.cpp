/*
 * Tests the image table: its one schema version, the key images of its id index and its job, realm
 * set and type index, a round trip with an update, key uniqueness, and seeding from the largest
 * id. Add fixes flags 0x11, times 100 and 200, and one app guid, so only the key fields vary. Each
 * fixture test uses a fresh file in a temporary directory.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/TestSupport.h"
#include "tables/ImageTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::Guid;
using I2::Test::KeyImage;

class ImageTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("ImageTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    // Type comes first in the writer's SetValues and realm set last, in a different order from
    // this helper's own parameters.
    int Add(uint32_t imageId, uint64_t jobId, uint32_t realmSet, uint32_t type) {
        table.GetWriter()->SetValues(type, 0x11, imageId, jobId, 100, 200, Guid(0x40).data(), realmSet);
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    ImageTable table;
};

TEST_F(ImageTableTest, SchemaOfEachVersion) {
    I2::Test::ExpectHistory(table, {{0, 9, 2, 4, 52, false}});
    uint32_t n = 0;
    const IndexDef_t* idx = table.GetIndices(0, n);
    // The second index's 16-byte key is made of three segments: an 8-byte job, a 4-byte realm set
    // and a 4-byte type, as the key image below shows.
    EXPECT_EQ(16, idx[1].keyLength);
    EXPECT_EQ(3, idx[1].segmentCount);
}

TEST_F(ImageTableTest, KeyImagesOfEachSearch) {
    struct Case {
        const char* name;
        std::string got;
        const char* image;
    };
    const std::vector<Case> cases = {
        {"image id", KeyImage(table, 0, TTableEqual, {0x0A0B0C0Du}), "0a0b0c0d00"},
        {"job, realm set and type", KeyImage(table, 1, TTableGreaterOrEqual, {0x0102030405060708ull, 9u, 0x10u}),
         "0102030405060708"
         "00000009"
         "00000010"
         "00"},
    };
    // Each case's name is printed with a failure, so that a mismatch shows which search's image
    // was wrong.
    for (const Case& c : cases) EXPECT_EQ(c.image, c.got) << c.name;
}

TEST_F(ImageTableTest, ValuesRoundTripAndPrint) {
    Guid app(0xC0);
    table.GetWriter()->SetValues(3, 0x80000001u, 12, 0x1234567890ull, 1000, 2000, app.data(), 5);
    ASSERT_EQ(0, table.AddRecord());
    ImageTableCursor c = table.SearchByJobRealmSetNumberType(0x1234567890ull, 5, 3, TTableEqual);
    ASSERT_TRUE(c.IsOK());
    EXPECT_EQ(3u, c.GetType());
    EXPECT_EQ(0x80000001u, c.GetFlags());
    EXPECT_EQ(12u, c.GetImageId());
    EXPECT_EQ(0x1234567890ull, c.GetJobId());
    EXPECT_EQ(1000u, c.GetStartTime());
    EXPECT_EQ(2000u, c.GetEndTime());
    uint64_t length = 0;
    EXPECT_EQ(app.hex(), I2::Test::Hex(c.GetAppGuid(length), 16));
    EXPECT_EQ(16u, length);
    EXPECT_EQ(5u, c.GetRealmSetNumber());
    EXPECT_EQ(0x1234567890ull, c.GetJobIdFromJobRealmSetNumberTypeKey());
    EXPECT_EQ(5u, c.GetRealmSetNumberFromJobRealmSetNumberTypeKey());
    EXPECT_EQ(3u, c.GetTypeFromJobRealmSetNumberTypeKey());
    // Flags 0x80000001 print as 2147483649 and job 0x1234567890 prints as 78187493520. The app
    // guid prints as 32 hex characters.
    EXPECT_EQ("(3, 2147483649, 12, 78187493520, 1000, 2000, c0c1c2c3c4c5c6c7c8c9cacbcccdcecf, 5, )", c.ToString());
    // Spare is four zero bytes whatever the buffer held.
    const char* rec = table.GetReader()->Getbuffer()->data;
    EXPECT_EQ("00000000", I2::Test::Hex(rec, 4));

    // A failed job: the job view sets a flag and a new end time.
    Guid other(0x01);
    c.SetFlags(4);
    c.SetEndTime(2500);
    c.SetAppGuid(other.data());
    // One update rewrites three non-key fields. The record is then read back through the image id
    // index to show it kept its place there.
    ASSERT_EQ(0, c.UpdateRecord());
    ImageTableCursor again = table.SearchByImageId(12, TTableEqual);
    ASSERT_TRUE(again.IsOK());
    EXPECT_EQ(12u, again.GetImageIdFromImageIdKey());
    EXPECT_EQ(4u, again.GetFlags());
    EXPECT_EQ(2500u, again.GetEndTime());
    EXPECT_EQ(other.hex(), I2::Test::Hex(again.GetAppGuid(length), 16));
}

TEST_F(ImageTableTest, KeysAreUniqueAndTypeTellsJobsApart) {
    ASSERT_EQ(0, Add(1, 50, 2, 0));
    ASSERT_EQ(0, Add(2, 50, 2, 1));  // same job and realm set, other type
    // This repeats the job, realm set and type of image 2, so it is refused with 2. The next add
    // repeats image id 2 and is refused the same way, which leaves 2 records.
    EXPECT_EQ(2, Add(3, 50, 2, 1));
    EXPECT_EQ(2, Add(2, 60, 2, 0));
    EXPECT_EQ(2u, table.GetRecordCount());

    // At-or-above may land on another job: the caller compares.
    ImageTableCursor next = table.SearchByJobRealmSetNumberType(49, 0, 0, TTableGreaterOrEqual);
    ASSERT_TRUE(next.IsOK());
    EXPECT_EQ(50u, next.GetJobId());
    EXPECT_EQ(0u, next.GetType());
}

TEST_F(ImageTableTest, LargestIdSeedsTheCounter) {
    // On an empty table the less-or-equal search from the largest id reports TTableNoRecord.
    EXPECT_EQ(static_cast<uint32_t>(TTableNoRecord),
              table.SearchByImageId(0xFFFFFFFF, TTableLessOrEqual).GetErrorCode());
    // Ids are added out of order, and each id also serves as the job id, so the second index never
    // sees a duplicate.
    for (uint32_t id : {5u, 90u, 17u}) ASSERT_EQ(0, Add(id, id, 0, 0));
    ImageTableCursor largest = table.SearchByImageId(0xFFFFFFFF, TTableLessOrEqual);
    ASSERT_TRUE(largest.IsOK());
    EXPECT_EQ(90u, largest.GetImageId());
    // After a less-or-equal search, incrementing moves to the next lower id: from 90 to 17.
    largest++;
    ASSERT_TRUE(largest.IsOK());
    EXPECT_EQ(17u, largest.GetImageId());
}

}  // namespace
}  // namespace I2
