// Nodes of the structured-object view, and the parent walk that makes the
// ancestor folders of an item exist for a job: a directory row per folder, a
// link in the job's directory tree, and a placeholder version of each folder
// the job had not reached yet.
#include <stdexcept>

#include "CTreeDatabase/TableView/TableView.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/PathUtil.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// Marks of a placeholder folder version: IdxFlags bit 5, Flags bit 0 (folder).
constexpr uint16_t kPlaceholderIdxFlags = 1u << 5;
constexpr uint32_t kFolderFlags = 1u;

// A GUID text of 32 hexadecimal digits as its 16 bytes; false for any other text.
bool GuidBytes(const std::string& text, BinGuidStr_t& guid) { return Utils::md5_str_to_bytes(text, guid.guid); }

}  // namespace

void TableView::AddFolder(uint32_t imageId, NODETYPE nodeId, NODETYPE parentNodeId, const std::string& path) {
    // Neither result matters here: a later child's walk makes up for both.
    (void)AddInDBDirTable(nodeId, parentNodeId, path);
    (void)m_cache->GetDirTreeCache()->AddNode(imageId, nodeId, parentNodeId, true);
}

CKoError TableView::AddNode(uint32_t imageId, uint32_t afileId, uint32_t orderBy, const std::string& path,
                            const std::string& parentPath, const std::string&, const std::string& objectGuid,
                            const std::string& parentGuid, char delimiter, bool caseSensitive, bool isFolder,
                            NODETYPE& nodeId, NODETYPE& parentNodeId) try {
    nodeId = 0;
    parentNodeId = 0;
    CKoError checked = RefuseNulByte(FX_LOC, "path", path);
    if (!checked.IsError()) checked = RefuseNulByte(FX_LOC, "parent path", parentPath);
    if (checked.IsError()) return checked;
    // A malformed GUID would key the object under zero bytes, shared with
    // every other malformed one: refused before anything is written.
    BinGuidStr_t object;
    BinGuidStr_t parent;
    if (!GuidBytes(objectGuid, object) || (!parentPath.empty() && !GuidBytes(parentGuid, parent))) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Object guid [%s] or parent guid [%s] of path [%s] is not 32 hexadecimal digits",
                                       objectGuid.c_str(), parentGuid.c_str(), path.c_str());
    }
    if (m_cache == nullptr || !m_extended) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "View at [%s] is not open or keeps no object guids: path [%s] not added",
                                       m_path.c_str(), path.c_str());
    }
    if (!parentPath.empty()) {
        CKoError err = SearchAndAddParent(imageId, afileId, orderBy, parentPath, parent, delimiter, caseSensitive,
                                          parentNodeId, true);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    nodeId = NodeExists(object);
    if (nodeId != 0) return CKoError::Success();
    nodeId = NodeOfObject(object, path);
    if (nodeId == 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Can't add in node table objguid [%s] path [%s]",
                                       objectGuid.c_str(), path.c_str());
    }
    if (isFolder) AddFolder(imageId, nodeId, parentNodeId, path);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError TableView::AddNode(uint32_t imageId, uint32_t afileId, uint32_t orderBy, const std::string& path,
                            const std::string& parentPath, const std::string&, char delimiter, bool caseSensitive,
                            bool isFolder, NODETYPE& nodeId, NODETYPE& parentNodeId) try {
    nodeId = 0;
    parentNodeId = 0;
    if (m_cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "View at [%s] is not open: path [%s] not added",
                                       m_path.c_str(), path.c_str());
    }
    CKoError checked = RefuseNulByte(FX_LOC, "path", path);
    if (!checked.IsError()) checked = RefuseNulByte(FX_LOC, "parent path", parentPath);
    if (checked.IsError()) return checked;
    if (!parentPath.empty()) {
        CKoError err =
            SearchAndAddParent(imageId, afileId, orderBy, parentPath, delimiter, caseSensitive, parentNodeId, true);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    nodeId = PathExists(path);
    if (nodeId != 0) return CKoError::Success();
    // An item that is no folder gets only the id: its first row is the
    // version row written with it.
    nodeId = m_cache->GetNewNodeId();
    if (isFolder) AddFolder(imageId, nodeId, parentNodeId, path);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

NODETYPE TableView::AddNode(const BinGuidStr_t& objectGuid) try {
    if (m_cache == nullptr || !m_extended) return 0;
    // An id drawn for a GUID that turns out to have a row stays unused.
    const NODETYPE nodeId = m_cache->GetNewNodeId();
    m_nodeTable.GetWriter()->SetValues(0, nodeId, objectGuid.data());
    const int rc = m_nodeTable.AddRecord();
    if (rc == 0) return nodeId;
    if (rc != TTableDuplicateKey) return 0;
    return NodeExists(objectGuid);
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

NODETYPE TableView::NodeOfObject(const BinGuidStr_t& objectGuid, const std::string& path) try {
    if (const NODETYPE known = NodeExists(objectGuid); known != 0) return known;
    // A folder the parent walk made before its own item arrived has a
    // directory row and no node row. It takes the object's GUID: a second
    // node for the path would split the folder, and a deletion of one node
    // would miss what hangs below the other.
    const NODETYPE walked = DBDirectoryExists(path);
    if (walked != 0 && !m_nodeTable.SearchByNodeId(walked, TTableEqual).IsOK()) {
        m_nodeTable.GetWriter()->SetValues(0, walked, objectGuid.data());
        const int rc = m_nodeTable.AddRecord();
        if (rc == 0) return walked;
        // Another connection gave the GUID (or the folder) a node meanwhile.
        if (rc == TTableDuplicateKey) {
            if (const NODETYPE known = NodeExists(objectGuid); known != 0) return known;
        }
    }
    return AddNode(objectGuid);
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

NODETYPE TableView::NodeExists(const BinGuidStr_t& objectGuid) try {
    if (!m_extended || !m_isOpen) return 0;
    DBNodeTableCursor c = m_nodeTable.SearchByObjectGuid(objectGuid.data(), sizeof objectGuid.guid, TTableEqual);
    return c.IsOK() ? c.GetNodeId() : 0;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

CKoError TableView::SearchAndAddParent(uint32_t imageId, uint32_t afileId, uint32_t orderBy,
                                       const std::string& parentPath, const BinGuidStr_t& parentGuid, char delimiter,
                                       bool caseSensitive, NODETYPE& parentNodeId, bool walk) try {
    parentNodeId = NodeOfObject(parentGuid, parentPath);
    if (parentNodeId == 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Can't add in node table path [%s]",
                                       parentPath.c_str());
    }
    // A folder that has its row keeps it: the node id is the row's key.
    (void)AddInDBDirTable(parentNodeId, 0, parentPath);
    if (!walk) return CKoError::Success();
    return WalkParents(imageId, afileId, orderBy, parentPath, parentNodeId, delimiter, caseSensitive).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError TableView::SearchAndAddParent(uint32_t imageId, uint32_t afileId, uint32_t orderBy,
                                       const std::string& parentPath, char delimiter, bool caseSensitive,
                                       NODETYPE& parentNodeId, bool walk) try {
    if (m_cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "View at [%s] is not open", m_path.c_str());
    }
    parentNodeId = DBDirectoryExists(parentPath);
    if (parentNodeId == 0) {
        parentNodeId = m_cache->GetNewNodeId();
        (void)AddInDBDirTable(parentNodeId, 0, parentPath);
    }
    if (!walk) return CKoError::Success();
    return WalkParents(imageId, afileId, orderBy, parentPath, parentNodeId, delimiter, caseSensitive).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError TableView::WalkParents(uint32_t imageId, uint32_t afileId, uint32_t orderBy, std::string path,
                                NODETYPE current, char delimiter, bool caseSensitive) {
    DirTreeCache* trees = m_cache->GetDirTreeCache();
    // Held across the table writes: the walks of one database run one at a
    // time, so two jobs' walks never interleave their rows and tree links.
    OxCriticalSectionLock lock(trees->GetLock());
    std::string parentPart;
    std::string baseName;
    // Each pass drops the last component, so the walk ends at the top.
    while (!path.empty() && current != 0) {
        if (trees->NodeExists(imageId, current)) return CKoError::Success();
        Utils::SplitParentBaseName(path, delimiter, parentPart, baseName);
        NODETYPE parent = 0;
        VERSIONTYPE versionId = 0;
        CKoError err = CreateFakeFolderVersion(imageId, afileId, orderBy, current, path, parentPart, baseName,
                                               delimiter, caseSensitive, parent, versionId);
        if (err.IsError()) return err.Push(FX_LOC);
        err = trees->AddNode(imageId, current, parent, true);
        if (err.IsError()) return err.Push(FX_LOC);
        LogAt(7, __PRETTY_FUNCTION__, "Added node [%u] parentNode [%u] to Cache", current, parent);
        path.swap(parentPart);
        current = parent;
    }
    return CKoError::Success();
}

CKoError TableView::CreateFakeFolderVersion(uint32_t imageId, uint32_t afileId, uint64_t orderBy, NODETYPE nodeId,
                                            const std::string& path, const std::string& parentPart,
                                            const std::string& baseName, char delimiter, bool caseSensitive,
                                            NODETYPE& parentNodeId, VERSIONTYPE& versionId) try {
    const char* fn = __PRETTY_FUNCTION__;
    parentNodeId = 0;
    versionId = 0;
    if (m_cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "View at [%s] is not open", m_path.c_str());
    }
    NODETYPE parent = 0;
    if (!parentPart.empty() && !baseName.empty()) {
        // Found by its text, not by its hash alone: paths may share a hash,
        // and a folder linked by hash would hang under a stranger.
        parent = DBDirectoryExists(parentPart);
        if (parent == 0) {
            parent = m_cache->GetNewNodeId();
            uint32_t hash = 0;
            const int rc = AddDirectoryRow(parent, 0, parentPart, hash);
            if (rc == 0) {
                LogAt(7, fn, "Added fake DirTable Entry for path [%s] Node Id [%lu]", parentPart.c_str(),
                      static_cast<unsigned long>(parent));
            } else if (rc != TTableDuplicateKey) {
                // A parent without a row could never be found again: the
                // walk stops here instead of reporting success.
                return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                               "Failed to add fake entry in dbdirectory table for path[%s] rc [%d]",
                                               parentPart.c_str(), rc);
            }
        }
    }
    if (parent != 0) {
        DBDirectoryTableCursor row = m_directoryTable.SearchByNodeId(nodeId, TTableEqual);
        if (row.IsOK()) {
            row.SetParentNodeId(parent);
            if (row.UpdateRecord() != 0) {
                LogAt(0, fn, "Failed to update parent Node of node [%u] in dbdirectory table", nodeId);
                return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                               "Failed to update parent Node of node [%u] in dbdirectory table",
                                               nodeId);
            }
        }
    }
    uint32_t nameId = 0;
    if (!baseName.empty()) {
        CKoError err = GenerateBaseNameId(baseName, nameId, true);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    const VERSIONTYPE id = m_cache->GetNewVersionId();
    int rc = 0;
    if (m_extended) {
        std::string guidText;
        GetVersionGuid(path, "", 0, orderBy, 0, kFolderFlags, !caseSensitive, delimiter, guidText, 0);
        BinGuidStr_t guid;
        (void)GuidBytes(guidText, guid);
        m_versionTable.GetWriter()->SetValues(kPlaceholderIdxFlags, imageId, 0, nodeId, parent, nameId, id, orderBy,
                                              0, 0, 0, 0, kFolderFlags, afileId, 0, guid.data());
        rc = m_versionTable.AddRecord();
    } else {
        m_treeTable.GetWriter()->SetValues(kPlaceholderIdxFlags, imageId, nodeId, parent, nameId, 0, id,
                                           kFolderFlags, afileId, 0, orderBy);
        rc = m_treeTable.AddRecord();
    }
    if (rc == 0) {
        LogAt(7, fn, "Added fake version for path  [%s] version Id [%llu] ", path.c_str(),
              static_cast<unsigned long long>(id));
    } else if (rc != TTableDuplicateKey) {
        const char* table = m_extended ? "dbversion" : "dbtree";
        LogAt(-1, fn, "Failed to add fake entry in %s table for path [%s] rc [%d] ", table, path.c_str(), rc);
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Failed to add fake entry in %s table for path [%s] rc [%d] ",
                                       table, path.c_str(), rc);
    }
    parentNodeId = parent;
    versionId = id;
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
