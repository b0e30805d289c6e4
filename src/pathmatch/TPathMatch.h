#pragma once
// Wildcard path matcher over UTF-8 text.
//
// Owns a byte matcher and a code-point matcher. A wildcard pattern holding
// '?' or '[' is matched on code points, so that each consumes one whole
// character; any other pattern is matched on bytes. A text that is not valid
// UTF-8 is matched on bytes. See TPathMatchTemplate for the matching rules.
//
// TPathMatchUnc maps Windows UNC paths ("\\server\share") to "\UNC-NT_server\share"
// in both pattern and text.
#include "pathmatch/ConvertUTF.h"
#include "pathmatch/TPathMatchTemplate.h"

namespace I2 {

class TPathMatch : public OXTDebuggable {
public:
    // Code points in a converted pattern or text (one more holds the terminator).
    static constexpr size_t kMaxCodePoints = 1029;
    // Bytes of a next base name converted back to UTF-8 (one more holds the terminator).
    static constexpr size_t kMaxBasenameBytes = 1024;

    TPathMatch();
    ~TPathMatch() override;

    // 0, or -1 (logged): too long, no delimiter for base-name-only wildcards,
    // or not valid UTF-8 where code points are needed. A refused pattern
    // matches nothing.
    virtual int initialize(const char* pattern, bool useWildcards, bool basenameWildcardsOnly);
    virtual bool match(const char* text);

    // out must hold 1026 bytes. Results as TPathMatchTemplate::getNextBasename;
    // 0 as well when the code-point component does not convert back.
    int getNextBasename(char* out);
    // 0 match, 1 no match; the pattern is used as given (no escapes, no folding).
    int fnmatch(const char* pattern, const char* text, int flags, bool codePoints);

    void setDelimiter(char delimiter);
    char getDelimiter() const { return m_byteMatcher.getDelimiter(); }
    void setEscape(char escape);
    char getEscape() const { return m_byteMatcher.getEscape(); }
    void caseSensitive();
    void caseInsensitive();
    bool getCaseSensitivity() const { return m_byteMatcher.getCaseSensitivity(); }

    bool nextBasenameExists() const;
    bool isRecursiveMatch() const;
    bool isMatchEverything() const;
    bool isLiteralMatch() const;

    static const char* convError(ConversionResult result);

private:
    // Converts a 0-terminated UTF-8 text into out (kMaxCodePoints + 1 units), terminated.
    static ConversionResult toCodePoints(const char* text, UTF32* out);
    void refuseBoth();

    TPathMatchTemplate<char> m_byteMatcher;
    TPathMatchTemplate<unsigned int> m_codePointMatcher;
    bool m_codePointMode = false;
    bool m_lastMatchCodePoints = false;
};

class TPathMatchUnc : public TPathMatch {
public:
    int initialize(const char* pattern, bool useWildcards, bool basenameWildcardsOnly) override;
    bool match(const char* text) override;
};

}  // namespace I2
