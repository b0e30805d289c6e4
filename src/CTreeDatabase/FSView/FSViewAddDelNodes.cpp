// FSView: nodes, directory entries and the chain of parent folders that
// ingestion builds before it adds a version, and the placeholder version of
// an extent container file. Block-level extents are recorded against the
// version of the file that holds them, which may arrive after its extents;
// until then a placeholder (IdxFlags bit 8, ModTime 0) stands in under the
// container's version GUID, and the real item, arriving with the same GUID,
// overwrites it.
//
// Lock order: the directory-tree cache's lock is held across a whole walk or
// repair; the view cache's counter lock, a tree's own lock and the
// accelerators' write-cache locks are taken inside it by the calls made.
// Two threads adding one folder at once meet at the unique indexes: the
// second node add finds the first thread's node, the second entry add counts
// as success.
#include <set>
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/DirectoryHash.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/PathUtil.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr size_t kGuidBytes = 16;
constexpr uint16_t kFakeFolderIdxFlags = 1u << VersionIdxFlag::FAKE_FOLDER;
constexpr uint32_t kDirectoryFlags = 1u << Indexing::FSITEM_DIRECTORY;
constexpr uint16_t kFakeFileIdxFlags = 1u << VersionIdxFlag::LARGE_FILE;
constexpr uint32_t kExtentsFlags = 1u << Indexing::FSITEM_EXTENTS_PRESENT;
// Tries of the per-node lock: in effect, wait until the holder is done.
constexpr unsigned int kNodeLockTries = 0xFFFFFFFE;
// The tree's answer for a node it does not hold.
constexpr uint32_t kNotInTree = 0xFFFFFFFF;

// The object GUID of a folder path as text and as its 16 bytes.
struct PathGuid {
    std::string text;
    char bytes[kGuidBytes];
};

PathGuid GuidOfPath(const std::string& path, bool caseSensitive, char delimiter) {
    PathGuid guid;
    GetObjectGuid(path, !caseSensitive, delimiter, guid.text);
    // The generator always gives 32 digits.
    (void)Utils::md5_str_to_bytes(guid.text, guid.bytes);
    return guid;
}

// The parent key of a placeholder; none under parent 0. Callers only log a
// failure: the version stands, and a search by parent misses it until the
// next rebuild, which is what a failed accelerator add has always cost.
CKoError AddParentKey(FSViewCache& cache, NODETYPE parentNodeId, VERSIONTYPE versionId) {
    if (parentNodeId == 0) return CKoError::Success();
    return cache.GetParentAccelerator().Add(static_cast<uint64_t>(parentNodeId), versionId);
}

std::string GuidText(const char* bytes) {
    char text[2 * kGuidBytes + 1];
    Utils::md5_bytes_to_str(bytes, text);
    return text;
}

}  // namespace

// ---- Nodes and directory entries ---------------------------------------------

NODETYPE FSView::AddNode(const char* objectGuid) try {
    if (m_cache == nullptr || objectGuid == nullptr) {
        LogAt(-1, __PRETTY_FUNCTION__, "No view cache or no object GUID: no node");
        return 0;
    }
    const NODETYPE nodeId = m_cache->GetNewNodeId();
    m_nodeTable.GetWriter()->SetValues(0, nodeId, objectGuid);
    const int rc = m_nodeTable.AddRecord();
    if (rc == 0) return nodeId;
    int32_t engineCode = 0;
    if (rc == kDuplicateKey) {
        NodeTableCursor found = m_nodeTable.SearchByObjectGuid(objectGuid, kGuidBytes, TTableEqual);
        if (found.IsOK()) return found.GetNodeId();
        engineCode = found.GetCTreeErrorCode();
    }
    LogAt(-1, __PRETTY_FUNCTION__, "Failed to add entry in node table. rc [%d] ctree error [%d]", rc, engineCode);
    return 0;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

CKoError FSView::AddInDirTable(NODETYPE nodeId, NODETYPE parentNodeId, const std::string& path, NODETYPE& hash) {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    hash = Utils::GetHashForDirectory(path, m_cache->GetIsCaseSensitive());
    err = m_directoryTable.GetWriter()->SetValues(nodeId, parentNodeId, hash, path.c_str(), path.size());
    if (err.IsError()) return err.Push(FX_LOC);
    const int rc = m_directoryTable.AddRecord();
    if (rc == kDuplicateKey) return CKoError::Success();  // the node has its entry; it stays
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "Failed to add dir entry for path [%s] rc [%d] ", path.c_str(), rc);
    }
    m_cache->AddUpdateDirectoryInCache(nodeId, hash, path);
    return CKoError::Success();
}

CKoError FSView::UpdateNodeInDirectoryTable(uint32_t imageId, NODETYPE childNodeId, const std::string& parentPath,
                                            const std::string& baseName, char delimiter, bool caseSensitive,
                                            NODETYPE& parentNodeId, bool& parentChanged) {
    parentNodeId = 0;
    parentChanged = false;
    if (parentPath.empty() || baseName.empty()) return CKoError::Success();
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    const PathGuid guid = GuidOfPath(parentPath, caseSensitive, delimiter);

    parentNodeId = DirectoryExists(parentPath);
    if (parentNodeId == 0) {
        const NODETYPE newId = m_cache->GetNewNodeId();
        m_nodeTable.GetWriter()->SetValues(0, newId, guid.bytes);
        const int rc = m_nodeTable.AddRecord();
        if (rc == kDuplicateKey) {
            // The folder is known by its GUID but has no entry under this
            // path: it becomes the parent without getting one here (the tree
            // repair adds it later).
            NodeTableCursor found = m_nodeTable.SearchByObjectGuid(guid.bytes, kGuidBytes, TTableEqual);
            if (!found.IsOK()) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                               "Failed to add fake entry in node table for path [%s] rc [%d] "
                                               "objGuid [%s]",
                                               parentPath.c_str(), rc, guid.text.c_str());
            }
            parentNodeId = found.GetNodeId();
        } else if (rc != 0) {
            LogAt(-1, __PRETTY_FUNCTION__, "Failed to add fake entry in node table for path [%s] rc [%d] objGuid [%s]",
                  parentPath.c_str(), rc, guid.text.c_str());
            return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                           "Failed to add fake entry in node table for path [%s] rc [%d] objGuid [%s]",
                                           parentPath.c_str(), rc, guid.text.c_str());
        } else {
            parentNodeId = newId;
            LogAt(7, __PRETTY_FUNCTION__, "Added fake node for path [%s]  nodeId [%u] objGuid [%s]",
                  parentPath.c_str(), parentNodeId, guid.text.c_str());
            // Its own parent is linked by the walk's next pass.
            err = m_directoryTable.GetWriter()->SetValues(parentNodeId, 0,
                                                          Utils::GetHashForDirectory(parentPath, caseSensitive),
                                                          parentPath.c_str(), parentPath.size());
            const int dirRc = err.IsError() ? kBadArgument : m_directoryTable.AddRecord();
            if (dirRc != 0 && dirRc != kDuplicateKey) {
                // Kept as the walk has always done: the child stays unlinked
                // this time and the next walk through it tries again.
                LogAt(-1, __PRETTY_FUNCTION__,
                      "Failed to add fake entry in directory table for path[%s] rc [%d] objGuid [%s]",
                      parentPath.c_str(), dirRc, guid.text.c_str());
                return CKoError::Success();
            }
            if (dirRc == 0) {
                LogAt(7, __PRETTY_FUNCTION__, "Added fake DirTable Entry for path [%s] Node Id [%u]",
                      parentPath.c_str(), parentNodeId);
            }
        }
    }

    DirectoryTableCursor child = m_directoryTable.SearchByNodeId(childNodeId, TTableEqual);
    if (child.IsOK() && child.GetParentNodeId() != parentNodeId) {
        parentChanged = true;
        child.SetParentNodeId(parentNodeId);
        // The tree follows the entry; a tree without the child changes nothing.
        (void)m_cache->GetDirTreeCache().ReplaceParentNode(imageId, childNodeId, parentNodeId);
        if (child.UpdateRecord() != 0) {
            LogAt(0, __PRETTY_FUNCTION__, "Failed to update parent Node of node [%u] in directory table", childNodeId);
        }
    }
    return CKoError::Success();
}

CKoError FSView::CreateFakeFolderVersion(uint32_t imageId, uint32_t afileId, uint32_t backupTime, NODETYPE nodeId,
                                         const std::string& path, const std::string& baseName, char delimiter,
                                         bool caseSensitive, NODETYPE parentNodeId, VERSIONTYPE& versionId) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    FSViewCache::TableChange change;
    err = BeginTableChange(change);
    if (err.IsError()) return err.Push(FX_LOC);
    uint32_t nameId = 0;
    if (!baseName.empty()) {
        err = GenerateBaseNameId(baseName, nameId, true);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    versionId = m_cache->GetNewVersionId();
    const PathGuid guid = GuidOfPath(path, caseSensitive, delimiter);
    m_versionTable.GetWriter()->SetValues(kFakeFolderIdxFlags, nameId, imageId, 0, nodeId, parentNodeId, versionId,
                                          static_cast<uint64_t>(backupTime), 0, 0, 0, 0, kDirectoryFlags, afileId, 0,
                                          guid.bytes);
    const int rc = m_versionTable.AddRecord();
    if (rc == kDuplicateKey) return CKoError::Success();  // the folder has its placeholder already
    if (rc != 0) {
        LogAt(-1, __PRETTY_FUNCTION__, "Failed to add fake entry in version table for path [%s] rc [%d] objGuid [%s]",
              path.c_str(), rc, guid.text.c_str());
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Failed to add fake entry in version table for path [%s] rc [%d] objGuid [%s]",
                                       path.c_str(), rc, guid.text.c_str());
    }
    LogAt(7, __PRETTY_FUNCTION__,
          "Added fake version for path  [%s] version Id [%llu] versionGuid [%s] nodeId [%u] backuptime [%u]",
          path.c_str(), static_cast<unsigned long long>(versionId), guid.text.c_str(), nodeId, backupTime);
    err = AddParentKey(*m_cache, parentNodeId, versionId);
    if (err.IsError()) LogAt(-1, __PRETTY_FUNCTION__, "%s", err.AsString().c_str());
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// ---- The walk -------------------------------------------------------------------

CKoError FSView::JobAppGuid(std::string& digits) const {
    BackupJobInfo* job = GetBackupJobInfo();
    if (job == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "No backup job information: the application GUID is unknown");
    }
    const std::string text = job->GetAppGUID();
    digits.clear();
    for (char c : text) {
        if (c != '-') digits += c;
    }
    char bytes[kGuidBytes];
    if (!Utils::md5_str_to_bytes(digits, bytes)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Application GUID [%s] of the job is not a GUID",
                                       text.c_str());
    }
    return CKoError::Success();
}

CKoError FSView::SearchAndAddParent(uint32_t imageId, uint32_t afileId, uint32_t backupTime, const std::string& path,
                                    BinGuidStr_t& objectGuid, char delimiter, bool caseSensitive, NODETYPE& nodeId,
                                    bool walkUp) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    nodeId = DirectoryExists(path);
    if (nodeId == 0) {
        // A folder new to the view is new to the image's tree: the walk's
        // first pass needs the job's application. Asked here, a refusal
        // leaves no node or entry behind.
        if (walkUp && NodeExists(objectGuid.data()) == 0) {
            std::string appGuid;
            err = JobAppGuid(appGuid);
            if (err.IsError()) return err.Push(FX_LOC);
        }
        nodeId = AddNode(objectGuid.data());
        if (nodeId == 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Can't add in node table path [%s]", path.c_str());
        }
        NODETYPE hash = 0;
        err = AddInDirTable(nodeId, 0, path, hash);
        if (err.IsError()) return err.Push(FX_LOC);
        if (!walkUp) return CKoError::Success();
    }
    OxCriticalSectionLock treeLock(m_cache->GetDirTreeCache().GetLock());
    err = WalkParentChain(imageId, afileId, backupTime, path, delimiter, caseSensitive, nodeId);
    return err.IsError() ? err.Push(FX_LOC) : err;
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::WalkParentChain(uint32_t imageId, uint32_t afileId, uint32_t backupTime, const std::string& path,
                                 char delimiter, bool caseSensitive, NODETYPE nodeId) {
    DirTreeCache& trees = m_cache->GetDirTreeCache();
    // The path of the node at hand: the caller's until the walk moves up.
    // Most walks end in their first pass, before any path is split or copied.
    const std::string* current = &path;
    std::string above;
    NODETYPE currentNode = nodeId;
    std::string appGuid;  // read once, at the first pass new to the tree
    while (!current->empty() && currentNode != 0) {
        bool fresh = true;
        // One look-up answers both whether the tree holds the node and with
        // which parent: most walks end right here.
        const uint32_t treeParent = trees.GetParentNodeId(imageId, currentNode);
        if (treeParent != kNotInTree) {
            DirectoryTableCursor entry = m_directoryTable.SearchByNodeId(currentNode, TTableEqual);
            if (!entry.IsOK()) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Node not found in directory table [%u].",
                                               currentNode);
            }
            if (entry.GetParentNodeId() == treeParent) return CKoError::Success();
            fresh = false;
        }
        std::string parentPath;
        std::string baseName;
        // A folder right under the root has the root ("/") as its parent,
        // made and linked here like any other. The root, and each volume
        // ("C:") of a drive-letter view, have none: they are the top entries,
        // filed under parent 0.
        Utils::SplitParentFolder(*current, delimiter, parentPath, baseName);
        if (!fresh && parentPath.empty()) return CKoError::Success();
        // A pass new to the tree may write a placeholder once it has linked
        // the parent; the job's application is checked before the link, so
        // that a refused pass leaves the link for the next walk to redo with
        // its placeholder instead of losing the placeholder for good.
        if (fresh && appGuid.empty()) {
            CKoError err = JobAppGuid(appGuid);
            if (err.IsError()) return err.Push(FX_LOC);
        }
        NODETYPE parentNode = 0;
        bool changed = false;
        CKoError err = UpdateNodeInDirectoryTable(imageId, currentNode, parentPath, baseName, delimiter,
                                                  caseSensitive, parentNode, changed);
        if (err.IsError()) return err.Push(FX_LOC);
        if (fresh && changed) {
            err = RequireCommonView(FX_LOC);
            if (err.IsError()) return err;
            const uint32_t lastEnd = m_commonView->GetLastCommitedJobEndTimeForAppGUID(appGuid, backupTime);
            VERSIONTYPE versionId = 0;
            err = CreateFakeFolderVersion(imageId, afileId, lastEnd + 1u, currentNode, *current, baseName, delimiter,
                                          caseSensitive, parentNode, versionId);
            if (err.IsError()) return err.Push(FX_LOC);
        }
        err = trees.AddNode(imageId, currentNode, parentNode, true);
        if (err.IsError()) return err.Push(FX_LOC);
        LogAt(7, __PRETTY_FUNCTION__, "Added node [%u] parentNode [%u] to Cache", currentNode, parentNode);
        above = std::move(parentPath);
        current = &above;
        currentNode = parentNode;
    }
    return CKoError::Success();
}

// ---- One item -------------------------------------------------------------------

CKoError FSView::AddNode(uint32_t imageId, uint32_t afileId, uint32_t backupTime, std::string& path,
                         std::string& parentPath, std::string&, std::string& objectGuid,
                         std::string& parentObjectGuid, char delimiter, bool caseSensitive, bool isDirectory,
                         uint32_t& nodeId, uint32_t& parentNodeId, bool& isNew) try {
    nodeId = 0;
    parentNodeId = 0;
    isNew = false;
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = RefuseNulByte(FX_LOC, "path", path);
    if (!err.IsError()) err = RefuseNulByte(FX_LOC, "parent path", parentPath);
    if (err.IsError()) return err;
    // A text that is not a GUID would turn into the all-zero GUID, one node
    // shared by every such item.
    char guid[kGuidBytes];
    if (!Utils::md5_str_to_bytes(objectGuid, guid)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Object GUID [%s] of path [%s] is not a GUID",
                                       objectGuid.c_str(), path.c_str());
    }
    BinGuidStr_t parentGuid;
    if (!parentPath.empty() && !Utils::md5_str_to_bytes(parentObjectGuid, parentGuid.guid)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Object GUID [%s] of parent [%s] is not a GUID",
                                       parentObjectGuid.c_str(), parentPath.c_str());
    }
    // A host's split of "/x" leaves no parent, yet the item lies in the root
    // folder: filed under parent 0 its path could never be built again. The
    // root is then resolved like any folder, by the GUID of its path.
    std::string parent = parentPath;
    if (parent.empty()) {
        std::string base;
        Utils::SplitParentFolder(path, delimiter, parent, base);
        if (!parent.empty()) parentGuid = GuidOfPath(parent, caseSensitive, delimiter).bytes;
    }

    nodeId = NodeExists(guid);
    if (!parent.empty()) {
        err = SearchAndAddParent(imageId, afileId, backupTime, parent, parentGuid, delimiter, caseSensitive,
                                 parentNodeId, true);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    if (nodeId == 0) {
        nodeId = AddNode(guid);
        if (nodeId == 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Can't add in node table objguid [%s] path [%s]",
                                           objectGuid.c_str(), path.c_str());
        }
        isNew = true;
    }
    if (isDirectory) {
        bool needsEntry = isNew;
        if (!isNew) {
            DirectoryTableCursor entry = m_directoryTable.SearchByNodeId(nodeId, TTableEqual);
            if (!entry.IsOK()) {
                if (entry.GetErrorCode() != kNoRecord) {
                    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                                   "Failed to search node [%u] in directory table, error code [%u]",
                                                   nodeId, entry.GetErrorCode());
                }
                needsEntry = true;
            }
        }
        if (needsEntry) {
            NODETYPE hash = 0;
            err = AddInDirTable(nodeId, parentNodeId, path, hash);
            if (err.IsError()) return err.Push(FX_LOC);
        }
        // A folder already in the tree keeps its record; one whose parent is
        // itself is refused by the tree, and the item's version still goes in.
        err = m_cache->GetDirTreeCache().AddNode(imageId, nodeId, parentNodeId, true);
        if (err.IsError()) LogAt(1, __PRETTY_FUNCTION__, "%s", err.AsString().c_str());
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// ---- Tree repair -----------------------------------------------------------------

CKoError FSView::AddNodeInDirTreeCacheRecursive(uint32_t imageId, uint32_t nodeId, uint32_t backupTime,
                                                const std::string& path) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    DirTreeCache& trees = m_cache->GetDirTreeCache();
    OxCriticalSectionLock treeLock(trees.GetLock());
    std::string current = path;
    // Stored data may link folders in a ring; each node is handled once.
    std::set<NODETYPE> seen;
    while (nodeId != 0 && !trees.NodeExists(imageId, nodeId)) {
        if (!seen.insert(nodeId).second) {
            LogAt(-1, __PRETTY_FUNCTION__, "Node [%u] met twice while adding path [%s] to the tree: stopped", nodeId,
                  current.c_str());
            return CKoError::Success();
        }
        DirectoryTableCursor entry = m_directoryTable.SearchByNodeId(nodeId, TTableEqual);
        if (!entry.IsOK()) {
            if (RepairMissingEntry(imageId, backupTime, current, nodeId)) return CKoError::Success();
            continue;
        }
        const NODETYPE parent = entry.GetParentNodeId();
        if (parent == nodeId) {
            LogAt(-1, __PRETTY_FUNCTION__, "Directory entry of node [%u] names the node as its own parent: stopped",
                  nodeId);
            return CKoError::Success();
        }
        std::string base;
        Utils::SplitParentFolder(entry.GetDirectory(), GetDelimiter(), current, base);
        // Refused only for a node equal to its parent, which is ruled out above.
        (void)trees.AddNode(imageId, nodeId, parent, true);
        nodeId = parent;
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

bool FSView::RepairMissingEntry(uint32_t imageId, uint32_t backupTime, const std::string& path, NODETYPE& nodeId) {
    LogAt(-1, __PRETTY_FUNCTION__, "Adding missing directory entry for node [%u]", nodeId);
    NodeTableCursor node = m_nodeTable.SearchByNodeId(nodeId, TTableEqual);
    if (node.IsOK()) {
        // The path resolves to this node through its object GUID: the walk
        // adds the missing entry and builds the chain above it.
        uint64_t length = 0;
        BinGuidStr_t guid(node.GetObjectGuid(length));
        NODETYPE resolved = 0;
        CKoError err = SearchAndAddParent(imageId, 0, backupTime, path, guid, GetDelimiter(), GetIsCaseSensitive(),
                                          resolved, true);
        // The repair is a side task of the caller's; its failure is logged
        // and the caller goes on.
        if (err.IsError()) LogAt(-1, __PRETTY_FUNCTION__, "%s", err.AsString().c_str());
        return true;
    }
    const NODETYPE correct = DirectoryExists(path);
    if (correct == 0) return true;
    if (correct == nodeId) {
        LogAt(-1, __PRETTY_FUNCTION__, "Path [%s] resolves to node [%u] itself, which has no directory entry: stopped",
              path.c_str(), nodeId);
        return true;
    }
    LogAt(-1, __PRETTY_FUNCTION__,
          "node %u is not the right one for this directory path [%s], found correct node Id %u",
          nodeId, path.c_str(), correct);
    for (;;) {
        DirectoryTableCursor child = m_directoryTable.SearchByParentNodeId(nodeId, TTableGreaterOrEqual);
        if (!child.IsOK() || child.GetParentNodeId() != nodeId) break;
        const NODETYPE childNode = child.GetNodeId();
        LogAt(-1, __PRETTY_FUNCTION__,
              "Auto correcting parent id of directory entry for node [%u] parent [%u] to parent [%u] ",
              childNode, nodeId, correct);
        child.SetParentNodeId(correct);
        if (child.UpdateRecord() != 0) {
            // The search would find the same entry again.
            LogAt(-1, __PRETTY_FUNCTION__, "Failed to rewrite the parent of directory entry [%u]: stopped", childNode);
            return true;
        }
        (void)m_cache->GetDirTreeCache().ReplaceParentNode(imageId, childNode, correct);
    }
    nodeId = correct;
    return false;
}

// ---- Placeholder versions of extent container files --------------------------------

CKoError FSView::GetFSExtentContainerFileVersion(Indexing::IdxItem* item, uint32_t imageId, NODETYPE& nodeId,
                                                 VERSIONTYPE& versionId) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    if (item == nullptr || !item->has_fs_extent()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Item has no extent information");
    }
    if (GetJobInfo() == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "No job information: the realm set of the extent's archive file is unknown");
    }
    Indexing::FSExtentItem& extent = *item->mutable_fs_extent();
    // The same GUID the container's own item is stored under: "mirn_" marks
    // how it arrived, not which version it is. Any other text would become
    // the all-zero GUID shared by every such container.
    std::string guidText = extent.container_version_guid();
    StripMirnPrefix(guidText);
    BinGuidStr_t guid;
    if (!Utils::md5_str_to_bytes(guidText, guid.guid)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Container version GUID [%s] is not a GUID",
                                       extent.container_version_guid().c_str());
    }

    VersionTableCursor found = m_versionTable.SearchByVersionGuid(guid.data(), kGuidBytes, TTableEqual);
    if (found.IsOK()) {
        nodeId = found.GetNodeId();
        versionId = found.GetVersionId();
        return CKoError::Success();
    }
    if (found.GetErrorCode() != kNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Failed to get container file version id for guid[%s]",
                                       guidText.c_str());
    }

    uint32_t afileId = 0;
    err = m_commonView->GetAfileId(static_cast<uint64_t>(extent.afile_number()), GetJobInfo()->GetRealmSetNumber(),
                                   afileId);
    if (err.IsError()) return err.Push(FX_LOC);

    const char delimiter = GetDelimiter();
    std::string path = Utils::FixPath(extent.container_path(), delimiter);
    extent.set_container_path(path);
    std::string parentPath;
    std::string baseName;
    Utils::SplitParentFolder(path, delimiter, parentPath, baseName);
    // The root itself is named by the delimiter and has no parent.
    if (baseName.empty()) {
        baseName.assign(1, delimiter);
        parentPath.clear();
    }
    const uint32_t backupTime = static_cast<uint32_t>(extent.backup_time());
    std::string objectGuid = extent.container_object_guid();
    std::string parentGuid = extent.parent_object_guid();
    NODETYPE parentNodeId = 0;
    bool isNew = false;
    err = AddNode(imageId, afileId, backupTime, path, parentPath, baseName, objectGuid, parentGuid, delimiter,
                  GetIsCaseSensitive(), false, nodeId, parentNodeId, isNew);
    if (err.IsError()) return err.Push(FX_LOC);
    err = CreateFakeFileVersion(imageId, afileId, backupTime, nodeId, path, baseName, delimiter, GetIsCaseSensitive(),
                                parentNodeId, guid, versionId);
    return err.IsError() ? err.Push(FX_LOC) : err;
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::CreateFakeFileVersion(uint32_t imageId, uint32_t afileId, uint32_t backupTime, NODETYPE nodeId,
                                       const std::string& path, const std::string& baseName, char, bool,
                                       NODETYPE parentNodeId, BinGuidStr_t& versionGuid, VERSIONTYPE& versionId) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    FSViewCache::TableChange change;
    err = BeginTableChange(change);
    if (err.IsError()) return err.Push(FX_LOC);
    IndexingJobInfo* job = GetJobInfo();
    if (job == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "No job information to mark as a large-file backup for node [%u]", nodeId);
    }
    // The same lock version ingestion takes, so that a placeholder and the
    // real version of one file are never written at once.
    OxIdLockGuard<NODETYPE> nodeLock(m_cache->GetNodeLock(), nodeId, kNodeLockTries);
    versionId = m_cache->GetNewVersionId();
    if (!nodeLock.gotLock()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Could not obtain lock for node [%u]", nodeId);
    }
    uint32_t nameId = 0;
    if (!baseName.empty()) {
        err = GenerateBaseNameId(baseName, nameId, true);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    job->SetLargeFileBackup(true);

    m_versionTable.GetWriter()->SetValues(kFakeFileIdxFlags, nameId, imageId, 0, nodeId, parentNodeId, versionId,
                                          static_cast<uint64_t>(backupTime), 0, 0, 0, 0, kExtentsFlags, afileId, 0,
                                          versionGuid.data());
    const int rc = m_versionTable.AddRecord();
    if (rc == kDuplicateKey) {
        VersionTableCursor found = m_versionTable.SearchByVersionGuid(versionGuid.data(), kGuidBytes, TTableEqual);
        if (found.IsOK()) {
            versionId = found.GetVersionId();
            LogAt(7, __PRETTY_FUNCTION__, "Found version for path  [%s] version Id [%llu]  nodeId [%u]", path.c_str(),
                  static_cast<unsigned long long>(versionId), nodeId);
            return CKoError::Success();
        }
        // The drawn id names no record: extents attached to it would belong
        // to no version.
    }
    if (rc != 0) {
        const std::string text = GuidText(versionGuid.data());
        LogAt(-1, __PRETTY_FUNCTION__,
              "Failed to add fake file entry in version table for path [%s] rc [%d] objGuid [%s]",
              path.c_str(), rc, text.c_str());
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Failed to add fake file entry in version table for path [%s] rc [%d] "
                                       "objGuid [%s]",
                                       path.c_str(), rc, text.c_str());
    }
    // As with the parent key: logged, the version stands.
    err = m_cache->GetPrefixImageIdNumKeyFileTypeAccelerator().Add(imageId, kExtentsFlags, versionId);
    if (err.IsError()) LogAt(-1, __PRETTY_FUNCTION__, "%s", err.AsString().c_str());
    LogAt(7, __PRETTY_FUNCTION__,
          "Added fake file version for path  [%s] version Id [%llu]  nodeId [%u] with flags [%u]",
          path.c_str(), static_cast<unsigned long long>(versionId), nodeId, kExtentsFlags);
    err = AddParentKey(*m_cache, parentNodeId, versionId);
    if (err.IsError()) LogAt(-1, __PRETTY_FUNCTION__, "%s", err.AsString().c_str());
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
