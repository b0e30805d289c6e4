// FSView: what an arriving item's metadata says about its version record:
// the index flags it calls for and whether, and to which job, its deletion
// is charged.
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitOps.h"

namespace I2 {

using Utils::SetBit;

void FSView::SetIdxFlagsForVersion(bool setIdxBit3, Indexing::IdxItem* item, uint16_t& idxFlags) {
    if (setIdxBit3) SetBit(idxFlags, VersionIdxFlag::INGEST_SWITCH);
    if (item == nullptr || !item->has_metadata()) return;
    SetBit(idxFlags, VersionIdxFlag::HAS_METADATA);
    const IdxMetadata::IdxMetaData& m = item->metadata();
    if (m.has_item_state() && m.item_state().has_detail() && m.item_state().detail().has_state_code()) {
        const int64_t state = m.item_state().detail().state_code();
        if (state == 1 || state == 5) SetBit(idxFlags, VersionIdxFlag::ITEM_STATE);
    }
    if (m.has_extent_metadata() && m.extent_metadata().has_extent_marker()) {
        SetBit(idxFlags, VersionIdxFlag::EXTENT_MARKER);
    }
}

CKoError FSView::GetDeletionStatusFromMetadata(IdxMetadata::IdxMetaData* metadata, uint32_t imageId,
                                               bool itemMetadataRules, uint32_t& deathImage, uint32_t& deletionBit) {
    if (metadata == nullptr || !metadata->has_stub_and_deletion()) return CKoError::Success();
    const IdxMetadata::StubAndDeletionInfo& info = metadata->stub_and_deletion();
    if (itemMetadataRules) {
        // The item rules charge a deletion to the job that made it, not to
        // the job that reports it.
        if (!info.has_deleting_job_id() || info.deleting_job_id() == 0) return CKoError::Success();
        const uint64_t time = info.has_deletion_time() ? static_cast<uint64_t>(info.deletion_time()) : 0;
        // Without a job view no image can take the deletion: it does not stand.
        deathImage = m_commonView == nullptr
                         ? 0
                         : m_commonView->GetDeathImageId(static_cast<uint64_t>(info.deleting_job_id()),
                                                         static_cast<uint32_t>(time));
        deletionBit = Indexing::FSITEM_DELETED;
        return CKoError::Success();
    }
    if (info.has_deleted_in_job()) {
        deletionBit = Indexing::FSITEM_DELETED_IN_JOB;
        deathImage = imageId;
    }
    return CKoError::Success();
}

}  // namespace I2
