#include "pathmatch/TPathMatchTemplate.h"

#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

namespace I2 {

namespace {

// Unit values compare unsigned: a byte above 0x7F is not negative.
inline unsigned unitValue(char unit) { return static_cast<unsigned char>(unit); }
inline unsigned unitValue(unsigned int unit) { return unit; }

template <typename T>
bool isWildcard(T unit) {
    return unit == '*' || unit == '[' || unit == '?';
}

}  // namespace

// What a failed sub-match, or the failed tail of a star loop, leaves behind.
// Replaying it has the same effect as running it again.
template <typename T>
struct TPathMatchTemplate<T>::MatchOutcome {
    uint32_t nextOffset = 0;  // nextBasename candidate, from the pattern start
    uint8_t known : 1 = 0;
    uint8_t hasCalls : 1 = 0;  // at least one sub-match ran (else the outcome changes nothing)
    uint8_t literalEnd : 1 = 0;
    uint8_t setsRecursive : 1 = 0;
    uint8_t nextWasEmpty : 1 = 0;  // emptyText whatever recursiveMatch was on entry
    uint8_t nextKind : 2 = 0;      // 0 none, 1 after a delimiter, 2 the root rule

    // The effect of `first` followed by `then`.
    static MatchOutcome compose(const MatchOutcome& first, const MatchOutcome& then) {
        if (!then.hasCalls) return first;
        if (!first.hasCalls) return then;
        MatchOutcome r = then;
        r.setsRecursive = first.setsRecursive | then.setsRecursive;
        if (then.nextKind == 0) {
            r.nextKind = first.nextKind;
            r.nextOffset = first.nextOffset;
            r.nextWasEmpty = first.nextWasEmpty;
        } else if (then.nextKind == 1) {
            r.nextWasEmpty = then.nextWasEmpty | first.setsRecursive;
        }
        return r;
    }
};

// State of one top-level match, shared by its backtracking calls.
//
// Every change a failed sub-match can leave behind (nextBasename,
// recursiveMatch, literalMatch; matchEverything is only set on success) is
// stamped with a sequence number, so that a finished sub-match can tell which
// of them it made and the memo can replay them.
//
// The memo has two tables over (position after a star run, text position):
// failed sub-matches, and failed star-loop tails (the sub-matches a star
// loop tries from a text position on). With both, each pair is worked out
// once, so a match costs (star runs x text length) steps.
template <typename T>
struct TPathMatchTemplate<T>::MatchContext {
    // Up to this many entries per table the memo is flat; beyond, hashed.
    static constexpr size_t kFlatMemoLimit = size_t{1} << 22;
    static constexpr uint32_t kNoRow = UINT32_MAX;

    const T* patternStart = nullptr;
    const T* textStart = nullptr;
    bool inMatch = false;  // run by match(): the root rule applies
    size_t steps = 0;  // star-loop positions tried so far
    uint64_t seq = 0;
    uint64_t lastRecursiveSeq = 0;
    uint64_t lastNextSeq = 0;
    uint8_t lastNextKind = 0;
    bool lastNextWasEmpty = false;
    const T* lastNextPattern = nullptr;

    bool memoActive = false;
    std::vector<uint32_t> rowOf;  // pattern offset -> memo row
    size_t stride = 0;            // text positions per row
    // Zeroed memory is an empty table; calloc leaves untouched pages unwritten.
    struct FreeDeleter {
        void operator()(MatchOutcome* p) const { std::free(p); }
    };
    std::unique_ptr<MatchOutcome[], FreeDeleter> tables[2];  // [0] sub-matches, [1] loop tails
    std::unique_ptr<std::unordered_map<uint64_t, MatchOutcome>> maps[2];
    std::vector<const T*> visited;  // positions tried by the star loops under way, innermost last

    // Null when the pattern position has no row (then nothing is remembered).
    MatchOutcome* slot(int table, const T* p, const T* s) {
        const size_t po = static_cast<size_t>(p - patternStart);
        if (po >= rowOf.size() || rowOf[po] == kNoRow) return nullptr;
        const size_t so = static_cast<size_t>(s - textStart);
        if (maps[table]) return &(*maps[table])[(static_cast<uint64_t>(rowOf[po]) << 32) | so];
        return &tables[table][rowOf[po] * stride + so];
    }
};

template <typename T>
TPathMatchTemplate<T>::TPathMatchTemplate() {
    setDebugPrefix("PNMATCHTEMPL");
}

template <typename T>
TPathMatchTemplate<T>::~TPathMatchTemplate() = default;

template <typename T>
T TPathMatchTemplate<T>::fold(T unit) const {
    if (m_foldCase && unit >= 'A' && unit <= 'Z') return static_cast<T>(unit + 32);
    return unit;
}

template <typename T>
void TPathMatchTemplate<T>::refuse() {
    m_pattern[0] = 0;
    m_refused = true;
}

template <typename T>
int TPathMatchTemplate<T>::initialize(const T* pattern, bool useWildcards, bool basenameWildcardsOnly) {
    m_literalMatch = false;
    size_t n = 0;
    // Copies [from, to) inserting an escape before each wildcard and escape unit.
    auto copyEscaped = [&](const T* from, const T* to, const char* escapedMsg, const char* otherMsg) {
        for (const T* q = from; q != to; ++q) {
            if (isWildcard(*q) || *q == m_escape) {
                n += 2;
                if (n > kMaxPatternUnits) {
                    debug(1, "%s", escapedMsg);
                    return false;
                }
                m_pattern[n - 2] = m_escape;
                m_pattern[n - 1] = *q;
            } else {
                n += 1;
                if (n > kMaxPatternUnits) {
                    debug(1, "%s", otherMsg);
                    return false;
                }
                m_pattern[n - 1] = *q;
            }
        }
        return true;
    };
    const T* end = pattern + myStrlen(pattern);
    if (!useWildcards) {
        if (!copyEscaped(pattern, end, "pattern too long (path buffer overrun 4)\n",
                         "pattern too long (path buffer overrun 5)\n")) {
            refuse();
            return -1;
        }
    } else if (!basenameWildcardsOnly) {
        if (static_cast<size_t>(end - pattern) > kMaxPatternUnits) {
            debug(1, "pattern too long (path buffer overrun 1)\n");
            refuse();
            return -1;
        }
        for (const T* q = pattern; q != end; ++q) m_pattern[n++] = *q;
    } else {
        const T* last = myStrrchr(pattern, m_delimiter);
        if (last == nullptr) {
            debug(1, "pattern contains no delimiter 0x%X\n", unitValue(m_delimiter));
            refuse();
            return -1;
        }
        if (!copyEscaped(pattern, last, "pattern too long (path buffer overrun 2)\n",
                         "pattern too long (path buffer overrun 3)\n")) {
            refuse();
            return -1;
        }
        for (const T* q = last; q != end; ++q) {
            if (++n > kMaxPatternUnits) {
                debug(1, "pattern too long (path buffer overrun 3)\n");
                refuse();
                return -1;
            }
            m_pattern[n - 1] = *q;
        }
    }
    m_pattern[n] = 0;
    if (m_foldCase) {
        for (size_t i = 0; i < n; ++i) {
            if (m_pattern[i] >= 'A' && m_pattern[i] <= 'Z') m_pattern[i] = static_cast<T>(m_pattern[i] + 32);
        }
    }
    m_refused = false;
    return 0;
}

template <typename T>
bool TPathMatchTemplate<T>::match(const T* text) {
    m_nextBasename = nullptr;
    m_recursiveMatch = false;
    m_matchEverything = false;
    m_matchText = text;
    if (m_refused) {
        m_literalMatch = false;
        return false;
    }
    MatchContext ctx;
    ctx.patternStart = m_pattern;
    ctx.textStart = text;
    ctx.inMatch = true;
    return doFnmatch(m_pattern, text, PM_PATHNAME, ctx) == 0;
}

template <typename T>
int TPathMatchTemplate<T>::fnmatch(const T* pattern, const T* text, int flags) {
    MatchContext ctx;
    ctx.patternStart = pattern;
    ctx.textStart = text;
    return doFnmatch(pattern, text, flags, ctx);
}

template <typename T>
void TPathMatchTemplate<T>::setNextAfterDelimiter(const T* next, MatchContext& ctx) {
    m_nextBasename = m_recursiveMatch ? m_emptyText : next;
    ctx.lastNextSeq = ++ctx.seq;
    ctx.lastNextKind = 1;
    ctx.lastNextPattern = next;
    ctx.lastNextWasEmpty = m_nextBasename == m_emptyText;
}

template <typename T>
void TPathMatchTemplate<T>::setRecursive(MatchContext& ctx) {
    m_recursiveMatch = true;
    ctx.lastRecursiveSeq = ++ctx.seq;
}

template <typename T>
void TPathMatchTemplate<T>::startMemo(MatchContext& ctx) {
    ctx.memoActive = true;
    const T* pattern = ctx.patternStart;
    const size_t patternLen = myStrlen(pattern);
    ctx.rowOf.assign(patternLen + 2, MatchContext::kNoRow);
    // Sub-matches start after a star run, or after the delimiter that follows one.
    uint32_t rows = 0;
    for (size_t i = 0; i < patternLen; ++i) {
        if (pattern[i] != '*' || pattern[i + 1] == '*') continue;
        ctx.rowOf[i + 1] = rows++;
        if (pattern[i + 1] == m_delimiter) ctx.rowOf[i + 2] = rows++;
    }
    ctx.stride = myStrlen(ctx.textStart) + 1;
    for (int t = 0; t < 2; ++t) {
        MatchOutcome* flat = nullptr;
        if (rows != 0 && ctx.stride <= MatchContext::kFlatMemoLimit / rows) {
            flat = static_cast<MatchOutcome*>(std::calloc(rows * ctx.stride, sizeof(MatchOutcome)));
        }
        if (flat != nullptr) {
            ctx.tables[t].reset(flat);
        } else {
            ctx.maps[t] = std::make_unique<std::unordered_map<uint64_t, MatchOutcome>>();
        }
    }
}

template <typename T>
void TPathMatchTemplate<T>::replay(const MatchOutcome& o, MatchContext& ctx) {
    if (!o.hasCalls) return;
    const T* next = ctx.patternStart + o.nextOffset;
    if (o.nextKind == 1) {
        m_nextBasename = (m_recursiveMatch || o.nextWasEmpty) ? m_emptyText : next;
        ctx.lastNextSeq = ++ctx.seq;
        ctx.lastNextKind = 1;
        ctx.lastNextPattern = next;
        ctx.lastNextWasEmpty = m_nextBasename == m_emptyText;
    } else if (o.nextKind == 2) {
        m_nextBasename = next;
        ctx.lastNextSeq = ++ctx.seq;
        ctx.lastNextKind = 2;
        ctx.lastNextPattern = next;
        ctx.lastNextWasEmpty = false;
    }
    if (o.setsRecursive) setRecursive(ctx);
    m_literalMatch = o.literalEnd;
}

template <typename T>
int TPathMatchTemplate<T>::nestedFnmatch(const T* p, const T* s, int flags, MatchContext& ctx) {
    if (!ctx.memoActive && ctx.steps > m_memoAfterCalls) startMemo(ctx);
    if (ctx.memoActive) {
        const MatchOutcome* o = ctx.slot(0, p, s);
        if (o != nullptr && o->known) {
            replay(*o, ctx);
            return 1;
        }
    }
    const uint64_t seq0 = ctx.seq;
    const int result = doFnmatch(p, s, flags, ctx);
    if (result != 0 && ctx.memoActive) {
        if (MatchOutcome* o = ctx.slot(0, p, s)) {
            MatchOutcome r;
            r.known = 1;
            r.hasCalls = 1;
            r.literalEnd = m_literalMatch;
            r.setsRecursive = ctx.lastRecursiveSeq > seq0;
            if (ctx.lastNextSeq > seq0) {
                r.nextKind = ctx.lastNextKind;
                r.nextOffset = static_cast<uint32_t>(ctx.lastNextPattern - ctx.patternStart);
                r.nextWasEmpty = ctx.lastNextWasEmpty;
            }
            *o = r;
        }
    }
    return result;
}

template <typename T>
int TPathMatchTemplate<T>::doFnmatch(const T* p, const T* s, int flags, MatchContext& ctx) {
    m_literalMatch = true;
    const bool pathname = (flags & PM_PATHNAME) != 0;
    const bool period = (flags & PM_PERIOD) != 0;
    // A leading period: at the start of the whole text (not of this
    // sub-match) or, delimiter-aware, after a delimiter. Only a period
    // written in the pattern matches it.
    auto leadingPeriod = [&](const T* at) {
        return *at == '.' && period && (at == ctx.textStart || (pathname && at[-1] == m_delimiter));
    };
    T c = 0;
    T prev = 0;
    bool doubleStar = false;
    for (;;) {
        prev = c;
        c = *p++;
        if (c == 0) return *s == 0 ? 0 : 1;
        if (c == '?') {
            m_literalMatch = false;
            if (*s == 0) return 1;
            if (*s == m_delimiter && pathname) return 1;
            if (leadingPeriod(s)) return 1;
            ++s;
            continue;
        }
        if (c == '*') {
            m_literalMatch = false;
            size_t run = 1;
            while (*p == '*') {
                ++p;
                ++run;
            }
            c = *p;
            const T* const delimiterAt = p;  // where c stands
            // prev is 0 for a run at the very start: no unit before it.
            const bool isDouble = run >= 2 && pathname && prev != 0 && prev == m_delimiter &&
                                  (c == 0 || c == m_delimiter);
            if (isDouble) {
                setRecursive(ctx);
                doubleStar = true;
                if (c == m_delimiter) ++p;
            }
            if (!isDouble && leadingPeriod(s)) return 1;
            if (c == 0) {
                if (isDouble) {
                    m_matchEverything = true;
                    return 0;
                }
                if (pathname) return myStrchr(s, m_delimiter) == nullptr ? 0 : 1;
                return 0;
            }
            if (c == m_delimiter && pathname && !isDouble) {
                const T* next = myStrchr(s, m_delimiter);
                if (next == nullptr) {
                    setNextAfterDelimiter(delimiterAt + 1, ctx);
                    return 1;
                }
                s = next;
                continue;  // the delimiter now meets the delimiter
            }
            // A sub-match that starts with a plain unit fails at once on a
            // different text unit, leaving only literalMatch set: no call needed.
            const T first = *p;
            const bool plainFirst = first != 0 && !isWildcard(first) &&
                                    !(first == m_escape && (flags & PM_NOESCAPE) == 0);
            auto failsAtOnce = [&](const T* at) { return plainFirst && first != fold(*at); };
            const bool rememberTails = ctx.memoActive;
            const size_t visitedBase = ctx.visited.size();  // this loop's positions follow
            MatchOutcome tail;  // the remembered tail the loop ended on, if any
            for (const T* at = s; *at != 0;) {
                ++ctx.steps;
                if (rememberTails) {
                    if (const MatchOutcome* known = ctx.slot(1, p, at); known != nullptr && known->known) {
                        replay(*known, ctx);
                        tail = *known;
                        break;
                    }
                    ctx.visited.push_back(at);
                }
                if (failsAtOnce(at)) {
                    m_literalMatch = true;
                } else if (nestedFnmatch(p, at, flags, ctx) == 0) {
                    ctx.visited.resize(visitedBase);
                    return 0;
                }
                if (doubleStar) {
                    const T* next = myStrchr(at, m_delimiter);
                    if (next == nullptr) break;
                    at = next + 1;
                } else {
                    if (*at == m_delimiter && pathname) break;
                    ++at;
                }
            }
            // Every position tried failed: remember each tail, last first.
            for (size_t i = ctx.visited.size(); i > visitedBase; --i) {
                const T* at = ctx.visited[i - 1];
                MatchOutcome step;
                if (failsAtOnce(at)) {
                    step.hasCalls = 1;
                    step.literalEnd = 1;
                } else {
                    const MatchOutcome* call = ctx.slot(0, p, at);
                    if (call == nullptr || !call->known) break;
                    step = *call;
                }
                tail = MatchOutcome::compose(step, tail);
                tail.known = 1;
                if (MatchOutcome* slot = ctx.slot(1, p, at)) *slot = tail;
            }
            ctx.visited.resize(visitedBase);
            if (c == m_delimiter) setNextAfterDelimiter(delimiterAt + 1, ctx);
            return 1;
        }
        if (c == '[') {
            m_literalMatch = false;
            if (*s == 0) return 1;
            if (*s == m_delimiter && pathname) return 1;
            if (leadingPeriod(s)) return 1;
            const T* next = nullptr;
            const int r = rangematch(p, static_cast<int>(unitValue(fold(*s))), flags, &next);
            if (r == 1) {
                p = next;
                ++s;
                continue;
            }
            if (r == 0) return 1;
            // Not a valid class: the '[' is an ordinary unit.
        }
        if (c == m_escape && (flags & PM_NOESCAPE) == 0) {
            c = *p;
            if (c == 0) {
                c = m_escape;  // a lone escape at the end stands for itself
            } else {
                ++p;
            }
        }
        const T t = *s;
        if (t != 0) ++s;
        if (t == 0) {
            if (c == m_delimiter) {
                setNextAfterDelimiter(p, ctx);
            } else if (ctx.inMatch && m_matchText != nullptr && m_matchText[0] == m_delimiter &&
                       m_matchText[1] == 0 && m_pattern[0] == m_delimiter) {
                // The root rule: a text of just the delimiter continues with
                // the stored pattern's first component.
                m_nextBasename = m_pattern + 1;
                ctx.lastNextSeq = ++ctx.seq;
                ctx.lastNextKind = 2;
                ctx.lastNextPattern = m_pattern + 1;
                ctx.lastNextWasEmpty = false;
            }
        }
        if (c != fold(t)) return 1;
    }
}

template <typename T>
int TPathMatchTemplate<T>::rangematch(const T* pattern, int unit, int flags, const T** next) {
    const T* p = pattern;
    const unsigned value = static_cast<unsigned>(unit);
    const bool noEscape = (flags & PM_NOESCAPE) != 0;
    bool negate = false;
    if (*p == '!' || *p == '^') {
        negate = true;
        ++p;
    }
    bool found = false;
    for (;;) {
        T c = *p++;
        if (c == ']') break;
        if (c == m_escape && !noEscape) c = *p++;
        if (c == 0) return -1;
        if (c == m_delimiter && (flags & PM_PATHNAME)) return -1;
        if (*p == '-' && p[1] != 0 && p[1] != ']') {
            T upper = p[1];
            p += 2;
            if (upper == m_escape && !noEscape) upper = *p++;
            if (upper == 0) return 0;
            if (unitValue(c) <= value && value <= unitValue(upper)) found = true;
        } else if (unitValue(c) == value) {
            found = true;
        }
    }
    *next = p;
    return found != negate ? 1 : 0;
}

template <typename T>
int TPathMatchTemplate<T>::getNextBasename(T* out) {
    if (m_nextBasename == nullptr) return 0;
    out[0] = 0;
    if (*m_nextBasename == 0) return 3;
    const T* q = m_nextBasename;
    T* o = out;
    int result = 2;
    for (;;) {
        const T c = *q;
        if (c == m_escape) {
            const T after = q[1];
            if (after == 0 || after == m_delimiter) {
                *o++ = c;
                result = 2;
                break;
            }
            *o++ = after;
            q += 2;
            continue;
        }
        if (c == 0 || c == m_delimiter) {
            result = 2;
            break;
        }
        if (isWildcard(c)) {
            result = 1;
            break;
        }
        *o++ = c;
        ++q;
    }
    *o = 0;
    return o == out ? 3 : result;
}

template <typename T>
void TPathMatchTemplate<T>::setDelimiter(T delimiter) {
    m_delimiter = delimiter;
    if (delimiter == '\\') {
        m_escape = '/';
    } else if (delimiter == ',' || delimiter == '.' || delimiter == '/') {
        m_escape = '\\';
    } else {
        debug(1, "illegal delimiter 0x%X, escape remains 0x%X\n", unitValue(delimiter), unitValue(m_escape));
    }
}

template <typename T>
const T* TPathMatchTemplate<T>::myStrrchr(const T* s, T unit) {
    const T* last = nullptr;
    for (; *s != 0; ++s) {
        if (*s == unit) last = s;
    }
    return last;
}

template <typename T>
size_t TPathMatchTemplate<T>::myStrlen(const T* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

template <typename T>
T* TPathMatchTemplate<T>::myStrcpy(T* dest, const T* src) {
    T* d = dest;
    while ((*d++ = *src++) != 0) {
    }
    return dest;
}

template <typename T>
const T* TPathMatchTemplate<T>::myStrchr(const T* s, T unit) {
    for (; *s != 0; ++s) {
        if (*s == unit) return s;
    }
    return nullptr;
}

template class TPathMatchTemplate<char>;
template class TPathMatchTemplate<unsigned int>;

}  // namespace I2
