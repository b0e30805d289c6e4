// FSView: a stored version arrives again with its data somewhere else. The
// version record keeps one copy and the location table takes the other; the
// record's flags, birth and death images and index flags then follow the
// copy that won.
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"

namespace I2 {

using namespace ErrorCode;
using Utils::ClearBit;
using Utils::SetBit;
using Utils::TestBit;

namespace {

// A version record's archive file when the version has no own copy.
constexpr uint32_t kNoOwnAfile = 0xFFFFFFFF;

}  // namespace

// Returns the version's id on success and 0 on every failure: a missing cache or job view, a
// refused table change, an unknown arriving archive file, a failed context save or restore, or a
// failed table write. Decides which copy the version record keeps and which one goes to the
// location table. Then brings the record's deletion, birth image, flags and index flags in line
// with the result. Sets revived when the version keeps its own archive file, loses its deletion or
// takes the arriving birth image.
VERSIONTYPE FSView::ShiftVersionToLocationTableAndUpdateVersion(uint32_t imageId, VersionTableCursor& stored,
                                                                uint32_t afileId, uint64_t offset, uint64_t orderBy,
                                                                bool setIdxBit3, bool itemMetadataRules,
                                                                uint32_t itemFlags, bool& revived, bool& afileFlag,
                                                                Indexing::IdxItem* item) try {
    // Cleared first, so early failures report no revival. afileFlag, by contrast, keeps the
    // caller's value until the arriving archive file has been read.
    revived = false;
    if (m_cache == nullptr || m_commonView == nullptr) {
        LogAt(-1, __PRETTY_FUNCTION__, "The view has no cache or no job view");
        return 0;
    }
    // The change stays open for the rest of the call; if opening it fails, the call ends with 0
    // before any record is read.
    FSViewCache::TableChange change;
    CKoError began = BeginTableChange(change);
    if (began.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "%s", began.AsString().c_str());
        return 0;
    }
    uint16_t idxFlags = stored.GetIdxFlags();
    const VERSIONTYPE versionId = stored.GetVersionId();
    const BackupJobInfo* job = GetBackupJobInfo();
    // Out-of-order playback changes two things: a deleted version at its stored place is still
    // processed, and the keep-own-archive-file bit survives the takeover below.
    const bool outOfOrder = job != nullptr && job->IsOutOfOrderPlayback();
    const bool storedDeleted = IsDeletedVersion(stored, nullptr);

    const uint32_t storedAfile = stored.GetAfileId();
    const uint64_t storedOffset = stored.GetOffset();
    // An out-of-order playback may bring a deleted version back at the very
    // place it was stored.
    if (storedAfile == afileId && storedOffset == offset && !(outOfOrder && storedDeleted)) return versionId;

    // takeOver means the version record will point at the arriving archive file and offset; it
    // turns false only when the stored copy wins.
    bool takeOver = true;
    ArchiveFileTable& afiles = *m_commonView->GetArchiveFileTable();
    ArchiveFileTableCursor arriving = afiles.SearchByAfileId(afileId, TTableEqual);
    if (!arriving.IsOK()) {
        LogAt(-1, __PRETTY_FUNCTION__, "Failed to get Archive File Information for afileId %u", afileId);
        return 0;
    }
    // The arriving archive file's copy-wins flag makes the arriving copy win, unless the
    // copy-preference rule for two copies of one job overrides it.
    afileFlag = (arriving.GetFlags() & AfileFlag::ARRIVING_COPY_WINS) != 0;

    const uint32_t storedFlags = stored.GetFlags();
    // Whether the version has a location record once this call is done: the
    // index flag says so only when one exists.
    bool hasLocationRecord = TestBit(idxFlags, VersionIdxFlag::HAS_LOCATIONS);
    // With the keep-own bit set, no location record is written and takeOver stays true.
    if (!TestBit(storedFlags, Indexing::FSITEM_KEEP_OWN_AFILE)) {
        // Example: stored order-by 100 and arriving 120 means the arriving copy wins. With both at
        // 100 it wins only when itemMetadataRules is set.
        bool arrivingWins = afileFlag || orderBy > stored.GetOrderBy() ||
                            (orderBy == stored.GetOrderBy() && itemMetadataRules);
        if (stored.GetBirthImage() == imageId) {
            // Two copies of one job: the copy-preference bit decides.
            const bool storedPref = TestBit(storedFlags, Indexing::FSITEM_COPY_PREFERENCE);
            const bool itemPref = TestBit(itemFlags, Indexing::FSITEM_COPY_PREFERENCE);
            if (storedPref && !itemPref) arrivingWins = true;
            if (!storedPref && itemPref) arrivingWins = false;
        }

        bool writeLocation = true;
        // The writer is filled by SetValues and written out by AddRecord below; if nothing is
        // written, the filled values are unused.
        LocationTableRecV1& record = *m_locationTable.GetWriter();
        if (arrivingWins) {
            const uint32_t storedDeath = stored.GetDeathImage();
            // Only a final deletion with a known death image can keep the stored copy out of the
            // location table.
            if (TestBit(storedFlags, Indexing::FSITEM_DEATH_IS_FINAL) && storedDeath != 0) {
                // A snapshot archive file of the deleting job keeps its copy
                // out of the location table.
                if (afiles.SaveContext(&arriving) != 0) {
                    LogAt(-1, __PRETTY_FUNCTION__, "Failed to save context for afile id [%u]", arriving.GetAfileId());
                    return 0;
                }
                ArchiveFileTableCursor own = afiles.SearchByAfileId(storedAfile, TTableEqual);
                if (own.IsOK() && (own.GetFlags() & AfileFlag::SNAP) != 0 && own.GetImageId() == storedDeath) {
                    writeLocation = false;
                }
                if (afiles.RestoreContext(&arriving) != 0) {
                    LogAt(-1, __PRETTY_FUNCTION__, "Failed to restore context for afile id [%u]",
                          arriving.GetAfileId());
                    return 0;
                }
            }
            // A version with no own archive file has no stored copy to move into the location
            // table.
            if (storedAfile == kNoOwnAfile) writeLocation = false;
            if (writeLocation) {
                record.SetValues(MapVersionToLocationFlags(storedFlags, idxFlags), storedAfile, versionId,
                                 storedOffset);
            }
        } else {
            // The stored copy wins: the arriving copy is filed in the location table with zero
            // flags, and the version record keeps its archive file and offset.
            record.SetValues(0, afileId, versionId, offset);
            takeOver = false;
        }
        if (writeLocation) {
            const int rc = m_locationTable.AddRecord();
            // A duplicate key means the location record is already there, so it counts as written.
            if (rc != 0 && rc != kDuplicateKey) {
                LogAt(-1, __PRETTY_FUNCTION__, "Failed to update location table with rc [%d] for version [%llu]", rc,
                      static_cast<unsigned long long>(versionId));
                return 0;
            }
            hasLocationRecord = true;
        }
    } else {
        // The version stays on its own archive file elsewhere: it takes the
        // arriving copy without keeping the one it had.
        revived = true;
    }

    // changed decides below whether the version record is written back.
    bool changed = takeOver;
    if (takeOver) {
        uint32_t flags = storedFlags;
        IdxMetadata::IdxMetaData* metadata =
            item != nullptr && item->has_metadata() ? item->mutable_metadata() : nullptr;
        const uint32_t death = stored.GetDeathImage();
        if (death != 0) {
            ImageTableCursor image = m_commonView->GetImageTable()->SearchByImageId(death, TTableEqual);
            // The deletion stands when the arriving copy was backed up before
            // the deleting job ended.
            const bool deletionStands = image.IsOK() && orderBy < image.GetEndTime();
            if (!deletionStands && !itemMetadataRules && !TestBit(itemFlags, Indexing::FSITEM_DEATH_IS_FINAL)) {
                LogAt(7, __PRETTY_FUNCTION__, "Version [%llu] deleted at [%u] came back",
                      static_cast<unsigned long long>(versionId), death);
                ClearBit(flags, Indexing::FSITEM_DELETED);
                ClearBit(flags, Indexing::FSITEM_DELETED_IN_JOB);
                stored.SetDeathImage(0);
                revived = true;
            }
        }
        const uint32_t birth = stored.GetBirthImage();
        if (birth != imageId) {
            ImageTableCursor image = m_commonView->GetImageTable()->SearchByImageId(birth, TTableEqual);
            // The birth moves to the arriving image only when the stored birth image is found and
            // not committed.
            if (image.IsOK() && (image.GetFlags() & ImageFlag::COMMITTED) == 0) {
                stored.SetBirthImage(imageId);
                revived = true;
            }
        }
        // Only a version that is still live and not already dying in this image takes a death
        // image and deletion bit from the arriving metadata.
        if (!IsDeletedVersion(stored, nullptr) && stored.GetDeathImage() != imageId) {
            uint32_t newDeath = 0;
            uint32_t deletionBit = 0;
            (void)GetDeletionStatusFromMetadata(metadata, imageId, itemMetadataRules, newDeath, deletionBit);
            if (newDeath != 0) {
                stored.SetDeathImage(newDeath);
                SetBit(flags, deletionBit);
            }
        }
        UpdateVersionFlags(itemFlags, flags);
        // In-order playback drops the keep-own bit once the version has taken the arriving copy.
        if (!outOfOrder) ClearBit(flags, Indexing::FSITEM_KEEP_OWN_AFILE);
        ClearBit(flags, Indexing::FSITEM_LOCATION_MARK);
        stored.SetFlags(flags);
        stored.SetAfileId(afileId);
        stored.SetOffset(offset);
    }

    if (TestBit(idxFlags, VersionIdxFlag::DUPLICATE_MARK)) {
        ClearBit(idxFlags, VersionIdxFlag::DUPLICATE_MARK);
        changed = true;
    }

    // The record is rewritten when the copy or the duplicate mark changed, when the has-locations
    // bit is missing, or when an ingest switch must be recorded.
    if (changed || !TestBit(idxFlags, VersionIdxFlag::HAS_LOCATIONS) ||
        (setIdxBit3 && !TestBit(idxFlags, VersionIdxFlag::INGEST_SWITCH))) {
        // The has-locations bit is only ever set here, never cleared.
        if (hasLocationRecord) SetBit(idxFlags, VersionIdxFlag::HAS_LOCATIONS);
        if (setIdxBit3) {
            SetBit(idxFlags, VersionIdxFlag::INGEST_SWITCH);
        } else if (TestBit(itemFlags, Indexing::FSITEM_EXTENTS_PRESENT)) {
            SetBit(idxFlags, VersionIdxFlag::LARGE_FILE);
            ClearBit(idxFlags, VersionIdxFlag::EXTENT_METADATA);
            // Extent metadata is flagged only when the item carries a non-zero extent metadata
            // marker; otherwise it stays cleared.
            if (item != nullptr && item->has_metadata() && item->metadata().has_extent_details() &&
                item->metadata().extent_details().has_extent_metadata_marker() &&
                item->metadata().extent_details().extent_metadata_marker() != 0) {
                SetBit(idxFlags, VersionIdxFlag::EXTENT_METADATA);
            }
        }
        // A placeholder folder that a real folder reaches becomes real.
        if (TestBit(itemFlags, Indexing::FSITEM_DIRECTORY) && !TestBit(itemFlags, Indexing::FSITEM_COPY_PREFERENCE)) {
            ClearBit(idxFlags, VersionIdxFlag::FAKE_FOLDER);
        }
        stored.SetIdxFlags(idxFlags);
        if (stored.UpdateRecord() != 0) {
            LogAt(-1, __PRETTY_FUNCTION__, "Failed to update record in version table with rc [%d]",
                  stored.GetCTreeErrorCode());
            return 0;
        }
    }

    // The arriving archive file holds a copy either way.
    (void)m_cache->GetArchiveFileAccelerator().Add(static_cast<uint64_t>(afileId), versionId);
    return versionId;
} catch (const std::runtime_error& e) {
    // Any runtime_error thrown during the call is logged and turned into 0, like the other
    // failures.
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

}  // namespace I2
