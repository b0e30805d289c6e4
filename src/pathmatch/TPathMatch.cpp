/*
 * Chooses whether matching runs on UTF-8 bytes or on code points, converting in fixed stack
 * buffers and falling back to the byte matcher when a text does not convert. initialize sets the
 * mode, and match or fnmatch records which matcher ran last. getNextBasename and the is/exists
 * queries ask that matcher, so they must follow the match they describe. Setters forward to both
 * matchers to keep them alike, while getters read only the byte matcher. TPathMatchUnc rewrites
 * UNC paths before calling the base.
 */
#include "pathmatch/TPathMatch.h"

#include <cstring>
#include <string>

namespace I2 {

TPathMatch::TPathMatch() {
    setDebugPrefix("PNMATCH");
}

TPathMatch::~TPathMatch() = default;

const char* TPathMatch::convError(ConversionResult result) {
    switch (result) {
        case conversionOK:
            return "conversion OK";
        case sourceExhausted:
            return "source exhausted";
        case targetExhausted:
            return "target exhausted";
        case sourceIllegal:
            return "source illegal";
    }
    return "unknown error";
}

// Writes at most kMaxCodePoints units, leaving the last slot for the terminator, so a longer text
// gives targetExhausted. The terminator goes where conversion stopped, even on failure.
ConversionResult TPathMatch::toCodePoints(const char* text, UTF32* out) {
    const UTF8* source = reinterpret_cast<const UTF8*>(text);
    const UTF8* sourceEnd = source + strlen(text);
    UTF32* target = out;
    ConversionResult r = ConvertUTF8toUTF32(&source, sourceEnd, &target, out + kMaxCodePoints, strictConversion);
    *target = 0;
    return r;
}

void TPathMatch::refuseBoth() {
    m_byteMatcher.refuse();
    m_codePointMatcher.refuse();
}

int TPathMatch::initialize(const char* pattern, bool useWildcards, bool basenameWildcardsOnly) {
    // Code points are used only for wildcard patterns holding '[' or '?'; a pattern whose only
    // wildcard is '*' stays on bytes.
    if (useWildcards && (strchr(pattern, '[') != nullptr || strchr(pattern, '?') != nullptr)) {
        UTF32 codePoints[kMaxCodePoints + 1];
        ConversionResult r = toCodePoints(pattern, codePoints);
        // Illegal UTF-8, or more than 1029 code points, refuses the pattern.
        if (r != conversionOK) {
            debug(1, "initialize: %s converting to Unicode\n", convError(r));
            refuseBoth();
            return -1;
        }
        m_codePointMode = true;
        // The byte form serves texts that are not valid UTF-8; its own refusal
        // only makes those texts match nothing.
        (void)m_byteMatcher.initialize(pattern, useWildcards, basenameWildcardsOnly);
        int result = m_codePointMatcher.initialize(codePoints, useWildcards, basenameWildcardsOnly);
        // The code-point result decides; on failure the byte matcher is refused too.
        if (result != 0) refuseBoth();
        return result;
    }
    // The code-point matcher is left untouched; match never consults it in this mode.
    m_codePointMode = false;
    int result = m_byteMatcher.initialize(pattern, useWildcards, basenameWildcardsOnly);
    if (result != 0) refuseBoth();
    return result;
}

bool TPathMatch::match(const char* text) {
    // Cleared first, so the queries read the byte matcher unless the code-point path runs.
    m_lastMatchCodePoints = false;
    if (m_codePointMode) {
        UTF32 codePoints[kMaxCodePoints + 1];
        ConversionResult r = toCodePoints(text, codePoints);
        // A text that is not valid UTF-8, or is too long, is matched on bytes against the byte
        // form of the pattern.
        if (r != conversionOK) {
            debug(1, "match: %s converting to Unicode\n", convError(r));
            return m_byteMatcher.match(text);
        }
        m_lastMatchCodePoints = true;
        return m_codePointMatcher.match(codePoints);
    }
    return m_byteMatcher.match(text);
}

int TPathMatch::getNextBasename(char* out) {
    if (!m_lastMatchCodePoints) return m_byteMatcher.getNextBasename(out);
    UTF32 component[TPathMatchTemplate<unsigned int>::kMaxPatternUnits + 1];
    int result = m_codePointMatcher.getNextBasename(component);
    // 0 means there is no next base name; 3 means an empty component, which is returned without
    // conversion.
    if (result == 0) return 0;
    if (result == 3) {
        out[0] = 0;
        return 3;
    }
    const UTF32* source = component;
    const UTF32* sourceEnd = component + TPathMatchTemplate<unsigned int>::myStrlen(component);
    UTF8* target = reinterpret_cast<UTF8*>(out);
    // Strict: a surrogate code point in the component stops conversion.
    ConversionResult r = ConvertUTF32toUTF8(&source, sourceEnd, &target, target + kMaxBasenameBytes, strictConversion);
    // Reported as 0, as though there were no next base name.
    if (r != conversionOK) {
        debug(1, "getNextBasename: %s converting to UTF-8\n", convError(r));
        out[0] = 0;
        return 0;
    }
    *target = 0;
    return result;
}

int TPathMatch::fnmatch(const char* pattern, const char* text, int flags, bool codePoints) {
    m_lastMatchCodePoints = false;
    // Here the caller chooses the mode, not the pattern; if either string fails to convert,
    // matching falls back to bytes on the originals.
    if (!codePoints) return m_byteMatcher.fnmatch(pattern, text, flags);
    UTF32 patternPoints[kMaxCodePoints + 1];
    UTF32 textPoints[kMaxCodePoints + 1];
    ConversionResult r = toCodePoints(pattern, patternPoints);
    if (r != conversionOK) {
        debug(1, "fnmatch: overrun1 (%s) converting to Unicode\n", convError(r));
        return m_byteMatcher.fnmatch(pattern, text, flags);
    }
    r = toCodePoints(text, textPoints);
    if (r != conversionOK) {
        debug(1, "fnmatch: overrun2 (%s) converting to Unicode\n", convError(r));
        return m_byteMatcher.fnmatch(pattern, text, flags);
    }
    m_lastMatchCodePoints = true;
    int result = m_codePointMatcher.fnmatch(patternPoints, textPoints, flags);
    // The converted pattern dies with this call: a next base name pointing into
    // it could not be read later.
    const unsigned int* next = m_codePointMatcher.m_nextBasename;
    // Only a pointer into the local buffer, terminator slot included, is cleared; a pointer into
    // the matcher's own storage survives.
    if (next >= patternPoints && next < patternPoints + kMaxCodePoints + 1) m_codePointMatcher.m_nextBasename = nullptr;
    return result;
}

void TPathMatch::setDelimiter(char delimiter) {
    m_byteMatcher.setDelimiter(delimiter);
    // Goes through unsigned char, so a byte above 0x7F keeps its value: (char)0xE9 becomes 233,
    // not a sign-extended number.
    m_codePointMatcher.setDelimiter(static_cast<unsigned char>(delimiter));
}

void TPathMatch::setEscape(char escape) {
    m_byteMatcher.setEscape(escape);
    m_codePointMatcher.setEscape(static_cast<unsigned char>(escape));
}

void TPathMatch::caseSensitive() {
    m_byteMatcher.caseSensitive();
    m_codePointMatcher.caseSensitive();
}

void TPathMatch::caseInsensitive() {
    m_byteMatcher.caseInsensitive();
    m_codePointMatcher.caseInsensitive();
}

// These queries are routed by the last match; after a byte fallback they describe the byte
// matcher.
bool TPathMatch::nextBasenameExists() const {
    return m_lastMatchCodePoints ? m_codePointMatcher.nextBasenameExists() : m_byteMatcher.nextBasenameExists();
}

bool TPathMatch::isRecursiveMatch() const {
    return m_lastMatchCodePoints ? m_codePointMatcher.isRecursiveMatch() : m_byteMatcher.isRecursiveMatch();
}

bool TPathMatch::isMatchEverything() const {
    return m_lastMatchCodePoints ? m_codePointMatcher.isMatchEverything() : m_byteMatcher.isMatchEverything();
}

bool TPathMatch::isLiteralMatch() const {
    return m_lastMatchCodePoints ? m_codePointMatcher.isLiteralMatch() : m_byteMatcher.isLiteralMatch();
}

namespace {

// "\\server\share..." becomes "\UNC-NT_server\share..."; anything else is unchanged.
bool uncForm(const char* path, std::string& out) {
    // Needs two leading backslashes; the second is read only when the first is one, so an empty
    // path stops at the first test.
    if (path[0] != '\\' || path[1] != '\\') return false;
    out = "\\UNC-NT_";
    // Worked: \\srv\share becomes \UNC-NT_srv\share, with the prefix taking the place of the two
    // backslashes.
    out += path + 2;
    return true;
}

}  // namespace

int TPathMatchUnc::initialize(const char* pattern, bool useWildcards, bool basenameWildcardsOnly) {
    std::string unc;
    // The rewritten pattern is what the matchers store, so match must rewrite texts the same way.
    if (uncForm(pattern, unc)) return TPathMatch::initialize(unc.c_str(), useWildcards, basenameWildcardsOnly);
    return TPathMatch::initialize(pattern, useWildcards, basenameWildcardsOnly);
}

bool TPathMatchUnc::match(const char* text) {
    std::string unc;
    // The converted text must outlive the match: the matcher keeps a pointer to it
    // only for the duration of the call.
    if (uncForm(text, unc)) return TPathMatch::match(unc.c_str());
    return TPathMatch::match(text);
}

}  // namespace I2
