// Name, extension and prefixed-key searches of the file-system accelerators.
//
// A value is cut into keys as the adds cut it (Tokenize for plain values,
// TokenizeRegex for wildcard ones); the engine answers exact keys and
// patterns from its write cache and its files. Several tokens are answered by
// intersecting the per-token sets.
#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"

#include "CTreeDatabase/ResultSet.h"
#include "Utils/RegExChars.h"

namespace I2 {

namespace {

// A name longer than this may be a token cut at the 24-byte key length.
constexpr size_t LONG_NAME_BYTES = 23;

bool IsPattern(const std::string& value) {
    return HasRegEx(value) != std::string::npos;
}

// The ids of one token: a pattern search for a token with a wildcard
// character, else an exact search.
CKoError SearchToken(SearchAccelerator& accel, const std::string& token, char delimiter, ResultSet& out) {
    if (IsPattern(token))
        return accel.PatternSearch(token, delimiter, out);
    return accel.SearchAccelerator::Search(token, out);
}

// The ids found under every token. Nothing reaches the caller's sets when a
// search fails.
CKoError IntersectTokens(SearchAccelerator& accel, const std::vector<std::string>& tokens, char delimiter,
                         ResultSet& all) {
    CKoError err = SearchToken(accel, tokens.front(), delimiter, all);
    if (err.IsError())
        return err.Push(FX_LOC);
    for (size_t i = 1; i < tokens.size(); ++i) {
        ResultSet one;
        err = SearchToken(accel, tokens[i], delimiter, one);
        if (err.IsError())
            return err.Push(FX_LOC);
        (void)all.Intersect(one);  // cannot fail
    }
    return CKoError::Success();
}

// A wildcard value of several tokens: the search of the whole pattern into a
// set of its own, then the token intersection. Both sets are added (never
// assigned, so that ids the caller's set held stay) once both succeeded.
template <class WholeSearch>
CKoError SearchPatternTokens(SearchAccelerator& accel, const std::vector<std::string>& tokens, char delimiter,
                             WholeSearch&& wholeSearch, ResultSet& out) {
    ResultSet whole;
    CKoError err = wholeSearch(whole);
    if (err.IsError())
        return err.Push(FX_LOC);
    ResultSet all;
    err = IntersectTokens(accel, tokens, delimiter, all);
    if (err.IsError())
        return err.Push(FX_LOC);
    out.Add(whole);
    out.Add(all);
    return CKoError::Success();
}

// A plain value: one token is one exact search into `one`; several are
// intersected into `several`.
CKoError SearchPlain(SearchAccelerator& accel, const std::string& value, ResultSet& one, ResultSet& several) {
    std::vector<std::string> tokens;
    accel.Tokenize(value.c_str(), tokens);
    if (tokens.empty())
        return CKoError::Success();
    if (tokens.size() == 1)
        return accel.SearchAccelerator::Search(tokens.front(), one);
    ResultSet all;
    CKoError err = IntersectTokens(accel, tokens, '\0', all);
    if (err.IsError())
        return err.Push(FX_LOC);
    several.Add(all);
    return CKoError::Success();
}

}  // namespace

CKoError FnameSearchAccelerator::Search(const std::string& name, char delimiter, ResultSet& result) {
    if (!IsPattern(name))
        return SearchPlain(*this, name, result, result);

    std::vector<std::string> tokens;
    TokenizeRegex(name.c_str(), tokens);
    if (tokens.empty())
        return CKoError::Success();
    if (tokens.size() == 1)
        return PatternSearch(name, delimiter, result);
    CKoError err = SearchPatternTokens(
        *this, tokens, delimiter, [&](ResultSet& whole) { return PatternSearch(name, delimiter, whole); }, result);
    return err.Push(FX_LOC);
}

CKoError FnameSearchAccelerator::SearchAndGiveProbableResults(const std::string& name, char delimiter,
                                                              ResultSet& result, ResultSet& probable) {
    if (!IsPattern(name)) {
        // The whole length counts, separators included: a 24-byte search
        // token also matches every stored key cut from a longer token.
        ResultSet& one = name.size() > LONG_NAME_BYTES ? probable : result;
        return SearchPlain(*this, name, one, probable);
    }

    std::vector<std::string> tokens;
    TokenizeRegex(name.c_str(), tokens);
    if (tokens.empty())
        return CKoError::Success();
    if (tokens.size() == 1) {
        CKoError err = PatternSearchAndGiveProbableTruncatedIds(name, delimiter, result, probable);
        return err.Push(FX_LOC);
    }
    // The ids of keys the whole pattern matches go straight to `result`.
    CKoError err = SearchPatternTokens(
        *this, tokens, delimiter,
        [&](ResultSet& whole) { return PatternSearchAndGiveProbableTruncatedIds(name, delimiter, result, whole); },
        probable);
    return err.Push(FX_LOC);
}

CKoError ExtnSearchAccelerator::Search(const std::string& extension, char delimiter, ResultSet& result) {
    if (IsPattern(extension))
        return PatternSearch(extension, delimiter, result);
    return SearchPlain(*this, extension, result, result);
}

CKoError PrefixNumKeySearchAccelerator::Search(uint16_t prefix, uint64_t value, ResultSet& result) {
    char key[PREFIXED_KEY_BYTES];
    MakeKey(prefix, value, key);
    return SearchAccelerator::Search(std::string(key, sizeof(key)), result);
}

CKoError PrefixNumKeySearchAccelerator::Search(uint16_t prefix, const std::vector<uint64_t>& values,
                                               ResultSet& result) {
    std::vector<std::string> keys;
    keys.reserve(values.size());
    for (uint64_t value : values) {
        char key[PREFIXED_KEY_BYTES];
        MakeKey(prefix, value, key);
        keys.emplace_back(key, sizeof(key));
    }
    return SearchAccelerator::Search(keys, result);
}

}  // namespace I2
