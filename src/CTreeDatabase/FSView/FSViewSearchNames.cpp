// FSViewSearch: the terms that look at an item's name ("filename", "ext",
// "exact_name").
//
// Version records hold only a name id; the text is the job view's dictionary
// entry. The accelerators name the versions whose name tokens fit a value;
// where a token hit does not prove a match (a value of several tokens, a
// name long enough for its key to be cut) the candidates are read back and
// compared with the whole stored name.
#include <stdexcept>
#include <vector>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewSearch.h"
#include "CTreeDatabase/QueryParser.h"
#include "pathmatch/TPathMatch.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr uint32_t kBaseNamesFrom = SI_KEY_BASE_NAME;
constexpr uint32_t kBaseNamesTo = SI_KEY_BASE_NAME + 0x10000000u;

const std::string& SimpleValue(const QTermExpression* term, const char* message) {
    const QValue* value = term->GetValue();
    if (value == nullptr || value->GetValueType() != QValueType::SIMPLE) throw QParseException(message);
    return static_cast<const QSimpleValue*>(value)->GetText();
}

// The name with its last extension cut off; false when it has no '.'.
bool WithoutExtension(const std::string& name, std::string& stem) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    stem = name.substr(0, dot);
    return true;
}

// A-Z only: the dictionary hash, the tokenizer and the matcher fold the same
// way, so the process locale never changes an answer.
std::string FoldAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The wildcard comparison of "filename": the whole name, case ignored.
void PrepareNameMatcher(TPathMatch& matcher, const std::string& pattern, char delimiter) {
    matcher.caseInsensitive();
    (void)matcher.initialize(pattern.c_str(), true, false);  // a refused pattern accepts nothing
    matcher.setDelimiter(delimiter);
}

// The literal comparison of "exact_name", under the view's case rule: the
// whole name or the name without its last extension. A matcher, so that the
// dictionary walk that serves "filename" serves it too.
class ExactNameMatch : public TPathMatch {
public:
    ExactNameMatch(const std::string& name, bool caseSensitive)
        : m_name(caseSensitive ? name : FoldAscii(name)), m_caseSensitive(caseSensitive) {}

    bool match(const char* text) override {
        const std::string stored = m_caseSensitive ? std::string(text) : FoldAscii(text);
        if (stored == m_name) return true;
        std::string stem;
        return WithoutExtension(stored, stem) && stem == m_name;
    }

private:
    const std::string m_name;
    const bool m_caseSensitive;
};

}  // namespace

uint64_t FSViewSearch::SearchByFileName(QTermExpression* term, ResultSet& result) {
    FSViewCache& cache = Cache(term);
    if (cache.IsFileNameAcceleratorDisabled()) return SearchByFileNameUsingSIMeta(term, result);
    const std::string& pattern = SimpleValue(term, "Invalid value for 'filename' token");
    if (pattern == "*") {
        result.SetValidUpTo(rs_node_t(LargestVersionId(term)));
        return result.Size();
    }

    RequireNotRebuilding(FSAccelName::FNAME);
    const char delimiter = m_view->GetDelimiter();
    ResultSet candidates;
    Check(term, cache.GetFileNameAccelerator().SearchAndGiveProbableResults(pattern, delimiter, result, candidates));
    Log(3, __PRETTY_FUNCTION__, "Found [%llu] matches and [%llu] probable matches",
        static_cast<unsigned long long>(result.Size()), static_cast<unsigned long long>(candidates.Size()));
    if (candidates.Empty()) return result.Size();

    TPathMatch matcher;
    PrepareNameMatcher(matcher, pattern, delimiter);
    VersionTableIterator it;
    VersionTableCursor version = it.First(&candidates, &m_view->GetVersionTable());
    std::string name;
    std::string stem;
    for (; version.IsOK(); it.Next(version)) {
        const uint64_t versionId = version.GetVersionId();
        if (!NameOf(term, version.GetNameId(), name)) continue;
        if (matcher.match(name.c_str()) || (WithoutExtension(name, stem) && matcher.match(stem.c_str())))
            result.Add(versionId);
    }
    CheckWalk(term, version, "VersionTable");
    return result.Size();
}

uint64_t FSViewSearch::SearchByFileNameUsingSIMeta(QTermExpression* term, ResultSet& result) {
    const std::string& pattern = SimpleValue(term, "Invalid value for 'filename' token");
    if (pattern == "*") {
        result.SetValidUpTo(rs_node_t(LargestVersionId(term)));
        return result.Size();
    }
    TPathMatch matcher;
    PrepareNameMatcher(matcher, pattern, m_view->GetDelimiter());
    std::vector<uint64_t> nameIds;
    Check(term, Common(term).FetchMatchingIds(kBaseNamesFrom, kBaseNamesTo, &matcher, nameIds));
    AddVersionsWithNames(term, nameIds, result);
    return result.Size();
}

uint64_t FSViewSearch::SearchByExtension(QTermExpression* term, ResultSet& result) {
    FSViewCache& cache = Cache(term);
    const std::string& extension = SimpleValue(term, "Invalid value for 'ext' token");
    RequireNotRebuilding(FSAccelName::EXTN);
    Check(term, cache.GetExtensionAccelerator().Search(extension, m_view->GetDelimiter(), result));
    return result.Size();
}

uint64_t FSViewSearch::SearchByExactName(QTermExpression* term, ResultSet& result) {
    FSViewCache& cache = Cache(term);
    const std::string& name = SimpleValue(term, "Invalid value for 'filename' token");
    ExactNameMatch exact(name, m_view->GetIsCaseSensitive());
    if (cache.IsFileNameAcceleratorDisabled()) {
        std::vector<uint64_t> nameIds;
        Check(term, Common(term).FetchMatchingIds(kBaseNamesFrom, kBaseNamesTo, &exact, nameIds));
        AddVersionsWithNames(term, nameIds, result);
        return result.Size();
    }

    RequireNotRebuilding(FSAccelName::FNAME);
    ResultSet sure;
    ResultSet probable;
    // Wildcard characters in the name act as wildcards here, which only
    // widens the candidates: the comparison below is literal.
    Check(term, cache.GetFileNameAccelerator().SearchAndGiveProbableResults(name, m_view->GetDelimiter(), sure,
                                                                             probable));
    ResultSet candidates;
    (void)candidates.Union(sure, probable);  // cannot fail
    Log(3, __PRETTY_FUNCTION__, "Found [%llu] matches and [%llu] probable matches",
        static_cast<unsigned long long>(result.Size()), static_cast<unsigned long long>(candidates.Size()));
    if (candidates.Empty()) return result.Size();

    VersionTableIterator it;
    VersionTableCursor version = it.First(&candidates, &m_view->GetVersionTable());
    std::string stored;
    for (; version.IsOK(); it.Next(version)) {
        const uint64_t versionId = version.GetVersionId();
        if (NameOf(term, version.GetNameId(), stored) && exact.match(stored.c_str())) result.Add(versionId);
    }
    CheckWalk(term, version, "VersionTable");
    return result.Size();
}

}  // namespace I2
