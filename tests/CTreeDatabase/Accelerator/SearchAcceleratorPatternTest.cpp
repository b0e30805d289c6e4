// Wildcard searches over text keys: the walk bounds made from a pattern's
// literal prefix, and the probable matches of keys that may be cut tokens.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// A text accelerator on disk whose token i has the id i + 1.
class PatternTest : public ::testing::Test {
protected:
    void Fill(const std::vector<std::string>& tokens) {
        ASSERT_FALSE(accel.Create(dir.path()).IsError());
        for (size_t i = 0; i < tokens.size(); ++i) {
            ids[tokens[i]] = i + 1;
            ASSERT_FALSE(accel.AddToken(tokens[i], i + 1).IsError());
        }
        ASSERT_FALSE(accel.Flush().IsError());
    }

    std::string IdsOf(const std::vector<std::string>& tokens) {
        ResultSet set;
        for (const std::string& t : tokens)
            set.Add(ids.at(t));
        return set.String();
    }

    I2::Test::TempDir dir;
    SearchAccelerator accel{"name", ACCEL_TEXT_TOKENS, 24, 0xFF};
    std::map<std::string, uint64_t> ids;
};

const std::string kLong = "abcdefghijklmnopqrstuvwx";  // fills the 24-byte key
const std::string k23 = "abcdefghijklmnopqrstuvw";
const std::string kLong2 = "zyxwvutsrqponmlkjihgfedc";

TEST_F(PatternTest, ExactAndProbableMatches) {
    Fill({"aa", "ab", "abc", "abz", "ac", "b", kLong, k23, kLong2});
    const struct {
        const char* pattern;
        std::vector<std::string> exact;
        std::vector<std::string> probable;
    } cases[] = {
        {"ab*", {"ab", "abc", "abz", kLong, k23}, {}},
        {"AB*", {"ab", "abc", "abz", kLong, k23}, {}},
        {"abcdefghijklmnopqrstuvwxyz*", {}, {kLong}},
        {"abcdefghijklmnopqrstuvwq*", {}, {}},
        // A leading wildcard walks everything; every long key the matcher
        // refuses may be a cut match. A 23-byte key never is.
        {"*q", {}, {kLong, kLong2}},
        {"*", {"aa", "ab", "abc", "abz", "ac", "b", kLong, k23, kLong2}, {}},
        {"a?", {"aa", "ab", "ac"}, {kLong}},  // only its literal beginning is checked
        {"[ab]*z", {"abz"}, {kLong, kLong2}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        ResultSet exact, probable, all;
        ASSERT_FALSE(accel.PatternSearchAndGiveProbableTruncatedIds(c.pattern, '/', exact, probable).IsError());
        EXPECT_EQ(IdsOf(c.exact), exact.String());
        EXPECT_EQ(IdsOf(c.probable), probable.String());
        ASSERT_FALSE(accel.PatternSearch(c.pattern, '/', all).IsError());
        EXPECT_EQ(IdsOf(c.exact), all.String());
    }
}

// A prefix ending in byte 0xFF: its end bound must lie above every key that
// begins with it, not wrap to a bound below them.
TEST_F(PatternTest, PrefixEndingInByteFFStillFindsItsKeys) {
    const std::string ff = "\xff";
    Fill({"a" + ff, "a" + ff + "z", "a" + ff + ff, "b", ff, ff + ff + "q", "c"});
    const struct {
        std::string pattern;
        std::vector<std::string> exact;
    } cases[] = {
        {"a" + ff + "*", {"a" + ff, "a" + ff + "z", "a" + ff + ff}},
        {"a" + ff + ff + "*", {"a" + ff + ff}},
        {ff + "*", {ff, ff + ff + "q"}},
        {ff + ff + "*", {ff + ff + "q"}},
    };
    for (const auto& c : cases) {
        ResultSet exact, probable;
        ASSERT_FALSE(accel.PatternSearchAndGiveProbableTruncatedIds(c.pattern, '/', exact, probable).IsError());
        EXPECT_EQ(IdsOf(c.exact), exact.String()) << c.pattern.size();
        EXPECT_TRUE(probable.Empty());
    }
}

TEST_F(PatternTest, EmptyIndexGivesTheCacheOnly) {
    AccelTest::ScopedAccelMaxMem limit("1000000000");
    SearchAccelerator cached("name", ACCEL_TEXT_TOKENS, 24, 0xFF);
    ASSERT_FALSE(cached.Create(dir.path()).IsError());
    ASSERT_FALSE(cached.AddToken("report", 9).IsError());
    ResultSet all, exact, probable;
    ASSERT_FALSE(cached.PatternSearch("*port", '/', all).IsError());
    ASSERT_FALSE(cached.PatternSearchAndGiveProbableTruncatedIds("REP*", '/', exact, probable).IsError());
    EXPECT_EQ("{9}", all.String());
    EXPECT_EQ("{9}", exact.String());
    EXPECT_TRUE(probable.Empty());
}

TEST_F(PatternTest, DamagedRecordOfAMatchFails) {
    Fill({"alpha", "beta"});
    AccelTest::Patch(accel.DocOffsetsPath(), 4 + 24, AccelTest::Word(0));  // beta's record
    ResultSet all, exact, probable;
    EXPECT_FALSE(accel.PatternSearch("a*", '/', all).IsError());
    EXPECT_EQ(ErrorCode::kInvalidArgument, accel.PatternSearch("*a", '/', all).GetErrNo());
    EXPECT_EQ(ErrorCode::kInvalidArgument, accel.PatternSearchAndGiveProbableTruncatedIds("b*", '/', exact, probable).GetErrNo());
    EXPECT_TRUE(exact.Empty());
}

}  // namespace
}  // namespace I2
