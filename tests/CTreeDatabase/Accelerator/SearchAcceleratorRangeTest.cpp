// Range searches: the boundary rule, prefixed ranges and the paged walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// Key k holds the ids 10k + 1 .. 10k + count(k).
class RangeTest : public ::testing::Test {
protected:
    // Keys go in with AddDocIds, a whole id list per key, so {8, 3} stores 81, 82 and 83 under key
    // 8. The Flush then writes them out.
    void Fill(const std::vector<std::pair<uint64_t, int>>& keys) {
        ASSERT_FALSE(accel.Create(dir.path()).IsError());
        for (const auto& [key, count] : keys) {
            std::vector<uint64_t> ids;
            for (int i = 1; i <= count; ++i)
                ids.push_back(key * 10 + static_cast<uint64_t>(i));
            ASSERT_FALSE(accel.AddDocIds(key, ids).IsError());
        }
        ASSERT_FALSE(accel.Flush().IsError());
    }

    I2::Test::TempDir dir;
    SearchAccelerator accel{"num", ACCEL_NUMERIC_IDS, 8, 0xFF};
};

// A partial bound moves that bound key's ids from exact into boundary, while keys strictly between
// the bounds stay exact. Equal bounds with any partial flag put the key's ids in boundary. A
// missing bound key, low above high, or a range with no keys gives nothing. From 0 to the maximum,
// no key sits on a bound, so every id is exact.
TEST_F(RangeTest, BoundaryRule) {
    Fill({{5, 1}, {6, 1}, {7, 1}, {9, 1}});
    const struct {
        uint64_t low;
        bool lowPartial;
        uint64_t high;
        bool highPartial;
        const char* exact;
        const char* boundary;
    } cases[] = {
        {5, true, 7, false, "{61,71}", "{51}"},
        {5, false, 7, false, "{51,61,71}", "{}"},
        {5, false, 7, true, "{51,61}", "{71}"},
        {5, true, 9, true, "{61,71}", "{51,91}"},
        {7, true, 7, false, "{}", "{71}"},
        {7, false, 7, true, "{}", "{71}"},
        {7, true, 7, true, "{}", "{71}"},
        {7, false, 7, false, "{71}", "{}"},
        {8, true, 8, true, "{}", "{}"},
        {9, true, 5, true, "{}", "{}"},
        {10, false, 100, false, "{}", "{}"},
        {0, true, ~uint64_t{0}, true, "{51,61,71,91}", "{}"},
    };
    for (const auto& c : cases) {
        ResultSet exact, boundary;
        ASSERT_FALSE(accel.RangeSearch(c.low, c.lowPartial, c.high, c.highPartial, exact, boundary).IsError());
        const std::string name = std::to_string(c.low) + "," + std::to_string(c.high);
        EXPECT_EQ(c.exact, exact.String()) << name;
        EXPECT_EQ(c.boundary, boundary.String()) << name;
    }
}

// Keys are a 2-byte prefix followed by an 8-byte value, both in network order. So prefix 1 holds
// ids 1 to 3, prefix 2 holds ids 4 to 6 and prefix 3 holds ids 7 to 9.
TEST_F(RangeTest, PrefixedRangeStaysInsideItsPrefix) {
    I2::Test::TempDir prefixedDir;
    SearchAccelerator prefixed("pre", ACCEL_PREFIXED_NUMBERS, 10, 0xFF);
    ASSERT_FALSE(prefixed.Create(prefixedDir.path()).IsError());
    uint64_t id = 0;
    for (uint16_t prefix : {1, 2, 3}) {
        for (uint64_t value : {5, 7, 9}) {
            char key[10];
            host_value_to_netorder_bytes(prefix, key);
            host_value_to_netorder_bytes(value, key + 2);
            ASSERT_FALSE(prefixed.AddPrefixKeyToken(key, ++id).IsError());  // ids 1..9 in key order
        }
    }
    // A range never leaves its prefix. Prefix 1 from 6 up to the maximum value gives only ids 2
    // and 3, not the keys of prefix 2 that follow, and the absent prefix 4 gives nothing.
    const struct {
        uint16_t prefix;
        uint64_t low;
        bool lowPartial;
        uint64_t high;
        bool highPartial;
        const char* exact;
        const char* boundary;
    } cases[] = {
        {2, 0, false, 100, false, "{4-6}", "{}"},
        {2, 5, true, 9, true, "{5}", "{4,6}"},
        {2, 7, false, 7, true, "{}", "{5}"},
        {1, 6, false, ~uint64_t{0}, false, "{2,3}", "{}"},
        {4, 0, false, 100, false, "{}", "{}"},
    };
    for (const auto& c : cases) {
        ResultSet exact, boundary;
        ASSERT_FALSE(prefixed.RangeSearchWithKeyPrefix(c.prefix, c.low, c.lowPartial, c.high, c.highPartial, exact,
                                                       boundary)
                         .IsError());
        EXPECT_EQ(c.exact, exact.String()) << c.prefix << " " << c.low;
        EXPECT_EQ(c.boundary, boundary.String()) << c.prefix << " " << c.low;
    }
}

TEST_F(RangeTest, DamagedRecordFailsBeforeAnyIdIsRead) {
    // Key 7's record is zeroed. RangeSearch over 5 to 9 then fails with kInvalidArgument and exact
    // stays empty, even though keys 5 and 6 come first, and RangeIntersect fails the same way.
    Fill({{5, 1}, {6, 1}, {7, 1}});
    AccelTest::Patch(accel.DocOffsetsPath(), 4 + 2 * 24, AccelTest::Word(0));  // key 7's record
    ResultSet exact, boundary;
    EXPECT_EQ(ErrorCode::kInvalidArgument, accel.RangeSearch(5, false, 9, false, exact, boundary).GetErrNo());
    EXPECT_TRUE(exact.Empty());
    ResultSet filter, output;
    uint64_t start = 0;
    bool done = false;
    EXPECT_EQ(ErrorCode::kInvalidArgument, accel.RangeIntersect(100, start, true, output, filter, done).GetErrNo());
}

// This holds one call's outcome: the ids left in output, the start value after the call and the
// done flag.
struct Page {
    std::string ids;
    uint64_t start;
    bool done;
};

// Calls RangeIntersect until done, passing each call the start value the previous call wrote back
// through its reference.
std::vector<Page> Walk(SearchAccelerator& accel, uint64_t limit, uint64_t start, bool ascending, ResultSet& filter) {
    std::vector<Page> pages;
    bool done = false;
    // A walk that never ends shows as a page count at the cap.
    while (!done && pages.size() < 20) {
        ResultSet output;
        output.Add(999999);  // replaced by every page
        CKoError err = accel.RangeIntersect(limit, start, ascending, output, filter, done);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        pages.push_back({output.String(), start, done});
    }
    return pages;
}

// The ASSERT on the page count returns before the loop, so pages are compared one by one only when
// the counts agree.
void ExpectPages(const std::vector<Page>& got, const std::vector<Page>& expected, const char* name) {
    ASSERT_EQ(expected.size(), got.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(expected[i].ids, got[i].ids) << name << " page " << i;
        EXPECT_EQ(expected[i].start, got[i].start) << name << " page " << i;
        EXPECT_EQ(expected[i].done, got[i].done) << name << " page " << i;
    }
}

// Key 0 holds 1 and 2, key 3 holds 31 and 32, key 4 holds 41, key 8 holds 81 to 83 and key 12
// holds 121 and 122, and the filter drops 32 and 122. Going up, page 1 covers keys 0 and 3 and
// returns start 4, page 2 covers keys 4 and 8 and returns 12, and page 3 covers key 12 and sets
// done.
TEST_F(RangeTest, RangeIntersectPagesBothWays) {
    // Key 0 exists: a descending walk must end on it rather than start over.
    Fill({{0, 2}, {3, 2}, {4, 1}, {8, 3}, {12, 2}});
    ResultSet filter;
    for (uint64_t id : {1, 2, 31, 41, 81, 82, 83, 121})
        filter.Add(id);
    // Up: each pass takes keys until their count passes 2, a page ends once
    // it holds 2 filtered ids.
    ExpectPages(Walk(accel, 2, 0, true, filter),
                {{"{1,2,31}", 4, false}, {"{41,81-83}", 12, false}, {"{121}", 12, true}}, "up");
    // Descending from start 0 begins at the top key. The first page covers keys 12 and 8 and
    // returns start 4. The second covers keys 4, 3 and 0 and sets done, with start left at 4.
    ExpectPages(Walk(accel, 2, 0, false, filter),
                {{"{81-83,121}", 4, false}, {"{1,2,31,41}", 4, true}}, "down");
    // Limit 0: one pass of keys up to the first with an id.
    ExpectPages(Walk(accel, 0, 5, false, filter),
                {{"{41}", 3, false}, {"{1,2,31}", 3, true}}, "down from 5, limit 0");
    // From 9 upward only key 12 lies ahead, so one page takes it, sets done and leaves start at 9.
    ExpectPages(Walk(accel, 100, 9, true, filter), {{"{121}", 9, true}}, "up from 9");
}

// On an empty index the call sets done at once and leaves output untouched, unlike pages over
// stored keys, whose output is replaced.
TEST_F(RangeTest, RangeIntersectOnAnEmptyIndex) {
    Fill({});
    ResultSet filter, output;
    output.Add(7);
    uint64_t start = 0;
    bool done = false;
    ASSERT_FALSE(accel.RangeIntersect(10, start, false, output, filter, done).IsError());
    EXPECT_TRUE(done);
    EXPECT_EQ("{7}", output.String());
}

}  // namespace
}  // namespace I2
