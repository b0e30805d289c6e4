#pragma once
// Wildcard matcher over one unit type: bytes (char) or code points (unsigned int).
//
// A modified fnmatch: '*', '?', bracket classes, a configurable delimiter and
// escape unit, a double star ("/**/" or a trailing "/**") that crosses
// delimiters, ASCII case folding, and a record of where the pattern continues
// when a text ends at a component boundary (see getNextBasename).
//
// Stars backtrack recursively, one call level per star run. Once a match has
// tried more star positions than the memo threshold, failed sub-matches and
// failed star-loop tails are remembered by (pattern position, text position),
// so that patterns such as "*a*a*a*a*b" answer in time proportional to (star
// runs x text length); a remembered outcome replays the state the failed part
// leaves behind, so results do not depend on the memo.
//
// A failed initialize leaves a pattern that matches nothing.
#include <cstddef>
#include <cstdint>

#include "platform/base/EvDebug.h"

namespace I2 {

class TPathMatch;

// fnmatch flags.
enum : int {
    PM_NOESCAPE = 1,  // the escape unit has no special meaning
    PM_PATHNAME = 2,  // delimiter-aware; enables the double star
    PM_PERIOD = 4,    // a leading period (of the text or a component) must be literal
};

template <typename T>
class TPathMatchTemplate : public OXTDebuggable {
public:
    // Room for the stored pattern, escapes included; one more unit holds the terminator.
    static constexpr size_t kMaxPatternUnits = 1025;
    // Star positions tried in one match after which failures are remembered.
    static constexpr size_t kDefaultMemoAfterCalls = 4096;

    TPathMatchTemplate();
    ~TPathMatchTemplate() override;

    // 0, or -1 (logged) when the pattern is too long or, for base-name-only
    // wildcards, has no delimiter.
    int initialize(const T* pattern, bool useWildcards, bool basenameWildcardsOnly);
    bool match(const T* text);
    // 0 no next base name; 1 out holds the literal start of a wildcard
    // component; 2 out holds a literal component; 3 no literal start.
    // out must hold kMaxPatternUnits + 1 units.
    int getNextBasename(T* out);
    // 0 match, 1 no match.
    int fnmatch(const T* pattern, const T* text, int flags);
    // 1 unit in the class, 0 not, -1 not a valid class. pattern points after '['.
    int rangematch(const T* pattern, int unit, int flags, const T** next);

    void setDelimiter(T delimiter);
    T getDelimiter() const { return m_delimiter; }
    void setEscape(T escape) { m_escape = escape; }
    T getEscape() const { return m_escape; }
    void caseSensitive() { m_foldCase = false; }
    void caseInsensitive() { m_foldCase = true; }
    bool getCaseSensitivity() const { return !m_foldCase; }

    bool nextBasenameExists() const { return m_nextBasename != nullptr; }
    bool isRecursiveMatch() const { return m_recursiveMatch; }
    bool isMatchEverything() const { return m_matchEverything; }
    bool isLiteralMatch() const { return m_literalMatch; }

    // Tests compare matching with and without the memo (0 remembers from the start).
    void setMemoAfterCalls(size_t calls) { m_memoAfterCalls = calls; }

    static const T* myStrrchr(const T* s, T unit);
    static size_t myStrlen(const T* s);
    static T* myStrcpy(T* dest, const T* src);
    static const T* myStrchr(const T* s, T unit);

private:
    friend class TPathMatch;
    struct MatchContext;
    struct MatchOutcome;

    int doFnmatch(const T* p, const T* s, int flags, MatchContext& ctx);
    int nestedFnmatch(const T* p, const T* s, int flags, MatchContext& ctx);
    void setNextAfterDelimiter(const T* next, MatchContext& ctx);
    void setRecursive(MatchContext& ctx);
    void startMemo(MatchContext& ctx);
    void replay(const MatchOutcome& outcome, MatchContext& ctx);
    T fold(T unit) const;
    // Leaves a pattern that matches nothing.
    void refuse();

    bool m_foldCase = false;
    T m_delimiter = '/';
    T m_escape = '\\';
    const T* m_nextBasename = nullptr;
    bool m_recursiveMatch = false;
    bool m_matchEverything = false;
    bool m_literalMatch = false;
    const T* m_matchText = nullptr;
    T m_pattern[kMaxPatternUnits + 1] = {};
    T m_emptyText[4] = {};
    bool m_refused = false;  // the last initialize failed
    size_t m_memoAfterCalls = kDefaultMemoAfterCalls;
};

extern template class TPathMatchTemplate<char>;
extern template class TPathMatchTemplate<unsigned int>;

}  // namespace I2
