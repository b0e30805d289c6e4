// FSViewSearch: the walk over the query tree, the dispatch of terms, the quit
// check, Find's output, numeric values, and how failures travel.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "CTreeDatabase/FSView/FSViewSearchTestUtil.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;
using namespace I2::Test;

// /d holds a.txt, b.doc and c.txt; a.txt has two versions.
class FSViewSearchTest : public FSViewSearchFixture {
public:
    void SetUp() override {
        FSViewSearchFixture::SetUp();
        Build();
        (void)Dir("/d");
        a1 = File("/d/a.txt");
        a2 = Version("/d/a.txt");
        b = File("/d/b.doc");
        c = File("/d/c.txt");
    }
    uint64_t a1 = 0, a2 = 0, b = 0, c = 0;
};

// Counts its calls and answers false from call `stopAt` on (0: never).
struct CountingCallback : IProgressCallback {
    explicit CountingCallback(int stop) : stopAt(stop) {}
    bool ShouldContinue() override { return ++calls != stopAt; }
    int stopAt;
    int calls = 0;
};

TEST_F(FSViewSearchTest, OperatorsCombineBothSides) {
    const std::set<uint64_t> txt{a1, a2, c};
    struct Case {
        std::string query;
        std::set<uint64_t> expected;
    } cases[] = {
        {"ext:txt", txt},
        {"ext:txt AND filename:a", {a1, a2}},
        {"ext:txt OR ext:doc", {a1, a2, b, c}},
        {"parent:/d AND_NOTIN ext:txt", {b}},
        {"ext:txt and_notin (filename:a OR filename:b)", {c}},
        {"ext:txt AND (ext:doc OR filename:c)", {c}},
        {"ext:nothing OR (ext:doc AND_NOTIN ext:nothing)", {b}},
    };
    for (const Case& k : cases) EXPECT_EQ(k.expected, Ids(k.query)) << k.query;
}

TEST_F(FSViewSearchTest, EmptyLeftOfAndNotInStillEvaluatesTheRight) {
    CountingCallback callback(0);
    ResultSet result;
    ASSERT_FALSE(RunQuery(m_search, "ext:nothing AND_NOTIN ext:txt", result, &callback).IsError());
    EXPECT_TRUE(result.Empty());
    EXPECT_EQ(2, callback.calls);
}

TEST_F(FSViewSearchTest, QuitAfterTheFirstTerm) {
    // One term: its ids are in the caller's set when the quit arrives.
    CountingCallback once(1);
    ResultSet one;
    CKoError err = RunQuery(m_search, "ext:txt", one, &once);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("Search was interrupted [Quit received]", err.GetMessage());
    EXPECT_EQ((std::set<uint64_t>{a1, a2, c}), IdsOf(one));

    // Two terms: the first went into an operand set, which is dropped.
    CountingCallback first(1);
    ResultSet two;
    err = RunQuery(m_search, "filename:a AND ext:txt", two, &first);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ(1, first.calls);
    EXPECT_TRUE(two.Empty());
}

TEST_F(FSViewSearchTest, UnknownTermsFailByName) {
    EXPECT_EQ("Invalid term FileName", Thrown("FileName:a"));
    // The right side fails after the left side's ids went into an operand set.
    ResultSet result;
    EXPECT_THROW((void)RunQuery(m_search, "filename:a AND bogus:x", result), QParseException);
    EXPECT_TRUE(result.Empty());
}

TEST_F(FSViewSearchTest, FindPrintsTheCountOrTheParseError) {
    testing::internal::CaptureStdout();
    m_search.Find("ext:nothing");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("Total time ")) << out;
    EXPECT_NE(std::string::npos, out.find(" for results 0\n")) << out;

    testing::internal::CaptureStdout();
    m_search.Find("ext:txt OR ext:doc");
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find(" for results 4\n")) << out;

    testing::internal::CaptureStdout();
    m_search.Find("(ext:txt");
    EXPECT_EQ("Unmatched bracket at 1\n", testing::internal::GetCapturedStdout());
}

TEST(FSViewSearchToValueTest, DecimalDigitsThatFit) {
    struct Case {
        std::string text;
        bool ok32;
        uint32_t value32;
        bool ok64;
        uint64_t value64;
    } cases[] = {
        {"0", true, 0, true, 0},
        {"+1", true, 1, true, 1},
        {"007", true, 7, true, 7},
        {"4294967295", true, 4294967295u, true, 4294967295u},
        {"4294967296", false, 0, true, 4294967296u},
        {"18446744073709551615", false, 0, true, 18446744073709551615u},
        {"18446744073709551616", false, 0, false, 0},
        {"99999999999999999999", false, 0, false, 0},
        {"-1", false, 0, false, 0},
        {"-0", false, 0, false, 0},
        {"", false, 0, false, 0},
        {"+", false, 0, false, 0},
        {"++1", false, 0, false, 0},
        {" 1", false, 0, false, 0},
        {"1 ", false, 0, false, 0},
        {"12a", false, 0, false, 0},
        {"0x10", false, 0, false, 0},
        {"1e3", false, 0, false, 0},
    };
    // Converts with T and compares with the row's answer for that width.
    auto check = [](const std::string& text, auto expected, bool ok) {
        using T = decltype(expected);
        try {
            EXPECT_EQ(expected, FSViewSearch::toValue<T>(text)) << text;
            EXPECT_TRUE(ok) << text;
        } catch (const QParseException& e) {
            EXPECT_FALSE(ok) << text;
            EXPECT_EQ("Invalid numeric value" + text, e.what());
        }
    };
    for (const Case& k : cases) {
        check(k.text, static_cast<unsigned int>(k.value32), k.ok32);
        check(k.text, static_cast<unsigned long>(k.value64), k.ok64);
    }
}

// The accelerator each term reads first, and a query that reads it.
struct AcceleratorUse {
    const char* accelerator;
    const char* query;
    const char* failure;  // the start of the message a damaged file gives
};
const AcceleratorUse kUses[] = {
    {"fname", "filename:a", "Error while evaluating 'filename' token: "},
    {"fname", "filename:a.t*", "Error while evaluating 'filename' token: "},
    {"fname", "exact_name:a.txt", "Error while evaluating 'exact_name' token: "},
    {"extn", "ext:txt", "Error while evaluating 'ext' token: "},
    {"extn", "path:/d/*.txt", "Error while evaluating 'path' token: "},
    {"parent", "parent:/d", "Error while evaluating 'parent' token: "},
    {"parent", "l_parent:/d", "Error while evaluating 'l_parent' token: "},
    {"parent", "path:/d/*", "Error while evaluating 'path' token: "},
    {"parent", "ancestor:/", "Unable to do search in accelerator"},
    {"mtime", "mtime:[0 TO 100000]", "Error while evaluating 'mtime' token: "},
    {"deltime", "deltime:[0 TO 100000]", "Error while evaluating 'deltime' token: "},
    {"size", "size:[0 TO 100000]", "Error while evaluating 'size' token: "},
    {"prefixnumkeys", "changetime:[0 TO 100000]", "Error while evaluating 'atime/ctime' token: "},
};

TEST_F(FSViewSearchTest, ADamagedAcceleratorFailsTheTermInsteadOfAnsweringPartly) {
    Flush();
    for (const AcceleratorUse& use : kUses) {
        // Cut the key records short: the files no longer open whole.
        const std::string file = ViewPath() + "/Accelerators/" + use.accelerator + "_docidoffsets.dat";
        const auto size = fs::file_size(file);
        fs::resize_file(file, 2);
        const std::string message = Thrown(use.query);
        EXPECT_EQ(0u, message.find(use.failure)) << use.query << ": " << message;
        fs::resize_file(file, size);  // zero bytes: still damaged, but the next row reads another file
    }
}

TEST_F(FSViewSearchTest, AnAcceleratorBeingRebuiltInterruptsTheSearch) {
    for (const AcceleratorUse& use : kUses) {
        Cache().SetRebuilding(use.accelerator, true);
        ResultSet result;
        CKoError err = RunQuery(m_search, use.query, result);
        EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo()) << use.query;
        EXPECT_EQ(std::string("Search was interrupted [accelerator [") + use.accelerator + "] is being rebuilt]",
                  err.GetMessage())
            << use.query;
        Cache().SetRebuilding(use.accelerator, false);
    }
}

TEST_F(FSViewSearchTest, ARuntimeErrorDuringTheWalkIsAnInterruption) {
    // A refused accelerator lock arrives as this exception from inside a term.
    struct Refusing : IProgressCallback {
        bool ShouldContinue() override { throw std::runtime_error("Read lock was not granted"); }
    } refusing;
    ResultSet result;
    CKoError err = RunQuery(m_search, "ext:txt OR ext:doc", result, &refusing);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("Search was interrupted [Read lock was not granted]", err.GetMessage());
}

}  // namespace
}  // namespace I2
