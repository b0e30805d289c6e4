// FSView: browse-link targets, the data of stub versions, parents of a set of
// versions, directory trees over a set of directories, and a node's tags.
#include <stdexcept>
#include <string_view>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitMappedValue.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/PathUtil.h"

namespace I2 {

using namespace ErrorCode;
using Utils::TestBit;

namespace {

// Version Flags bit of a folder whose content is shown from elsewhere.
constexpr uint32_t kBrowseLinkFolder = 4;
// Prepended to the folder's base name to form the queryFolder of a query-link target; a folder
// "/a/Trip" gives "iPhoto-Album/Trip".
constexpr char kQueryFolderPrefix[] = "iPhoto-Album/";
// A set below this share of the version table is walked record by record.
constexpr double kParentWalkShare = 0.1;

// A link path comes from backed-up metadata and replaces the prefix of the
// path the host browses: it must not climb out through "." or ".."
// components, nor carry a NUL byte.
bool AcceptableLinkPath(const std::string& link, char delimiter) {
    // A NUL would cut the text short wherever the link is later used as a C string, and an empty
    // link would leave only the remainder of the browsed path.
    if (link.empty() || link.find('\0') != std::string::npos) return false;
    size_t start = 0;
    // The "<=" lets a trailing delimiter produce one last, empty component. Empty components pass;
    // only "." and ".." fail. "/x/y/" is accepted, while "x/../y" is refused at its second
    // component.
    while (start <= link.size()) {
        size_t end = link.find(delimiter, start);
        if (end == std::string::npos) end = link.size();
        const std::string_view component(link.data() + start, end - start);
        if (component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

// For each requested path, finds the nearest directory the view holds and reads its latest
// version. If that version carries the browse-link bit, its metadata decides the target kind: 1
// for a path link, 2 for a query, 3 for a linked database. Any lookup that fails only skips that
// path. A runtime_error ends the loop but still reports success, and targets keeps what was
// collected up to then.
CKoError FSView::FetchBrowseViewLinkTargets(const std::set<std::string>& paths, char delimiter,
                                            browseViewTargetMap_t& targets) try {
    // Without a cache no directory can be found, so the call succeeds and leaves targets
    // untouched.
    if (m_cache == nullptr) return CKoError::Success();
    // The delimiter argument splits the requested paths while climbing. The view's own delimiter
    // checks link paths and splits names for query filters.
    const char viewDelimiter = GetDelimiter();
    for (const std::string& path : paths) {
        // The deepest directory at or above the path that the view holds.
        std::string cur = path;
        NODETYPE node = DirectoryExists(cur);
        bool reachedTop = false;
        // The climb is "/a/b/c.txt", then "/a/b", then "/a". It stops when the parent is empty or
        // just the delimiter, so the root itself is never looked up and a path beneath no held
        // directory is skipped.
        while (node == 0) {
            std::string parent;
            std::string base;
            Utils::SplitParentBaseName(cur, delimiter, parent, base);
            if (parent.empty() || (parent.size() == 1 && parent[0] == delimiter)) {
                reachedTop = true;
                break;
            }
            cur = parent;
            node = DirectoryExists(cur);
        }
        if (reachedTop) continue;
        VersionTableCursor version = GetLatestVersion(node, UINT64_MAX);
        // Only a folder whose latest version has the browse-link bit can redirect. Otherwise the
        // path gets no entry, even if it lies deeper inside a linked folder.
        if (!version.IsOK() || !TestBit(version.GetFlags(), kBrowseLinkFolder)) continue;
        IdxMetadata::IdxMetaData metadata;
        // GetMetaDataVal fails both for a missing record and for one that does not decode; either
        // case skips the path.
        if (GetMetaDataVal(version.GetVersionId(), metadata).IsError()) continue;

        const bool hasBrowseLink = metadata.has_browse_link();
        if (hasBrowseLink && metadata.browse_link().has_link_path()) {
            const std::string& link = metadata.browse_link().link_path();
            if (!AcceptableLinkPath(link, viewDelimiter)) {
                LogAt(-1, __PRETTY_FUNCTION__, "Refused link [%s] of path [%s]: not a plain path", link.c_str(),
                      cur.c_str());
                continue;
            }
            browseViewTarget_t target;
            target.type = 1;
            // The remainder of the requested path below the folder is appended to the link. Path
            // "/a/b/c.txt" under folder "/a/b" with link "/x/y" gives "/x/y/c.txt"; requesting
            // "/a/b" itself gives "/x/y". The entry is keyed by the requested path.
            target.target = link + path.substr(cur.size());
            LogAt(7, __PRETTY_FUNCTION__, " path [%s] link [%s] target [%s]", target.target.c_str(), cur.c_str(),
                  link.c_str());
            targets[path] = target;
        } else if (hasBrowseLink && metadata.browse_link().has_query_text()) {
            const std::string& query = metadata.browse_link().query_text();
            LogAt(7, __PRETTY_FUNCTION__, "Found Query link for path [%s] query [%s]", cur.c_str(), query.c_str());
            std::string parent;
            std::string base;
            // The first path beneath a folder creates the entry; every later one only appends its
            // base name to filterFiles.
            auto existing = targets.find(cur);
            if (existing == targets.end()) {
                browseViewTarget_t target;
                target.type = 2;
                target.target = query;
                std::string folderParent;
                std::string folderName;
                Utils::SplitParentBaseName(cur, viewDelimiter, folderParent, folderName);
                // When the folder itself was requested, no filter name is added, so its entry may
                // end up with an empty filterFiles.
                if (path != cur) {
                    // Only the last component of the requested path is kept, even when it lies
                    // several levels below the folder.
                    Utils::SplitParentBaseName(path, viewDelimiter, parent, base);
                    target.filterFiles.push_back(base);
                    LogAt(3, __PRETTY_FUNCTION__, "Adding iphoto filter file path [%s] basename [%s]", path.c_str(),
                          base.c_str());
                }
                target.queryFolder = kQueryFolderPrefix + folderName;
                targets[cur] = target;
            } else {
                Utils::SplitParentBaseName(path, viewDelimiter, parent, base);
                existing->second.filterFiles.push_back(base);
                LogAt(7, __PRETTY_FUNCTION__, "Adding iphoto filter file path [%s] basename [%s]", path.c_str(),
                      base.c_str());
            }
        } else if (metadata.has_linked_database()) {
            browseViewTarget_t target;
            target.type = 3;
            target.target = metadata.linked_database().target();
            target.targetDbGuid = metadata.linked_database().db_guid();
            LogAt(7, __PRETTY_FUNCTION__, " path [%s] is linked to target db guid [%s]", path.c_str(),
                  target.targetDbGuid.c_str());
            targets[path] = target;
        }
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    // Whatever entries were already written to targets stay in place.
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return CKoError::Success();
}

CKoError FSView::GetDataLocationForStub(uint64_t versionId, VersionTableCursor& cursor, AfileFilter& filter) {
    // An id missing from the version table is reported as an invalid argument, before any location
    // is examined.
    cursor = m_versionTable.SearchByVersionId(versionId, TTableEqual);
    if (!cursor.IsOK()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Failed to locate Stub Version [%llu] in Version table",
                                       static_cast<unsigned long long>(versionId));
    }
    return GetDataLocationForStub(cursor, filter);
}

CKoError FSView::GetDataLocationForStub(VersionTableCursor& cursor, AfileFilter& filter) {
    // Only location records whose archive file id is set in the filter's validAfiles bitmap are
    // considered, and only those flagged as stub data.
    LocationFilters filters(&filter.validAfiles);
    filters.stubDataOnly = true;
    const uint64_t versionId = cursor.GetVersionId();
    // On success this rewrites the caller's cursor with the chosen record's archive file, offset,
    // flags and data-version GUID. The cursor stays rewritten even when the suitability check
    // below fails.
    if (!HasValidLocationRecord(cursor, filters)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "No valid data location record found for stub's version id [%llu]",
                                       static_cast<unsigned long long>(versionId));
    }
    // The choice of a stub-data record already cleared the stub bits of the
    // cursor record: it now describes the data version.
    if (!isDataVersionSuitableForStubbing(cursor)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Data Location Record is not suitable for restore for stub's version id [%llu]",
                                       static_cast<unsigned long long>(versionId));
    }
    return CKoError::Success();
}

// Collects the parent id of every version in the set into parents, adding to what it already
// holds; duplicates collapse in the std::set. A small set is walked record by record. A larger one
// is answered by the parent accelerator, which refuses while that accelerator is rebuilding.
CKoError FSView::FindMatchingParents(ResultSet& versions, std::set<uint64_t>& parents) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    const uint64_t records = m_versionTable.GetRecordCount();
    // An empty version table gives success with parents left unchanged.
    if (records == 0) return CKoError::Success();
    // A count the store cannot give (all bits set) sends any set through the
    // table walk.
    if (versions.Size() < static_cast<uint64_t>(static_cast<double>(records) * kParentWalkShare)) {
        VersionTableIterator it;
        VersionTableCursor c = it.First(&versions, &m_versionTable);
        // The iterator visits only the records whose ids are in the set, inserting each parent id
        // as it goes.
        for (; c.IsOK(); it.Next(c)) parents.insert(c.GetParentId());
        // A walk cut short by a read error must not pass for the whole answer.
        if (c.GetErrorCode() != static_cast<uint32_t>(kNoRecord)) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to walk the versions, error [%u]",
                                           c.GetErrorCode());
        }
        return CKoError::Success();
    }
    err = m_cache->CheckNotRebuilding(FSAccelName::PARENT);
    if (err.IsError()) return err.Push(FX_LOC);
    // The accelerator's files only: ids still in its write cache are not seen.
    return m_cache->GetParentAccelerator().FindMatchingKeys(versions, parents);
} catch (const std::runtime_error& e) {
    // A runtime_error raised by a table or accelerator call becomes LockRefused's result.
    return LockRefused(FX_LOC, e);
}

// Maps each directory node to the directory nodes directly below it, climbing from every given
// node to the top. Take nodes {5,7}, where 5's parent is 3, 3's parent is 1, 1's parent is 0, and
// 7's parent is 3. Node 5 gives {5:[], 3:[5], 1:[3]}. Node 7 adds 7:[] and makes 3:[5,7], then
// stops because 3 was already known.
CKoError FSView::PopulateParentToChildDirNodesMap(std::set<uint64_t>& nodes,
                                                  std::map<uint32_t, std::vector<uint32_t>>& children) {
    for (uint64_t id : nodes) {
        // Ids are cut to 32 bits. Node 0 means "no node", and a node already in the map had its
        // chain walked when it was entered.
        auto node = static_cast<uint32_t>(id);
        if (node == 0 || children.count(node) != 0) continue;
        // Creates the node's entry even if it has no children, so a directory with nothing below
        // it still appears. Later passes then stop when they reach it.
        children[node];
        for (;;) {
            DirectoryTableCursor dir = m_directoryTable.SearchByNodeId(node, TTableEqual);
            // A node missing from the directory table ends its climb; that node keeps its entry
            // but links to no parent.
            if (!dir.IsOK()) break;
            const uint32_t parent = dir.GetParentNodeId();
            if (parent == 0) break;
            const bool known = children.count(parent) != 0;
            children[parent].push_back(node);
            // Whenever a parent is already in the map, the chain above it was linked when it was
            // entered. Climbing further would append duplicate children.
            if (known) break;
            node = parent;
        }
    }
    return CKoError::Success();
}

// Sets exists when any key of the archive-file accelerator is set in validAfiles, stopping at the
// first hit. No keys, or an error, leaves it false.
CKoError FSView::AnyAfileExists(Utils::BitMappedValue& validAfiles, bool& exists) try {
    exists = false;
    std::vector<uint64_t> keys;
    CKoError err = ImageAcceleratorKeys(keys);
    if (err.IsError()) return err.Push(FX_LOC);
    for (uint64_t key : keys) {
        if (validAfiles.isIdSet(key)) {
            exists = true;
            break;
        }
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Appends the text of each of the node's tag ids to tags, in the order the tag handler returns
// them; tags is not cleared first. A tag whose text cannot be read fails the call, but the names
// already appended stay.
CKoError FSView::GetTagsForNode(NODETYPE node, std::vector<std::string>& tags) try {
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    std::vector<uint32_t> ids;
    err = m_tagHandler.GetTagsForNode(node, ids);
    if (err.IsError()) return err.Push(FX_LOC);
    for (uint32_t id : ids) {
        CKoError readErr;
        const char* text = m_commonView->GetSIValueForId(id, readErr);
        // A null text with readErr set is a read failure and is passed on. A null text without an
        // error means the id has no name, which gets its own failure.
        if (text == nullptr) {
            if (readErr.IsError()) return readErr.Push(FX_LOC);
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to find name");
        }
        tags.emplace_back(text);
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
