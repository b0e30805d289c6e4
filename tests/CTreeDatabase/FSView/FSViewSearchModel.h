/*
 * Answers parsed queries over a hand-built copy of the history, so the engine's search results can
 * be compared against it. A test first feeds items, versions, per-version facts, job facts, object
 * GUIDs and tags through the Add and Set methods, then calls Evaluate once per query. Walk
 * combines the answers of the terms with set operations. Each term is tried in turn as an
 * attribute term, then a GUID or tag term, then a name term, then a directory term. Evaluate keeps
 * a pointer to the caller's not-found set and two flags, which the directory terms and failed
 * value checks update while the term runs. The ancestor terms first gather their start folders
 * over all texts and expand them only once the texts are done.
 */
#pragma once
// The reference model of file-system searches: the generated history held in
// plain structures, and every term evaluated over it by brute force from the
// term rules (what the name and extension accelerators file under which key,
// which candidates are read back, how directories and paths resolve). Of the
// engine it uses only the accelerators' tokenizer, which has tests of its own.
//
// Terms it does not know make Evaluate fail the comparison (an empty optional).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"
#include "CTreeDatabase/QueryExpr.h"
#include "support/FSJobGenerator.h"
#include "support/FSSearchHistory.h"

namespace I2::Test {

// What the attribute, GUID and tag terms read of one version: the values
// the item brought (times, size, flags, metadata) and where ingestion filed
// it (archive file, deleting job).
struct SearchVersionFacts {
    // The mtime term compares only the low 32 bits of this value.
    uint64_t modTime = 0;
    uint64_t size = 0;
    uint32_t itemFlags = 0;      // as the item sent them
    uint32_t image = 0;          // the job that recorded the version
    uint32_t afileId = 0;
    uint32_t deathImage = 0;     // the job that deleted it; 0 when none did
    // The object GUID terms resolve to the node's version with the lowest value here; a version
    // without facts counts as 0.
    uint64_t orderBy = 0;
    bool hasMetadata = false;
    FSJobMetadata metadata;
    // GUID texts are lower-cased before they are compared with this, so a value holding upper-case
    // digits is never matched.
    std::string versionGuid;     // 32 hexadecimal digits
};

// The job view's side: per archive file its number, realm set, valid data
// offset and creation time; per job its start time.
struct SearchJobFacts {
    // Filed under the archive file id that versions carry in afileId.
    struct Afile {
        uint64_t number = 0;
        uint32_t realmSet = 0;
        // The timerange term skips any archive file whose offset is 0.
        uint64_t validOffset = 0;
        uint64_t creationTime = 0;
    };
    // Keyed by the afileId of the versions; the timerange and archivefile terms go from here to
    // the versions.
    std::map<uint32_t, Afile> afiles;
    // Job number to start time; deltime looks up a version's deathImage here and skips jobs that
    // are missing.
    std::map<uint32_t, uint32_t> imageStart;
};

// Fill the model with AddItem, AddVersion, AddFacts and the Set methods, then call Evaluate per
// query; Unanswerable reports on the last Evaluate.
class SearchModel {
public:
    using Ids = std::set<uint64_t>;

    // caseSensitive and fnameDisabled: the view's settings. The delimiter is '/'.
    SearchModel(bool caseSensitive, bool fnameDisabled) : m_caseSensitive(caseSensitive), m_fnameDisabled(fnameDisabled) {}

    // A second call for the same folder node replaces its item but appends the folder again to its
    // parent's child list.
    void AddItem(const SearchItem& item) {
        m_items[item.nodeId] = item;
        if (item.folder) {
            m_folders[item.nodeId] = item.path;
            m_childFolders[item.parentNode].push_back(item.nodeId);
        }
    }
    // A placeholder folder version (left by the node walk or carried into a
    // job by its commit) is filed under its parent folder only.
    void AddVersion(const SearchVersionRow& row, bool placeholder = false) {
        // One version is indexed three ways: by id, under the folder it sits in, and under its
        // node, which is what the parent, GUID and tag terms read.
        m_versions[row.versionId] = row;
        m_inFolder[row.parentNode].insert(row.versionId);
        m_ofNode[row.nodeId].insert(row.versionId);
        // operator[] starts an unseen node at 0, so the first version always becomes the latest;
        // the mount-point check in Ancestor reads this.
        m_latest[row.nodeId] = std::max(m_latest[row.nodeId], row.versionId);  // ids grow with the order
        // Placeholders get no name or extension keys, so name terms never find them while parent
        // and ancestor terms still do.
        if (placeholder) return;
        std::vector<std::string> tokens;
        // Every token the file-name accelerator produces becomes a key that maps to all versions
        // holding it, as in the real index.
        m_fname.Tokenize(row.name.c_str(), tokens);
        for (const std::string& t : tokens) m_nameKeys[t].insert(row.versionId);
        // The extension is whatever follows the last dot: "a.tar.gz" is filed under the tokens of
        // "gz". Folders get no extension keys.
        const size_t dot = row.name.rfind('.');
        if ((row.flags & SearchHistory::kFolderBit) == 0 && dot != std::string::npos) {
            tokens.clear();
            m_extn.Tokenize(row.name.substr(dot + 1).c_str(), tokens);
            for (const std::string& t : tokens) m_extnKeys[t].insert(row.versionId);
        }
    }

    // Facts for the attribute, GUID and tag terms; versions without facts
    // (placeholders) carry none of the keys these terms search.
    void AddFacts(uint64_t versionId, const SearchVersionFacts& facts) { m_facts[versionId] = facts; }
    // Replaces all earlier job facts.
    void SetJobFacts(const SearchJobFacts& jobs) { m_jobs = jobs; }
    // Lookups lower-case the query text first, so the GUID has to be given in lower case here.
    void SetObjectGuid(uint32_t node, const std::string& guid) { m_nodeOfGuid[guid] = node; }
    // The tag is folded, so "Red" and "red" share one entry; a later call for the same folded name
    // replaces its nodes.
    void SetTags(const std::string& tag, const std::set<uint32_t>& nodes) { m_tags[Fold(tag)] = nodes; }
    void SetRealmSet(uint32_t realmSet) { m_realmSet = realmSet; }

    // The answer to a parsed query; `notFound` gets the paths the directory
    // terms record. `flushed`: the accelerators' files hold every id (the
    // ancestor terms name empty directories only then).
    std::optional<Ids> Evaluate(const QExpression* node, std::set<std::string>& notFound, bool flushed,
                                bool skipMountPoints = false) {
        // The pointer stays in use only while this call runs; every directory term writes its
        // misses through it.
        m_notFound = &notFound;
        m_flushed = flushed;
        m_skipMountPoints = skipMountPoints;
        // Both flags are reset here, so a result or failure from an earlier query does not carry
        // over.
        m_unknown = false;
        m_unanswerable = false;
        Ids ids = Walk(node);
        // A single unknown term anywhere in the tree voids the whole answer, even inside an OR
        // whose other side succeeded.
        if (m_unknown) return std::nullopt;
        return ids;
    }
    // The last Evaluate met a term the view cannot answer: a path whose last
    // component filters by name on a view without the file-name accelerator.
    bool Unanswerable() const { return m_unanswerable; }

    // Matches a wildcard pattern as the engine's matcher does: '*' within one
    // path component; "**" between delimiters (or closing the pattern after
    // one) any number of whole components, elsewhere as '*'; '?' one
    // character; bracket classes ('!' or '^' negates, ranges); '\' escapes;
    // ASCII case folded when asked.
    static bool Glob(const char* pattern, const char* text, bool fold, char delimiter = '/') {
        return GlobAt(pattern, pattern, text, fold, delimiter);
    }

private:
    static constexpr size_t kLongName = 23;  // longer plain names may be cut keys
    // start is used only to look at the character before a run of stars; each pattern step uses up
    // one text character.
    static bool GlobAt(const char* start, const char* p, const char* t, bool fold, char delimiter) {
        // Folding changes only ASCII A to Z.
        auto lower = [&](char c) { return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        for (; *p != 0; ++p, ++t) {
            if (*p == '*') {
                const char* run = p;
                while (*p == '*') ++p;
                const bool twice = p - run >= 2 && run > start && run[-1] == delimiter && (*p == 0 || *p == delimiter);
                if (twice) {
                    if (*p == 0) return true;
                    ++p;  // "/**/": the text goes on at the start of any later component
                    for (const char* at = t;;) {
                        if (GlobAt(start, p, at, fold, delimiter)) return true;
                        at = std::strchr(at, delimiter);
                        if (at == nullptr) return false;
                        ++at;
                    }
                }
                // A single star tries each split point in turn but stops at the delimiter, so
                // "*.txt" does not match "sub/c.txt".
                for (const char* rest = t;; ++rest) {
                    if (GlobAt(start, p, rest, fold, delimiter)) return true;
                    if (*rest == 0 || *rest == delimiter) return false;
                }
            }
            // Every token other than a star needs one text character, so a pattern longer than the
            // text fails here.
            if (*t == 0) return false;
            if (*p == '?') {
                // '?' never matches the delimiter, so it stays within one component like '*'.
                if (*t == delimiter) return false;
                continue;
            }
            if (*p == '[') {
                const char* q = p + 1;
                const bool negate = *q == '!' || *q == '^';
                if (negate) ++q;
                bool in = false;
                const char* first = q;
                // A ']' directly after '[' (or after the '!' or '^') is a member of the class, as
                // in "[]a]".
                for (; *q != 0 && (*q != ']' || q == first); ++q) {
                    // A '-' counts as a range only with a real end character, so in "[a-]" the '-'
                    // is a literal member.
                    if (q[1] == '-' && q[2] != 0 && q[2] != ']') {
                        in = in || (lower(*t) >= lower(*q) && lower(*t) <= lower(q[2]));
                        q += 2;
                    } else {
                        in = in || lower(*q) == lower(*t);
                    }
                }
                if (*q == ']') {
                    // Fails when a plain class did not match or a negated class did.
                    if (in == negate) return false;
                    // p is left on the ']' so that the loop's ++p steps past it.
                    p = q;
                    continue;
                }
                // No closing bracket: a literal '['.
            }
            // A backslash makes the next character literal; a backslash at the very end is
            // compared as itself.
            if (*p == '\\' && p[1] != 0) ++p;
            if (lower(*p) != lower(*t)) return false;
        }
        // The pattern is used up; the match holds only if the text is used up too.
        return *t == 0;
    }
    // Only '*', '?' and '[' make a pattern; a backslash or a lone ']' leaves the text literal.
    static bool IsPattern(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }
    static Ids Join(Ids a, const Ids& b) {
        a.insert(b.begin(), b.end());
        return a;
    }
    // Both inputs are std::set, so they are already in the sorted order set_intersection requires.
    static Ids Meet(const Ids& a, const Ids& b) {
        Ids out;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
        return out;
    }
    // ASCII-only folding, used for tags, cut-key prefixes and case-insensitive paths; Lower below
    // goes through std::tolower instead.
    static std::string Fold(std::string s) {
        for (char& c : s) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return s;
    }
    bool SamePath(const std::string& a, const std::string& b) const {
        return m_caseSensitive ? a == b : Fold(a) == Fold(b);
    }

    // Both sides are always evaluated, so not-found paths and flags come from every term in the
    // tree; any binary node other than AND or OR is answered as left minus right.
    Ids Walk(const QExpression* node) {
        if (node->GetType() == QExprType::TERM) return Term(*static_cast<const QTermExpression*>(node));
        const auto* binary = static_cast<const QBinaryExpr*>(node);
        const Ids left = Walk(binary->GetLeft());
        const Ids right = Walk(binary->GetRight());
        if (node->GetType() == QExprType::AND) return Meet(left, right);
        if (node->GetType() == QExprType::OR) return Join(left, right);
        Ids out;
        std::set_difference(left.begin(), left.end(), right.begin(), right.end(), std::inserter(out, out.end()));
        return out;
    }

    // Gathers the value into plain texts: one for a simple value, every item of a list, and low
    // then high for a range.
    Ids Term(const QTermExpression& term) {
        const std::string& name = term.GetName();
        const QValue* value = term.GetValue();
        std::vector<std::string> texts;
        if (value->GetValueType() == QValueType::SIMPLE) texts.push_back(static_cast<const QSimpleValue*>(value)->GetText());
        if (value->GetValueType() == QValueType::LIST) texts = static_cast<const QListValue*>(value)->GetItems();
        if (value->GetValueType() == QValueType::RANGE) {
            const auto* range = static_cast<const QRangeValue*>(value);
            texts = {range->GetLow(), range->GetHigh()};
        }
        // Attribute terms come first; AttributeTerm returns nullopt for names it does not handle,
        // and the search then goes on to the other families.
        if (std::optional<Ids> ids = AttributeTerm(name, value->GetValueType(), texts)) return *ids;
        const bool guidTerm = name.find("guid") != std::string::npos;
        // Matches the engine, which rejects GUID terms with a range and tag terms with a list or a
        // range.
        if ((guidTerm && value->GetValueType() == QValueType::RANGE) ||
            (name == "tag" && value->GetValueType() != QValueType::SIMPLE)) {
            m_unanswerable = true;
            return Ids();
        }
        if (std::optional<Ids> ids = GuidTerm(name, texts)) return *ids;
        // These three terms read only the first text, so in a list every item after the first is
        // ignored.
        if (name == "filename") return FileName(texts.at(0));
        if (name == "ext") return Extension(texts.at(0));
        if (name == "exact_name") return ExactName(texts.at(0));
        // An "l_" prefix forces literal lookup, so "l_parent:/d*" looks for a folder whose path is
        // literally "/d*".
        const bool literal = name.rfind("l_", 0) == 0;
        const std::string base = literal ? name.substr(2) : name;
        Ids out;
        for (const std::string& text : texts) {
            const std::string path = FixPath(text);
            // A text with no wildcard is resolved as a literal path even without the prefix.
            if (base == "parent") out = Join(out, Parent(path, literal || !IsPattern(path)));
            else if (base == "path") out = Join(out, Path(path, literal || !IsPattern(path) ||
                                                                    path.find("[System State]") != std::string::npos));
            else if (base == "ancestor") ResolveDirectories(path, literal || !IsPattern(path), m_ancestorStarts);
            else m_unknown = true;
        }
        // Ancestor also clears the pooled starts, ready for the next ancestor term.
        if (base == "ancestor") out = Ancestor();
        return out;
    }

    // ---- Times, sizes, archive files, flags, owners, access ----
    // The searcher's number rule: decimal digits that fit, an optional '+'.
    // A text that breaks it makes the term throw.
    std::optional<uint64_t> Number(const std::string& text, uint64_t max) {
        // The '+' is dropped only when digits follow it; "+" by itself fails the digit check and
        // makes the term unanswerable.
        size_t at = text.size() > 1 && text[0] == '+' ? 1 : 0;
        uint64_t n = 0;
        bool any = false;
        for (; at < text.size(); ++at) {
            const char c = text[at];
            // This tests n*10+d <= max without overflowing. With max 4294967295, "4294967295"
            // passes (429496729 is not above 429496729) but "4294967296" fails (429496729 is above
            // 429496728).
            if (c < '0' || c > '9' || n > (max - static_cast<uint64_t>(c - '0')) / 10) {
                m_unanswerable = true;
                return std::nullopt;
            }
            n = n * 10 + static_cast<uint64_t>(c - '0');
            any = true;
        }
        // An empty text has no digits and also makes the term unanswerable.
        if (!any) m_unanswerable = true;
        return any ? std::optional<uint64_t>(n) : std::nullopt;
    }
    // Bounds of a simple or range value, both inclusive.
    bool Bounds(QValueType type, const std::vector<std::string>& texts, uint64_t simpleMax, uint64_t& lo, uint64_t& hi) {
        // The time and size terms take a single value or a range, never a list.
        if (type == QValueType::LIST) {
            m_unanswerable = true;
            return false;
        }
        // simpleMax limits only a single value; range ends may go up to UINT64_MAX, so timerange
        // allows larger bounds when it is given as a range.
        const auto low = Number(texts.at(0), type == QValueType::SIMPLE ? simpleMax : UINT64_MAX);
        if (!low) return false;
        lo = hi = *low;
        if (type == QValueType::RANGE) {
            const auto high = Number(texts.at(1), UINT64_MAX);
            if (!high) return false;
            hi = *high;
        }
        return true;
    }
    // Only versions that have facts are candidates, so placeholders never answer attribute,
    // GUID-version or tag-free terms built on this.
    template <class Keep> Ids Select(Keep&& keep) const {
        Ids out;
        for (const auto& [id, facts] : m_facts) {
            if (keep(facts)) out.insert(id);
        }
        return out;
    }
    // bit is an index from the least significant bit, not a mask.
    static bool Has(uint32_t flags, uint32_t bit) { return ((flags >> bit) & 1u) != 0; }
    std::optional<Ids> AttributeTerm(const std::string& name, QValueType type, const std::vector<std::string>& texts) {
        uint64_t lo = 0;
        uint64_t hi = 0;
        auto in = [&](uint64_t v) { return lo <= v && v <= hi; };
        if (name == "mtime" || name == "deltime" || name == "size" || name == "atime" || name == "ctime" ||
            name == "changetime" || name == "timerange") {
            // On a bad value the term answers nothing, and Bounds has already marked the query
            // unanswerable.
            if (!Bounds(type, texts, name == "timerange" ? UINT32_MAX : UINT64_MAX, lo, hi)) return Ids();
        }
        if (name == "mtime") return Select([&](const SearchVersionFacts& f) { return in(f.modTime & 0xFFFFFFFFu); });
        if (name == "deltime") {
            return Select([&](const SearchVersionFacts& f) {
                // Versions with no deleting job, or whose job has no start time, are never
                // matched.
                return f.deathImage != 0 && m_jobs.imageStart.count(f.deathImage) != 0 &&
                       in(m_jobs.imageStart.at(f.deathImage));
            });
        }
        if (name == "size") {
            // Versions with flag bit 0 set are left out of size searches whatever their size.
            return Select([&](const SearchVersionFacts& f) { return !Has(f.itemFlags, 0) && in(f.size); });
        }
        if (name == "atime" || name == "ctime" || name == "changetime") {
            return Select([&](const SearchVersionFacts& f) {
                // Versions without metadata match none of these three terms.
                if (!f.hasMetadata) return false;
                const FSJobMetadata& m = f.metadata;
                return in(name == "atime" ? m.accessTime : name == "ctime" ? m.creationTime : m.changeTime);
            });
        }
        if (name == "timerange") {
            std::set<uint32_t> afiles;
            // Archive files are chosen by creation time first; the versions filed in them are then
            // selected by afileId.
            for (const auto& [id, a] : m_jobs.afiles) {
                if (a.validOffset != 0 && in(a.creationTime)) afiles.insert(id);
            }
            return Select([&](const SearchVersionFacts& f) { return afiles.count(f.afileId) != 0; });
        }
        // addtime always answers nothing and is never marked unanswerable.
        if (name == "addtime") return Ids();
        if (name == "mountpoint") return Select([&](const SearchVersionFacts& f) { return Has(f.itemFlags, 1); });
        // Terms of values: numbers (a list, or one), names, trustees.
        const bool numbers = name == "afile" || name == "archivefile" || name == "failed" || name == "hasExtent" ||
                             name == "bl_metadata_file" || name == "mimeclassification";
        // nullopt hands the name on to the GUID, tag, name and directory terms.
        if (!numbers && name != "username" && name != "groupname" && name != "acl_check") return std::nullopt;
        // Value shapes: no ranges at all, archivefile and failed only as lists, and username and
        // groupname never as lists.
        if (type == QValueType::RANGE || (type != QValueType::LIST && (name == "archivefile" || name == "failed")) ||
            (type == QValueType::LIST && (name == "username" || name == "groupname"))) {
            m_unanswerable = true;
            return Ids();
        }
        std::set<uint64_t> values;
        std::set<int64_t> classes;
        if (numbers) {
            for (const std::string& text : texts) {
                if (name == "mimeclassification") {
                    // From -2^31 to 2^32 - 1, filed sign-extended from 32 bits.
                    const bool negative = !text.empty() && text[0] == '-';
                    const auto n = Number(negative ? text.substr(1) : text, negative ? 2147483648u : UINT32_MAX);
                    if (!n) return Ids();
                    classes.insert(negative ? -static_cast<int64_t>(*n)
                                            : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(*n))));
                    continue;
                }
                // archivefile numbers may use 64 bits; the other numbered terms are limited to 32.
                const auto n = Number(text, name == "archivefile" ? UINT64_MAX : UINT32_MAX);
                // One bad item empties the whole term; Number has already set the unanswerable
                // flag.
                if (!n) return Ids();
                values.insert(*n);
            }
        }
        if (name == "afile") return Select([&](const SearchVersionFacts& f) { return values.count(f.afileId) != 0; });
        if (name == "archivefile") {
            std::set<uint64_t> afiles;
            for (const auto& [id, a] : m_jobs.afiles) {
                // Only archive files in the model's realm set count, so the same number from
                // another realm set is not matched.
                if (a.realmSet == m_realmSet && values.count(a.number) != 0) afiles.insert(id);
            }
            return Select([&](const SearchVersionFacts& f) { return afiles.count(f.afileId) != 0; });
        }
        if (name == "failed" || name == "hasExtent" || name == "bl_metadata_file") {
            // Each of these terms needs its own flag bit on the version and the version's
            // recording job among the listed numbers.
            const uint32_t bit = name == "failed" ? 10 : name == "hasExtent" ? 28 : 31;
            return Select([&](const SearchVersionFacts& f) { return Has(f.itemFlags, bit) && values.count(f.image); });
        }
        if (name == "mimeclassification") {
            return Select([&](const SearchVersionFacts& f) {
                // A class of 0 never matches, even if 0 was asked for.
                return f.hasMetadata && f.metadata.mimeClass != 0 && classes.count(f.metadata.mimeClass) != 0;
            });
        }
        if (name == "username" || name == "groupname") {
            const std::string& wanted = texts.at(0);
            return Select([&](const SearchVersionFacts& f) {
                if (!f.hasMetadata) return false;
                const std::string& owner = name == "username" ? f.metadata.user : f.metadata.group;
                // Patterns match owners without regard to case, while a plain name must be equal
                // byte for byte.
                return IsPattern(wanted) ? Glob(wanted.c_str(), owner.c_str(), true) : owner == wanted;
            });
        }
        // acl_check: allowed to one of the trustees and denied to none.
        const std::set<std::string> trustees(texts.begin(), texts.end());
        // True when the version's ACL has an entry of this type for any listed trustee.
        auto entry = [&](const SearchVersionFacts& f, char type) {
            if (!f.hasMetadata) return false;
            for (const FSJobAclEntry& e : f.metadata.acl) {
                if (e.type == type && trustees.count(e.sid) != 0) return true;
            }
            return false;
        };
        // A version is kept when some listed trustee has an 'A' entry and no listed trustee has a
        // 'D' entry.
        return Select([&](const SearchVersionFacts& f) { return entry(f, 'A') && !entry(f, 'D'); });
    }

    // ---- GUIDs and tags ----
    static bool IsGuid(const std::string& text) {
        // Exactly 32 hexadecimal digits of either case; any other length or character means no
        // GUID.
        return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    }
    static std::string Lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    // The version a GUID text names (0 for none): by version GUID, or the
    // node's version with the lowest order-by.
    uint64_t GuidVersion(const std::string& text, bool object) const {
        if (!IsGuid(text)) return 0;
        if (!object) {
            for (const auto& [id, f] : m_facts) {
                if (f.versionGuid == Lower(text)) return id;
            }
            return 0;
        }
        auto node = m_nodeOfGuid.find(Lower(text));
        // A known GUID whose node has no versions resolves to nothing.
        if (node == m_nodeOfGuid.end() || m_ofNode.count(node->second) == 0) return 0;
        uint64_t first = 0;
        // Strict < keeps the lowest id among equal order-by values; a version without facts counts
        // as 0 and therefore wins.
        for (uint64_t id : m_ofNode.at(node->second)) {
            if (first == 0 || OrderBy(id) < OrderBy(first)) first = id;
        }
        return first;
    }
    uint64_t OrderBy(uint64_t id) const {
        auto f = m_facts.find(id);
        return f == m_facts.end() ? 0 : f->second.orderBy;
    }
    // Also answers tag, because tags share the node-to-versions lookup.
    std::optional<Ids> GuidTerm(const std::string& name, const std::vector<std::string>& texts) {
        if (name == "tag") {
            // Only the first text is used, folded, so "tag:RED" finds tags added as "red".
            auto it = m_tags.find(Fold(texts.at(0)));
            Ids out;
            if (it == m_tags.end()) return out;
            // A tag selects every version of each tagged node, placeholders included.
            for (uint32_t node : it->second) out = Join(out, m_ofNode.count(node) ? m_ofNode.at(node) : Ids());
            return out;
        }
        if (name == "object_guid") {
            Ids out;
            for (const std::string& text : texts) {
                // A text that is not a GUID, or is not known, adds nothing and is not recorded as
                // not found.
                auto node = IsGuid(text) ? m_nodeOfGuid.find(Lower(text)) : m_nodeOfGuid.end();
                if (node != m_nodeOfGuid.end() && m_ofNode.count(node->second)) out = Join(out, m_ofNode.at(node->second));
            }
            return out;
        }
        if (name == "version_guid") {
            Ids out;
            for (const std::string& text : texts) {
                if (const uint64_t id = GuidVersion(text, false); id != 0) out.insert(id);
            }
            return out;
        }
        const bool parent = name == "object_guid_parent" || name == "version_guid_parent";
        if (!parent && name != "object_guid_ancestor" && name != "version_guid_ancestor") return std::nullopt;
        // The prefix decides how a text resolves: object GUIDs through their node's first version,
        // the others by version GUID.
        const bool object = name.rfind("object", 0) == 0;
        Ids out;
        for (const std::string& text : texts) {
            const uint64_t id = GuidVersion(text, object);
            // An unresolved text is recorded as given and is never searched as a path, so a folder
            // whose path looks like a GUID cannot answer it.
            if (id == 0) {
                m_notFound->insert(text);
                continue;
            }
            // The version's path: its folder's path and its name; a version
            // filed under no folder is its name alone, the root's (empty) "/".
            const SearchVersionRow& row = m_versions.at(id);
            // Example: "c.txt" filed under folder "/d/sub" gives "/d/sub/c.txt", and "x" under the
            // folder "/" gives "/x".
            const std::string top = row.name.empty() ? "/" : row.name;
            const std::string path = FixPath(row.parentNode == 0 ? top
                                                                 : (m_folders.at(row.parentNode) == "/" ? "" : m_folders.at(row.parentNode)) + "/" + row.name);
            // A file's path is not a folder, so Parent records it as not found and adds nothing; a
            // folder's path yields what is directly inside it.
            if (parent) out = Join(out, Parent(path, !IsPattern(path)));
            else ResolveDirectories(path, !IsPattern(path), m_ancestorStarts);
        }
        if (!parent) out = Ancestor();
        return out;
    }

    // ---- Names ----
    Ids All() const {
        Ids out;
        for (const auto& [id, row] : m_versions) out.insert(id);
        return out;
    }
    // Returns a copy, or an empty set when the token is not a key.
    Ids Exact(const std::map<std::string, Ids>& keys, const std::string& token) const {
        auto it = keys.find(token);
        return it == keys.end() ? Ids() : it->second;
    }
    // Tests every key, folding case, and joins the ids of all keys that match.
    Ids Matching(const std::map<std::string, Ids>& keys, const std::string& pattern) const {
        Ids out;
        for (const auto& [key, ids] : keys) {
            if (Glob(pattern.c_str(), key.c_str(), true)) out = Join(out, ids);
        }
        return out;
    }
    // Keys filling the key length may be cut tokens: they stay candidates
    // while the pattern's literal beginning agrees with them.
    Ids Cut(const std::string& pattern) const {
        Ids out;
        for (const auto& [key, ids] : m_nameKeys) {
            if (key.size() <= kLongName || Glob(pattern.c_str(), key.c_str(), true)) continue;
            bool agrees = true;
            for (size_t i = 0; i < pattern.size() && i < key.size(); ++i) {
                if (IsPattern(std::string(1, pattern[i])) || pattern[i] == '\\' || pattern[i] == '/') break;
                if (Fold(std::string(1, pattern[i])) != std::string(1, key[i])) agrees = false;
                if (!agrees) break;
            }
            if (agrees) out = Join(out, ids);
        }
        return out;
    }
    // Every token has to match, so the result is the intersection across the tokens; no tokens
    // give an empty set.
    Ids TokenSearch(const std::map<std::string, Ids>& keys, const std::vector<std::string>& tokens) const {
        Ids out;
        for (size_t i = 0; i < tokens.size(); ++i) {
            const Ids one = IsPattern(tokens[i]) ? Matching(keys, tokens[i]) : Exact(keys, tokens[i]);
            out = i == 0 ? one : Meet(out, one);
        }
        return out;
    }
    // Sure and probable ids of a name or pattern in "fname".
    void NameCandidates(const std::string& value, Ids& sure, Ids& probable) const {
        std::vector<std::string> tokens;
        if (!IsPattern(value)) {
            m_fname.Tokenize(value.c_str(), tokens);
            if (tokens.empty()) return;
            if (tokens.size() == 1) (value.size() > kLongName ? probable : sure) = Exact(m_nameKeys, tokens[0]);
            else probable = TokenSearch(m_nameKeys, tokens);
            return;
        }
        m_fname.TokenizeRegex(value.c_str(), tokens);
        if (tokens.empty()) return;
        // Whole-key matches are sure; cut keys and token intersections are only probable.
        sure = Matching(m_nameKeys, value);
        probable = Cut(value);
        if (tokens.size() > 1) probable = Join(probable, TokenSearch(m_nameKeys, tokens));
    }
    // "fname"'s own search of a name or pattern (no recheck).
    Ids NameSearch(const std::string& value) const {
        std::vector<std::string> tokens;
        if (!IsPattern(value)) {
            m_fname.Tokenize(value.c_str(), tokens);
            return tokens.empty() ? Ids() : TokenSearch(m_nameKeys, tokens);
        }
        m_fname.TokenizeRegex(value.c_str(), tokens);
        if (tokens.empty()) return {};
        const Ids whole = Matching(m_nameKeys, value);
        return tokens.size() == 1 ? whole : Join(whole, TokenSearch(m_nameKeys, tokens));
    }
    // Patterns match extension keys directly; plain text goes through the extension tokenizer.
    Ids Extension(const std::string& value) const {
        if (IsPattern(value)) return Matching(m_extnKeys, value);
        std::vector<std::string> tokens;
        m_extn.Tokenize(value.c_str(), tokens);
        return tokens.empty() ? Ids() : TokenSearch(m_extnKeys, tokens);
    }
    // Text before the last dot: "a.tar.gz" gives "a.tar"; with no dot there is no stem.
    static bool Stem(const std::string& name, std::string& stem) {
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos) return false;
        stem = name.substr(0, dot);
        return true;
    }
    // "*" returns every version, placeholders included. With the accelerator off every named
    // version is globbed directly; otherwise a probable id is kept when its name or its stem
    // matches, so "a" finds "a.txt".
    Ids FileName(const std::string& pattern) const {
        if (pattern == "*") return All();
        auto matches = [&](const std::string& name) { return Glob(pattern.c_str(), name.c_str(), true); };
        Ids out;
        if (m_fnameDisabled) {
            for (const auto& [id, row] : m_versions) {
                if (!row.name.empty() && matches(row.name)) out.insert(id);
            }
            return out;
        }
        Ids probable;
        NameCandidates(pattern, out, probable);
        std::string stem;
        for (uint64_t id : probable) {
            const std::string& name = m_versions.at(id).name;
            if (matches(name) || (Stem(name, stem) && matches(stem))) out.insert(id);
        }
        return out;
    }
    // A version matches when its name or its stem equals the text, with case handled by the view
    // setting; empty names never match.
    Ids ExactName(const std::string& wanted) const {
        auto same = [&](const std::string& name) {
            std::string stem;
            return SamePath(name, wanted) || (Stem(name, stem) && SamePath(stem, wanted));
        };
        Ids candidates;
        if (m_fnameDisabled) {
            candidates = All();
        } else {
            Ids probable;
            NameCandidates(wanted, candidates, probable);
            candidates = Join(candidates, probable);
        }
        Ids out;
        for (uint64_t id : candidates) {
            const std::string& name = m_versions.at(id).name;
            if (!name.empty() && same(name)) out.insert(id);
        }
        return out;
    }

    // ---- Directories and paths ----
    static std::string FixPath(const std::string& path) {
        std::string out;
        for (char c : path) {
            if (c == '/' && !out.empty() && out.back() == '/') continue;
            out.push_back(c);
        }
        if (out.size() > 1 && out.back() == '/') out.pop_back();
        return out;
    }
    // "/d/sub" splits into "/d" and "sub", "/d" into "/" and "d", and "d" with no slash into ""
    // and "d".
    static void Split(const std::string& path, std::string& parent, std::string& base) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            parent.clear();
            base = path;
            return;
        }
        parent = slash == 0 && path.size() > 1 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
    // A linear scan of folder paths, matched by the view's case rule; 0 means no such folder.
    uint32_t Directory(const std::string& path) const {
        for (const auto& [node, stored] : m_folders) {
            if (SamePath(stored, path)) return node;
        }
        return 0;
    }
    // With "**" every folder path is globbed whole. Otherwise trailing components are peeled off
    // until what remains has no wildcard; that part is resolved literally, and then one component
    // is matched per level going down. For "/d/s*" that means starting at "/d" and keeping its
    // child folders whose names match "s*".
    std::vector<uint32_t> MatchingDirectories(const std::string& pattern) const {
        std::vector<uint32_t> level;
        if (pattern.find("**") != std::string::npos) {
            for (const auto& [node, path] : m_folders) {
                if (Glob(pattern.c_str(), path.c_str(), !m_caseSensitive)) level.push_back(node);
            }
            return level;
        }
        std::vector<std::string> components;
        std::string prefix = pattern;
        do {
            std::string parent;
            std::string base;
            Split(prefix, parent, base);
            components.push_back(base);
            prefix = parent;
        } while (IsPattern(prefix));
        if (const uint32_t start = Directory(prefix); start != 0) level.push_back(start);
        // Components were pushed deepest first, so back() is always the next level down.
        for (; !components.empty() && !level.empty(); components.pop_back()) {
            std::vector<uint32_t> next;
            for (uint32_t folder : level) {
                auto it = m_childFolders.find(folder);
                if (it == m_childFolders.end()) continue;
                for (uint32_t child : it->second) {
                    std::string parent;
                    std::string base;
                    Split(m_folders.at(child), parent, base);
                    // Component matching always folds case, while the "**" branch above follows
                    // the view setting.
                    if (Glob(components.back().c_str(), base.c_str(), true)) next.push_back(child);
                }
            }
            level = next;
        }
        // If the levels ran out before the components did, nothing matched.
        return components.empty() ? level : std::vector<uint32_t>();
    }
    // A pattern that matches no folder records nothing; only a literal miss goes to the not-found
    // set.
    void ResolveDirectories(const std::string& path, bool literal, std::vector<uint32_t>& out) {
        if (!literal) {
            const std::vector<uint32_t> found = MatchingDirectories(path);
            out.insert(out.end(), found.begin(), found.end());
        } else if (const uint32_t node = Directory(path); node != 0) {
            out.push_back(node);
        } else {
            m_notFound->insert(path);
        }
    }
    Ids ItemsIn(uint32_t folder) const {
        auto it = m_inFolder.find(folder);
        return it == m_inFolder.end() ? Ids() : it->second;
    }
    // The path is recorded as not found for each resolved folder with no versions; the set keeps
    // one copy.
    Ids Parent(const std::string& path, bool literal) {
        std::vector<uint32_t> folders;
        ResolveDirectories(path, literal, folders);
        Ids out;
        for (uint32_t folder : folders) {
            const Ids items = ItemsIn(folder);
            if (items.empty()) m_notFound->insert(path);
            out = Join(out, items);
        }
        return out;
    }
    // Walks breadth-first from the pooled starts, and the collected set stops folders from being
    // visited twice. A child folder whose latest version has the mount-point bit is skipped, along
    // with everything under it, when asked.
    Ids Ancestor() {
        std::set<uint32_t> collected(m_ancestorStarts.begin(), m_ancestorStarts.end());
        std::vector<uint32_t> frontier(m_ancestorStarts.begin(), m_ancestorStarts.end());
        m_ancestorStarts.clear();
        while (!frontier.empty()) {
            std::vector<uint32_t> next;
            for (uint32_t folder : frontier) {
                auto it = m_childFolders.find(folder);
                if (it == m_childFolders.end()) continue;
                for (uint32_t child : it->second) {
                    const bool mounted = (m_versions.at(m_latest.at(child)).flags & SearchHistory::kMountPointBit) != 0;
                    if (m_skipMountPoints && mounted) continue;
                    if (collected.insert(child).second) next.push_back(child);
                }
            }
            frontier = next;
        }
        Ids out;
        for (uint32_t folder : collected) {
            const Ids items = ItemsIn(folder);
            // Empty folders are recorded, by their stored path, only once the accelerator files
            // are flushed.
            if (items.empty() && m_flushed) m_notFound->insert(m_folders.at(folder));
            out = Join(out, items);
        }
        return out;
    }
    // A literal path matches any item, file or folder, and answers all its versions; a miss
    // records the path.
    Ids Path(const std::string& path, bool literal) {
        if (literal) {
            for (const auto& [node, item] : m_items) {
                if (SamePath(item.path, path)) return m_ofNode.at(node);
            }
            m_notFound->insert(path);
            return {};
        }
        std::string parent;
        std::string base;
        Split(path, parent, base);
        std::vector<uint32_t> folders;
        // For a last component of "**", the whole path is resolved as a folder pattern; otherwise
        // only the part before the last component is.
        if (base == "**") folders = MatchingDirectories(path);
        else if (IsPattern(parent)) folders = MatchingDirectories(parent);
        else if (const uint32_t node = Directory(parent); node != 0) folders.push_back(node);
        if (folders.empty()) {
            m_notFound->insert(path);
            return {};
        }
        Ids children;
        for (uint32_t folder : folders) children = Join(children, ItemsIn(folder));
        // "**" answers everything directly inside the matched folders, and empty folders need no
        // name filter.
        if (base == "**" || children.empty()) return children;
        // The first dot splits: "a.b.txt" is searched as name "a" with extension "b.txt".
        const size_t dot = base.find('.');
        Ids matches;
        // Only a "*.ext" form is answered by the extension index alone; any name filter needs the
        // file-name accelerator, so without it the term is unanswerable.
        if (dot == std::string::npos || base.substr(0, dot) != "*") m_unanswerable |= m_fnameDisabled;
        if (dot == std::string::npos) {
            matches = NameSearch(base);
        } else {
            matches = Extension(base.substr(dot + 1));
            if (base.substr(0, dot) != "*") matches = Meet(matches, NameSearch(base.substr(0, dot)));
        }
        return Meet(children, matches);
    }

    const bool m_caseSensitive;
    const bool m_fnameDisabled;
    // Never searched; it only tokenizes names into keys.
    FnameSearchAccelerator m_fname;  // for its tokenizer only
    ExtnSearchAccelerator m_extn;
    std::map<uint32_t, SearchItem> m_items;
    std::map<uint32_t, std::string> m_folders;                 // node -> path
    std::map<uint32_t, std::vector<uint32_t>> m_childFolders;  // folder -> its folders
    std::map<uint64_t, SearchVersionRow> m_versions;
    // Placeholder versions are filed here too, so parent and ancestor terms see them.
    std::map<uint32_t, Ids> m_inFolder;  // folder -> the versions found in it
    std::map<uint32_t, Ids> m_ofNode;
    // Node to its highest version id; only Ancestor's mount-point check reads it.
    std::map<uint32_t, uint64_t> m_latest;
    std::map<std::string, Ids> m_nameKeys;
    std::map<std::string, Ids> m_extnKeys;
    // Filled by ResolveDirectories for ancestor terms and emptied by Ancestor.
    std::vector<uint32_t> m_ancestorStarts;
    std::map<uint64_t, SearchVersionFacts> m_facts;
    SearchJobFacts m_jobs;
    std::map<std::string, uint32_t> m_nodeOfGuid;  // object GUID (lower case) -> node
    std::map<std::string, std::set<uint32_t>> m_tags;  // folded tag name -> nodes
    uint32_t m_realmSet = 0;
    // Points at the caller's set during Evaluate only.
    std::set<std::string>* m_notFound = nullptr;
    bool m_flushed = false;
    bool m_skipMountPoints = false;
    // Set for term names the model does not know; Evaluate then returns nullopt.
    bool m_unknown = false;
    // Set for values or shapes the engine rejects; the term still answers, usually with nothing.
    bool m_unanswerable = false;
};

}  // namespace I2::Test
