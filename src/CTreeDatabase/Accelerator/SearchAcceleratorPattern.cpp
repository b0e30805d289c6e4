// Wildcard searches over the text keys.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/RegExChars.h"
#include "pathmatch/TPathMatch.h"

namespace I2 {

namespace {

// Bytes of the walk bounds: up to 25 literal characters and a terminator.
constexpr size_t BOUND_BYTES = 25;
// Keys are compared with the end bound over this many bytes.
constexpr size_t BOUND_COMPARE_BYTES = 24;
// A key longer than this fills a 24-byte key and may be a cut token.
constexpr size_t LONG_KEY_BYTES = 23;

char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Fills begin with the pattern's literal prefix, lower-cased, and end with
// the smallest text above every text that begins with it. False when the
// pattern has no literal prefix. Both buffers hold BOUND_BYTES zero bytes.
//
// Raising the prefix's last byte by one gives the end bound, except for a
// byte 0xFF, which would wrap to 0 and end the walk before its first key:
// trailing 0xFF bytes are dropped and the byte before them raised instead.
// A prefix of nothing but 0xFF bytes has no bound; end stays empty, which
// the walk reads as "to the end of the index".
bool GetBeginEndPatternIfNotPrefixRegex(const char* pattern, char* begin, char* end) {
    size_t n = 0;
    for (; n < BOUND_BYTES && pattern[n] != 0 && !IsRegExChar(pattern[n]); ++n)
        begin[n] = end[n] = Lower(pattern[n]);
    if (n == 0)
        return false;
    while (n > 0 && static_cast<unsigned char>(end[n - 1]) == 0xFF)
        end[--n] = 0;
    if (n > 0)
        end[n - 1] = static_cast<char>(static_cast<unsigned char>(end[n - 1]) + 1);
    return true;
}

// False only when a literal character before the pattern's first wildcard
// differs (ignoring case) from the key's character at the same place.
bool CanPossiblyMatch(const char* pattern, const char* key) {
    for (; *pattern != 0 && *key != 0; ++pattern, ++key) {
        if (IsRegExChar(*pattern))
            return true;
        if (Lower(*pattern) != Lower(*key))
            return false;
    }
    return true;
}

void InitMatcher(TPathMatch& matcher, const std::string& pattern, char delimiter) {
    matcher.caseInsensitive();
    matcher.setDelimiter(delimiter);
    (void)matcher.initialize(pattern.c_str(), true, false);  // a refused pattern matches nothing
}

}  // namespace

CKoError SearchAccelerator::PatternSearch(const std::string& pattern, char delimiter, ResultSet& result) {
    CKoError err = PatternSearchInCache(pattern, delimiter, result);
    if (err.IsError())
        AccelSearch::LogCacheError(m_log, __PRETTY_FUNCTION__, err);

    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    TPathMatch matcher;
    InitMatcher(matcher, pattern, delimiter);
    std::vector<char> key(m_keyLength + 1, 0);
    std::vector<int64_t> chains;
    err = AccelSearch::WalkKeys(files.termIndex, key.data(), nullptr, true, [&](const char* text, int64_t at, bool&) {
        if (!matcher.match(text))
            return CKoError::Success();
        return files.CollectChain(at, chains);
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    err = AccelSearch::FetchChains(files.docIds, chains, result);
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

CKoError SearchAccelerator::PatternSearchAndGiveProbableTruncatedIds(const std::string& pattern, char delimiter,
                                                                     ResultSet& exact, ResultSet& probable) {
    // The write cache holds whole tokens only, so it gives exact matches.
    CKoError err = PatternSearchInCache(pattern, delimiter, exact);
    if (err.IsError())
        AccelSearch::LogCacheError(m_log, __PRETTY_FUNCTION__, err);

    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);

    // The index reads key-length bytes of the begin bound.
    const size_t boundBytes = std::max<size_t>(BOUND_BYTES + 1, m_keyLength + 1);
    std::vector<char> begin(boundBytes, 0);
    std::vector<char> end(boundBytes, 0);
    const bool bounded = GetBeginEndPatternIfNotPrefixRegex(pattern.c_str(), begin.data(), end.data()) && end[0] != 0;
    TPathMatch matcher;
    InitMatcher(matcher, pattern, delimiter);
    std::vector<char> key(m_keyLength + 1, 0);
    std::vector<int64_t> exactChains;
    std::vector<int64_t> probableChains;
    err = AccelSearch::WalkKeys(files.termIndex, key.data(), begin[0] != 0 ? begin.data() : nullptr, true,
                                [&](const char* text, int64_t at, bool& more) {
        if (bounded && std::strncmp(text, end.data(), BOUND_COMPARE_BYTES) > 0) {
            more = false;
            return CKoError::Success();
        }
        const bool isLong = std::strlen(text) > LONG_KEY_BYTES;
        const bool match = matcher.match(text);
        if (!match && !(isLong && CanPossiblyMatch(pattern.c_str(), text)))
            return CKoError::Success();
        return files.CollectChain(at, match ? exactChains : probableChains);
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    err = AccelSearch::FetchChains(files.docIds, exactChains, exact);
    if (!err.IsError())
        err = AccelSearch::FetchChains(files.docIds, probableChains, probable);
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

}  // namespace I2
