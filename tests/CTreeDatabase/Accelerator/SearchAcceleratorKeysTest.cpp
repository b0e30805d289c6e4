// Walks over every key of the files: each key with its ids, keys whose ids
// meet a filter, and the plain key list.
#include <gtest/gtest.h>

#include <set>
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

// 2^40 needs more than four bytes, so this key checks that 8-byte keys sort as numbers. 2^40 %
// 1000 is 776, which gives it the ids 7761 to 7763.
const uint64_t kBig = uint64_t{1} << 40;

// Each test gets fresh files: a numeric accelerator whose keys 7, 300 and kBig hold three ids
// each, and a text accelerator holding alpha with id 1 and beta with id 2.
class KeyWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(num.Create(dir.path()).IsError());
        ASSERT_FALSE(text.Create(dir.path()).IsError());
        // Written out of key order; the walks come back in key order.
        for (uint64_t key : {kBig, uint64_t{7}, uint64_t{300}}) {
            // Key k gets the ids (k % 1000) * 10 + 1 to + 3, so 7 holds 71 to 73 and 300 holds
            // 3001 to 3003, and no id is shared between keys.
            for (uint64_t i = 1; i <= 3; ++i)
                ASSERT_FALSE(num.Add(key, key % 1000 * 10 + i).IsError());
        }
        ASSERT_FALSE(text.AddToken("beta", 2).IsError());
        ASSERT_FALSE(text.AddToken("alpha", 1).IsError());
        // The Flushes come last because WalksSeeNothingOfTheWriteCache shows the walks leave out
        // writes still waiting for a Flush.
        ASSERT_FALSE(num.Flush().IsError());
        ASSERT_FALSE(text.Flush().IsError());
    }

    I2::Test::TempDir dir;
    SearchAccelerator num{"num", ACCEL_NUMERIC_IDS, 8, 0xFF};
    SearchAccelerator text{"name", ACCEL_TEXT_TOKENS, 24, 0xFF};
};

// GetKeys appends after what the vector already holds, so 99 stays first. For 8-byte numeric keys,
// key order is numeric order, so kBig comes last.
TEST_F(KeyWalkTest, GetKeysAppendsInKeyOrder) {
    std::vector<uint64_t> keys = {99};
    ASSERT_FALSE(num.GetKeys(keys).IsError());
    EXPECT_EQ((std::vector<uint64_t>{99, 7, 300, kBig}), keys);
}

TEST_F(KeyWalkTest, ForEachEntryHandsOverEachKeyWithItsOwnIds) {
    std::vector<std::string> seen;
    // Text keys reach the callback as C strings with their ids as a ResultSet, and the context
    // argument is the pointer handed to ForEachEntry.
    auto record = [&](const char* key, ResultSet& ids, void* context) {
        EXPECT_EQ(&seen, context);
        seen.push_back(std::string(key) + " " + ids.String());
        return CKoError::Success();
    };
    ASSERT_FALSE(text.ForEachEntry(record, &seen).IsError());
    EXPECT_EQ((std::vector<std::string>{"alpha {1}", "beta {2}"}), seen);

    // A callback that fails on the second key ends the walk there.
    int calls = 0;
    auto failSecond = [&](const char* key, ResultSet& ids, void*) {
        uint64_t value = 0;
        // Numeric keys arrive as 8 bytes in network order and are turned back into the host value.
        netorder_bytes_to_host_value(key, value);
        EXPECT_EQ(3u, ids.Size()) << value;
        if (++calls == 2)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kNoData, "stop at [%llu]",
                                           static_cast<unsigned long long>(value));
        return CKoError::Success();
    };
    // The walk returns the callback's own error unchanged, and calls staying at 2 shows the third
    // key was never visited.
    CKoError err = num.ForEachEntry(failSecond, nullptr);
    EXPECT_EQ(ErrorCode::kNoData, err.GetErrNo());
    EXPECT_EQ(2, calls);
}

// Each filter id points to its key: 72 is in key 7, 3003 in 300 and 7762 in kBig, while 4, 5 and
// 74 are in none. An empty filter matches no key.
TEST_F(KeyWalkTest, FindMatchingKeysInsertsKeysWhoseChainsMeetTheFilter) {
    const struct {
        const char* name;
        std::vector<uint64_t> filter;
        std::set<uint64_t> keys;
    } cases[] = {
        {"empty filter", {}, {1}},
        {"one id of one key", {72}, {1, 7}},
        {"ids of two keys", {3003, 7762, 5}, {1, 300, kBig}},
        {"no id stored", {4, 74}, {1}},
    };
    for (const auto& c : cases) {
        ResultSet filter;
        for (uint64_t id : c.filter)
            filter.Add(id);
        std::set<uint64_t> keys = {1};  // kept: the set is not cleared
        ASSERT_FALSE(num.FindMatchingKeys(filter, keys).IsError()) << c.name;
        EXPECT_EQ(c.keys, keys) << c.name;
    }
}

TEST_F(KeyWalkTest, WalksSeeNothingOfTheWriteCache) {
    // With the memory limit raised, the Adds below stay in the write cache until the Flush at the
    // end.
    AccelTest::ScopedAccelMaxMem limit("1000000000");
    SearchAccelerator cached("num", ACCEL_NUMERIC_IDS, 8, 0xFF);
    // Initialize opens the files the fixture already flushed instead of creating new ones.
    cached.Initialize(dir.path());
    ASSERT_FALSE(cached.Add(5, 51).IsError());
    ASSERT_FALSE(cached.Add(7, 79).IsError());
    std::vector<uint64_t> keys;
    ASSERT_FALSE(cached.GetKeys(keys).IsError());
    EXPECT_EQ((std::vector<uint64_t>{7, 300, kBig}), keys);
    ResultSet filter;
    filter.Add(79);
    std::set<uint64_t> matching;
    ASSERT_FALSE(cached.FindMatchingKeys(filter, matching).IsError());
    EXPECT_TRUE(matching.empty());
    std::string seen;
    ASSERT_FALSE(cached
                     .ForEachEntry(
                         [&](const char*, ResultSet& ids, void*) {
                             seen += ids.String();
                             return CKoError::Success();
                         },
                         nullptr)
                     .IsError());
    // There is one set per stored key, in key order, and key 7 still lacks the cached id 79.
    EXPECT_EQ("{71-73}{3001-3003}{7761-7763}", seen);
    ASSERT_FALSE(cached.Flush().IsError());
    keys.clear();
    ASSERT_FALSE(cached.GetKeys(keys).IsError());
    EXPECT_EQ((std::vector<uint64_t>{5, 7, 300, kBig}), keys);
}

// On a freshly created index, GetKeys leaves the vector as it was, no callback runs and no key
// matches.
TEST(KeyWalkEmptyTest, EmptyIndexGivesNothing) {
    I2::Test::TempDir dir;
    SearchAccelerator num("num", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ASSERT_FALSE(num.Create(dir.path()).IsError());
    std::vector<uint64_t> keys = {4};
    ASSERT_FALSE(num.GetKeys(keys).IsError());
    EXPECT_EQ((std::vector<uint64_t>{4}), keys);
    int calls = 0;
    ASSERT_FALSE(num.ForEachEntry([&](const char*, ResultSet&, void*) { ++calls; return CKoError::Success(); },
                                  nullptr)
                     .IsError());
    EXPECT_EQ(0, calls);
    ResultSet filter;
    filter.Add(1);
    std::set<uint64_t> matching;
    ASSERT_FALSE(num.FindMatchingKeys(filter, matching).IsError());
    EXPECT_TRUE(matching.empty());
}

TEST(KeyWalkDamageTest, RecordWithoutMagicFailsTheWalks) {
    I2::Test::TempDir dir;
    SearchAccelerator num("num", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ASSERT_FALSE(num.Create(dir.path()).IsError());
    ASSERT_FALSE(num.Add(1, 11).IsError());
    ASSERT_FALSE(num.Add(2, 22).IsError());
    // This zeroes a word in key 2's record in the doc-offsets file. Key 1 is still handed over, so
    // calls ends at 1, before the walk fails with kInvalidArgument.
    AccelTest::Patch(num.DocOffsetsPath(), 4 + 24, AccelTest::Word(0));
    int calls = 0;
    CKoError err = num.ForEachEntry([&](const char*, ResultSet&, void*) { ++calls; return CKoError::Success(); },
                                    nullptr);
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    EXPECT_EQ(1, calls);
    ResultSet filter;
    std::set<uint64_t> matching;
    // FindMatchingKeys fails too, even with an empty filter that could match nothing.
    EXPECT_EQ(ErrorCode::kInvalidArgument, num.FindMatchingKeys(filter, matching).GetErrNo());
    std::vector<uint64_t> keys;
    EXPECT_FALSE(num.GetKeys(keys).IsError());  // reads the index alone
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), keys);
}

}  // namespace
}  // namespace I2
