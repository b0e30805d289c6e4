// ExtentView: ingestion of extents and live updates of their flags and
// metadata.
#include <stdexcept>
#include <string>
#include <utility>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/ExtentView/ExtentView.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/msg/XRMessageBase.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// Extent-validation mode of a job whose extents are marked in the bitmaps.
constexpr uint32_t kValidateExtents = 1;

// The text is passed as an argument to "%s", so a percent sign in it is printed as it stands
// rather than read as a format directive.
CKoError Invalid(const FXCodeLocation& where, const char* what) {
    return FXErrorUtil::ErrorErrNo(where, kInvalidArgument, "%s", what);
}

}  // namespace

// Files `recordId` under term 1 when flag bit 0 is set and under term 2 when bit 1 is set; other
// bits are ignored. For example, flags 0x8003 add both terms, and 0x8000 adds none. Errors are
// only logged, and `m_cache` must be attached.
void ExtentView::AddTypeTerms(uint16_t flags, uint64_t recordId) {
    ExtentTypeAccelerator* accelerator = m_cache->GetExtentTypeAccelerator();
    for (const auto& [bit, term] : {std::pair{ExtentFlag::TYPE_1, ExtentTypeAccelerator::TERM_TYPE_1},
                                    std::pair{ExtentFlag::TYPE_2, ExtentTypeAccelerator::TERM_TYPE_2}}) {
        if ((flags & bit) == 0) continue;
        // The row is stored: failing the operation now would have the host add
        // the extent again under a new record id. A failed add is a failed
        // write-through of the accelerator cache; the id stays cached and the
        // next flush writes it.
        CKoError err = accelerator->Add(term, recordId);
        if (err.IsError()) {
            LogAt(-1, __PRETTY_FUNCTION__, "Accelerator add of record id [%llu] under term [%llu] failed: %s",
                  static_cast<unsigned long long>(recordId), static_cast<unsigned long long>(term),
                  err.AsString().c_str());
        }
    }
}

// Every check that needs no table comes first, so a bad item costs neither a record id nor a row.
// The order after that is: draw the id, store the optional metadata row, store the extent row,
// file the accelerator terms, then mark the validator bitmap.
CKoError ExtentView::AddExtentNode(Indexing::IdxItem* item) try {
    if (item == nullptr || !item->has_extent()) return Invalid(FX_LOC, "Item carries no extent");
    BackupJobInfo* job = GetBackupJobInfo();
    if (job == nullptr) return Invalid(FX_LOC, "Extent view has no backup job information");
    if (m_commonView == nullptr) return Invalid(FX_LOC, "Extent view has no job view");
    if (!m_isOpen || m_cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Extent view at [%s] is not open", m_path.c_str());
    }
    const Indexing::ExtentItem& extent = item->extent();
    // An extent without a digest stores sixteen zero bytes.
    char digest[16] = {};
    if (extent.has_digest() && !Utils::md5_str_to_bytes(extent.digest(), digest)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Extent id [%u] has a digest that is not 32 hexadecimal digits",
                                       extent.extent_id());
    }
    uint32_t afileId = 0;
    // Maps the item's archive-file number, within the job's realm set, to the archive-file id that
    // the row stores. If the job view cannot map it, the call fails here, before any record id is
    // drawn.
    CKoError err = m_commonView->GetAfileId(extent.afile_number(), job->GetRealmSetNumber(), afileId);
    if (err.IsError()) return err.Push(FX_LOC);

    const uint64_t recordId = m_cache->GetNewExtentRecId();
    job->RecordFirstExtentIdForComponent(m_componentName, recordId);
    // The complement makes newer backups sort first under ascending keys. For example, time 6 is
    // stored as 0xFFFFFFFFFFFFFFF9, which is below 0xFFFFFFFFFFFFFFFA, the value stored for time
    // 5.
    const uint64_t storedTime = ~extent.backup_time();
    uint16_t flags = 0;

    // A metadata row is written only when the item carries a metadata text. The whole metadata
    // message is serialized, not just the text, and it is keyed by the new record id.
    if (item->has_metadata() && item->metadata().has_extent_metadata() &&
        item->metadata().extent_metadata().has_metadata_text()) {
        BinaryBuffer bytes;
        err = SerializeBinary(item->metadata(), bytes);
        if (err.IsError()) return err.Push(FX_LOC);
        // An empty serialization stores no row and leaves HAS_METADATA clear, so the extent row
        // then claims no metadata.
        if (bytes.getBufferSize() != 0) {
            err = m_metaDataTable.GetWriter()->SetValues(recordId, bytes.getBuffer(), bytes.getBufferSize());
            if (err.IsError()) return err.Push(FX_LOC);
            const int rc = m_metaDataTable.AddRecord();
            if (rc != 0) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                               "Failed to metadata for add extent id [%d]  retCode [%d] into the db",
                                               static_cast<int>(extent.extent_id()), rc);
            }
            flags |= ExtentFlag::HAS_METADATA;
        }
    }
    // Only bits 0 and 1 of type_bits are kept, so type_bits 7 contributes 0x3 alongside
    // HAS_METADATA.
    flags |= static_cast<uint16_t>(extent.type_bits() & ExtentFlag::TYPES);

    m_extentTable.GetWriter()->SetValues(flags, extent.extent_id(), storedTime, extent.extent_size(), afileId,
                                         extent.offset(), recordId, extent.crc(), digest);
    // 2 is a record id some row holds already: this extent is not stored.
    const int rc = m_extentTable.AddRecord();
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Failed to add extent id [%d]  retCode [%d] into the db",
                                       static_cast<int>(extent.extent_id()), rc);
    }
    // At this point `flags` holds only the type bits and the metadata mark, so the terms filed are
    // exactly those given by type_bits.
    AddTypeTerms(flags, recordId);
    // The bitmap is marked by archive-file id and extent id only for jobs in validation mode 1;
    // other modes leave the validator unchanged.
    if (job->GetExtentValidationMode() == kValidateExtents) {
        m_cache->GetExtentValidator()->SetExtentBit(afileId, extent.extent_id());
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Entries are applied one by one in request order; the first failure stops the loop, and the
// entries already applied stay written.
CKoError ExtentView::DoLiveUpdate(Indexing::IdxLiveUpdateReq* request) try {
    if (request == nullptr) return Invalid(FX_LOC, "No live-update request");
    if (m_log.getDebugLevel() > 2) {
        LogAt(3, __PRETTY_FUNCTION__, "Live update request xml [%s]", SerializeText(*request).c_str());
    }
    const uint32_t kind = request->kind();
    // Kinds other than 6 and 7 succeed before the open check, so they succeed even on a closed
    // view.
    if (kind != Indexing::LIVE_UPDATE_EXTENT_FLAGS && kind != Indexing::LIVE_UPDATE_EXTENT_METADATA) {
        return CKoError::Success();
    }
    if (!m_isOpen || m_cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Extent view at [%s] is not open", m_path.c_str());
    }
    if (kind == Indexing::LIVE_UPDATE_EXTENT_FLAGS) {
        for (const Indexing::IdxLiveUpdateExtent& entry : request->extents()) {
            CKoError err = UpdateExtentFlags(entry);
            if (err.IsError()) return err.Push(FX_LOC);
        }
        return CKoError::Success();
    }
    // Metadata entries share the request's window, while each flag entry carries a window of its
    // own.
    for (const Indexing::IdxLiveUpdateExtentMetaData& entry : request->extent_metadata()) {
        CKoError err = UpdateExtentMetadata(request->window_start(), request->window_end(), entry);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// On success with `found` false, `row` is left past the extent id's rows and must not be updated
// by the caller.
CKoError ExtentView::FindRowInWindow(uint32_t extentId, uint64_t start, uint64_t end, ExtentTableCursor& row,
                                     bool& found) {
    found = false;
    // Backup times are stored complemented: the rows of an extent id come
    // newest first from (extentId, 0) on.
    row = m_extentTable.SearchByExtentIdOrder(extentId, 0, TTableGreaterOrEqual);
    // Because rows come newest first, the first row inside the window is the newest one there. For
    // example, with backup times 30, 20 and 10 and the window [15, 25], the walk skips 30 and
    // stops at 20.
    for (; row.IsOK() && row.GetExtentId() == extentId; row++) {
        const uint64_t backupTime = ~row.GetBackupTime();
        if (start <= backupTime && backupTime <= end) {
            found = true;
            return CKoError::Success();
        }
    }
    // Running off the end of the table, or onto another extent id, means "none". Any other cursor
    // error is returned.
    if (!row.IsOK() && row.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(row.GetErrorCode()),
                                       "Failed to read extent table for extent id [%u], table error [%u] ctree error "
                                       "[%d]",
                                       extentId, row.GetErrorCode(), row.GetCTreeErrorCode());
    }
    return CKoError::Success();
}

// Each listed extent id is resolved separately; ids with no row in the window are logged and
// skipped, not failed.
CKoError ExtentView::UpdateExtentFlags(const Indexing::IdxLiveUpdateExtent& entry) {
    const uint64_t count = static_cast<uint64_t>(entry.extent_ids_size());
    if (entry.has_flag_bit()) {
        LogAt(3, __PRETTY_FUNCTION__, "Updating extents count [%llu] with flag [%d]",
              static_cast<unsigned long long>(count), static_cast<int>(entry.flag_bit()));
    } else {
        LogAt(3, __PRETTY_FUNCTION__, "Resetting flag on extents, count = [%llu]",
              static_cast<unsigned long long>(count));
    }
    uint64_t updated = 0;
    for (const uint32_t extentId : entry.extent_ids()) {
        ExtentTableCursor row;
        bool found = false;
        CKoError err = FindRowInWindow(extentId, entry.window_start(), entry.window_end(), row, found);
        if (err.IsError()) return err.Push(FX_LOC);
        if (!found) {
            LogAt(1, __PRETTY_FUNCTION__, "Failed to update requested extents id [%u] as its not found in db",
                  extentId);
            continue;
        }
        const uint16_t old = row.GetFlags();
        uint16_t flags = old;
        // A missing flag_bit means a reset.
        if (!entry.has_flag_bit()) {
            // A reset takes back what live updates set; the type bits and the
            // metadata mark describe the row, its accelerator terms and its
            // metadata row, and stay.
            flags &= ExtentFlag::TYPES | ExtentFlag::HAS_METADATA;
        } else if (entry.flag_bit() < 16) {
            // For example, flag_bit 4 sets 0x10. A flag_bit of 0 or 1 sets a type bit, which
            // AddTypeTerms below then files in the accelerator.
            flags |= static_cast<uint16_t>(1u << entry.flag_bit());
        }
        LogAt(3, __PRETTY_FUNCTION__, "Updating extent id [%u] , old val[%u] , new val[%u]", extentId, old, flags);
        row.SetFlags(flags);
        if (row.UpdateRecord() != 0) {
            LogAt(-1, __PRETTY_FUNCTION__, "Failed to update flag in extent table for extent id [%u] with rc [%d]",
                  extentId, row.GetCTreeErrorCode());
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Failed to update flag in extent table for extent id [%u] with rc [%d]",
                                           extentId, row.GetCTreeErrorCode());
        }
        // This re-files the record id under every type bit now set, not only under a bit this
        // update added.
        AddTypeTerms(flags, row.GetId());
        ++updated;
    }
    // A shortfall, from ids that were not found, is only logged; the call still succeeds.
    if (updated != count) {
        LogAt(-1, __PRETTY_FUNCTION__,
              "Failed to update all extents in the table desired update count [%d] and actual updated count [%d]",
              static_cast<int>(count), static_cast<int>(updated));
    }
    return CKoError::Success();
}

// The metadata row is found by exact record id. A missing row is a success with `found` false, so
// the caller can add a new row instead.
CKoError ExtentView::RewriteMetadataText(uint64_t recordId, uint32_t extentId, const std::string& text,
                                         bool& found) {
    MetaDataTableCursor stored = m_metaDataTable.SearchByVersionId(recordId, TTableEqual);
    found = stored.IsOK();
    if (!found) {
        if (stored.GetErrorCode() == TTableNoRecord) return CKoError::Success();
        return FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(stored.GetErrorCode()),
                                       "Failed to read metadata table for extent id [%u], table error [%u] ctree "
                                       "error [%d]",
                                       extentId, stored.GetErrorCode(), stored.GetCTreeErrorCode());
    }
    uint64_t length = 0;
    // `length` receives the stored message's size, which the decoder below needs because the bytes
    // are binary.
    const char* value = stored.GetValue(length);
    IdxMetadata::IdxMetaData metadata;
    // A stored message that does not decode is kept as it is rather than
    // replaced by the text alone.
    CKoError err = UnserializeBinary(metadata, value, length);
    if (err.IsError()) return err.Push(FX_LOC, "metadata of extent id [%u]", extentId);
    // Only the text field is replaced; every other field of the decoded message is written back
    // unchanged.
    metadata.mutable_extent_metadata()->set_metadata_text(text);
    BinaryBuffer bytes;
    err = SerializeBinary(metadata, bytes);
    if (err.IsError()) return err.Push(FX_LOC);
    err = m_metaDataTable.GetWriter()->SetValues(recordId, bytes.getBuffer(), bytes.getBufferSize());
    if (err.IsError()) return err.Push(FX_LOC);
    // Rewrites the record the look-up above landed on.
    const int rc = m_metaDataTable.ModifyRecord();
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Failed to update metadata table for extent id [%u] with rc [%d]", extentId, rc);
    }
    return CKoError::Success();
}

// When the extent id has no row in the window, nothing is written and the call succeeds.
CKoError ExtentView::UpdateExtentMetadata(uint64_t windowStart, uint64_t windowEnd,
                                          const Indexing::IdxLiveUpdateExtentMetaData& entry) {
    const uint32_t extentId = entry.extent_id();
    ExtentTableCursor row;
    bool found = false;
    CKoError err = FindRowInWindow(extentId, windowStart, windowEnd, row, found);
    if (err.IsError()) return err.Push(FX_LOC);
    if (!found) return CKoError::Success();

    const uint64_t recordId = row.GetId();
    const uint16_t flags = row.GetFlags();
    LogAt(3, __PRETTY_FUNCTION__, "Updating metadata blob cache for  extentrec id [%u]",
          static_cast<unsigned>(recordId));
    // A marked row is edited in place. When the row is found, or when the edit fails, the call
    // ends here.
    if ((flags & ExtentFlag::HAS_METADATA) != 0) {
        err = RewriteMetadataText(recordId, extentId, entry.metadata_text(), found);
        if (err.IsError() || found) return err.Push(FX_LOC);
    }

    // Reached for an unmarked row, or for a marked row whose metadata row is missing. The new
    // message holds the text alone.
    IdxMetadata::IdxMetaData metadata;
    metadata.mutable_extent_metadata()->set_metadata_text(entry.metadata_text());
    BinaryBuffer bytes;
    err = SerializeBinary(metadata, bytes);
    if (err.IsError()) return err.Push(FX_LOC);
    err = m_metaDataTable.GetWriter()->SetValues(recordId, bytes.getBuffer(), bytes.getBufferSize());
    if (err.IsError()) return err.Push(FX_LOC);
    int rc = m_metaDataTable.AddRecord();
    if (rc == TTableDuplicateKey) {
        // The row kept its metadata when a reset took its mark: the text goes
        // into the stored message, as for a marked row.
        err = RewriteMetadataText(recordId, extentId, entry.metadata_text(), found);
        if (err.IsError()) return err.Push(FX_LOC);
        // If the duplicate key was reported but the look-up still finds no row, `rc` keeps the
        // duplicate code and the call fails.
        if (found) rc = 0;
    }
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Failed to add in metadata table for extent id [%u] with rc [%d]", extentId, rc);
    }
    // The mark is written even when it was already set, as for a marked row whose metadata row had
    // to be added.
    row.SetFlags(static_cast<uint16_t>(flags | ExtentFlag::HAS_METADATA));
    if (row.UpdateRecord() != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Failed to update flag in extent table for extent id [%u] with rc [%d]",
                                       extentId, row.GetCTreeErrorCode());
    }
    return CKoError::Success();
}

}  // namespace I2
