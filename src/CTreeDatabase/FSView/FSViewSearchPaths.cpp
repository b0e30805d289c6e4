// FSViewSearch: the terms that select items by their place in the directory
// tree ("parent", "ancestor", "path" and their literal "l_" forms), and the
// directory pattern search they share.
//
// A directory's items (files and folders) are the versions filed in "parent"
// under the directory's node id; directories themselves are found in the
// directory table, whose parent index lists a directory's sub-directories.
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewSearch.h"
#include "CTreeDatabase/QueryParser.h"
#include "Utils/RegExChars.h"
#include "pathmatch/TPathMatch.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/PathUtil.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// Past this many levels below the starting directories the descent is taken
// for a loop in the stored tree and stops.
constexpr uint64_t kMaxAncestorLevels = 100000;
// Bit position, counted from zero, of the flag tested on a sub-directory's latest valid version
// during the ancestor descent; flags 0b10 give (2 >> 1) & 1 = 1, so that directory is skipped.
constexpr uint64_t kMountPointBit = 1;
// SearchByPath takes any path containing this text literally, even when it holds wildcard
// characters such as its own brackets.
constexpr char kSystemState[] = "[System State]";

// The paths of a term's value: one for a simple value, one per item of a list.
std::vector<std::string> PathsOf(const QTermExpression* term) {
    // A missing value, or one that is neither simple nor a list, throws the 'path' message,
    // whichever of the parent, ancestor or path terms asked.
    const QValue* value = term->GetValue();
    if (value != nullptr && value->GetValueType() == QValueType::SIMPLE)
        return {static_cast<const QSimpleValue*>(value)->GetText()};
    if (value != nullptr && value->GetValueType() == QValueType::LIST)
        return static_cast<const QListValue*>(value)->GetItems();
    throw QParseException("Invalid value for 'path' token");
}

// HasRegEx gives the position of a wildcard character; npos means the text has none.
bool HasWildcard(const std::string& text) { return HasRegEx(text) != std::string::npos; }

// The text after the last delimiter, or the whole path when there is none: with '/', "/a/b" gives
// "b" and "/a/" gives "".
std::string BaseNameOf(const std::string& path, char delimiter) {
    const size_t at = path.rfind(delimiter);
    return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

// Appends the node ids of the directories matching the pattern to `ids`; the callers here only log
// the returned count or drop it.
uint64_t FSViewSearch::FindMatchingDirectories(const std::string& pattern, std::vector<uint32_t>& ids,
                                               const QTermExpression* term) {
    const char delimiter = m_view->GetDelimiter();
    DirectoryTable& directories = m_view->GetDirectoryTable();
    // This branch tests every stored path under the view's case rule, while the level-by-level
    // branch below always ignores case.
    if (pattern.find("**") != std::string::npos) {
        // "**" may cross any number of levels: every stored path is a candidate.
        TPathMatch matcher;
        if (m_view->GetIsCaseSensitive())
            matcher.caseSensitive();
        else
            matcher.caseInsensitive();
        matcher.setDelimiter(delimiter);
        (void)matcher.initialize(pattern.c_str(), true, false);  // a refused pattern accepts nothing
        DirectoryTableCursor c = directories.Scan(TCursorForward);
        for (; c.IsOK(); c++) {
            if (!matcher.match(c.GetDirectory())) continue;
            ids.push_back(c.GetNodeId());
            Log(3, __PRETTY_FUNCTION__, "Matched path [%s] nodeId[%d] with pattern [%s]", c.GetDirectory(),
                static_cast<int>(c.GetNodeId()), pattern.c_str());
        }
        // CheckWalk gets the cursor after the loop stops, so the way the scan ended is judged
        // against the directory table, not only the matches.
        CheckWalk(term, c, "DirectoryTable");
        return ids.size();
    }

    Log(2, __PRETTY_FUNCTION__, "Searching for regex path [%s]", pattern.c_str());
    // Components are peeled from the end up to the first one with a wildcard;
    // what remains is resolved as a path.
    std::vector<std::string> components;
    std::string prefix = pattern;
    for (;;) {
        std::string parent;
        std::string base;
        Utils::SplitParentFolder(prefix, delimiter, parent, base);
        components.push_back(base);
        prefix = parent;
        if (!HasWildcard(prefix)) break;
    }
    Log(2, __PRETTY_FUNCTION__, "Found no regex path [%s]", prefix.c_str());
    // DirectoryExists gives 0 when the fixed prefix is not stored; then nothing is appended and 0
    // is returned.
    const NODETYPE start = m_view->DirectoryExists(prefix);
    if (start == 0) return 0;

    // Node ids of the directories matched so far, starting at the resolved prefix; each pass swaps
    // it for the matching sub-directories.
    std::vector<uint32_t> level{start};
    // Components are popped from the back of the list, which undoes the peeling order and walks
    // the path from the prefix down ("*", "logs", "x"); an empty level ends the walk early.
    for (; !components.empty() && !level.empty(); components.pop_back()) {
        TPathMatch matcher;
        matcher.caseInsensitive();
        matcher.setDelimiter(delimiter);
        (void)matcher.initialize(components.back().c_str(), true, false);
        std::vector<uint32_t> next;
        for (uint32_t directory : level) {
            // The cursor starts at the first record whose parent id is at least `directory`, and
            // the loop stops once the parent id changes, so only direct sub-directories are read.
            DirectoryTableCursor c = directories.SearchByParentNodeId(directory, TTableGreaterOrEqual);
            for (; c.IsOK() && c.GetParentNodeId() == directory; c++) {
                const std::string path = c.GetDirectory();
                // Only the last component of the child's stored path is compared with the current
                // pattern component.
                if (!matcher.match(BaseNameOf(path, delimiter).c_str())) continue;
                next.push_back(c.GetNodeId());
                Log(2, __PRETTY_FUNCTION__, "Matched sub path [%s] [%d]", path.c_str(),
                    static_cast<int>(c.GetNodeId()));
            }
            CheckWalk(term, c, "DirectoryTable");
        }
        level = std::move(next);
    }
    if (!components.empty()) level.clear();  // a level came out empty before the last component
    ids.insert(ids.end(), level.begin(), level.end());
    // In this branch the count is only the directories found by this call.
    return level.size();
}

// A literal path must exist as stored; a miss is recorded in m_pathsNotFound. A pattern that finds
// no directory is not recorded.
void FSViewSearch::ResolveDirectories(const QTermExpression* term, const std::string& path, bool literal,
                                      std::vector<uint32_t>& ids) {
    if (!literal) {
        (void)FindMatchingDirectories(path, ids, term);
        return;
    }
    const NODETYPE node = m_view->DirectoryExists(path);
    if (node == 0)
        m_pathsNotFound.insert(path);
    else
        ids.push_back(node);
}

// Selects the items filed directly under the directories the paths name; with useRegex false every
// path is taken literally.
uint64_t FSViewSearch::SearchByParent(QTermExpression* term, ResultSet& result, bool useRegex) {
    FSViewCache& cache = Cache(term);
    const char delimiter = m_view->GetDelimiter();
    // Every folder the paths name, with the paths that named it.
    std::map<uint64_t, std::vector<std::string>> folders;
    for (const std::string& given : PathsOf(term)) {
        const std::string path = Utils::FixPath(given, delimiter);
        Log(3, __PRETTY_FUNCTION__, "Searching for path [%s]", path.c_str());
        std::vector<uint32_t> directories;
        // Literal unless wildcards are allowed and the path holds one.
        ResolveDirectories(term, path, !useRegex || !HasWildcard(path), directories);
        for (uint32_t directory : directories) folders[directory].push_back(path);
    }
    // Nothing resolved: `result` is left as it came, and literal misses are already recorded.
    if (folders.empty()) return result.Size();

    std::vector<uint64_t> keys;
    keys.reserve(folders.size());
    for (const auto& folder : folders) keys.push_back(folder.first);
    RequireNotRebuilding(FSAccelName::PARENT);
    ParentSearchAccelerator& parents = cache.GetParentAccelerator();
    std::vector<uint64_t> missing;
    // Adds the items of the folders that have any in the files to `result`, and lists the other
    // keys in `missing`.
    Check(term, parents.SearchAndReturnMissingKeys(keys, result, missing));
    // The missing list comes from the files alone: a folder whose items all
    // still wait in the write cache has items.
    for (uint64_t key : missing) {
        ResultSet cached;
        // A failed write-cache search is only logged; `cached` then stays empty and the folder's
        // paths are reported as not found.
        CKoError err = parents.SearchInCache(key, cached);
        if (err.IsError()) {
            Log(1, __PRETTY_FUNCTION__, "Write cache search of folder [%llu] failed [%s]",
                static_cast<unsigned long long>(key), err.AsString().c_str());
        }
        // A non-empty write-cache answer only keeps the folder off the not-found list; `cached` is
        // not added to `result`.
        if (!cached.Empty()) continue;
        for (const std::string& path : folders[key]) m_pathsNotFound.insert(path);
    }
    return result.Size();
}

// Breadth-first descent from the start directories through every sub-directory level; the items
// filed under any directory reached are then searched.
uint64_t FSViewSearch::SearchByAncestor(QTermExpression* term, ResultSet& result, bool useRegex) {
    FSViewCache& cache = Cache(term);
    const char delimiter = m_view->GetDelimiter();
    std::vector<uint32_t> starts;
    for (const std::string& given : PathsOf(term)) {
        const std::string path = Utils::FixPath(given, delimiter);
        Log(3, __PRETTY_FUNCTION__, "Searching for path [%s]", path.c_str());
        ResolveDirectories(term, path, !useRegex || !HasWildcard(path), starts);
    }

    ResultSet collected;
    // `collected` is also the visited set: a directory reached twice, or one listed as its own
    // parent, is expanded once.
    for (uint32_t directory : starts) collected.Add(directory);
    std::vector<uint32_t> frontier(starts);
    DirectoryTable& directories = m_view->GetDirectoryTable();
    for (uint64_t levels = 0; !frontier.empty();) {
        std::vector<uint32_t> next;
        for (uint32_t directory : frontier) {
            DirectoryTableCursor c = directories.SearchByParentNodeId(directory, TTableGreaterOrEqual);
            for (; c.IsOK() && c.GetParentNodeId() == directory; c++) {
                const uint32_t child = c.GetNodeId();
                // Inside the loop the parent id equals `directory`, so this test applies under any
                // parent but node 0. A flagged sub-directory is neither collected nor descended
                // into.
                if (m_skipMountPoints && c.GetParentNodeId() != 0) {
                    VersionTableCursor latest = m_view->GetLatestValidVersion(
                        child, std::numeric_limits<uint64_t>::max(), nullptr, false, true);
                    CheckWalk(term, latest, "VersionTable");
                    if (latest.IsOK() && ((latest.GetFlags() >> kMountPointBit) & 1u) != 0) continue;
                }
                if (child != directory && !collected.IsPresent(child)) {
                    collected.Add(child);
                    next.push_back(child);
                }
            }
            CheckWalk(term, c, "DirectoryTable");
        }
        frontier = std::move(next);
        // Counted once per level. The descent stops once the count passes 100000, and whatever was
        // collected until then is still searched.
        if (++levels > kMaxAncestorLevels) {
            Log(-1, __PRETTY_FUNCTION__, "Detected possible loop - number of levels > %d. Stop recursion.",
                static_cast<int>(levels));
            break;
        }
    }

    std::vector<uint64_t> keys;
    keys.reserve(collected.Size());
    for (auto it = collected.begin(); it != collected.end(); ++it) keys.push_back(*it);
    RequireNotRebuilding(FSAccelName::PARENT);
    std::vector<uint64_t> missing;
    // A failure here throws at once, and missing keys are not checked against the write cache,
    // unlike the parent search.
    if (cache.GetParentAccelerator().SearchAndReturnMissingKeys(keys, result, missing).IsError())
        throw QParseException("Unable to do search in accelerator");
    for (uint64_t id : missing) {
        // Each collected directory without items, start or descendant, is reported by its stored
        // path rather than by the path as given.
        DirectoryTableCursor c = directories.SearchByNodeId(static_cast<uint32_t>(id), TTableEqual);
        CheckWalk(term, c, "DirectoryTable");
        if (c.IsOK()) m_pathsNotFound.insert(c.GetDirectory());
    }
    return result.Size();
}

// For each path: a literal one names one object whose versions are all added; otherwise the
// directories matching the parent part are found, and their children are filtered by the last
// component.
uint64_t FSViewSearch::SearchByPath(QTermExpression* term, ResultSet& result, bool useRegex) {
    FSViewCache& cache = Cache(term);
    const char delimiter = m_view->GetDelimiter();
    for (const std::string& given : PathsOf(term)) {
        const std::string path = Utils::FixPath(given, delimiter);
        // A system-state path names a component, its brackets included.
        const bool literal = !useRegex || !HasWildcard(path) || path.find(kSystemState) != std::string::npos;
        Log(3, __PRETTY_FUNCTION__, "Searching for path [%s] useRegex [%s]", path.c_str(),
            literal ? "false" : "true");
        if (literal) {
            std::string guidText;
            // The GUID text is derived from the path, with case folded when the view ignores case,
            // then converted to the 16 bytes the node table is keyed by.
            GetObjectGuid(path, !m_view->GetIsCaseSensitive(), delimiter, guidText);
            char guid[16];
            if (!Utils::md5_str_to_bytes(guidText, guid)) {
                Fail(term, FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Bad object GUID [%s] of path [%s]",
                                                   guidText.c_str(), path.c_str()));
            }
            NodeTableCursor node = m_view->GetNodeTable().SearchByObjectGuid(guid, sizeof guid, TTableEqual);
            CheckWalk(term, node, "NodeTable");
            // No such object: the path is recorded as not found and the next path is taken.
            if (!node.IsOK()) {
                m_pathsNotFound.insert(path);
                continue;
            }
            const uint32_t nodeId = node.GetNodeId();
            // Starting from order 0, every version of the node is added, not only the latest.
            VersionTableCursor v = m_view->GetVersionTable().SearchByNodeOrderBy(nodeId, 0, TTableGreaterOrEqual);
            for (; v.IsOK() && v.GetNodeId() == nodeId; v++) result.Add(v.GetVersionId());
            CheckWalk(term, v, "VersionTable");
            continue;
        }

        std::string parent;
        std::string base;
        Utils::SplitParentFolder(path, delimiter, parent, base);
        std::vector<uint32_t> directories;
        // A last component of exactly "**" sends the whole path, not its parent, to the "**" scan;
        // the children of every matched directory are then added unfiltered.
        const bool filterNames = base != "**";
        if (!filterNames) {
            const uint64_t found = FindMatchingDirectories(path, directories, term);
            Log(5, __PRETTY_FUNCTION__,
                "Looking for matching directories [%s] Found [%d], base name filterig will not be done.",
                parent.c_str(), static_cast<int>(found));
        } else if (HasWildcard(parent)) {
            const uint64_t found = FindMatchingDirectories(parent, directories, term);
            Log(5, __PRETTY_FUNCTION__, "Looking for matching directories [%s] Found [%d]", parent.c_str(),
                static_cast<int>(found));
        } else if (const NODETYPE node = m_view->DirectoryExists(parent); node != 0) {
            directories.push_back(node);
        }
        if (directories.empty()) {
            m_pathsNotFound.insert(path);
            continue;
        }

        RequireNotRebuilding(FSAccelName::PARENT);
        ResultSet children;
        for (size_t i = 0; i < directories.size(); ++i) {
            // Only a repeat of the directory just before it is skipped.
            if (i > 0 && directories[i] == directories[i - 1]) continue;
            Check(term, cache.GetParentAccelerator().Search(static_cast<uint64_t>(directories[i]), children));
        }
        Log(7, __PRETTY_FUNCTION__, "Found [%d] children", static_cast<int>(children.Size()));
        // No children: nothing is added, and the path is not recorded as not found.
        if (children.Empty()) continue;
        if (!filterNames) {
            result.Add(children);
            continue;
        }

        // The last component against the name tokens of the children; no
        // name is read back.
        Log(7, __PRETTY_FUNCTION__, "Looking for basename [%s]", base.c_str());
        ResultSet matches;
        // Split at the first '.': "a.b.c" gives the name part "a" and the extension "b.c".
        const size_t dot = base.find('.');
        const std::string namePart = base.substr(0, dot);
        if (dot != std::string::npos) {
            RequireNotRebuilding(FSAccelName::EXTN);
            Check(term, cache.GetExtensionAccelerator().Search(base.substr(dot + 1), delimiter, matches));
        }
        // The name filter is skipped only for a base like "*.txt", where the extension hits alone
        // are intersected with the children.
        if (dot == std::string::npos || namePart != "*") {
            // A view made without the file-name accelerator has no keys to
            // filter by: no answer rather than an empty one.
            if (cache.IsFileNameAcceleratorDisabled()) {
                Fail(term, FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                                   "view [%s] has no file-name accelerator to match [%s]",
                                                   m_viewPath.c_str(), namePart.c_str()));
            }
            RequireNotRebuilding(FSAccelName::FNAME);
            ResultSet names;
            Check(term, cache.GetFileNameAccelerator().Search(namePart, delimiter, names));
            // Without a '.', the name hits are the only filter; with one, they are intersected
            // with the extension hits.
            if (dot == std::string::npos)
                matches.Add(names);
            else
                (void)matches.Intersect(names);  // cannot fail
        }
        (void)matches.Intersect(children);  // cannot fail
        result.Add(matches);
    }
    return result.Size();
}

}  // namespace I2
