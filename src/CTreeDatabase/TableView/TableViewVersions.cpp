// Version ingestion of the structured-object view: one version row per item
// (DBVersionTable keyed by version GUID, or DBTreeTable keyed by job, parent
// and name), the refresh or rejection of a version already stored, and the
// version's metadata row.
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/TableView/TableView.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/msg/XRMessageBase.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// IdxFlags bit of a version that has a metadata row.
constexpr uint32_t kHasMetadataBit = 4;

// The first field the row keeps unsigned that the item gives as a negative
// number (a count of -1 would read as 2^64 - 1), or null when there is none.
const char* NegativeField(const Indexing::IdxItem& item, bool extended) {
    // A tree view's row stores no counts, so only its data offset is checked; an extended view
    // checks the offset and then four counts in the listed order. The first negative field found
    // is the one named.
    if (!extended) return item.tree_item().data_offset() < 0 ? "data offset" : nullptr;
    const Indexing::TableVersionItem& v = item.table_version();
    const struct {
        const char* what;
        int64_t value;
    } fields[] = {{"data offset", v.data_offset()},       {"total count", v.total_count()},
                  {"modified count", v.modified_count()}, {"deleted count", v.deleted_count()},
                  {"added count", v.added_count()}};
    // The list order decides which field the log names when several are negative. For example,
    // total -1 and added -1 returns "total count".
    for (const auto& field : fields) {
        if (field.value < 0) return field.what;
    }
    return nullptr;
}

// Hex text of a 16-byte version GUID, used only in log lines. The buffer has room for 32 digits
// and a terminating zero, and it starts all zero.
struct GuidText {
    explicit GuidText(const char* bytes) { Utils::md5_bytes_to_str(bytes, text); }
    char text[33] = {};
};

}  // namespace

// Checks the item, resolves its afile and name ids, then hands the row to AddExtendedVersion or
// AddTreeVersion according to m_extended. Metadata is stored only when that row was added or
// refreshed. Returns the new id, or the stored row's id when a duplicate is kept. Any refusal or
// failure gives 0, including a runtime_error, which is logged.
VERSIONTYPE TableView::AddVersion(uint32_t imageId, const std::string& name, NODETYPE nodeId, NODETYPE parentNodeId,
                                  Indexing::IdxItem* item, bool, bool) try {
    const char* fn = __PRETTY_FUNCTION__;
    // Both pointers are used below: m_cache for the new version id and m_commonView for the afile
    // id.
    if (m_cache == nullptr || m_commonView == nullptr) {
        LogAt(-1, fn, "View at [%s] is not open or has no job view: item [%s] not added", m_path.c_str(),
              name.c_str());
        return 0;
    }
    // What the item must carry is checked before anything is written, the
    // name's dictionary entry included.
    const IndexingJobInfo* job = GetJobInfo();
    if (job == nullptr) {
        LogAt(-1, fn, "No job information attached: item [%s] not added", name.c_str());
        return 0;
    }
    // The sub-message must match the view's layout: an extended view reads table_version and a
    // tree view reads tree_item. A null item is refused before either is read.
    if (item == nullptr || !(m_extended ? item->has_table_version() : item->has_tree_item())) {
        LogAt(-1, fn, "Item [%s] carries no %s sub-message: not added", name.c_str(), m_extended ? "version" : "tree");
        return 0;
    }
    // The binary GUID, 16 bytes. It stays zero in a tree view, which never passes it on.
    char guid[16] = {};
    uint64_t afileNumber = 0;
    if (m_extended) {
        const Indexing::TableVersionItem& version = item->table_version();
        if (!version.has_version_guid()) {
            LogAt(2, fn, "Did not receive version guid for the item");
            return 0;
        }
        if (!Utils::md5_str_to_bytes(version.version_guid(), guid)) {
            LogAt(-1, fn, "Version guid [%s] of item [%s] is not 32 hexadecimal digits: not added",
                  version.version_guid().c_str(), name.c_str());
            return 0;
        }
        // The afile number is cut to its low 32 bits before the lookup, so 0x100000005 is looked
        // up as 5.
        afileNumber = static_cast<uint32_t>(version.afile_number());
    } else {
        afileNumber = static_cast<uint32_t>(item->tree_item().afile_number());
    }
    // Runs after the GUID checks, so an extended item with both a bad GUID and a negative count is
    // logged only for its GUID.
    if (const char* negative = NegativeField(*item, m_extended); negative != nullptr) {
        LogAt(-1, fn, "Item [%s] has a negative %s: not added", name.c_str(), negative);
        return 0;
    }
    uint32_t afileId = 0;
    // The afile id depends on the job's realm set as well as on the number. A failed lookup stops
    // the item before GenerateBaseNameId runs.
    CKoError err = m_commonView->GetAfileId(afileNumber, job->GetRealmSetNumber(), afileId);
    if (err.IsError()) {
        LogAt(-1, fn, "Failed to afile Info for afileNumber [%d]", static_cast<int>(afileNumber));
        return 0;
    }
    uint32_t nameId = 0;
    err = GenerateBaseNameId(name, nameId, true);
    if (err.IsError()) {
        LogAt(-1, fn, "Failed to get name Id, err [%s]", err.AsString().c_str());
        return 0;
    }
    // Bit 4 has value 16, so an item with metadata writes idxFlags 16 and one without writes 0.
    uint16_t idxFlags = 0;
    if (item->has_metadata()) Utils::SetBit(idxFlags, kHasMetadataBit);

    // Whether this item's row was added or refreshed: only then is its
    // metadata stored.
    bool written = false;
    // Only the chosen writer sets written. A duplicate that is kept returns its id with written
    // still false, so the metadata already stored for it is left alone.
    const VERSIONTYPE id = m_extended ? AddExtendedVersion(imageId, nameId, nodeId, parentNodeId, idxFlags, afileId,
                                                           guid, item->table_version(), written)
                                      : AddTreeVersion(imageId, nameId, nodeId, parentNodeId, idxFlags, afileId,
                                                       item->tree_item(), written);
    // A metadata failure returns 0, while the version row already added or refreshed stays in its
    // table.
    if (id == 0 || !written) return id;
    err = AddDBMetadata(id, item);
    if (err.IsError()) {
        LogAt(-1, fn, "failed to add record in DBMetadata table [%s]", err.AsString().c_str());
        return 0;
    }
    return id;
} catch (const std::runtime_error& e) {
    // Only what() is logged; the caller sees 0 as for any other refusal.
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

// Inserts under a fresh version id. On a duplicate key it finds the stored row by GUID and then
// either keeps that row or refreshes its order, afile, offset and three of the counts.
VERSIONTYPE TableView::AddExtendedVersion(uint32_t imageId, uint32_t nameId, NODETYPE nodeId,
                                          NODETYPE parentNodeId, uint16_t idxFlags, uint32_t afileId,
                                          const char* versionGuid, const Indexing::TableVersionItem& version,
                                          bool& written) {
    const char* fn = __PRETTY_FUNCTION__;
    const uint64_t orderBy = static_cast<uint64_t>(version.order_by());
    // The id is drawn before the insert, so when the insert ends as a duplicate this id is not
    // stored.
    const VERSIONTYPE versionId = m_cache->GetNewVersionId();
    m_versionTable.GetWriter()->SetValues(
        idxFlags, imageId, 0, nodeId, parentNodeId, nameId, versionId, orderBy,
        static_cast<uint64_t>(version.total_count()), static_cast<uint64_t>(version.modified_count()),
        static_cast<uint64_t>(version.deleted_count()), static_cast<uint64_t>(version.added_count()),
        static_cast<uint32_t>(version.flags()), afileId, static_cast<uint64_t>(version.data_offset()), versionGuid);
    const int rc = m_versionTable.AddRecord();
    if (rc == 0) {
        written = true;
        return versionId;
    }
    // Only a duplicate key leads on to the GUID lookup; any other insert error gives 0.
    if (rc != TTableDuplicateKey) {
        LogAt(-1, fn,
              "failed to add record in DBVersion table with rc [%d] for nameId [%d] nodeId [%d] parentNodeId [%d]", rc,
              static_cast<int>(nameId), static_cast<int>(nodeId), static_cast<int>(parentNodeId));
        return 0;
    }
    // A version GUID is stored once in the view, whatever job brought it.
    const GuidText guid(versionGuid);
    DBVersionTableCursor stored = m_versionTable.SearchByVersionGuid(versionGuid, 16, TTableEqual);
    if (!stored.IsOK()) {
        LogAt(-1, fn,
              "Version [%s] collided with a stored row, but no row holds its version guid (table error [%u]): not "
              "added",
              guid.text, stored.GetErrorCode());
        return 0;
    }
    const VERSIONTYPE storedId = stored.GetVersionId();
    // The stored row is kept when another job brought the GUID or the incoming order_by is lower.
    // With a stored order of 7, an incoming 5 returns storedId untouched, while 7 or 9 refreshes
    // the row.
    if (stored.GetBirthImage() != imageId || orderBy < stored.GetOrderBy()) {
        LogAt(6, fn, "Failed to add version [%s] in DBVersion Table , Duplicate Found", guid.text);
        return storedId;
    }
    // The same job sent the version again, no older than before: its counts
    // and location are the new ones; what the row says of its place in the
    // tree and its flags stays.
    stored.SetOrderBy(orderBy);
    stored.SetAfileId(afileId);
    stored.SetOffset(static_cast<uint64_t>(version.data_offset()));
    stored.SetTotalCount(static_cast<uint64_t>(version.total_count()));
    stored.SetModifiedCount(static_cast<uint64_t>(version.modified_count()));
    stored.SetDeletedCount(static_cast<uint64_t>(version.deleted_count()));
    // A failed update returns 0 and leaves written false, so no metadata follows.
    if (stored.UpdateRecord() != 0) {
        LogAt(-1, fn, "Error in updating DBVersionTable record for version [%s] with error code = [%d]", guid.text,
              stored.GetCTreeErrorCode());
        return 0;
    }
    written = true;
    return storedId;
}

// Follows the same insert-then-refresh flow as AddExtendedVersion, but finds the clash by job,
// parent and name instead of GUID. The row holds no counts, and a refresh also rewrites idxFlags
// and flags.
VERSIONTYPE TableView::AddTreeVersion(uint32_t imageId, uint32_t nameId, NODETYPE nodeId, NODETYPE parentNodeId,
                                      uint16_t idxFlags, uint32_t afileId, const Indexing::TableTreeItem& tree,
                                      bool& written) {
    const char* fn = __PRETTY_FUNCTION__;
    const uint64_t orderBy = static_cast<uint64_t>(tree.order_by());
    const uint32_t flags = static_cast<uint32_t>(tree.flags());
    const uint64_t offset = static_cast<uint64_t>(tree.data_offset());
    const VERSIONTYPE versionId = m_cache->GetNewVersionId();
    m_treeTable.GetWriter()->SetValues(idxFlags, imageId, nodeId, parentNodeId, nameId, 0, versionId, flags, afileId,
                                       offset, orderBy);
    const int rc = m_treeTable.AddRecord();
    if (rc == 0) {
        written = true;
        return versionId;
    }
    if (rc != TTableDuplicateKey) {
        LogAt(-1, fn, "failed to add record in DBTree table with rc [%d] for nameId [%d] nodeId [%d] parentNodeId [%d]",
              rc, static_cast<int>(nameId), static_cast<int>(nodeId), static_cast<int>(parentNodeId));
        return 0;
    }
    // A job holds one version per name under one parent.
    DBTreeTableCursor stored = m_treeTable.SearchByImageParentName(imageId, parentNodeId, nameId, TTableEqual);
    // If no row has this job, parent and name, the duplicate came from another key, and nothing is
    // written.
    if (!stored.IsOK()) {
        LogAt(-1, fn,
              "Name id [%u] under [%u] in job [%u] collided with a stored row, but no row holds that name (table "
              "error [%u]): not added",
              nameId, parentNodeId, imageId, stored.GetErrorCode());
        return 0;
    }
    const VERSIONTYPE storedId = stored.GetVersionId();
    // No job comparison is needed because the search already fixed the job. An equal order_by
    // refreshes the row: stored 7 and incoming 7 rewrites it.
    if (orderBy < stored.GetOrderBy()) {
        LogAt(6, fn, "failed to add record in DBTree Table ,Name Id[%d], Duplicate Found", static_cast<int>(nameId));
        return storedId;
    }
    // The refresh replaces idxFlags, so an item resent without metadata clears bit 4 of the stored
    // row.
    stored.SetIdxFlags(idxFlags);
    stored.SetFlags(flags);
    stored.SetAfileId(afileId);
    stored.SetOffset(offset);
    stored.SetOrderBy(orderBy);
    if (stored.UpdateRecord() != 0) {
        LogAt(-1, fn, "Error in updating dbtree table record with ErrCode = [%d]", stored.GetCTreeErrorCode());
        return 0;
    }
    written = true;
    return storedId;
}

// Serialises the item's metadata and inserts it under the version id. On a duplicate key it
// rewrites the row already held by that id. An item with no metadata succeeds without touching the
// table.
CKoError TableView::AddDBMetadata(VERSIONTYPE versionId, Indexing::IdxItem* item) try {
    if (item == nullptr || !item->has_metadata()) return CKoError::Success();
    BinaryBuffer bytes;
    CKoError err = SerializeBinary(item->metadata(), bytes);
    if (err.IsError()) return err.Push(FX_LOC);
    err = m_metadataTable.GetWriter()->SetValues(versionId, bytes.getBuffer(), bytes.getBufferSize());
    if (err.IsError()) return err.Push(FX_LOC);
    const int rc = m_metadataTable.AddRecord();
    if (rc == 0) return CKoError::Success();
    if (rc != TTableDuplicateKey) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Failed to add record in dbmetadata table with rc [%d] for version id :[%llu]",
                                       rc, static_cast<unsigned long long>(versionId));
    }
    // The update reuses the bytes already serialised. A failed lookup, SetValues or UpdateRecord
    // all end in the same error, which reports the insert's rc.
    DBMetaDataTableCursor stored = m_metadataTable.SearchByVersionId(versionId, TTableEqual);
    if (stored.IsOK() && !stored.SetValues(versionId, bytes.getBuffer(), bytes.getBufferSize()).IsError() &&
        stored.UpdateRecord() == 0) {
        return CKoError::Success();
    }
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                   "Failed to update record in dbmetadata table with rc [%d] for version id :[%llu]",
                                   rc, static_cast<unsigned long long>(versionId));
} catch (const std::runtime_error& e) {
    // A runtime_error is turned into the error that LockRefused builds instead of leaving the
    // function.
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
