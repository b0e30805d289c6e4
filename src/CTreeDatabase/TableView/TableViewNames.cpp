// Names, directories and paths of the structured-object view: names become
// ids of the job view's dictionary, directories are rows found by the hash of
// their path, and a path is resolved to the node id it already has.
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/TableView/TableView.h"
#include "Utils/DirectoryHash.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/MatchString.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/PathUtil.h"

namespace I2 {

using namespace ErrorCode;

CKoError TableView::GenerateBaseNameId(const std::string& name, uint32_t& nameId, bool create) try {
    nameId = 0;
    if (m_commonView == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No job view is linked to the view at [%s]",
                                       m_path.c_str());
    }
    // Names compare case-sensitively whatever the view's own rule: a row
    // names one object, and Account and account are two.
    return m_commonView->GenerateUniqueId(SI_KEY_BASE_NAME, name, true, nameId, create).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

NODETYPE TableView::DBDirectoryExists(const std::string& path) try {
    if (m_cache == nullptr) return 0;
    const bool caseSensitive = m_cache->GetIsCaseSensitive();
    const uint32_t hash = Utils::GetHashForDirectory(path, caseSensitive);
    DBDirectoryTableCursor c = m_directoryTable.SearchByDirectoryHash(hash, TTableGreaterOrEqual);
    // Paths may share a hash: the stored text decides.
    for (; c.IsOK() && c.GetDirectoryHash() == hash; c++) {
        if (Utils::MatchString(c.GetDirectory(), path, caseSensitive)) return c.GetNodeId();
    }
    if (!c.IsOK() && c.GetErrorCode() != TTableNoRecord) {
        // The answer stays "none", as callers expect; the line says it may be wrong.
        LogAt(-1, __PRETTY_FUNCTION__, "Directory look-up of [%s] stopped on table error [%u], ctree error [%d]",
              path.c_str(), c.GetErrorCode(), c.GetCTreeErrorCode());
    }
    return 0;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

uint32_t TableView::AddInDBDirTable(uint32_t nodeId, uint32_t parentNodeId, const std::string& path) try {
    uint32_t hash = 0;
    return AddDirectoryRow(nodeId, parentNodeId, path, hash) == 0 ? hash : 0;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

int TableView::AddDirectoryRow(NODETYPE nodeId, NODETYPE parentNodeId, const std::string& path, uint32_t& hash) {
    hash = 0;
    if (m_cache == nullptr) return TTableNotOpen;
    hash = Utils::GetHashForDirectory(path, m_cache->GetIsCaseSensitive());
    if (m_directoryTable.GetWriter()->SetValues(nodeId, parentNodeId, hash, path.c_str(), path.size()).IsError()) {
        return TTableBadArgument;
    }
    return m_directoryTable.AddRecord();
}

NODETYPE TableView::PathExists(const std::string& path) try {
    if (m_cache == nullptr) return 0;
    if (const NODETYPE directory = DBDirectoryExists(path); directory != 0) return directory;
    std::string parent;
    std::string base;
    // An item is found only under a known directory; one right under the
    // root ("/x") lies in the root folder.
    Utils::SplitParentFolder(path, m_cache->GetDelimiter(), parent, base);
    const NODETYPE parentId = DBDirectoryExists(parent);
    if (parentId == 0) return 0;
    uint32_t nameId = 0;
    CKoError err = GenerateBaseNameId(base, nameId, false);
    if (err.IsError()) {
        // A look-up that may not create answers 1001 for a name the
        // dictionary does not hold yet: the usual case of a new item, and
        // simply no such path. Other failures are worth a line.
        LogAt(err.GetErrNo() == kGeneralFailure ? 7 : -1, __PRETTY_FUNCTION__, "Failed to get name Id, err [%s]",
              err.AsString().c_str());
        return 0;
    }
    return m_extended ? FindExtendedItem(parentId, nameId) : FindTreeItem(parentId, nameId);
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

NODETYPE TableView::FindExtendedItem(NODETYPE parentId, uint32_t nameId) {
    // Duplicate keys carry a suffix the search fills with 0xFF when it looks
    // downwards, so this lands on the name's row of the largest order: the
    // name's latest node, in one probe.
    DBVersionTableCursor c = m_versionTable.SearchByParentNameOrderBy(parentId, nameId, UINT64_MAX, TTableLessOrEqual);
    if (c.IsOK() && c.GetParentNodeId() == parentId && c.GetNameId() == nameId) return c.GetNodeId();
    return 0;
}

NODETYPE TableView::FindTreeItem(NODETYPE parentId, uint32_t nameId) {
    // The tree is keyed by (job, parent, name) and a path has one node in
    // every job, so the name is probed job by job, newest first. Each job
    // that holds rows costs at most two probes: the name's key, then, when
    // the landing key is still in that job, the last key of an older job.
    // Jobs without rows are never visited.
    DBTreeTableCursor last = m_treeTable.SearchByImageParentName(UINT32_MAX, UINT32_MAX, UINT32_MAX, TTableLessOrEqual);
    if (!last.IsOK()) return 0;
    uint32_t job = last.GetImageId();
    for (;;) {
        DBTreeTableCursor c = m_treeTable.SearchByImageParentName(job, parentId, nameId, TTableLessOrEqual);
        if (!c.IsOK()) return 0;
        const uint32_t landed = c.GetImageId();
        if (landed == job && c.GetParentNodeId() == parentId && c.GetNameId() == nameId) return c.GetNodeId();
        if (landed < job) {
            job = landed;
            continue;
        }
        // (job, 0, 0) is the smallest key of the job: below it lie older jobs only.
        DBTreeTableCursor older = m_treeTable.SearchByImageParentName(job, 0, 0, TTableLess);
        if (!older.IsOK()) return 0;
        if (older.GetImageId() >= job) {
            LogAt(-1, __PRETTY_FUNCTION__, "Tree index of [%s] is out of order at job [%u]", m_path.c_str(), job);
            return 0;
        }
        job = older.GetImageId();
    }
}

CKoError TableView::getItemPath(BinGuidStr_t objectGuid, std::string& path) try {
    // The plain flavour keeps no object GUIDs.
    if (!m_extended) return CKoError::Success();
    if (m_cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "View at [%s] is not open", m_path.c_str());
    }
    DBNodeTableCursor node = m_nodeTable.SearchByObjectGuid(objectGuid.data(), sizeof objectGuid.guid, TTableEqual);
    if (!node.IsOK()) {
        char text[33] = {};
        Utils::md5_bytes_to_str(objectGuid.guid, text);
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                       "Error while fetching the entry from Node Table for object guid [%s]", text);
    }
    const NODETYPE nodeId = node.GetNodeId();
    DBVersionTableCursor version = m_versionTable.SearchByNodeOrderBy(nodeId, UINT64_MAX, TTableLessOrEqual);
    if (!version.IsOK() || version.GetNodeId() != nodeId) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                       "Error while fetching the entry from Version Table for Node [%u]", nodeId);
    }
    const NODETYPE parentId = version.GetParentNodeId();
    const uint32_t nameId = version.GetNameId();
    const char delimiter = m_cache->GetDelimiter();
    // Under parent 0 lie the top entries, named whole: a volume ("C:"), or a
    // top item that a view written before the root folder existed filed
    // there. A folder's own row holds its full path ("/Org" of such a view).
    std::string directory;
    if (parentId == 0) {
        DBDirectoryTableCursor own = m_directoryTable.SearchByNodeId(nodeId, TTableEqual);
        if (own.IsOK()) {
            path.assign(own.GetDirectory());
            return CKoError::Success();
        }
    } else {
        DBDirectoryTableCursor row = m_directoryTable.SearchByNodeId(parentId, TTableEqual);
        if (!row.IsOK()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                           "Error while fetching the entry from Directory Table for Node [%u]",
                                           parentId);
        }
        directory.assign(row.GetDirectory());
        // The root's path is the delimiter already: "/x", not "//x".
        if (directory.size() != 1 || directory[0] != delimiter) directory.push_back(delimiter);
    }
    if (m_commonView == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No job view is linked to the view at [%s]",
                                       m_path.c_str());
    }
    CKoError err;
    const char* name = m_commonView->GetSIValueForId(nameId, err);
    if (err.IsError()) return err.Push(FX_LOC);
    if (name == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                       "Error while fetching the name of name id [%u] of Node [%u]", nameId, nodeId);
    }
    path = directory + name;
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
