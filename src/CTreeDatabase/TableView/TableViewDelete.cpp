// Relations between backed-up tables, deletion of objects and folder
// subtrees, and the latest version of a node (per subclient) in the extended
// flavour of the structured-object view.
#include <algorithm>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/TableView/TableView.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/msg/XRMessageBase.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr uint32_t kDeletedBit = 2;  // Flags bit of a deleted version
constexpr uint32_t kFolderBit = 0;   // Flags bit of a folder

// Marks a version deleted by `imageId`: a row deleted before keeps its flags,
// and its deletion moves to the later job.
int MarkDeleted(DBVersionTableCursor& row, uint32_t imageId) {
    const uint32_t flags = row.GetFlags();
    if (!Utils::TestBit(flags, kDeletedBit)) row.SetFlags(flags | (1u << kDeletedBit));
    row.SetDeathImage(imageId);
    return row.UpdateRecord();
}

}  // namespace

// Checks the metadata first, then takes the relationship list from the structured field or,
// failing that, from its text form. It writes one relations row per entry and keeps going after a
// row fails. The first such failure is returned. Any `std::runtime_error` becomes a `LockRefused`
// error.
CKoError TableView::AddDBRelations(uint32_t imageId, IdxMetadata::SalesforceRelationshipMetadata* metadata) try {
    if (metadata == nullptr || m_cache == nullptr || !m_extended) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "No relationship metadata, or view at [%s] is not an open extended view",
                                       m_path.c_str());
    }
    const std::string& tableText = metadata->table_guid();
    BinGuidStr_t tableGuid;
    // A table stored under zero bytes would merge with every other table
    // whose GUID was unreadable.
    if (!Utils::md5_str_to_bytes(tableText, tableGuid.guid)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Table guid [%s] is not 32 hexadecimal digits",
                                       tableText.c_str());
    }
    IdxMetadata::SalesforceRelationshipList fromText;
    const IdxMetadata::SalesforceRelationshipList* list = nullptr;
    // When both forms are present, the structured list wins and the text is never parsed.
    if (metadata->has_relationships()) {
        list = &metadata->relationships();
    } else if (metadata->has_relationships_text()) {
        if (UnserializeText(fromText, metadata->relationships_text()).IsError()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Unable to unserialize the relationship data for table [%s]",
                                           tableText.c_str());
        }
        // `fromText` lives until the function returns, so `list` stays valid through the loop
        // below.
        list = &fromText;
    }
    if (list == nullptr || list->relationships_size() == 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Could not fetch the relationship info from the IdxItem for table [%s]",
                                       tableText.c_str());
    }
    // The first entry that could not be stored; the others are still tried.
    CKoError failed;
    for (const IdxMetadata::SalesforceRelationshipData& entry : list->relationships()) {
        BinGuidStr_t dependant;
        // An unreadable dependant GUID does not stop the loop. That entry is skipped and reported
        // as a failure with code `TTableBadArgument`.
        const bool guidRead = Utils::md5_str_to_bytes(entry.dependant_table_guid(), dependant.guid);
        uint32_t columnId = 0;
        uint32_t dependantColumnId = 0;
        CKoError err = GenerateBaseNameId(entry.column_name(), columnId, true);
        if (!err.IsError()) err = GenerateBaseNameId(entry.dependant_column_name(), dependantColumnId, true);
        // A name-id failure ends the call at once, unlike a row failure. Rows already added by
        // earlier entries stay in the table.
        if (err.IsError()) return err.Push(FX_LOC);
        // This default covers both an unreadable dependant GUID and a `SetValues` failure, so
        // neither reaches `AddRecord`.
        int rc = TTableBadArgument;
        if (guidRead) {
            const std::string& name = entry.relation_name();
            if (!m_relationsTable.GetWriter()
                     ->SetValues(0, imageId, tableGuid.data(), dependant.data(), columnId, dependantColumnId,
                                 static_cast<uint32_t>(entry.relation_type()), name.c_str(), name.size())
                     .IsError()) {
                rc = m_relationsTable.AddRecord();
            }
        }
        if (rc != 0) {
            LogAt(-1, __PRETTY_FUNCTION__, "Unable to add dbRelations record for table [%s] ,retCode [%d]",
                  tableText.c_str(), rc);
            if (!failed.IsError()) {
                failed = FXErrorUtil::ErrorErrNo(
                    FX_LOC, kGeneralFailure,
                    "Unable to add dbRelations record for table [%s] column [%s] dependant table [%s] ,retCode [%d]",
                    tableText.c_str(), entry.column_name().c_str(), entry.dependant_table_guid().c_str(), rc);
            }
        }
    }
    // Reached only after the loop, so the metadata is cleared even when some rows failed. The
    // early returns above leave it intact.
    metadata->Clear();
    return failed;
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Finds the job's subclient row for the node, whose folder bit must match the item's, and marks it
// deleted. A file ends there with `fileCount` 1. A folder's subtree is then collected through the
// directory table, and every row below it that was born in the same subclient is marked too. Those
// rows are counted into `folderCount` or `fileCount`.
CKoError TableView::DeleteVersion(uint32_t imageId, NODETYPE nodeId, Indexing::IdxItem* item, bool& isFolder,
                                  uint32_t& folderCount, uint32_t& fileCount) try {
    folderCount = 0;
    fileCount = 0;
    if (m_cache == nullptr || !m_extended || m_commonView == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "View at [%s] is not an open extended view linked to a job view",
                                       m_path.c_str());
    }
    // With no item, or an item without flags, the search looks for a non-folder row.
    const bool itemIsFolder = item != nullptr && item->has_table_version() && item->table_version().has_flags() &&
                              Utils::TestBit(static_cast<uint32_t>(item->table_version().flags()), kFolderBit);
    // Without the job's subclient no row can be told to be the job's.
    const BackupJobInfo* job = GetBackupJobInfo();
    if (job == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "No backup job information attached: node [%u] not deleted", nodeId);
    }
    std::string appText = job->GetAppGUID();
    // Dashes are dropped so that the 36-character grouped form becomes the 32 hexadecimal digits
    // `md5_str_to_bytes` reads.
    appText.erase(std::remove(appText.begin(), appText.end(), '-'), appText.end());
    BinGuidStr_t appGuid;
    if (!Utils::md5_str_to_bytes(appText, appGuid.guid)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Application guid [%s] is not 32 hexadecimal digits: node [%u] not deleted",
                                       job->GetAppGUID().c_str(), nodeId);
    }

    DBVersionTableCursor row = GetLatestVersionForSubclient(nodeId, appGuid, itemIsFolder, UINT64_MAX);
    // Nothing of this subclient to delete counts as success: both counts stay 0 and `isFolder` is
    // left as the caller set it.
    if (!row.IsOK()) return CKoError::Success();
    if (MarkDeleted(row, imageId) != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to update dbversion record [%s]",
                                       row.ToString().c_str());
    }
    // `isFolder` is taken from the stored row, not from the item's flags.
    isFolder = IsFolder(row);
    if (!isFolder) {
        fileCount = 1;
        return CKoError::Success();
    }

    // The folder and every folder below it, breadth first. Each node is
    // queued once, so damaged rows that form a loop end the walk.
    std::deque<NODETYPE> queue{nodeId};
    std::unordered_set<NODETYPE> queued{nodeId};
    // The loop indexes the queue because it grows during the loop. Indexing sees the newly pushed
    // nodes, and `push_back` on a deque keeps earlier elements where they are.
    for (size_t i = 0; i < queue.size(); ++i) {
        const NODETYPE parent = queue[i];
        // `TTableGreaterOrEqual` lands on the parent's first child row. The inner loop stops at
        // the first row of another parent.
        DBDirectoryTableCursor child = m_directoryTable.SearchByParentNodeId(parent, TTableGreaterOrEqual);
        for (; child.IsOK() && child.GetParentNodeId() == parent; child++) {
            if (queued.insert(child.GetNodeId()).second) queue.push_back(child.GetNodeId());
        }
    }

    // Only the subclient's rows: one subclient's delete never reaches data
    // another subclient backed up under the same folders. Each job's answer
    // is looked up once.
    std::unordered_map<uint32_t, bool> inSubclient;
    for (const NODETYPE parent : queue) {
        // Only rows whose parent is a queued folder are visited. The folder's own row, marked
        // above, is therefore not counted again.
        DBVersionTableCursor c = m_versionTable.SearchByParentNameOrderBy(parent, UINT32_MAX, UINT64_MAX,
                                                                          TTableLessOrEqual);
        for (; c.IsOK() && c.GetParentNodeId() == parent; c++) {
            const uint32_t birth = c.GetBirthImage();
            auto known = inSubclient.find(birth);
            // Subclient membership depends only on the birth image, so it is cached per image. For
            // example, 100 rows born in job 7 cost one image-table look-up.
            if (known == inSubclient.end()) known = inSubclient.emplace(birth, IsVersionInSubclient(c, appGuid)).first;
            if (!known->second) continue;
            const bool wasFolder = IsFolder(c);
            // A failed update stops the whole walk. Rows marked before it stay marked and are not
            // rolled back.
            if (MarkDeleted(c, imageId) != 0) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to update dbversion record [%s]",
                                               c.ToString().c_str());
            }
            ++(wasFolder ? folderCount : fileCount);
        }
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// The search lands on the greatest (node, order) key not above `orderBy`. For example, node 5 with
// orders 3 and 8, asked for order 6, yields the row of order 3. A landing on another node is
// turned into `TTableNoRecord`.
DBVersionTableCursor TableView::GetLatestVersion(NODETYPE nodeId, uint64_t orderBy) try {
    DBVersionTableCursor c = m_versionTable.SearchByNodeOrderBy(nodeId, orderBy, TTableLessOrEqual);
    if (c.IsOK() && c.GetNodeId() != nodeId) c.SetErrorCode(TTableNoRecord);
    return c;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return DBVersionTableCursor();
}

// Starts where `GetLatestVersion` would land. It then steps through the same node's rows and
// returns the first one whose folder bit equals `isFolder` and whose birth job belongs to the
// subclient of `appGuid`.
DBVersionTableCursor TableView::GetLatestVersionForSubclient(NODETYPE nodeId, const BinGuidStr_t& appGuid,
                                                             bool isFolder, uint64_t orderBy) try {
    DBVersionTableCursor c = m_versionTable.SearchByNodeOrderBy(nodeId, orderBy, TTableLessOrEqual);
    for (; c.IsOK() && c.GetNodeId() == nodeId; c++) {
        if (IsFolder(c) == isFolder && IsVersionInSubclient(c, appGuid)) return c;
    }
    // A cursor that has moved onto another node's row is still valid. It is given `TTableNoRecord`
    // here so that callers' `IsOK` check fails.
    if (c.IsOK()) c.SetErrorCode(TTableNoRecord);
    return c;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return DBVersionTableCursor();
}

// A row belongs to the subclient when the job view's image row for its birth image carries the
// same application GUID. A missing job view, a missing image row or an exception all answer false.
bool TableView::IsVersionInSubclient(DBVersionTableCursor& cursor, const BinGuidStr_t& appGuid) try {
    if (m_commonView == nullptr) return false;
    ImageTableCursor image = m_commonView->GetImageTable()->SearchByImageId(cursor.GetBirthImage(), TTableEqual);
    if (!image.IsOK()) return false;
    uint64_t length = 0;
    // `length` receives the size of the stored GUID but is not used. The comparison relies on
    // `BinGuidStr_t`'s equality operator.
    return appGuid == image.GetAppGuid(length);
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return false;
}

}  // namespace I2
