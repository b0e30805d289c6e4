// Statistics, numeric key frequencies and the text dump of an accelerator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CTreeDatabase/Accelerator/CompactTestUtil.h"
#include "CTreeDatabase/Accelerator/Statistics.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

using namespace AccelTest;

std::string ReadText(const std::string& path) {
    // Reads the whole file as raw bytes and returns them unchanged as text.
    const Bytes b = ReadAll(path);
    return std::string(b.begin(), b.end());
}

class StatsTest : public ::testing::Test {
protected:
    // Writes the dump into the fixture's directory and returns its contents. A failed dump leaves
    // the previous file in place, so the error is checked here first.
    std::string Dump(SearchAccelerator& accel, bool keysOnly) {
        const std::string path = dir.file("dump.txt");
        CKoError err = accel.DumpToFile(path.c_str(), keysOnly);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return ReadText(path);
    }

    I2::Test::TempDir dir;
    // The "-1" setting gives the largest cache limit, so adds stay cached until a test calls
    // Flush.
    ScopedAccelMaxMem noAutoFlush{"-1"};
};

TEST_F(StatsTest, StatisticsOfFlushedKeys) {
    SearchAccelerator accel("num", ACCEL_NUMERIC_IDS, 8, 0);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    // Counts 1, 2 and 6: mean 3, variance 14 / 3 truncated.
    const std::map<uint64_t, std::vector<uint64_t>> keys = {{5, {40}}, {9, {3, 77}}, {12, {1, 2, 3, 4, 5, 600}}};
    for (const auto& [key, ids] : keys)
        for (uint64_t id : ids)
            ASSERT_FALSE(accel.Add(key, id).IsError());
    // Only these nine ids, across three keys, reach the files before the statistics are read.
    ASSERT_FALSE(accel.Flush().IsError());
    // If this id were counted, key 12 would have 7 ids and its largest id would be 9999, not 600.
    ASSERT_FALSE(accel.Add(12, 9999).IsError());  // still cached: not counted

    Statistics stats(100);
    stats.SetIsNumericKey(true);
    ASSERT_FALSE(accel.GetStatistics(stats).IsError());
    EXPECT_EQ(stats.GetNumberOfKeys(), 3u);
    // There is one bucket per flushed key, and bucket 0 belongs to the smallest key, 5. With
    // numeric keys set, keys appear as decimal text.
    ASSERT_EQ(stats.buckets.size(), 3u);
    EXPECT_EQ(stats.mean, 3u);
    EXPECT_EQ(stats.variance, 4u);
    EXPECT_EQ(stats.totalIds, 9u);
    EXPECT_EQ(stats.buckets[0].first.key, "5");
    EXPECT_EQ(stats.maxFrequency.key, "12");
    EXPECT_EQ(stats.maxFrequency.id, 600u) << "largest id of the key";
    EXPECT_EQ(stats.minFrequency.key, "5");

    // The vector already holds an entry, and it survives. The call appends after it without
    // clearing.
    std::vector<std::pair<uint64_t, uint64_t>> freq = {{1, 1}};
    ASSERT_FALSE(accel.GetNumericKeysAndFrequencies(freq).IsError());
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{1, 1}, {5, 1}, {9, 2}, {12, 6}};
    EXPECT_EQ(freq, expected) << "appended in key order";
}

TEST_F(StatsTest, KeyFrequenciesOnlyForNumericAccelerators) {
    // Bucketed numbers are refused as well. Only ACCEL_NUMERIC_IDS supports the frequency call.
    // The prefixed type gets its 10-byte key length so that only the type is under test.
    for (ACCELERATOR_TYPE type : {ACCEL_TEXT_TOKENS, ACCEL_BUCKETED_NUMBERS, ACCEL_PREFIXED_NUMBERS}) {
        SearchAccelerator accel("other", type, type == ACCEL_PREFIXED_NUMBERS ? 10 : 8, 0);
        std::vector<std::pair<uint64_t, uint64_t>> freq;
        EXPECT_EQ(accel.GetNumericKeysAndFrequencies(freq).GetErrNo(), ErrorCode::kGeneralFailure) << type;
    }
}

TEST_F(StatsTest, DumpLinesPerKeyKind) {
    SearchAccelerator num("num", ACCEL_BUCKETED_NUMBERS, 8, 0);
    ASSERT_FALSE(num.Create(dir.path()).IsError());
    for (uint64_t id : {99, 12, 15})
        ASSERT_FALSE(num.Add(42, id).IsError());
    ASSERT_FALSE(num.Add(7, 1).IsError());
    ASSERT_FALSE(num.Flush().IsError());
    // Each line is "key ::: count ::: ids". The ids are ascending, each followed by a comma: 99,
    // 12, 15 is written as 12,15,99. Key 7 comes before 42 even though it was added later. The
    // lines are joined by newlines, with none at the end.
    EXPECT_EQ(Dump(num, false), "7 ::: 1 ::: 1,\n42 ::: 3 ::: 12,15,99,");
    // With keysOnly set, each line ends after the count.
    EXPECT_EQ(Dump(num, true), "7 ::: 1\n42 ::: 3");

    SearchAccelerator text("fname", ACCEL_TEXT_TOKENS, 24, 0);
    ASSERT_FALSE(text.Create(dir.path()).IsError());
    ASSERT_FALSE(text.AddToken("readme", 5).IsError());
    ASSERT_FALSE(text.AddToken("alpha", 8).IsError());
    ASSERT_FALSE(text.Flush().IsError());
    // Tokens are listed in byte order, so "alpha" comes before "readme" whatever order they were
    // added in.
    EXPECT_EQ(Dump(text, false), "alpha ::: 1 ::: 8,\nreadme ::: 1 ::: 5,");

    SearchAccelerator prefixed("prefixnumkeys", ACCEL_PREFIXED_NUMBERS, 10, 0);
    ASSERT_FALSE(prefixed.Create(dir.path()).IsError());
    Bytes key;
    // The key is a 2-byte prefix 3 followed by the 8-byte value 19000. The dump prints it as
    // "prefix::value".
    PutBE(key, 3, 2);
    PutBE(key, 19000, 8);
    ASSERT_FALSE(prefixed.AddPrefixKeyToken(reinterpret_cast<const char*>(key.data()), 77).IsError());
    ASSERT_FALSE(prefixed.Flush().IsError());
    EXPECT_EQ(Dump(prefixed, true), "3::19000 ::: 1");

    SearchAccelerator empty("empty", ACCEL_NUMERIC_IDS, 8, 0);
    ASSERT_FALSE(empty.Create(dir.path()).IsError());
    // A freshly created accelerator with no keys dumps as an empty file.
    EXPECT_EQ(Dump(empty, false), "");
}

TEST_F(StatsTest, ReportsFailWhereTheyCannotRead) {
    SearchAccelerator accel("num", ACCEL_NUMERIC_IDS, 8, 0);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    ASSERT_FALSE(accel.Add(1, 5).IsError());
    ASSERT_FALSE(accel.Flush().IsError());

    // The directory does not exist, so the output file cannot be opened.
    CKoError err = accel.DumpToFile(dir.file("no/such/dir/dump.txt").c_str(), false);
    EXPECT_TRUE(err.IsError()) << "an output that cannot be opened is reported";

    // A damaged record: the reports stop with 22.
    Patch(accel.DocOffsetsPath(), 4, Word(0x12345678));
    Statistics stats;
    // All three reports read every record, so each one hits the damaged record and returns
    // kInvalidArgument.
    EXPECT_EQ(accel.GetStatistics(stats).GetErrNo(), ErrorCode::kInvalidArgument);
    std::vector<std::pair<uint64_t, uint64_t>> freq;
    EXPECT_EQ(accel.GetNumericKeysAndFrequencies(freq).GetErrNo(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(accel.DumpToFile(dir.file("d.txt").c_str(), true).GetErrNo(), ErrorCode::kInvalidArgument);
}

}  // namespace
}  // namespace I2
