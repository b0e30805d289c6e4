/*
 * Checks TPathMatch, a path pattern matcher. initialize stores a pattern, either with wildcards or
 * literal, optionally allowing wildcards only in the base name. match tests a text against that
 * pattern, and afterwards getNextBasename and the is... queries report how the text related to it.
 * fnmatch can also be called directly with flag bits, and its answers are compared with the C
 * library's fnmatch. The file also covers the UTF-8/UTF-32 conversion functions, refused patterns
 * and their log lines, and that bounding star backtracking changes no answer. LogCapture sends the
 * debug log to a temporary file for the tests that look for log lines.
 */
#include "pathmatch/TPathMatch.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace I2 {
namespace {

// Collects the debug lines written while it lives.
class LogCapture {
public:
    // Debug level 1 captures the refusal lines these tests count. The destructor sets level 0 and
    // an empty log file name, undoing both settings.
    LogCapture() : m_path(m_dir.file("log")) {
        EXPECT_FALSE(EvDebug::SetLogFile(m_path).IsError());
        EvDebug::SetDebugLevel(1);
    }
    ~LogCapture() {
        EvDebug::SetDebugLevel(0);
        (void)EvDebug::SetLogFile("");
    }
    std::string text() const {
        std::ifstream in(m_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    size_t count(const std::string& needle) const {
        std::string all = text();
        size_t n = 0;
        // Searching again from one past each hit means overlapping occurrences are counted too.
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    Test::TempDir m_dir;
    std::string m_path;
};

struct MatchCase {
    const char* name;
    std::string pattern;
    std::string text;
    bool expected;
    // wildcards and basenameOnly are passed as the second and third arguments of initialize.
    // Setting wildcards to false gives literal mode, where '*' and '?' match only themselves.
    bool wildcards = true;
    bool basenameOnly = false;
    int fold = 0;  // 1 fold before initialize, 2 fold after
    char delimiter = '/';
};

TEST(TPathMatchTest, MatchTable) {
    const std::string e = "\xC3\xA9";  // U+00E9
    // A star or '?' never crosses the delimiter, and '?' takes one code point, so the two-byte é
    // counts as one character. "**" spans any number of components, including none, after a
    // delimiter, but at the start of a pattern it acts as a single star. Text that is not valid
    // UTF-8 is matched byte by byte, so '?' then covers a single byte.
    const std::vector<MatchCase> cases = {
        {"star ext", "*.txt", "b.txt", true},
        {"star stops at delimiter", "*.txt", "a/b.txt", false},
        {"star over multibyte", "*.txt", e + ".txt", true},
        {"question not delimiter", "a?c", "a/c", false},
        {"question one char", "a?c", "abc", true},
        {"question one code point", "a?c", "a" + e + "c", true},
        {"middle star", "/data/*/x", "/data/q/x", true},
        {"middle star one component", "/data/*/x", "/data/q/r/x", false},
        {"trailing double star deep", "/a/**", "/a/b/c", true},
        {"trailing double star empty", "/a/**", "/a/", true},
        {"inner double star none", "/a/**/c", "/a/c", true},
        {"inner double star two", "/a/**/c", "/a/x/y/c", true},
        {"inner double star wrong tail", "/a/**/c", "/a/x/y/d", false},
        {"leading double star is single", "**/c", "x/c", true},
        {"leading double star not deep", "**/c", "x/y/c", false},
        {"negated range in", "[!a-c]x", "dx", true},
        {"negated range out", "[!a-c]x", "bx", false},
        {"caret negates", "[^a]", "b", true},
        {"caret negates out", "[^a]", "a", false},
        {"empty class", "[]", "a", false},
        {"unclosed class literal", "[a", "[a", true},
        {"delimiter in class literal", "[a/b]", "[a/b]", true},
        {"class set", "[abc]z", "bz", true},
        {"escaped star", "a\\*", "a*", true},
        {"escaped star literal only", "a\\*", "ab", false},
        {"lone escape at end", "ab\\", "ab\\", true},
        {"literal mode", "a*b", "a*b", true, false},
        {"literal mode no wildcard", "a*b", "axb", false, false},
        {"basename only literal dir", "d*r/x*", "d*r/xyz", true, true, true},
        {"basename only no dir wildcard", "d*r/x*", "dir/xyz", false, true, true},
        {"fold before", "ABC", "abc", true, true, false, 1},
        {"fold before mixed", "ABC", "AbC", true, true, false, 1},
        {"fold not non-ascii", "\xC3\x89", e, false, true, false, 1},
        {"fold after leaves pattern", "ABC", "ABC", false, true, false, 2},
        {"fold class", "[A-C]x", "Bx", true, true, false, 1},
        {"code point question", "?.txt", e + ".txt", true},
        {"invalid utf8 on bytes", "?.txt", "\xFF.txt", true},
        {"invalid utf8 one byte only", "?.txt", "\xC3\xA9\xFF.txt", false},
        {"empty pattern empty text", "", "", true},
        {"empty pattern text", "", "a", false},
        {"comma delimiter", "a,*", "a,b", true, true, false, 0, ','},
        {"comma delimiter not crossed", "a,*", "a,b,c", false, true, false, 0, ','},
    };
    for (const auto& c : cases) {
        TPathMatch m;
        // The delimiter, and a fold made before initialize, shape the stored pattern. Per the
        // table, a fold made after initialize leaves that pattern as it was, so "ABC" then fails
        // against "ABC".
        if (c.delimiter != '/') m.setDelimiter(c.delimiter);
        if (c.fold == 1) m.caseInsensitive();
        // initialize returns 0 on acceptance, and every pattern in the table must be accepted.
        ASSERT_EQ(0, m.initialize(c.pattern.c_str(), c.wildcards, c.basenameOnly)) << c.name;
        if (c.fold == 2) m.caseInsensitive();
        EXPECT_EQ(c.expected, m.match(c.text.c_str())) << c.name;
    }
}

TEST(TPathMatchTest, MatchStateAfterMatch) {
    TPathMatch m;
    ASSERT_EQ(0, m.initialize("/a/**", true, false));
    EXPECT_TRUE(m.match("/a/b/c"));
    EXPECT_TRUE(m.isMatchEverything());
    EXPECT_TRUE(m.isRecursiveMatch());
    ASSERT_EQ(0, m.initialize("/a/b", true, false));
    EXPECT_TRUE(m.match("/a/b"));
    EXPECT_TRUE(m.isLiteralMatch());
    EXPECT_FALSE(m.isMatchEverything());
    EXPECT_FALSE(m.nextBasenameExists());
}

struct NextCase {
    const char* name;
    std::string pattern;
    std::string text;
    int expected;
    std::string out;
    bool wildcards = true;
};

// After a failed match, getNextBasename returns a code and writes the next pattern component into
// out. It returns 2 for a literal component, 1 with the part before a wildcard, and 3 with an
// empty out when the component starts with a star or is a double star. It returns 0 when the text
// already departs from the pattern, and out is then not checked. In literal mode the escapes are
// dropped, so "b*c" comes back as written.
TEST(TPathMatchTest, NextBasenameTable) {
    const std::string e = "\xC3\xA9";
    const std::vector<NextCase> cases = {
        {"root rule", "/a/b", "/", 2, "a"},
        {"wildcard component", "/x/y*z", "/x", 1, "y"},
        {"component starts with star", "/x/*", "/x", 3, ""},
        {"double star", "/a/**/c", "/a/x", 3, ""},
        {"mismatch", "/a/b", "/q", 0, ""},
        {"literal component", "/a/bc/d", "/a", 2, "bc"},
        {"escaped units dropped", "a/b*c", "a", 2, "b*c", false},
        {"code point component", "/a/" + e + "?", "/a", 1, e},
    };
    for (const auto& c : cases) {
        TPathMatch m;
        ASSERT_EQ(0, m.initialize(c.pattern.c_str(), c.wildcards, false)) << c.name;
        EXPECT_FALSE(m.match(c.text.c_str())) << c.name;
        // out starts non-empty, so a code that writes an empty name is visible.
        char out[1026] = "unchanged";
        EXPECT_EQ(c.expected, m.getNextBasename(out)) << c.name;
        if (c.expected != 0) {
            EXPECT_EQ(c.out, out) << c.name;
        }
    }
}

TEST(TPathMatchTest, PatternLimits) {
    LogCapture log;
    TPathMatch m;
    // 1025 characters is the longest accepted pattern; 1026 characters returns -1 and logs overrun
    // 1.
    EXPECT_EQ(0, m.initialize(std::string(1025, 'a').c_str(), true, false));
    EXPECT_TRUE(m.match(std::string(1025, 'a').c_str()));
    EXPECT_EQ(-1, m.initialize(std::string(1026, 'a').c_str(), true, false));
    EXPECT_EQ(1u, log.count("pattern too long (path buffer overrun 1)"));
    // A refused pattern matches nothing, not even what was stored before or a prefix of it.
    for (const std::string& text : {std::string(), std::string(1025, 'a'), std::string(1026, 'a')}) {
        EXPECT_FALSE(m.match(text.c_str()));
    }
    // Literal mode: each escaped unit counts twice.
    EXPECT_EQ(0, m.initialize((std::string(512, '*') + "a").c_str(), false, false));
    EXPECT_TRUE(m.match((std::string(512, '*') + "a").c_str()));
    EXPECT_EQ(-1, m.initialize(std::string(513, '*').c_str(), false, false));
    EXPECT_EQ(1u, log.count("pattern too long (path buffer overrun 4)"));
    EXPECT_FALSE(m.match(std::string(512, '*').c_str()));
    // A 1026-character literal with nothing to escape is refused too, under a different overrun
    // number.
    EXPECT_EQ(-1, m.initialize(std::string(1026, 'b').c_str(), false, false));
    EXPECT_EQ(1u, log.count("pattern too long (path buffer overrun 5)"));
}

TEST(TPathMatchTest, RefusedPatterns) {
    LogCapture log;
    TPathMatch m;
    ASSERT_EQ(0, m.initialize("x*", true, false));
    // With basenameOnly the pattern must contain the delimiter. "x*" has none, so it is refused,
    // and the "x*" accepted earlier no longer matches.
    EXPECT_EQ(-1, m.initialize("x*", true, true));
    EXPECT_EQ(1u, log.count("pattern contains no delimiter 0x2F"));
    EXPECT_FALSE(m.match("x"));
    EXPECT_FALSE(m.match("xyz"));

    ASSERT_EQ(0, m.initialize("?", true, false));
    // An overlong sequence after '?' fails UTF-8 conversion, which refuses the pattern. Neither
    // that text nor anything "?" matched before now matches, and no next base name is left.
    EXPECT_EQ(-1, m.initialize("?\xC0\x80", true, false));
    EXPECT_EQ(1u, log.count("initialize: source illegal converting to Unicode"));
    EXPECT_FALSE(m.match("?\xC0\x80"));
    EXPECT_FALSE(m.match("a"));
    char out[1026];
    EXPECT_EQ(0, m.getNextBasename(out));

    // A later good pattern is usable again.
    ASSERT_EQ(0, m.initialize("a*", true, false));
    EXPECT_TRUE(m.match("ab"));
}

TEST(TPathMatchTest, DelimiterAndEscape) {
    LogCapture log;
    TPathMatch m;
    // Choosing backslash as the delimiter moves the escape to '/', and choosing '/' moves it back
    // to backslash. ':' is taken as the delimiter but the escape stays backslash, and the log
    // shows the "illegal delimiter" line twice.
    m.setDelimiter('\\');
    EXPECT_EQ('/', m.getEscape());
    m.setDelimiter('/');
    EXPECT_EQ('\\', m.getEscape());
    m.setDelimiter(':');
    EXPECT_EQ(':', m.getDelimiter());
    EXPECT_EQ('\\', m.getEscape());
    EXPECT_EQ(2u, log.count("illegal delimiter 0x3A, escape remains 0x5C"));
}

TEST(TPathMatchTest, UncPaths) {
    // With a backslash delimiter, TPathMatchUnc matches a text starting with the "\UNC-NT_" form
    // just as it matches the double-backslash form for the same server. The star still stops at a
    // delimiter.
    TPathMatchUnc m;
    m.setDelimiter('\\');
    ASSERT_EQ(0, m.initialize("\\\\srv\\share\\*", true, false));
    EXPECT_TRUE(m.match("\\\\srv\\share\\f"));
    EXPECT_TRUE(m.match("\\UNC-NT_srv\\share\\f"));
    EXPECT_FALSE(m.match("\\\\srv\\other\\f"));
    EXPECT_FALSE(m.match("\\\\srv\\share\\d\\f"));
}

TEST(TPathMatchTest, DirectFnmatchFlags) {
    struct Case {
        const char* pattern;
        const char* text;
        int flags;
        int expected;
    };
    // fnmatch returns 0 on a match and 1 otherwise, following the C function's zero-on-match
    // convention. PM_PATHNAME keeps wildcards from matching the delimiter, and PM_NOESCAPE makes
    // backslash an ordinary character. PM_PERIOD keeps a leading period (at the start, or after a
    // delimiter when PM_PATHNAME is set) from being matched by a star or '?'.
    const std::vector<Case> cases = {
        {"*", ".hidden", PM_PERIOD, 1},
        {"*", ".hidden", 0, 0},
        {"?a", ".a", PM_PERIOD, 1},
        {"a/*", "a/.b", PM_PATHNAME | PM_PERIOD, 1},
        {"a/.*", "a/.b", PM_PATHNAME | PM_PERIOD, 0},
        {"a*", "a/b", 0, 0},
        {"a*", "a/b", PM_PATHNAME, 1},
        {"a\\b", "a\\b", PM_NOESCAPE, 0},
        {"a\\*", "ab", PM_NOESCAPE, 1},
        {"a\\*", "a\\b", PM_NOESCAPE, 0},
        // A leading period is matched only by a period written in the
        // pattern: not by a class, nor by a wildcard of the step after a star.
        {"[.]c", ".c", PM_PERIOD, 1},
        {"[!a]c", ".c", PM_PERIOD, 1},
        {"[.]c", ".c", 0, 0},
        {"x/[.]c", "x/.c", PM_PATHNAME | PM_PERIOD, 1},
        {"x[.]c", "x.c", PM_PERIOD, 0},
        {"^*c/?_", "^c/._", PM_PATHNAME | PM_PERIOD, 1},
        {"^*c/*_", "^c/._", PM_PATHNAME | PM_PERIOD, 1},
        {"^*c/[.]_", "^c/._", PM_PATHNAME | PM_PERIOD, 1},
        {"^*c/._", "^c/._", PM_PATHNAME | PM_PERIOD, 0},
        {"^*c/?_", "^c/._", PM_PATHNAME, 0},
        {"*?", "a.", PM_PERIOD, 0},
        {"a/**/?", "a/b/.c", PM_PATHNAME | PM_PERIOD, 1},
        {"a/**/.c", "a/b/.c", PM_PATHNAME | PM_PERIOD, 0},
    };
    TPathMatch m;
    for (const auto& c : cases) {
        // The fourth argument selects code-point matching (true) instead of bytes, and each case
        // must give the same answer both ways.
        EXPECT_EQ(c.expected, m.fnmatch(c.pattern, c.text, c.flags, false)) << c.pattern << " " << c.text;
        EXPECT_EQ(c.expected, m.fnmatch(c.pattern, c.text, c.flags, true)) << c.pattern << " " << c.text;
    }
    // A next base name must not outlive the converted pattern of a code-point
    // call (a fresh matcher: direct calls keep the double-star state).
    TPathMatch fresh;
    // The call fails because "/a" stops short of "/a/b", and it still leaves no next base name.
    EXPECT_EQ(1, fresh.fnmatch("/a/b", "/a", PM_PATHNAME, true));
    char out[1026];
    EXPECT_EQ(0, fresh.getNextBasename(out));
}

// The C library's fnmatch is the reference for everything but the double
// star, which it does not have: random patterns and texts must get its
// answers under every flag combination, on bytes and on code points.
TEST(TPathMatchTest, DirectFnmatchAgreesWithTheCLibrary) {
    // The pattern units include classes, an escaped period and the delimiter, so every flag has
    // something to act on.
    const std::vector<std::string> patternUnits = {"a", "b", ".", "/", "*", "?", "[.]", "[!a]", "[a.]", "[a-c]", "\\."};
    const std::vector<char> textUnits = {'a', 'b', '.', '/'};
    struct Flags {
        int ours;
        int reference;
    };
    // Each pair gives this matcher's flag bits and the C library's flags for the same combination.
    const Flags flagSets[] = {{0, 0},
                              {PM_PERIOD, FNM_PERIOD},
                              {PM_PATHNAME, FNM_PATHNAME},
                              {PM_PATHNAME | PM_PERIOD, FNM_PATHNAME | FNM_PERIOD},
                              {PM_NOESCAPE | PM_PERIOD, FNM_NOESCAPE | FNM_PERIOD}};
    // A fixed seed makes every run draw the same 20000 cases, so a failure repeats.
    std::mt19937 rng(18);
    TPathMatch m;
    for (int round = 0; round < 20000; ++round) {
        std::string pattern;
        // A pattern has up to six units, and the longest unit, "[a-c]", has five characters, so a
        // pattern holds at most 30 characters.
        for (size_t n = rng() % 7; n > 0; --n) pattern += patternUnits[rng() % patternUnits.size()];
        std::string text;
        for (size_t n = rng() % 7; n > 0; --n) text += textUnits[rng() % textUnits.size()];
        const Flags& flags = flagSets[rng() % std::size(flagSets)];
        // A run of stars after a delimiter is the double star here.
        if ((flags.ours & PM_PATHNAME) && pattern.find("/**") != std::string::npos) continue;
        // The library returns 0 on a match and nonzero otherwise; mapping that to 0 or 1 lines it
        // up with this matcher's return values.
        const int expected = ::fnmatch(pattern.c_str(), text.c_str(), flags.reference) == 0 ? 0 : 1;
        ASSERT_EQ(expected, m.fnmatch(pattern.c_str(), text.c_str(), flags.ours, false))
            << "'" << pattern << "' '" << text << "' flags " << flags.ours;
        ASSERT_EQ(expected, m.fnmatch(pattern.c_str(), text.c_str(), flags.ours, true))
            << "'" << pattern << "' '" << text << "' flags " << flags.ours << " on code points";
    }
}

TEST(TPathMatchTest, ConvErrorTexts) {
    // convError maps each ConversionResult to a fixed text, and a value outside the enumeration,
    // here 9, gives "unknown error".
    EXPECT_STREQ("conversion OK", TPathMatch::convError(conversionOK));
    EXPECT_STREQ("source exhausted", TPathMatch::convError(sourceExhausted));
    EXPECT_STREQ("target exhausted", TPathMatch::convError(targetExhausted));
    EXPECT_STREQ("source illegal", TPathMatch::convError(sourceIllegal));
    EXPECT_STREQ("unknown error", TPathMatch::convError(static_cast<ConversionResult>(9)));
}

TEST(TPathMatchTest, ConversionRules) {
    struct Case {
        std::string bytes;
        ConversionResult result;
        std::vector<UTF32> points;
    };
    const std::vector<Case> cases = {
        {"a\xC3\xA9", conversionOK, {'a', 0xE9}},
        {"\xF0\x9F\x98\x80", conversionOK, {0x1F600}},
        {"\xED\xA0\x80", conversionOK, {0xD800}},  // encoded surrogates pass
        {"a\xC3", sourceExhausted, {'a'}},
        {"\xC0\x80", sourceIllegal, {}},  // overlong
        {"\xE0\x80\x80", sourceIllegal, {}},
        {"\xF0\x80\x80\x80", sourceIllegal, {}},
        {"\xF4\x90\x80\x80", sourceIllegal, {}},  // above U+10FFFF
        {"\xF5\x80\x80\x80", sourceIllegal, {}},
        {"\x80", sourceIllegal, {}},
    };
    for (const auto& c : cases) {
        UTF32 out[8];
        const UTF8* src = reinterpret_cast<const UTF8*>(c.bytes.data());
        UTF32* dst = out;
        // Under strictConversion each call returns the first problem it meets, and dst shows the
        // code points written before it: the cut-off "a\xC3" still yields 'a'.
        EXPECT_EQ(c.result, ConvertUTF8toUTF32(&src, src + c.bytes.size(), &dst, out + 8, strictConversion));
        EXPECT_EQ(c.points, std::vector<UTF32>(out, dst));
    }
    // A full output leaves the input at the character that did not fit.
    const std::string two = "a\xC3\xA9";
    const UTF8* src = reinterpret_cast<const UTF8*>(two.data());
    UTF32 one[1];
    UTF32* dst = one;
    // The single slot takes 'a' and the next character does not fit, so src stops after one byte,
    // at the start of that character.
    EXPECT_EQ(targetExhausted, ConvertUTF8toUTF32(&src, src + two.size(), &dst, one + 1, strictConversion));
    EXPECT_EQ(1, src - reinterpret_cast<const UTF8*>(two.data()));

    // Back to UTF-8: round trip, surrogates refused when strict, short output.
    const UTF32 points[] = {'a', 0xE9, 0x20AC, 0x1F600};
    UTF8 bytes[16];
    const UTF32* ps = points;
    UTF8* bd = bytes;
    // The four points take one to four bytes each, filling 1+2+3+4 = 10 bytes.
    EXPECT_EQ(conversionOK, ConvertUTF32toUTF8(&ps, points + 4, &bd, bytes + 16, strictConversion));
    EXPECT_EQ(std::string("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), std::string(bytes, bd));
    const UTF32 surrogate[] = {0xDC00};
    ps = surrogate;
    bd = bytes;
    // A lone surrogate is refused when converting to UTF-8 strictly, even though encoded
    // surrogates were accepted in the other direction.
    EXPECT_EQ(sourceIllegal, ConvertUTF32toUTF8(&ps, surrogate + 1, &bd, bytes + 16, strictConversion));
    ps = points + 3;
    bd = bytes;
    // The last point needs four bytes and only three are free, so targetExhausted leaves ps on
    // that point.
    EXPECT_EQ(targetExhausted, ConvertUTF32toUTF8(&ps, points + 4, &bd, bytes + 3, strictConversion));
    EXPECT_EQ(points + 3, ps);
}

// The memo that bounds star backtracking must not change any observable result.
TEST(TPathMatchTest, MemoLeavesResultsUnchanged) {
    std::mt19937 rng(12345);
    const std::string patternUnits = "ab/*?[]!-\\.";
    const std::string textUnits = "ab/.";
    auto pick = [&](const std::string& units, size_t maxLen) {
        std::string s;
        size_t n = rng() % (maxLen + 1);
        for (size_t i = 0; i < n; ++i) s += units[rng() % units.size()];
        return s;
    };
    for (int i = 0; i < 60000; ++i) {
        std::string pattern = pick(patternUnits, 14);
        std::string text = pick(textUnits, 16);
        // plain is set to SIZE_MAX and memo to 0, the two extremes of setMemoAfterCalls. Every
        // observable result must agree, starting with the return value of initialize.
        TPathMatchTemplate<char> plain;
        TPathMatchTemplate<char> memo;
        plain.setMemoAfterCalls(SIZE_MAX);
        memo.setMemoAfterCalls(0);
        ASSERT_EQ(plain.initialize(pattern.c_str(), true, false), memo.initialize(pattern.c_str(), true, false));
        const bool a = plain.match(text.c_str());
        const bool b = memo.match(text.c_str());
        ASSERT_EQ(a, b) << pattern << " | " << text;
        char outA[1026];
        char outB[1026];
        // Both return codes must agree, and the written names are compared only when a name
        // exists, matching how out is checked elsewhere.
        ASSERT_EQ(plain.getNextBasename(outA), memo.getNextBasename(outB)) << pattern << " | " << text;
        if (plain.nextBasenameExists()) {
            ASSERT_STREQ(outA, outB) << pattern << " | " << text;
        }
        ASSERT_EQ(plain.isRecursiveMatch(), memo.isRecursiveMatch()) << pattern << " | " << text;
        ASSERT_EQ(plain.isMatchEverything(), memo.isMatchEverything()) << pattern << " | " << text;
        ASSERT_EQ(plain.isLiteralMatch(), memo.isLiteralMatch()) << pattern << " | " << text;
        // Taking three low bits gives eight flag combinations, and fnmatch is called here with
        // three arguments.
        const int flags = static_cast<int>(rng() % 8);
        ASSERT_EQ(plain.fnmatch(pattern.c_str(), text.c_str(), flags), memo.fnmatch(pattern.c_str(), text.c_str(), flags))
            << pattern << " | " << text << " | " << flags;
    }
}

// Without a bound on backtracking these would not finish: each star tries
// every position for the stars after it.
TEST(TPathMatchTest, AdversarialStarsAnswer) {
    TPathMatch m;
    // Thirteen "*a" pairs and a final "*b" run against 600 'a' characters. With no 'b' in the text
    // every split of the a's among the stars fails, and bounded backtracking must settle that;
    // adding the 'b' makes the pattern match.
    ASSERT_EQ(0, m.initialize("*a*a*a*a*a*a*a*a*a*a*a*a*a*b", true, false));
    EXPECT_FALSE(m.match(std::string(600, 'a').c_str()));
    EXPECT_TRUE(m.match((std::string(600, 'a') + "b").c_str()));
    // Seven double stars over 200 "/a" components give the same shape counted in components
    // instead of characters.
    ASSERT_EQ(0, m.initialize("/**/a/**/a/**/a/**/a/**/a/**/a/**/b", true, false));
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "/a";
    EXPECT_FALSE(m.match(deep.c_str()));
    EXPECT_TRUE(m.match((deep + "/b").c_str()));
    // The longest pattern of stars against a long path.
    std::string stars;
    while (stars.size() + 2 <= 1024) stars += "*a";
    // The loop stops at 512 "*a" pairs, or 1024 characters, so with "b" the pattern has 1025
    // characters, the longest accepted, and it runs against 4096 characters.
    ASSERT_EQ(0, m.initialize((stars + "b").c_str(), true, false));
    EXPECT_FALSE(m.match(std::string(4096, 'a').c_str()));
    EXPECT_TRUE(m.match((std::string(4096, 'a') + "b").c_str()));
}

}  // namespace
}  // namespace I2
