#pragma once
// Searches of a file-system view: a parsed query (QueryParser) evaluated
// against the view's accelerators and tables into a set of version ids.
//
// The walk combines the sets of the two sides of each operator (AND
// intersects, OR unites, AND_NOTIN subtracts the right from the left); each
// term is dispatched by its name to one of the term searches below, which add
// the ids they find to the set of their node.
//
// A search answers completely or not at all:
//  - a term whose accelerator, table or dictionary read fails throws
//    QParseException "Error while evaluating '<term>' token: <error>", which
//    leaves Evaluate to the host, as do malformed values and unknown terms;
//  - a quit request of the progress callback, a refused accelerator read lock
//    and an accelerator being rebuilt are thrown as std::runtime_error, which
//    Evaluate returns as 1001 "Search was interrupted [<reason>]".
// After either, the result holds what had been added directly to it and is
// not an answer.
//
// A searcher, its view and the job view linked to that view serve one thread
// at a time (their table objects share read buffers); give each thread its
// own. A search writes nothing.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/QueryExpr.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/CKoError.h"
#include "platform/base/EvDebug.h"

namespace I2 {

class CTreeCursorBase;
class CommonView;
class FSView;
class FSViewCache;

// The host's progress hook, asked after every term.
class IProgressCallback {
public:
    virtual ~IProgressCallback();
    // False stops the search.
    virtual bool ShouldContinue() = 0;
};

class FSViewSearch {
public:
    // The view must be open and outlive the searcher.
    explicit FSViewSearch(FSView* view);

    // Evaluates a tree built by QueryParser into `result` (normally new and
    // empty). Success, or 1001 "Search was interrupted [...]" for the
    // interruptions above; QParseException passes through. Empties the set of
    // paths not found first.
    CKoError Evaluate(QExpression* tree, ResultSet& result, IProgressCallback* callback);
    // One node into `result`, without Evaluate's timing and error conversion.
    // The walk keeps its own stack on the heap, so the depth of the tree (a
    // long operator chain folds into a deep left spine) costs no thread stack.
    void EvaluateRecur(QExpression* node, ResultSet& result, IProgressCallback* callback);
    // Console form: parses, evaluates and prints the time taken and the
    // number of results to standard output; a parse error is printed instead.
    // A term's QParseException leaves Find.
    void Find(const std::string& query);

    // Options read by the terms; set them before Evaluate.
    bool getSkipMountPoints() const { return m_skipMountPoints; }
    void setSkipMountPoints(bool skip) { m_skipMountPoints = skip; }
    uint32_t getRealmsetNumber() const { return m_realmsetNumber; }
    void setRealmsetNumber(uint32_t realmset) { m_realmsetNumber = realmset; }
    // Paths the last evaluation's directory and path terms looked up and did
    // not find.
    const std::set<std::string>& GetPathsNotFound() const { return m_pathsNotFound; }

    // A term's decimal text as unsigned long or unsigned int: digits that fit
    // the type, with an optional leading '+'; anything else throws
    // QParseException "Invalid numeric value<text>".
    template <typename T>
    static T toValue(const std::string& text);

    // ---- Name and extension terms ----
    uint64_t SearchByFileName(QTermExpression* term, ResultSet& result);
    // "filename" on a view built without the file-name accelerator: a walk
    // of the dictionary's base names and a scan of the version table.
    uint64_t SearchByFileNameUsingSIMeta(QTermExpression* term, ResultSet& result);
    uint64_t SearchByExtension(QTermExpression* term, ResultSet& result);
    uint64_t SearchByExactName(QTermExpression* term, ResultSet& result);

    // ---- Directory and path terms ----
    // useRegex: wildcard characters in a path are wildcards (else literal).
    uint64_t SearchByParent(QTermExpression* term, ResultSet& result, bool useRegex);
    uint64_t SearchByAncestor(QTermExpression* term, ResultSet& result, bool useRegex);
    uint64_t SearchByPath(QTermExpression* term, ResultSet& result, bool useRegex);
    // Appends the node ids of the directories whose paths match the pattern
    // and returns how many. A pattern holding "**" is matched against every
    // stored path under the view's case rule; any other is resolved level by
    // level below its longest wildcard-free prefix, the later components
    // ignoring case. `term` names the term in a failure.
    uint64_t FindMatchingDirectories(const std::string& pattern, std::vector<uint32_t>& ids,
                                     const QTermExpression* term = nullptr);

    // ---- Time and size terms ----
    // Bounds in seconds (sizes in bytes), both included; a reversed range
    // selects nothing. The boundary buckets are rechecked against records.
    uint64_t SearchByModifiedTime(QTermExpression* term, ResultSet& result);
    // By the start time of the job recorded as deleting the version.
    uint64_t SearchByDeletedTime(QTermExpression* term, ResultSet& result);
    // "atime", "ctime", "changetime": the times of the versions' metadata.
    uint64_t SearchByKeyPrefixTimeRange(QTermExpression* term, ResultSet& result, uint16_t prefix);
    uint64_t SearchBySize(QTermExpression* term, ResultSet& result);
    // Every version filed under an archive file with a valid offset created
    // within the bounds.
    uint64_t SearchByTimeRange(QTermExpression* term, ResultSet& result);
    // Selects nothing whatever its value.
    uint64_t SearchByAddedTime(QTermExpression* term, ResultSet& result);

    // ---- Archive-file, flag, owner and access terms ----
    // "afile": archive-file ids.
    uint64_t SearchByAfiles(QTermExpression* term, ResultSet& result);
    // "archivefile": archive-file numbers of the searcher's realm set.
    uint64_t SearchByAfileNumber(QTermExpression* term, ResultSet& result);
    // Versions recorded with an item flag in one of the listed jobs.
    uint64_t SearchByImageIdPrefixNumKeyFsItemFlagFailed(QTermExpression* term, ResultSet& result);
    uint64_t SearchByImageIdForHasExtentsFlag(QTermExpression* term, ResultSet& result);
    uint64_t SearchByImageIdPrefixNumKeyForBLMetadataFile(QTermExpression* term, ResultSet& result);
    // Classification numbers as 32-bit values, negative ones included.
    uint64_t SearchByMimeClassification(QTermExpression* term, ResultSet& result);
    // Every mount point; the value is not read.
    uint64_t SearchByMountpoint(QTermExpression* term, ResultSet& result);
    // kind: SI_KEY_USER_NAME or SI_KEY_GROUP_NAME. A wildcard pattern is
    // matched against every stored name of the kind, ignoring case.
    uint64_t SearchByUserOrGroupName(QTermExpression* term, ResultSet& result, uint32_t kind);
    // Versions allowed to at least one listed trustee and denied to none.
    uint64_t SearchAllowedByACL(QTermExpression* term, ResultSet& result);

    // ---- GUID and tag terms ----
    // Every version of each node whose object GUID is given.
    uint64_t SearchByObjectGUID(QTermExpression* term, ResultSet& result);
    // The version of each version GUID given.
    uint64_t SearchByVersionGUID(QTermExpression* term, ResultSet& result);
    // The "parent" and "ancestor" searches of the path of the item a GUID
    // names (an object GUID: its version with the lowest order). The term's
    // value is rewritten to show the resolved paths; a GUID that names
    // nothing, or whose path cannot be built, is recorded among the paths not
    // found and not searched.
    uint64_t SearchByObjectGUIDParent(QTermExpression* term, ResultSet& result);
    uint64_t SearchByVersionGUIDParent(QTermExpression* term, ResultSet& result);
    uint64_t SearchByObjectGUIDAncestor(QTermExpression* term, ResultSet& result);
    uint64_t SearchByVersionGUIDAncestor(QTermExpression* term, ResultSet& result);
    // Every version of each node that carries the tag.
    uint64_t SearchByTag(QTermExpression* term, ResultSet& result);

private:
    // Adds every version of a node.
    void AddVersionsOfNode(const QTermExpression* term, uint32_t nodeId, ResultSet& result);
    // Resolves the term's GUIDs into paths (above) and runs the parent
    // (ancestor false) or ancestor search over the resolved ones.
    uint64_t SearchByGUIDTree(QTermExpression* term, ResultSet& result, bool objectGuids, bool ancestor);
    // The dictionary id of a text, 0 when the dictionary lacks it; a
    // dictionary that cannot be read is the term's failure.
    uint32_t DictionaryId(const QTermExpression* term, uint32_t kind, const std::string& text, bool caseSensitive);
    // The flag terms: the versions under (flag, job id) for each listed job.
    uint64_t SearchByItemFlag(QTermExpression* term, ResultSet& result, uint16_t flag, bool simple,
                              const char* invalid);
    // The texts of a term's value: one for a simple value, the items of a
    // list. A form not allowed throws QParseException `invalid`.
    static std::vector<std::string> TextsOf(const QTermExpression* term, bool simple, bool list,
                                            const std::string& invalid);
    // A term's failure: "Error while evaluating '<term>' token: " + error.
    [[noreturn]] static void Fail(const QTermExpression* term, const CKoError& err);
    static void Check(const QTermExpression* term, const CKoError& err) {
        if (err.IsError()) Fail(term, err);
    }
    // A walk that stopped on anything but the end of the records or the end
    // of its key failed.
    static void CheckWalk(const QTermExpression* term, const CTreeCursorBase& cursor, const char* table);
    // The view's cache, or the term's failure when the view is not open.
    FSViewCache& Cache(const QTermExpression* term);
    // The job view linked to the view (its name dictionary), or the term's
    // failure when there is none.
    CommonView& Common(const QTermExpression* term);
    // Asked before each read of an accelerator: one being rebuilt ends the
    // search (std::runtime_error) instead of giving part of an answer.
    void RequireNotRebuilding(const char* accelerator);
    // The largest version id of the view (0 for none).
    uint64_t LargestVersionId(const QTermExpression* term);
    // Adds every version whose name id is among `nameIds` (one version-table scan).
    void AddVersionsWithNames(const QTermExpression* term, const std::vector<uint64_t>& nameIds, ResultSet& result);
    // The dictionary text of a name id into `name`; false when the id has none.
    bool NameOf(const QTermExpression* term, uint32_t nameId, std::string& name);
    // The directories a path names: its node when taken literally (0 records
    // the path as not found), else the matching directories.
    void ResolveDirectories(const QTermExpression* term, const std::string& path, bool literal,
                            std::vector<uint32_t>& ids);
    void Log(int level, const char* function, const char* format, ...) const __attribute__((format(printf, 4, 5)));

    std::string m_viewPath;
    bool m_skipMountPoints = false;
    std::set<std::string> m_pathsNotFound;
    FSView* m_view;
    Utils::DbgLogger m_log;
    uint32_t m_realmsetNumber = 0;

    // While a term that is the right operand of AND or AND_NOTIN runs: the
    // left operand's set, which is all of the term's answer the operator
    // reads. The range terms recheck only the boundary versions it holds.
    const ResultSet* m_within = nullptr;
};

}  // namespace I2
