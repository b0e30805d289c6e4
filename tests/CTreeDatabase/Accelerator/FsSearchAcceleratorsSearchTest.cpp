// Name, extension and prefixed-key searches: one table of searches, answered
// with the ids only in the write cache, only in the files, and split between
// both; the answers must be the same and the expected ones.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"
#include "CTreeDatabase/ResultSet.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// The three placements of ids that every case runs against. Cache never flushes, Files flushes
// once after both rounds, and Mixed flushes after round 0, so round-0 ids are read from the files
// and round-1 ids from the cache.
enum class Where { Cache, Files, Mixed };

// Every version is added twice: as v in round 0 and as v + ROUND in round 1.
// Mixed flushes between the rounds, so every key has ids on both sides.
constexpr VERSIONTYPE ROUND = 1000;
// Present in every output set before a search: searches only add.
constexpr VERSIONTYPE SENTINEL = 999999;

// Pairs of version and file name given to the name accelerator in each round. Versions 8 to 10
// probe the 24-byte cut: 9 and 10 share their first 24 letters, so a search for either finds both.
const std::vector<std::pair<VERSIONTYPE, std::string>> kNames = {
    {1, "Annual Report.PDF"},
    {2, "report 2020.pdf"},
    {3, "Report 2020 final.pdf"},
    {4, "abc.txt"},
    {5, "ABC"},
    {6, "reportage.doc"},
    {7, "notes.txt"},
    {8, "abcdefghijklmnopqrstuvw"},         // 23 letters
    {9, "abcdefghijklmnopqrstuvwxyzabcd"},  // 30: stored cut to 24
    {10, "abcdefghijklmnopqrstuvwxQQ"},     // 26: the same cut key
};
// Version 11 holds a two-part extension, and the table expects it to match both "tar.gz" and the
// single token "gz". Version 13 is longer than a stored extension key.
const std::vector<std::pair<VERSIONTYPE, std::string>> kExtensions = {
    {1, "PDF"}, {2, "pdf"}, {3, "pdf"}, {4, "txt"}, {6, "doc"}, {7, "txt"}, {11, "tar.gz"}, {12, "gz"},
    {13, "javascript"},
};

// Owns a temp directory and four accelerators created in it, fills them with two identical rounds,
// and flushes according to Where. Members are built in declaration order and destroyed in reverse.
// So the limit and the directory exist before any accelerator is created and outlive each
// accelerator's destruction.
struct Filled {
    explicit Filled(Where where) {
        // Each accelerator needs Create before any Add. EXPECT rather than ASSERT lets the rest of
        // the setup still run and report its own failures.
        for (SearchAccelerator* a : std::initializer_list<SearchAccelerator*>{&fname, &extn, &prefix, &fileType})
            EXPECT_FALSE(a->Create(dir.path()).IsError());
        // Round 0 adds each version v as v, and round 1 adds it as v + ROUND; Expected rebuilds
        // exactly this pair for every listed id.
        for (VERSIONTYPE round : {VERSIONTYPE{0}, ROUND}) {
            for (const auto& [v, name] : kNames)
                EXPECT_FALSE(fname.Add(name, v + round).IsError());
            for (const auto& [v, extension] : kExtensions)
                EXPECT_FALSE(extn.Add(extension, v + round).IsError());
            EXPECT_FALSE(prefix.Add(KEY_PREFIX::USER_ID, 500, 20 + round).IsError());
            EXPECT_FALSE(prefix.Add(KEY_PREFIX::USER_ID, 501, 21 + round).IsError());
            EXPECT_FALSE(prefix.Add(KEY_PREFIX::USER_ID, 9, 22 + round).IsError());
            // The searches below expect 172800 to find nothing and day 2 to find 23. So the add
            // stores access time as whole days: 172800 / 86400 = 2, and 2 seconds falls in day 0,
            // which holds 24.
            EXPECT_FALSE(prefix.Add(KEY_PREFIX::ACCESS_TIME, 172800, 23 + round).IsError());
            EXPECT_FALSE(prefix.Add(KEY_PREFIX::ACCESS_TIME, 2, 24 + round).IsError());
            EXPECT_FALSE(prefix.Add(KEY_PREFIX::MOUNT_POINT, MOUNT_POINT_KEY, 25 + round).IsError());
            // The flag words set bit 10 or bit 28. The file-type searches pass that bit number as
            // the first argument and the image number (7 or 8) as the value.
            const uint32_t image7 = 7, image8 = 8, failed = 1u << 10, extents = 1u << 28;
            EXPECT_FALSE(fileType.Add(image7, failed, VERSIONTYPE{30 + round}).IsError());
            EXPECT_FALSE(fileType.Add(image7, extents, VERSIONTYPE{31 + round}).IsError());
            EXPECT_FALSE(fileType.Add(image8, failed, VERSIONTYPE{32 + round}).IsError());
            // Flushing only after round 0 is what puts one copy of every key in the files and the
            // other in the cache.
            if (where == Where::Mixed && round == 0)
                FlushAll();
        }
        if (where == Where::Files)
            FlushAll();
    }

    void FlushAll() {
        for (SearchAccelerator* a : std::initializer_list<SearchAccelerator*>{&fname, &extn, &prefix, &fileType})
            EXPECT_FALSE(a->Flush().IsError());
    }

    // A large accelerator memory limit held for the whole fixture. It is declared first so it is
    // already in force at Create and is released last.
    AccelTest::ScopedAccelMaxMem limit{"1000000000"};
    I2::Test::TempDir dir;
    FnameSearchAccelerator fname;
    ExtnSearchAccelerator extn;
    PrefixNumKeySearchAccelerator prefix;
    FileTypeAccelerator fileType;
};

// One search and its expected answer. The result and probable sets list only round-0 ids, and
// Expected adds the round-1 copies and the sentinel.
struct Case {
    const char* name;
    std::function<CKoError(Filled&, ResultSet&, ResultSet&)> search;
    std::set<VERSIONTYPE> result;
    std::set<VERSIONTYPE> probable;
};

// The ids of both rounds, and the sentinel.
std::set<VERSIONTYPE> Expected(const std::set<VERSIONTYPE>& ids) {
    // Start from the sentinel because both output sets hold it before each search. A search that
    // cleared or replaced its set therefore fails the comparison.
    std::set<VERSIONTYPE> all = {SENTINEL};
    for (VERSIONTYPE v : ids) {
        all.insert(v);
        all.insert(v + ROUND);
    }
    return all;
}

// Collects the iterated ids into a std::set, so the comparison ignores iteration order and any
// repeated id.
std::set<VERSIONTYPE> Ids(ResultSet& set) {
    std::set<VERSIONTYPE> ids;
    for (ResultSetIterator it = set.iterator(), end = set.end(); it != end; ++it)
        ids.insert(*it);
    return ids;
}

std::vector<Case> Cases() {
    // The factories capture only a pointer to a string literal, which has static lifetime. So each
    // closure stays valid after Cases returns.
    auto name = [](const char* n) {
        return [n](Filled& f, ResultSet& r, ResultSet&) { return f.fname.Search(n, '/', r); };
    };
    auto probable = [](const char* n) {
        return [n](Filled& f, ResultSet& r, ResultSet& p) { return f.fname.SearchAndGiveProbableResults(n, '/', r, p); };
    };
    auto extension = [](const char* n) {
        return [n](Filled& f, ResultSet& r, ResultSet&) { return f.extn.Search(n, '/', r); };
    };
    auto key = [](uint16_t prefix, uint64_t value) {
        return [=](Filled& f, ResultSet& r, ResultSet&) { return f.prefix.Search(prefix, value, r); };
    };
    // Captures the vector by value with [=], so each call searches the same copied list of values.
    auto keys = [](uint16_t prefix, std::vector<uint64_t> values) {
        return [=](Filled& f, ResultSet& r, ResultSet&) { return f.prefix.Search(prefix, values, r); };
    };
    // In the probable cases, one token shorter than 24 bytes comes back as certain. Several
    // tokens, 24 or more bytes, or a two-token pattern go to the probable set instead. For
    // example, the 23-letter name gives 8 as certain, while the same name with a leading blank (24
    // bytes) gives 8 only as probable.
    return {
        {"one token", name("report"), {1, 2, 3}, {}},
        {"one token, other case", name("REPORT"), {1, 2, 3}, {}},
        {"several tokens in any order", name("Report 2020.pdf"), {2, 3}, {}},
        {"token also inside a longer name", name("ABC"), {4, 5}, {}},
        {"token of 26 letters cut like the stored ones", name("abcdefghijklmnopqrstuvwxyz"), {9, 10}, {}},
        {"no such token", name("missing"), {}, {}},
        {"empty name", name(""), {}, {}},
        {"separators only", name(" .-"), {}, {}},
        {"prefix pattern", name("rep*"), {1, 2, 3, 6}, {}},
        {"pattern of two tokens, no key holds '.'", name("*.txt"), {4, 7}, {}},
        {"pattern and plain token", name("rep* 2020"), {2, 3}, {}},
        {"probable: one short token is certain", probable("ABC"), {4, 5}, {}},
        {"probable: several tokens", probable("Report 2020.pdf"), {}, {2, 3}},
        {"probable: 23 bytes", probable("abcdefghijklmnopqrstuvw"), {8}, {}},
        {"probable: 24 bytes", probable("abcdefghijklmnopqrstuvwx"), {}, {9, 10}},
        {"probable: a blank in front makes 24", probable(" abcdefghijklmnopqrstuvw"), {}, {8}},
        {"probable: one-token pattern", probable("rep*"), {1, 2, 3, 6}, {}},
        {"probable: pattern longer than a cut key", probable("abcdefghijklmnopqrstuvwxy*"), {}, {9, 10}},
        {"probable: two-token pattern", probable("not*.txt"), {}, {7}},
        {"probable: empty name", probable(""), {}, {}},
        {"extension", extension("pdf"), {1, 2, 3}, {}},
        {"extension, other case", extension("PDF"), {1, 2, 3}, {}},
        {"extension pattern with a '.'", extension("tar.*"), {}, {}},
        {"extension of two tokens", extension("tar.gz"), {11}, {}},
        {"extension token", extension("gz"), {11, 12}, {}},
        {"long extension cut like the stored one", extension("javascript"), {13}, {}},
        {"extension pattern", extension("java*"), {13}, {}},
        {"empty extension", extension(""), {}, {}},
        {"user id", key(KEY_PREFIX::USER_ID, 500), {20}, {}},
        {"time prefix in seconds finds nothing", key(KEY_PREFIX::ACCESS_TIME, 172800), {}, {}},
        {"time prefix in days", key(KEY_PREFIX::ACCESS_TIME, 2), {23}, {}},
        {"time prefix day 0", key(KEY_PREFIX::ACCESS_TIME, 0), {24}, {}},
        {"mount point", key(KEY_PREFIX::MOUNT_POINT, MOUNT_POINT_KEY), {25}, {}},
        {"several user ids", keys(KEY_PREFIX::USER_ID, {500, 9, 77}), {20, 22}, {}},
        {"several days", keys(KEY_PREFIX::ACCESS_TIME, {0, 2}), {23, 24}, {}},
        {"no values", keys(KEY_PREFIX::USER_ID, {}), {}, {}},
        {"failed objects of a job",
         [](Filled& f, ResultSet& r, ResultSet&) { return f.fileType.Search(10, uint64_t{7}, r); }, {30}, {}},
        {"items with extents of a job",
         [](Filled& f, ResultSet& r, ResultSet&) { return f.fileType.Search(28, uint64_t{7}, r); }, {31}, {}},
        {"failed objects of two jobs",
         [](Filled& f, ResultSet& r, ResultSet&) { return f.fileType.Search(10, std::vector<uint64_t>{7, 8}, r); },
         {30, 32}, {}},
    };
}

// Each placement gets its own freshly filled accelerators. Every case must give the same expected
// answer in all three, so a search that reads only the cache or only the files fails under Files
// or Mixed.
TEST(FsSearchAcceleratorsSearchTest, SameAnswersWhereverTheIdsAre) {
    for (Where where : {Where::Cache, Where::Files, Where::Mixed}) {
        Filled f(where);
        // The placement and case name are added to every failure message, so a mismatch shows
        // which side of the storage went wrong.
        const char* place = where == Where::Cache ? "cache" : where == Where::Files ? "files" : "mixed";
        for (const Case& c : Cases()) {
            ResultSet result;
            ResultSet probable;
            // Pre-adding the sentinel to both sets checks that a search only adds ids and leaves
            // what the caller already had.
            result.Add(SENTINEL);
            probable.Add(SENTINEL);
            CKoError err = c.search(f, result, probable);
            EXPECT_FALSE(err.IsError()) << place << ", " << c.name << ": " << err.AsString();
            EXPECT_EQ(Expected(c.result), Ids(result)) << place << ", " << c.name;
            EXPECT_EQ(Expected(c.probable), Ids(probable)) << place << ", " << c.name;
        }
    }
}

// A failing engine search inside a multi-token search leaves the caller's
// sets as they were.
TEST(FsSearchAcceleratorsSearchTest, FailedTokenSearchLeavesTheSetsAlone) {
    I2::Test::TempDir dir;
    FnameSearchAccelerator fname;
    // Initialize without Create, on an empty directory, so every lookup that reaches the files
    // returns an error.
    fname.Initialize(dir.path());  // no files: every file search fails
    for (const char* name : {"Report 2020.pdf", "rep* 2020", "*.txt"}) {
        ResultSet result;
        ResultSet probable;
        result.Add(SENTINEL);
        probable.Add(SENTINEL);
        // Both the plain and the probable search must report the error; the two checks below then
        // show neither one touched the sets.
        EXPECT_TRUE(fname.Search(name, '/', result).IsError()) << name;
        EXPECT_TRUE(fname.SearchAndGiveProbableResults(name, '/', result, probable).IsError()) << name;
        EXPECT_EQ(std::set<VERSIONTYPE>{SENTINEL}, Ids(result)) << name;
        EXPECT_EQ(std::set<VERSIONTYPE>{SENTINEL}, Ids(probable)) << name;
    }
}

}  // namespace
}  // namespace I2
