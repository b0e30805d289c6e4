// The key-distribution record and the exported stop-word list.
#include "CTreeDatabase/Accelerator/Statistics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/ErrorCodes.h"
#include "CTreeDatabase/Accelerator/IgnoreList.h"

namespace I2 {
namespace {

// Lays v out as 8 big-endian bytes: the loop fills index 7 first with the low byte and shifts
// right, so 4096 (0x1000) becomes 00 00 00 00 00 00 10 00, zero bytes included.
std::string NumericKey(uint64_t v) {
    std::string key(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8)
        key[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    return key;
}

// Three keys against 100 requested buckets give 3 buckets, one key each. The sums 1, 6, 2 total 9,
// so the mean is 3, and the squared deviations 4 + 9 + 1 = 14, divided by 3, truncate to a
// variance of 4.
TEST(StatisticsTest, OneKeyPerBucketGivesMeanAndVarianceOfTheCounts) {
    Statistics stats(100);
    stats.SetNumberOfKeys(3);
    ASSERT_EQ(stats.buckets.size(), 3u);
    const char* keys[] = {"alpha", "beta", "gamma"};
    const uint64_t counts[] = {1, 6, 2};
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(stats.FeedFrequency(keys[i], counts[i], 100 + i).IsError());
    stats.Consolidate();
    EXPECT_EQ(stats.mean, 3u);
    EXPECT_EQ(stats.variance, 4u);  // 14 / 3, truncated
    EXPECT_EQ(stats.totalIds, 9u);
    EXPECT_EQ(stats.buckets[1].sum, 6u);
    EXPECT_EQ(stats.buckets[1].first.key, "beta");
    EXPECT_EQ(stats.buckets[1].last.id, 101u);
    EXPECT_EQ(stats.minFrequency.key, "alpha");
    EXPECT_EQ(stats.maxFrequency.key, "beta");
    // Bucket sums 1, 6, 2 around their mean of 3.
    EXPECT_EQ(stats.buckets[0].deviation, 4u);
    EXPECT_EQ(stats.buckets[1].deviation, 9u);
    EXPECT_EQ(stats.buckets[2].deviation, 1u);

    // totalIds is added to rather than recomputed, so the second call gives 9 + 9.
    stats.Consolidate();
    EXPECT_EQ(stats.totalIds, 18u) << "a second consolidation adds again";
}

// Ten keys per bucket in feed order; placement is checked only at keys whose computed position
// falls just short of a bucket boundary.
TEST(StatisticsTest, KeysSpreadOverBucketsInFeedOrder) {
    Statistics stats(100);
    stats.SetNumberOfKeys(1000);
    ASSERT_EQ(stats.buckets.size(), 100u);
    for (uint64_t i = 0; i < 1000; ++i) {
        const std::string key = "k" + std::to_string(i);
        ASSERT_FALSE(stats.FeedFrequency(key.c_str(), 1, i).IsError());
    }
    // Computed in double precision: 290 / 1000 * 100 is just under 29.
    const struct {
        uint64_t key;
        size_t bucket;
    } placed[] = {{290, 28}, {570, 56}, {580, 57}};
    for (const auto& p : placed) {
        const std::string key = "k" + std::to_string(p.key);
        const Statistics::Bucket_t& b = stats.buckets[p.bucket];
        EXPECT_TRUE(b.first.key == key || b.last.key == key) << key << " not at the edge of bucket " << p.bucket;
    }
    // Truncating 28.999... puts k290 at the end of bucket 28, not at the start of bucket 29.
    EXPECT_EQ(stats.buckets[28].last.key, "k290");
    EXPECT_EQ(stats.buckets[56].last.key, "k570");
    EXPECT_EQ(stats.buckets[57].last.key, "k580");  // 580 / 1000 * 100 is just under 58
    stats.Consolidate();
    // Every key was fed with count 1, so both the most shared count and the mean are 1.
    EXPECT_EQ(stats.mode, 1u);
    EXPECT_EQ(stats.mean, 1u);
}

TEST(StatisticsTest, RefusesKeysItCannotPlace) {
    // A default-constructed record with no SetNumberOfKeys call refuses a key and counts none as
    // fed.
    Statistics none;
    CKoError err = none.FeedFrequency("a", 1, 1);
    EXPECT_EQ(err.GetErrNo(), ErrorCode::kInvalidArgument) << "no keys announced";
    EXPECT_EQ(none.keysFed, 0u);

    // Zero buckets leave nowhere to place a key, whatever count was announced.
    Statistics noBuckets(0);
    noBuckets.SetNumberOfKeys(5);
    EXPECT_EQ(noBuckets.FeedFrequency("a", 1, 1).GetErrNo(), ErrorCode::kInvalidArgument);
    noBuckets.Consolidate();  // nothing to divide by: must leave the figures alone
    EXPECT_EQ(noBuckets.totalIds, 0u);

    // More keys than announced all land in the last bucket.
    Statistics over(10);
    over.SetNumberOfKeys(2);
    for (int i = 0; i < 5; ++i)
        ASSERT_FALSE(over.FeedFrequency("k", 3, 0).IsError());
    // Two announced keys make two buckets. Key 0 goes to bucket 0 and the other four are clamped
    // into bucket 1, so its sum is 4 * 3 = 12.
    EXPECT_EQ(over.buckets[1].sum, 12u);
}

TEST(StatisticsTest, NumericKeysAreReportedAsNumbers) {
    Statistics stats(10);
    stats.SetIsNumericKey(true);
    stats.SetNumberOfKeys(3);
    const uint64_t values[] = {7, 4096, 0xFFFFFFFFFFFFFFFFull};
    const uint64_t counts[] = {5, 2, 9};
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(stats.FeedFrequency(NumericKey(values[i]).data(), counts[i], 0).IsError());
    EXPECT_EQ(stats.buckets[0].first.key, "7");
    EXPECT_EQ(stats.buckets[2].last.key, "18446744073709551615");
    // The counts 5, 2, 9 make 4096 the least frequent key and 2^64 - 1 the most frequent, both
    // shown in decimal.
    EXPECT_EQ(stats.minFrequency.key, "4096");
    EXPECT_EQ(stats.maxFrequency.key, "18446744073709551615");
}

// Count 5 is shared by three keys, 3 by two and 1 by one, so the mode is 5 and keysPerCount holds
// 2 for count 3.
TEST(StatisticsTest, ModeIsTheCountMostKeysShare) {
    Statistics stats(4);
    stats.SetNumberOfKeys(6);
    for (uint64_t c : {3, 5, 5, 1, 5, 3})
        ASSERT_FALSE(stats.FeedFrequency("k", c, 0).IsError());
    stats.Consolidate();
    EXPECT_EQ(stats.mode, 5u);
    EXPECT_EQ(stats.keysPerCount[3], 2u);
}

TEST(StatisticsTest, BucketsKeepTheirKeysWhenMoved) {
    std::vector<Statistics::Bucket_t> buckets(1);
    buckets[0].sum = 12;
    buckets[0].deviation = 3;
    // Long enough to exceed the small-string buffer of common standard libraries, so the move has
    // to carry heap-held text.
    buckets[0].first.key = "first key text that is long enough to be on the heap";
    buckets[0].last.key = "last";
    buckets.reserve(64);  // moves the bucket
    EXPECT_EQ(buckets[0].sum, 12u);
    EXPECT_EQ(buckets[0].deviation, 3u);
    EXPECT_EQ(buckets[0].first.key, "first key text that is long enough to be on the heap");
    EXPECT_EQ(buckets[0].last.key, "last");
    Statistics::Bucket_t fresh;
    EXPECT_EQ(fresh.sum + fresh.deviation + fresh.first.count + fresh.last.id, 0u);
    EXPECT_TRUE(fresh.first.key.empty());
}

TEST(IgnoreListTest, SortedForBinarySearch) {
    // std::bsearch with IgnoreListComp needs strictly ascending strcmp order; equal neighbours
    // would also fail this check.
    for (size_t i = 1; i < IGNORE_LIST_SIZE; ++i)
        EXPECT_LT(std::strcmp(ignorelist[i - 1], ignorelist[i]), 0) << ignorelist[i];
    for (const char* word : {"a", "the", "with", "s"})
        EXPECT_NE(std::bsearch(word, ignorelist, IGNORE_LIST_SIZE, sizeof(ignorelist[0]), IgnoreListComp), nullptr)
            << word;
    // The empty string and a longer word sharing a prefix with a listed one ("thes" against "the")
    // must not be found.
    for (const char* word : {"zebra", "", "thes"})
        EXPECT_EQ(std::bsearch(word, ignorelist, IGNORE_LIST_SIZE, sizeof(ignorelist[0]), IgnoreListComp), nullptr)
            << word;
}

}  // namespace
}  // namespace I2
