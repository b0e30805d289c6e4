// Wildcard searches over the text keys.
#include <algorithm>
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

// A-Z only, as the tokenizer and the matcher fold: the locale never changes
// which keys a pattern walks.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where a pattern's literal beginning ends: at a wildcard, or at an escape
// character (the matcher's is '\\', or '/' with the delimiter '\\'), after
// which the next character is meant literally and the bytes of the pattern
// are no longer the bytes of the keys it matches.
bool EndsLiteralPrefix(char c) {
    return IsRegExChar(c) || c == '\\' || c == '/';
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
    for (; n < BOUND_BYTES && pattern[n] != 0 && !EndsLiteralPrefix(pattern[n]); ++n)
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
// (or escape) differs, ignoring case, from the key's character at the same
// place.
bool CanPossiblyMatch(const char* pattern, const char* key) {
    for (; *pattern != 0 && *key != 0; ++pattern, ++key) {
        if (EndsLiteralPrefix(*pattern))
            return true;
        if (Lower(*pattern) != Lower(*key))
            return false;
    }
    return true;
}

// Whether a key that the pattern does not match fills the key length (so
// may be a token cut short) and could still belong to a name it matches.
bool MayBeCutMatch(const std::string& pattern, const char* key) {
    return std::strlen(key) > LONG_KEY_BYTES && CanPossiblyMatch(pattern.c_str(), key);
}

void InitMatcher(TPathMatch& matcher, const std::string& pattern, char delimiter) {
    matcher.caseInsensitive();
    matcher.setDelimiter(delimiter);
    (void)matcher.initialize(pattern.c_str(), true, false);  // a refused pattern matches nothing
}

// The keys a pattern's walk covers: from its literal prefix (lower-cased, as
// keys are stored) up to the end bound, or every key when it has no prefix.
struct PatternWalk {
    PatternWalk(const std::string& pattern, uint32_t keyLength)
        // The index reads key-length bytes of the begin bound.
        : begin(std::max<size_t>(BOUND_BYTES + 1, keyLength + 1), 0), end(begin.size(), 0) {
        bounded = GetBeginEndPatternIfNotPrefixRegex(pattern.c_str(), begin.data(), end.data()) && end[0] != 0;
    }
    const char* From() const { return begin[0] != 0 ? begin.data() : nullptr; }
    // True for the first key past the walk: it and every key after it lie
    // above every key that begins with the prefix.
    bool Beyond(const char* key) const { return bounded && std::strncmp(key, end.data(), BOUND_COMPARE_BYTES) > 0; }

    std::vector<char> begin;
    std::vector<char> end;
    bool bounded = false;
};

// Walks the keys a pattern can reach, in index order, handing each to
// visit(text, at, match) with whether the matcher (ignoring case, whole
// text) accepts it.
template <typename Visit>
CKoError WalkPattern(AccelSearch::ReadSession& files, const std::string& pattern, char delimiter, uint32_t keyLength,
                     Visit&& visit) {
    const PatternWalk walk(pattern, keyLength);
    TPathMatch matcher;
    InitMatcher(matcher, pattern, delimiter);
    std::vector<char> key(keyLength + 1, 0);
    CKoError err = files.WalkKeys(key.data(), walk.From(), true, [&](const char* text, int64_t at, bool& more) {
        more = !walk.Beyond(text);
        if (!more)
            return CKoError::Success();
        return visit(text, at, matcher.match(text));
    });
    return err.Push(FX_LOC);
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
    // Only keys that begin with the literal prefix can match, so the walk
    // covers their range alone.
    std::vector<int64_t> chains;
    err = WalkPattern(files, pattern, delimiter, m_keyLength, [&](const char*, int64_t at, bool match) {
        return match ? files.CollectChain(at, chains) : CKoError::Success();
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    err = files.FetchChains(chains, result);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::PatternSearchAndGiveProbableTruncatedIds(const std::string& pattern, char delimiter,
                                                                     ResultSet& exact, ResultSet& probable) {
    // Tokens are cached as cut to the key length: the cache's keys go to
    // exact or probable by the same rule as the files' keys.
    CKoError err = m_termMap.PatternSearch(
        pattern, delimiter, exact, [&](const char* key) { return MayBeCutMatch(pattern, key); }, probable);
    if (err.IsError())
        AccelSearch::LogCacheError(m_log, __PRETTY_FUNCTION__, err);

    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);

    std::vector<int64_t> exactChains;
    std::vector<int64_t> probableChains;
    err = WalkPattern(files, pattern, delimiter, m_keyLength, [&](const char* text, int64_t at, bool match) {
        if (!match && !MayBeCutMatch(pattern, text))
            return CKoError::Success();
        return files.CollectChain(at, match ? exactChains : probableChains);
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    err = files.FetchChains(exactChains, exact);
    if (!err.IsError())
        err = files.FetchChains(probableChains, probable);
    return err.Push(FX_LOC);
}

}  // namespace I2
