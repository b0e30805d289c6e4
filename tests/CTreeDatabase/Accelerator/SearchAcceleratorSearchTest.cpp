// Searches of the write cache and of the files: the same keys give the same
// answers whether their ids are still cached, flushed, or split between both.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

using Answers = std::map<std::string, std::string>;

// Chooses where the postings sit when the searches run. Cache leaves them all in the write cache,
// and Files flushes everything at the end. Mixed flushes after round 0, so the later rounds' ids
// stay cached.
enum class Where { Cache, Files, Mixed };

// Builds the 10-byte prefixed key: a 2-byte big-endian prefix, then an 8-byte big-endian value.
// For example, prefix 1 and value 20 give 00 01 followed by seven zero bytes and 14 hex. The
// string takes an explicit length so that its zero bytes are kept.
std::string PrefixedKey(uint16_t prefix, uint64_t value) {
    char image[10];
    host_value_to_netorder_bytes(prefix, image);
    host_value_to_netorder_bytes(value, image + 2);
    return std::string(image, 10);
}

// 2^40, which is 1099511627776. It is a key that does not fit in 32 bits, and the expected-answer
// names spell it out in decimal.
const uint64_t kBig = uint64_t{1} << 40;
// The token at index i gets ids 100*(i+1)+round. So "alpha" gets 100-102 and "annual_report" gets
// 500-502. The 24-letter token, which exactly fills the text key length, gets only 900.
const std::vector<std::string> kTokens = {"alpha", "alphabet", "beta", "report", "annual_report", "reportage", "a",
                                          "b", "abcdefghijklmnopqrstuvwx", "zzz"};
// These eight keys plus kEmptyKey make the nine stored numeric keys that the vector requests are
// measured against.
const std::vector<uint64_t> kNumbers = {0, 5, 6, 7, 9, 20, 100, kBig};
// A stored key without ids: its record counts 0.
const uint64_t kEmptyKey = 50;

// Gives 1000 + key*10 + round. Key 7 in round 2 gives 1072. kBig is first mapped to 777, so its
// ids are 8770-8772 instead of a huge number.
uint64_t NumericId(uint64_t key, int round) {
    return 1000 + (key == kBig ? 777 : key) * 10 + static_cast<uint64_t>(round);
}

// Empties a cache that has no files to go to.
void Discard(SearchAccelerator& accel) {
    // Used only by tests that never call Create. Without it, the entries left in the cache would
    // still be there when the accelerator is destroyed.
    accel.GetTermMap().Clear(true);
}

// Three accelerators (text, numeric, prefixed) filled with the same postings.
// Nothing flushes by itself: the limit is far above what the postings take.
struct Filled {
    // All three accelerators share one temporary directory. Their names ("name", "num", "pre")
    // keep their files apart.
    explicit Filled(Where where) {
        EXPECT_FALSE(text.Create(dir.path()).IsError());
        EXPECT_FALSE(num.Create(dir.path()).IsError());
        EXPECT_FALSE(pre.Create(dir.path()).IsError());
        // Each key gets three ids, one per round; Mixed flushes after round 0,
        // so its keys have ids on disk and in the cache at once.
        for (int round = 0; round < 3; ++round) {
            // The loop runs once per round, so each token except the long one gets one id per
            // round.
            for (size_t i = 0; i < kTokens.size(); ++i) {
                // The long key's ids all reach the files in Mixed.
                if (i == 8 && round != 0)
                    continue;
                // Ids for a round are added in increasing order within each key.
                EXPECT_FALSE(text.AddToken(kTokens[i], 100 * (i + 1) + round).IsError());
            }
            // Each numeric key gets NumericId(key, round). For example, key 0 ends up with
            // 1000-1002 and key 100 with 2000-2002.
            for (uint64_t key : kNumbers)
                EXPECT_FALSE(num.Add(key, NumericId(key, round)).IsError());
            // Adds prefixes 1 and 2, each with values 10, 20 and 30, with id prefix*1000 +
            // value*10 + round. Prefix 1, value 20 gives 1200-1202; prefix 2, value 30 gives
            // 2300-2302. Prefix 3 is never stored.
            for (uint16_t prefix : {1, 2}) {
                for (uint64_t value : {10, 20, 30})
                    EXPECT_FALSE(pre.AddPrefixKeyToken(PrefixedKey(prefix, value).data(),
                                                       prefix * 1000 + value * 10 + round).IsError());
            }
            // Key 50 is added once with an empty id list. It then exists as a key, yet searching
            // for it gives {}, and the missing-keys search still reports it.
            if (round == 0) {
                std::vector<uint64_t> none;
                EXPECT_FALSE(num.AddDocIds(kEmptyKey, none).IsError());
            }
            // Only round 0 is flushed here. Rounds 1 and 2 add to keys that already have records
            // on disk.
            if (round == 0 && where == Where::Mixed)
                FlushAll();
        }
        // The Files case writes all three rounds in one flush at the end.
        if (where == Where::Files)
            FlushAll();
    }

    // Flushes text, numeric and prefixed in that order. Each failure is reported separately, and a
    // failure does not stop the remaining flushes.
    void FlushAll() {
        for (SearchAccelerator* a : {&text, &num, &pre})
            EXPECT_FALSE(a->Flush().IsError());
    }

    // Declared first, so the large cache limit is in force before the accelerators below are built
    // and read it. Because members are destroyed in reverse order, it is also still in force while
    // they are destroyed.
    AccelTest::ScopedAccelMaxMem limit{"1000000000"};
    I2::Test::TempDir dir;
    // The key lengths are 24 for tokens, 8 for a numeric key and 10 for a prefixed key. The 10
    // matches PrefixedKey's output.
    SearchAccelerator text{"name", ACCEL_TEXT_TOKENS, 24, 0xFF};
    SearchAccelerator num{"num", ACCEL_NUMERIC_IDS, 8, 0xFF};
    SearchAccelerator pre{"pre", ACCEL_PREFIXED_NUMBERS, 10, 0xFF};
};

// Runs one search into a fresh ResultSet named r_, fails the test with the label if an error comes
// back, and stores the id string under the label. It relies on a map called out being in scope.
// The do/while(0) wrapper lets it be used as a single statement after a for loop.
#define RUN(name, call)                                  \
    do {                                                 \
        ResultSet r_;                                    \
        CKoError e_ = (call);                            \
        EXPECT_FALSE(e_.IsError()) << name << e_.AsString(); \
        out[name] = r_.String();                         \
    } while (0)

// Every search that reads the write cache as well as the files.
Answers CacheAndFileAnswers(Filled& f) {
    Answers out;
    // In the answers below, "REPORT" on its own matches nothing. The list search further down does
    // find "ALPHA", and the pattern "A*" matches too.
    for (const char* token : {"alpha", "report", "REPORT", "missing", "abcdefghijklmnopqrstuvwx"})
        RUN(std::string("token ") + token, f.text.Search(std::string(token), r_));
    // An empty token is searched without error and gives {}.
    RUN("token empty", f.text.Search(std::string(), r_));
    // The keys cover a stored key, a key that was never stored (8), kBig, and the key stored with
    // no ids (50).
    for (uint64_t key : {uint64_t{0}, uint64_t{7}, uint64_t{8}, kBig, kEmptyKey})
        RUN("number " + std::to_string(key), f.num.Search(key, r_));
    RUN("prefixed 1/20", f.pre.Search(PrefixedKey(1, 20), r_));
    // Prefix 3 was never stored, so this exercises a miss.
    RUN("prefixed 3/20", f.pre.Search(PrefixedKey(3, 20), r_));
    // A numeric key given as its 8-byte image is cached under its value.
    char seven[8];
    // The same key 7, given as its 8-byte big-endian image, should give the same ids as the
    // numeric search for 7.
    host_value_to_netorder_bytes(uint64_t{7}, seven);
    RUN("number 7 as bytes", f.num.Search(std::string(seven, sizeof(seven)), r_));
    // The list contains an upper-case token, an empty one and an absent one. Only "ALPHA" and
    // "beta" contribute ids.
    RUN("token list", f.text.Search(std::vector<std::string>{"ALPHA", "", "beta", "nothing"}, r_));
    RUN("prefixed list", f.pre.Search(std::vector<std::string>{PrefixedKey(1, 20), PrefixedKey(2, 30)}, r_));
    RUN("number list", f.num.Search(std::vector<std::string>{std::string(seven, sizeof(seven))}, r_));
    // Runs each range under prefixes 1 and 2, which are stored, and prefix 3, which is not.
    for (uint16_t prefix : {1, 2, 3}) {
        for (const auto& [low, lowPartial, high, highPartial] :
             {std::tuple{10, true, 25, false}, std::tuple{10, false, 30, true}, std::tuple{30, true, 10, true}}) {
            // The label marks a partial end with "p". For example, prefix 1, 10 partial, 25 whole
            // gives "prefixed range 1: 10p 25".
            const std::string name = "prefixed range " + std::to_string(prefix) + ": " + std::to_string(low) +
                                     (lowPartial ? "p " : " ") + std::to_string(high) + (highPartial ? "p" : "");
            ResultSet boundary;
            // The expected table shows what a partial end does: its key's ids go into boundary
            // instead of the main result. For 1: 10p 25, the main result is {1200-1202} and
            // boundary is {1100-1102}.
            RUN(name, f.pre.RangeSearchWithKeyPrefix(prefix, low, lowPartial, high, highPartial, r_, boundary));
            out[name + " boundary"] = boundary.String();
        }
    }
    // Every request here is over a tenth of the nine stored keys, so these walk
    // the index; the switch to lookups has its own test.
    const std::vector<std::vector<uint64_t>> requests = {
        {100, 5}, {}, {9, 5, 100, 8, 0, 3, kBig, kBig + 1}, {1, 2, 3, 4}};
    // The requests cover a normal case, an empty request, an unsorted one with duplicates-free
    // misses and both ends of the key range, and one where no key is stored.
    for (const auto& request : requests) {
        std::string name = "vector";
        for (uint64_t k : request)
            name += " " + std::to_string(k);
        // Works on a copy, because these searches can reorder the vector they are given. A later
        // test sees the keys come back sorted.
        std::vector<uint64_t> keys = request;
        RUN(name, f.num.Search(keys, r_));
        // The vector is refreshed so the missing-keys search starts from the request's own order.
        keys = request;
        std::vector<uint64_t> missing;
        // Only the ids are recorded here. The missing-key lists are checked in
        // MissingKeysUnderBothStrategies.
        RUN("missing " + name, f.num.SearchAndReturnMissingKeys(keys, r_, missing));
        // Builds the same request as a ResultSet of keys. The expected table shows it giving the
        // same ids as the vector form, and kBig+1 adds nothing.
        ResultSet keySet;
        for (uint64_t k : request)
            keySet.Add(k);
        RUN("set " + name, f.num.Search(keySet, r_));
    }
    // "A*" is upper case, yet the expected table shows it matching alpha, alphabet, annual_report,
    // a and the long token. "*report*" picks up report, annual_report and reportage.
    for (const char* pattern : {"rep*", "*report*", "a*", "A*", "[ab]*", "*", "?eta", "nothing*"})
        RUN(std::string("pattern ") + pattern, f.text.PatternSearch(pattern, '/', r_));
    // Only the exact ids are recorded, and the probable set is dropped. The 26-letter pattern is
    // longer than the 24-byte key, so its exact result is {}.
    for (const char* pattern : {"rep*", "alpha*", "*report*", "abcdefghijklmnopqrstuvwxyz*"}) {
        ResultSet probable;
        RUN(std::string("exact of probable ") + pattern,
            f.text.PatternSearchAndGiveProbableTruncatedIds(pattern, '/', r_, probable));
    }
    const struct {
        uint64_t low;
        bool lowPartial;
        uint64_t high;
        bool highPartial;
    } ranges[] = {{5, true, 7, false}, {5, false, 7, false}, {5, false, 9, true}, {5, true, 9, true},
                  {7, true, 7, false}, {7, false, 7, true}, {7, false, 7, false}, {9, true, 5, true},
                  {0, true, kBig, true}, {8, true, 19, true}, {101, false, kBig - 1, false}};
    for (const auto& r : ranges) {
        const std::string name = "range " + std::to_string(r.low) + (r.lowPartial ? "p " : " ") +
                                 std::to_string(r.high) + (r.highPartial ? "p" : "");
        ResultSet boundary;
        // As with the prefixed ranges, the ids of a stored partial end go to boundary. Example: 5p
        // 7 gives {1060-1062,1070-1072} with boundary {1050-1052}.
        RUN(name, f.num.RangeSearch(r.low, r.lowPartial, r.high, r.highPartial, r_, boundary));
        out[name + " boundary"] = boundary.String();
    }
    return out;
}

// Pages through the numeric keys until the walk says it is done.
std::string Pages(SearchAccelerator& accel, uint64_t limit, bool ascending, ResultSet& filter) {
    // Builds one string per walk so that all page splits can be compared between the three setups.
    std::string pages;
    uint64_t start = 0;
    bool done = false;
    // RangeIntersect advances start and sets done itself. The 50-page cap stops a walk that never
    // finishes, and the EXPECT_TRUE(done) after the loop then reports it.
    for (int page = 0; page < 50 && !done; ++page) {
        ResultSet out;
        CKoError err = accel.RangeIntersect(limit, start, ascending, out, filter, done);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        // Each page is recorded as its ids followed by "done" or by the key the next page starts
        // from.
        pages += out.String() + (done ? " done" : " next " + std::to_string(start)) + "; ";
    }
    EXPECT_TRUE(done) << pages;
    return pages;
}

// The paged key walk, which reads the files alone.
Answers FileOnlyAnswers(Filled& f) {
    Answers out;
    // The filter holds the even ids from 1000 to 1198. Only round-0 and round-2 ids of keys 0 to
    // 19 can pass it; kBig's 8770-8772 and key 100's 2000-2002 cannot.
    ResultSet filter;
    for (uint64_t id = 1000; id < 1200; id += 2)
        filter.Add(id);
    // Each page limit is walked in both directions. Limit 0 is included.
    for (uint64_t limit : {0, 2, 5, 100}) {
        out["pages up " + std::to_string(limit)] = Pages(f.num, limit, true, filter);
        out["pages down " + std::to_string(limit)] = Pages(f.num, limit, false, filter);
    }
    return out;
}

#undef RUN

// Compares map sizes first, then looks up each of a's names in b. ASSERT_NE returns only from this
// function, so one missing name ends the comparison for that pair.
void ExpectSame(const Answers& a, const Answers& b, const char* what) {
    EXPECT_EQ(a.size(), b.size()) << what;
    for (const auto& [name, value] : a) {
        auto other = b.find(name);
        ASSERT_NE(other, b.end()) << what << ": " << name;
        EXPECT_EQ(value, other->second) << what << ": " << name;
    }
}

TEST(SearchThreeWaysTest, SameAnswersFromCacheFilesAndMixed) {
    std::map<Where, Answers> answers;
    std::map<Where, Answers> fileAnswers;
    for (Where where : {Where::Cache, Where::Files, Where::Mixed}) {
        // Each setup gets a fresh Filled with its own temporary directory.
        Filled f(where);
        answers[where] = CacheAndFileAnswers(f);
        // The paged walk reads only the files, so everything is flushed before it runs. After
        // this, all three setups hold the same postings on disk.
        f.FlushAll();
        fileAnswers[where] = FileOnlyAnswers(f);
    }
    // Files is the reference. Cache and Mixed must match it name for name.
    ExpectSame(answers[Where::Cache], answers[Where::Files], "cache against files");
    ExpectSame(answers[Where::Mixed], answers[Where::Files], "mixed against files");
    ExpectSame(fileAnswers[Where::Cache], fileAnswers[Where::Files], "flushed cache against files");
    ExpectSame(fileAnswers[Where::Mixed], fileAnswers[Where::Files], "flushed mixed against files");

    // The answers themselves, for a few of each kind.
    Answers& a = answers[Where::Files];
    const std::map<std::string, std::string> expected = {
        {"token alpha", "{100-102}"},
        {"token REPORT", "{}"},
        {"token empty", "{}"},
        {"token abcdefghijklmnopqrstuvwx", "{900}"},
        {"number 7", "{1070-1072}"},
        {"number 8", "{}"},
        {"number 50", "{}"},
        {"number 1099511627776", "{8770-8772}"},
        {"prefixed 1/20", "{1200-1202}"},
        {"vector 100 5", "{1050-1052,2000-2002}"},
        {"vector", "{}"},
        {"set vector 9 5 100 8 0 3 1099511627776 1099511627777",
         "{1000-1002,1050-1052,1090-1092,2000-2002,8770-8772}"},
        {"pattern rep*", "{400-402,600-602}"},
        {"pattern *report*", "{400-402,500-502,600-602}"},
        {"pattern A*", "{100-102,200-202,500-502,700-702,900}"},
        {"pattern ?eta", "{300-302}"},
        {"exact of probable rep*", "{400-402,600-602}"},
        {"exact of probable abcdefghijklmnopqrstuvwxyz*", "{}"},
        {"range 5p 7", "{1060-1062,1070-1072}"},
        {"range 5p 7 boundary", "{1050-1052}"},
        {"range 5 7", "{1050-1052,1060-1062,1070-1072}"},
        {"range 5 9p boundary", "{1090-1092}"},
        {"range 5p 9p", "{1060-1062,1070-1072}"},
        {"range 7p 7", "{}"},
        {"range 7p 7 boundary", "{1070-1072}"},
        {"range 7 7p boundary", "{1070-1072}"},
        {"range 7 7", "{1070-1072}"},
        {"range 9p 5p", "{}"},
        {"range 9p 5p boundary", "{}"},
        {"range 8p 19p", "{1090-1092}"},
        {"number 7 as bytes", "{1070-1072}"},
        {"token list", "{100-102,300-302}"},
        {"prefixed list", "{1200-1202,2300-2302}"},
        {"number list", "{1070-1072}"},
        {"prefixed range 1: 10p 25", "{1200-1202}"},
        {"prefixed range 1: 10p 25 boundary", "{1100-1102}"},
        {"prefixed range 2: 10 30p", "{2100-2102,2200-2202}"},
        {"prefixed range 2: 10 30p boundary", "{2300-2302}"},
        {"prefixed range 3: 10p 25", "{}"},
        {"prefixed range 1: 30p 10p", "{}"},
        {"prefixed range 1: 30p 10p boundary", "{}"},
    };
    // a[name] inserts an empty string for an unknown name. A misspelled label therefore shows up
    // as a mismatch against "" instead of crashing.
    for (const auto& [name, value] : expected)
        EXPECT_EQ(value, a[name]) << name;
}

// The missing keys reflect the files: keys below, between and above the
// stored ones, and a stored key without ids; listed ascending.
TEST(SearchThreeWaysTest, MissingKeysUnderBothStrategies) {
    // The cases cover keys below, between and above the stored ones, the empty key 50, and an
    // unsorted request.
    Filled f(Where::Files);
    const struct {
        std::vector<uint64_t> keys;
        std::vector<uint64_t> missing;
    } cases[] = {
        {{100, 1}, {1}},
        {{kBig + 1, 50, 9, 3, 0, 8, 7, 2}, {2, 3, 8, 50, kBig + 1}},
        {{kBig + 5, kBig + 1, 4, 3, 2}, {2, 3, 4, kBig + 1, kBig + 5}},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> keys = c.keys;
        std::vector<uint64_t> missing;
        ResultSet ids;
        // Key 50 counts as missing even though it has a record, because that record holds no ids.
        ASSERT_FALSE(f.num.SearchAndReturnMissingKeys(keys, ids, missing).IsError());
        EXPECT_EQ(c.missing, missing);
        // The request vector itself comes back in ascending order.
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    }
}

// 20 stored keys: a request of 2 (10 percent) looks keys up, one of 3 (15
// percent) walks the index; both give the same ids and missing keys.
TEST(SearchThreeWaysTest, StrategyThresholdGivesSameIds) {
    // No cache limit is set here, so the default of 0 applies and each Add is written straight to
    // the files.
    I2::Test::TempDir dir;
    SearchAccelerator accel("n", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    // Stores keys 10, 20, …, 200, where key 10*k holds id k. So 200 maps to id 20, 10 to id 1, and
    // 100 to id 10.
    for (uint64_t key = 1; key <= 20; ++key)
        ASSERT_FALSE(accel.Add(key * 10, key).IsError());  // limit 0: every add is written
    ASSERT_FALSE(accel.isCorrupt(false).IsError());  // reads the key count
    ASSERT_EQ(20u, accel.GetNumKeys());
    const struct {
        std::vector<uint64_t> keys;
        std::string ids;
        std::vector<uint64_t> missing;
    } cases[] = {
        {{200, 10}, "{1,20}", {}},            // 2 of 20: lookups
        {{200, 10, 15}, "{1,20}", {15}},      // 3 of 20: the walk
        {{5, 205}, "{}", {5, 205}},
        {{5, 100, 205}, "{10}", {5, 205}},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> keys = c.keys;
        ResultSet ids;
        std::vector<uint64_t> missing;
        // Both strategies must list the absent keys 5, 15 and 205 in ascending order, the same
        // way.
        ASSERT_FALSE(accel.SearchAndReturnMissingKeys(keys, ids, missing).IsError());
        EXPECT_EQ(c.ids, ids.String());
        EXPECT_EQ(c.missing, missing);
        ResultSet keySet;
        for (uint64_t k : c.keys)
            keySet.Add(k);
        ResultSet fromSet;
        // The set form of the same request is expected to give the same ids.
        ASSERT_FALSE(accel.Search(keySet, fromSet).IsError());
        EXPECT_EQ(c.ids, fromSet.String());
    }
}

TEST(SearchCacheTest, RepeatsShowInListFormSets) {
    // The limit keeps these adds in the cache. No directory is created, so the cache is the only
    // store.
    AccelTest::ScopedAccelMaxMem limit("1000000000");
    SearchAccelerator accel("n", ACCEL_NUMERIC_IDS, 8, 0xFF);
    for (uint64_t id : {7, 3, 9})  // 3 after 7 restarts the delta base
        ASSERT_FALSE(accel.Add(5, id).IsError());
    // Key 5 now holds 7, 3, 9, 7 in that order, with the repeat kept.
    ASSERT_FALSE(accel.Add(5, 7).IsError());
    ResultSet list;
    // Marks the result as an unsorted list, so ids keep their order and repeats.
    ASSERT_TRUE(list.markAsUnsorted(10));
    std::vector<uint64_t> keys = {5, 6, 5};
    // Key 6 is absent and adds nothing. Key 5 appears twice, so its four ids come out twice: 7, 3,
    // 9, 7, 7, 3, 9, 7.
    ASSERT_FALSE(accel.SearchInCache(keys, list).IsError());
    std::vector<uint64_t> got;
    for (auto it = list.begin(); it != list.end(); ++it)
        got.push_back(*it);
    EXPECT_EQ((std::vector<uint64_t>{7, 3, 9, 7, 7, 3, 9, 7}), got);
    // Empties the cache before destruction, since there are no files to flush into.
    Discard(accel);
}

TEST(SearchCacheTest, EmptyCacheAndOverlongTokens) {
    AccelTest::ScopedAccelMaxMem limit("1000000000");
    // The key length is 8, so "abcdefgh" fills a key exactly.
    SearchAccelerator accel("t", ACCEL_TEXT_TOKENS, 8, 0xFF);
    ResultSet ids;
    // Searching a cache that holds nothing succeeds and adds nothing.
    EXPECT_FALSE(accel.SearchTokenInCache("abc", ids).IsError());
    ASSERT_FALSE(accel.AddToken("abcdefgh", 4).IsError());
    EXPECT_FALSE(accel.SearchTokenInCache("abcdefghij", ids).IsError());  // hashed over all its bytes
    EXPECT_TRUE(ids.Empty());
    // An exact 8-byte token finds the id added under it.
    EXPECT_FALSE(accel.SearchTokenInCache("abcdefgh", ids).IsError());
    EXPECT_EQ("{4}", ids.String());
    Discard(accel);
}

TEST(SearchFilesTest, DamagedRecordFailsBeforeAnyChainIsRead) {
    I2::Test::TempDir dir;
    SearchAccelerator accel("n", ACCEL_NUMERIC_IDS, 8, 0xFF);
    // No cache limit is set, so the three adds below reach the files immediately.
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    for (uint64_t key : {1, 2, 3})
        ASSERT_FALSE(accel.Add(key, key + 10).IsError());
    // Keys were written in order: the second record is key 2's.
    AccelTest::Patch(accel.DocOffsetsPath(), 4 + 24, AccelTest::Word(0x12345678));
    std::vector<uint64_t> keys = {3, 2, 1};
    ResultSet ids;
    // Keys 3 and 1 are intact, yet nothing is returned. The whole search stops with an error
    // before any id is read.
    CKoError err = accel.Search(keys, ids);
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    EXPECT_TRUE(ids.Empty());
    // The keys were still sorted in place before the failure.
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), keys);
    EXPECT_EQ(ErrorCode::kInvalidArgument, accel.Search(uint64_t{2}, ids).GetErrNo());
    // Searching key 3 alone does not touch key 2's record and returns its one id, 13.
    EXPECT_FALSE(accel.Search(uint64_t{3}, ids).IsError());
    EXPECT_EQ("{13}", ids.String());
}

TEST(SearchFilesTest, RefusesKeysOfTheWrongLength) {
    I2::Test::TempDir dir;
    // A text key is 24 bytes and a prefixed key is 10. Each call below hands over a key of a
    // different length.
    SearchAccelerator text("t", ACCEL_TEXT_TOKENS, 24, 0xFF);
    SearchAccelerator prefixed("p", ACCEL_PREFIXED_NUMBERS, 10, 0xFF);
    ASSERT_FALSE(text.Create(dir.path()).IsError());
    ASSERT_FALSE(prefixed.Create(dir.path()).IsError());
    ResultSet a, b;
    std::vector<uint64_t> keys = {1};
    std::vector<uint64_t> all;
    // Numeric keys are 8 bytes, so every numeric entry point on the text accelerator returns
    // kInvalidArgument. That includes the single, vector and range searches, GetKeys, and the
    // prefixed range.
    EXPECT_EQ(ErrorCode::kInvalidArgument, text.Search(uint64_t{1}, a).GetErrNo());
    EXPECT_EQ(ErrorCode::kInvalidArgument, text.Search(keys, a).GetErrNo());
    EXPECT_EQ(ErrorCode::kInvalidArgument, text.RangeSearch(1, false, 2, false, a, b).GetErrNo());
    EXPECT_EQ(ErrorCode::kInvalidArgument, text.GetKeys(all).GetErrNo());
    EXPECT_EQ(ErrorCode::kInvalidArgument, text.RangeSearchWithKeyPrefix(1, 1, false, 2, false, a, b).GetErrNo());
    // "short" is 5 bytes against a key length of 10. The 10-byte PrefixedKey on the next line is
    // accepted.
    EXPECT_EQ(ErrorCode::kInvalidArgument, prefixed.Search(std::string("short"), a).GetErrNo());
    EXPECT_FALSE(prefixed.Search(PrefixedKey(1, 1), a).IsError());
}

}  // namespace
}  // namespace I2
