// FSViewSearch: the walk over a query tree, the dispatch of terms to their
// searches, numeric values, and the helpers the term searches share.
#include "CTreeDatabase/FSView/FSViewSearch.h"

#include <algorithm>
#include <cstdarg>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/QueryParser.h"
#include "platform/base/CStopWatch.h"
#include "platform/base/ErrorCodes.h"
#include "Utils/BitMappedValue.h"

namespace I2 {

using namespace ErrorCode;

namespace {

using TermSearch = uint64_t (*)(FSViewSearch&, QTermExpression*, ResultSet&);

// Pairs a query term name with the function that evaluates it. The function fills the given result
// set, and EvaluateRecur drops its return value.
struct TermEntry {
    const char* name;
    TermSearch search;
};

// Names are compared exactly, with case, in this order.
const TermEntry kTerms[] = {
    {"filename", [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByFileName(t, r); }},
    {"ext", [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByExtension(t, r); }},
    {"size",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchBySize(t, r); }},
    {"mtime",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByModifiedTime(t, r); }},
    {"addtime",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByAddedTime(t, r); }},
    {"deltime",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByDeletedTime(t, r); }},
    {"timerange",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByTimeRange(t, r); }},
    {"afile",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByAfiles(t, r); }},
    {"parent", [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByParent(t, r, true); }},
    {"ancestor", [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByAncestor(t, r, true); }},
    {"path", [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByPath(t, r, true); }},
    {"l_parent", [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByParent(t, r, false); }},
    {"l_ancestor",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByAncestor(t, r, false); }},
    {"l_path", [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByPath(t, r, false); }},
    {"username",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByUserOrGroupName(t, r, SI_KEY_USER_NAME); }},
    {"groupname",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByUserOrGroupName(t, r, SI_KEY_GROUP_NAME); }},
    {"atime",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByKeyPrefixTimeRange(t, r, KEY_PREFIX::ACCESS_TIME); }},
    {"ctime",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByKeyPrefixTimeRange(t, r, KEY_PREFIX::CREATE_TIME); }},
    {"changetime",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByKeyPrefixTimeRange(t, r, KEY_PREFIX::CHANGE_TIME); }},
    {"mountpoint",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByMountpoint(t, r); }},
    {"acl_check",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchAllowedByACL(t, r); }},
    {"tag",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByTag(t, r); }},
    {"object_guid",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByObjectGUID(t, r); }},
    {"version_guid",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByVersionGUID(t, r); }},
    {"version_guid_ancestor",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByVersionGUIDAncestor(t, r); }},
    {"object_guid_ancestor",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByObjectGUIDAncestor(t, r); }},
    {"version_guid_parent",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByVersionGUIDParent(t, r); }},
    {"object_guid_parent",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByObjectGUIDParent(t, r); }},
    {"failed",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByImageIdPrefixNumKeyFsItemFlagFailed(t, r); }},
    {"hasExtent",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByImageIdForHasExtentsFlag(t, r); }},
    {"exact_name", [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByExactName(t, r); }},
    {"bl_metadata_file",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByImageIdPrefixNumKeyForBLMetadataFile(t, r); }},
    {"archivefile",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByAfileNumber(t, r); }},
    {"mimeclassification",
     [](FSViewSearch& s, QTermExpression* t, ResultSet& r) { return s.SearchByMimeClassification(t, r); }},
};

// Linear scan of kTerms where the first exact match wins. An unknown name gives nullptr, which
// EvaluateRecur turns into a QParseException.
TermSearch FindTerm(const std::string& name) {
    for (const TermEntry& entry : kTerms) {
        if (name == entry.name) return entry.search;
    }
    return nullptr;
}

// Only these three types are walked as binary nodes. Every other type is treated as a leaf,
// including the ERR_OP given to a null node.
bool IsOperator(QExprType type) {
    return type == QExprType::AND || type == QExprType::OR || type == QExprType::NOTIN;
}

// One step of the walk. An operator is visited twice: first to schedule its
// operands, then, once both sets lie on the value stack, to combine them.
struct Frame {
    QExpression* node;
    bool combine;  // second visit of an operator
    bool root;     // evaluates into the caller's set, not onto the value stack
    bool narrowed = false;  // right operand of AND or AND_NOTIN: its left set is on top of the stack
};

// Points the searcher's `within` at a set for one term's run, whatever way
// the term leaves.
class WithinScope {
public:
    // Binds to the searcher's slot by reference and points it at within for the scope's life.
    WithinScope(const ResultSet*& slot, const ResultSet* within) : m_slot(slot) { m_slot = within; }
    // Resets the slot to nullptr instead of restoring an earlier value, so one scope is open at a
    // time. The walk opens one per term, and the reset also runs when that term's search throws.
    ~WithinScope() { m_slot = nullptr; }
    WithinScope(const WithinScope&) = delete;
    WithinScope& operator=(const WithinScope&) = delete;

private:
    const ResultSet*& m_slot;
};

}  // namespace

IProgressCallback::~IProgressCallback() = default;

// A null view is accepted here. The path it leaves empty shows up only in error messages.
FSViewSearch::FSViewSearch(FSView* view) : m_viewPath(view != nullptr ? view->GetPath() : std::string()), m_view(view) {}

void FSViewSearch::Log(int level, const char* function, const char* format, ...) const {
    // Returns before the va_list is started when the logger's level is below the message's level.
    if (m_log.getDebugLevel() < level) return;
    va_list args;
    va_start(args, format);
    m_log.VDebug(LogFn(m_log, function), format, args);
    va_end(args);
}

// Clears the paths not found by an earlier evaluation, then runs the walk. A std::runtime_error
// from the walk becomes an interruption error; examples are a quit from the callback or a rebuild
// refusal. The timing log is written only on success.
CKoError FSViewSearch::Evaluate(QExpression* tree, ResultSet& result, IProgressCallback* callback) {
    m_pathsNotFound.clear();
    CStopWatch watch;
    watch.Start();
    try {
        EvaluateRecur(tree, result, callback);
    } catch (const std::runtime_error& e) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Search was interrupted [%s]", e.what());
    }
    watch.Stop();
    Log(3, __PRETTY_FUNCTION__, "Returned [%u] items for query time taken [%f] secs",
        static_cast<uint32_t>(result.Size()), watch.GetElapsedSeconds());
    return CKoError::Success();
}

// Iterative post-order walk over an explicit frame stack, so a deep tree does not deepen the
// native call stack. Only the root frame writes into result. Every other node pushes its own fresh
// set onto values and leaves exactly one entry there.
void FSViewSearch::EvaluateRecur(QExpression* node, ResultSet& result, IProgressCallback* callback) {
    // Each finished operand leaves its set here; a left-deep chain of any
    // length holds at most two of them at once.
    std::vector<std::unique_ptr<ResultSet>> values;
    std::vector<Frame> frames{{node, false, true}};
    while (!frames.empty()) {
        const Frame frame = frames.back();
        frames.pop_back();
        QExpression* current = frame.node;
        const QExprType type = current != nullptr ? current->GetType() : QExprType::ERR_OP;
        auto* binary = IsOperator(type) ? dynamic_cast<QBinaryExpr*>(current) : nullptr;

        // First visit of an operator. The frames are pushed in reverse, so they pop as left
        // operand, right operand, then the combine visit. The left operand finishes first and its
        // set is on top when the right one starts.
        if (binary != nullptr && !frame.combine) {
            frames.push_back({current, true, frame.root});
            // The right operand of AND or NOTIN is marked narrowed, so a term there runs with the
            // left operand's set as within. The right operand of OR is not marked.
            frames.push_back({binary->GetRight(), false, false, type == QExprType::AND || type == QExprType::NOTIN});
            frames.push_back({binary->GetLeft(), false, false});
            continue;
        }
        // Taken before this node's own set goes onto the stack.
        const ResultSet* within = frame.narrowed && !values.empty() ? values.back().get() : nullptr;
        ResultSet* target = &result;
        if (!frame.root) {
            values.push_back(std::make_unique<ResultSet>());
            target = values.back().get();
        }
        auto* term = type == QExprType::TERM ? dynamic_cast<QTermExpression*>(current) : nullptr;
        if (binary != nullptr) {
            // Operands sit below the slot just made for this operator's set.
            ResultSet& right = *values[values.size() - (frame.root ? 1 : 2)];
            ResultSet& left = *values[values.size() - (frame.root ? 2 : 3)];
            CKoError err;
            if (type == QExprType::AND)
                err = target->Intersect(left, right);
            else if (type == QExprType::OR)
                err = target->Union(left, right);
            else
                err = target->AndNot(left, right);
            (void)err;  // set algebra on the ordered form cannot fail
            // The operator's own set is lifted out and its operands are dropped: three entries, or
            // two at the root. The set is then pushed back, leaving one entry as a term does; at
            // the root the result is already in result.
            std::unique_ptr<ResultSet> mine = frame.root ? nullptr : std::move(values.back());
            values.resize(values.size() - (frame.root ? 2 : 3));
            if (mine) values.push_back(std::move(mine));
        } else if (term != nullptr) {
            TermSearch search = FindTerm(term->GetName());
            if (search == nullptr) throw QParseException("Invalid term " + term->GetName());
            CStopWatch watch;
            watch.Start();
            {
                // m_within points at within only while the search runs. It is nulled when the
                // block is left, whether normally or by an exception.
                WithinScope scope(m_within, within);
                (void)search(*this, term, *target);
            }
            watch.Stop();
            // The callback is asked after each term, so a quit takes effect between terms. The
            // std::runtime_error unwinds to Evaluate.
            if (callback != nullptr && !callback->ShouldContinue()) throw std::runtime_error("Quit received");
            // The level is checked here as well, so that term->str() is built only when the
            // message would be logged.
            if (m_log.getDebugLevel() >= 5) {
                Log(5, __PRETTY_FUNCTION__, "Returned [%u] items for filter [%s] time taken [%f] secs",
                    static_cast<uint32_t>(target->Size()), term->str().c_str(), watch.GetElapsedSeconds());
            }
        }
        // Any other node adds nothing; below an operator it stands for the
        // empty set made above.
    }
}

// Console form: a parse error is printed and ends the call. Otherwise the tree is evaluated and
// only the total time and the result count are printed.
void FSViewSearch::Find(const std::string& query) {
    CStopWatch watch;
    watch.Start();
    std::unique_ptr<QExpression> tree;
    try {
        QueryParser parser(query);
        tree = parser.QParse(0);
    } catch (const QParseException& e) {
        std::cout << e.what() << std::endl;
        return;
    }
    ResultSet result;
    (void)Evaluate(tree.get(), result, nullptr);  // the console form reports the count only
    watch.Stop();
    std::cout << "Total time " << watch.GetElapsedSeconds() << " for results " << result.Size() << std::endl;
}

// Parses an unsigned decimal with an optional leading '+'. An empty string, a lone '+', a '-', a
// space or a value beyond T's range throws QParseException. For example "+42" gives 42, while
// "12a" stops at 'a' with i 2 against size 3 and throws.
template <typename T>
T FSViewSearch::toValue(const std::string& text) {
    size_t i = text.empty() || text[0] != '+' ? 0 : 1;
    // digits is false for "" and "+". That forces the throw below even though the loop never runs.
    const bool digits = i < text.size();
    T value = 0;
    for (; digits && i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') break;
        const T digit = static_cast<T>(c - '0');
        // Stops before value*10+digit would pass T's maximum. For a 32-bit unsigned int with value
        // 429496729, digit 6 gives (4294967295-6)/10 = 429496728, so the loop breaks and the text
        // is rejected. Digit 5 gives 429496729, so that digit is accepted and the value becomes
        // 4294967295.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) break;
        value = static_cast<T>(value * 10 + digit);
    }
    if (!digits || i != text.size()) throw QParseException("Invalid numeric value" + text);
    return value;
}

// The template body lives in this file, so these two explicit instantiations are the forms other
// files can link to.
template unsigned long FSViewSearch::toValue<unsigned long>(const std::string& text);
template unsigned int FSViewSearch::toValue<unsigned int>(const std::string& text);

// ---- Shared by the term searches -------------------------------------------

void FSViewSearch::Fail(const QTermExpression* term, const CKoError& err) {
    // Always throws. A null term is named "search" in the message, and Cache and Common rely on
    // this not returning before they dereference.
    const std::string name = term != nullptr ? term->GetName() : std::string("search");
    throw QParseException("Error while evaluating '" + name + "' token: " + err.AsString());
}

void FSViewSearch::CheckWalk(const QTermExpression* term, const CTreeCursorBase& cursor, const char* table) {
    // Meant for the end of a cursor loop, which leaves the cursor not OK. kNoRecord there is the
    // normal end; any other code is thrown through Fail naming the table.
    if (cursor.IsOK() || cursor.GetErrorCode() == static_cast<uint32_t>(kNoRecord)) return;
    Fail(term, FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(cursor.GetErrorCode()),
                                       "Failed to read %s, rc [%d]", table, cursor.GetCTreeErrorCode()));
}

// Throws through Fail when there is no view or the view has no cache, so the returned reference
// always refers to a cache.
FSViewCache& FSViewSearch::Cache(const QTermExpression* term) {
    FSViewCache* cache = m_view != nullptr ? m_view->GetCache() : nullptr;
    if (cache == nullptr) {
        Fail(term, FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "View [%s] is not open", m_viewPath.c_str()));
    }
    return *cache;
}

// A rebuilding accelerator is thrown as std::runtime_error, not QParseException, so Evaluate
// reports it as an interrupted search.
void FSViewSearch::RequireNotRebuilding(const char* accelerator) {
    CKoError err = m_view->GetCache()->CheckNotRebuilding(accelerator);
    if (err.IsError()) throw std::runtime_error(err.GetMessage());
}

// A less-or-equal search from the largest uint64_t lands on the highest version id. On an empty
// table the cursor reports kNoRecord, which CheckWalk lets pass, and 0 is returned.
uint64_t FSViewSearch::LargestVersionId(const QTermExpression* term) {
    VersionTableCursor last =
        m_view->GetVersionTable().SearchByVersionId(std::numeric_limits<uint64_t>::max(), TTableLessOrEqual);
    CheckWalk(term, last, "VersionTable");
    return last.IsOK() ? last.GetVersionId() : 0;
}

CommonView& FSViewSearch::Common(const QTermExpression* term) {
    CommonView* common = m_view->GetCommonView();
    if (common == nullptr) {
        Fail(term, FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No job view is linked to [%s]",
                                           m_viewPath.c_str()));
    }
    return *common;
}

// Looks the id up in the common view's strings and passes err to Check before the text is used. A
// null text returns false and leaves name untouched.
bool FSViewSearch::NameOf(const QTermExpression* term, uint32_t nameId, std::string& name) {
    CKoError err;
    const char* text = Common(term).GetSIValueForId(nameId, err);
    Check(term, err);
    if (text == nullptr) return false;
    name = text;
    return true;
}

void FSViewSearch::AddVersionsWithNames(const QTermExpression* term, const std::vector<uint64_t>& nameIds,
                                        ResultSet& result) {
    if (nameIds.empty()) return;  // an empty bitmap would admit every name
    uint64_t largest = 0;
    for (uint64_t id : nameIds) largest = std::max(largest, id);
    // The bitmap is sized by the largest wanted id, and each wanted id is set in it. Then every
    // version is scanned, and those whose name id is set are added. Name id 0 is never matched.
    Utils::BitMappedValue names(largest);
    for (uint64_t id : nameIds) names.setId(id);
    VersionTableCursor version = m_view->GetVersionTable().Scan(TCursorForward);
    for (; version.IsOK(); version++) {
        const uint32_t nameId = version.GetNameId();
        if (nameId != 0 && names.isIdSet(nameId)) result.Add(version.GetVersionId());
    }
    CheckWalk(term, version, "VersionTable");
}

}  // namespace I2
