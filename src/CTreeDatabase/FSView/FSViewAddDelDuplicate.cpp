// FSView: the duplicate policy of version ingestion. The version GUID is the
// version table's unique key; when an add meets a stored record with the same
// GUID, the item is merged into that version (the version shift decides which
// copy the record keeps), or, where the GUID no longer fits the stored record,
// a GUID is generated and the add made again, the stored record re-keyed, a
// stub whose data now arrives as a plain file corrected, a placeholder data
// version of a stub filled, or the add refused naming both nodes.
#include <cstring>
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewAddDelVersion.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"
#include "platform/base/KoSleep.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"

namespace I2 {

using namespace ErrorCode;
using Utils::SetBit;
using Utils::TestBit;

namespace {

// Marks a version record that keeps no archive file of its own: AutoCorrectStubMismatch sets it
// once the stored copy has moved to the location table, and a stored afile equal to it is never
// looked up as an archive file.
constexpr uint32_t kNoOwnAfile = 0xFFFFFFFF;
constexpr char kNotSet[] = "NotSet";
// A regeneration list equal to this text allows every application; any other list allows only
// applications whose GUID text occurs somewhere in it.
constexpr char kAllApplications[] = "ALL";
// A view with this id may regenerate GUIDs whatever the list holds, even an empty one.
constexpr char kTroubleshootingView[] = "Troubleshooting";
// Candidate change times tried below the modification time.
constexpr uint64_t kCandidates = 100;
// Attempts at a placeholder stub data version another thread may be filling,
// and the pause between them.
constexpr int kFakeStubDataAttempts = 3;
// Passed to KOSLEEP between attempts at filling a placeholder; with three attempts a thread pauses
// at most twice, because no pause follows the last.
constexpr uint32_t kFakeStubDataPause = 1000;

// True when exactly one of the two flag words has the bit. For example, DIRECTORY set in a and
// clear in b gives true, while set in both gives false.
bool Differs(uint32_t a, uint32_t b, uint32_t bit) { return TestBit(a, bit) != TestBit(b, bit); }

}  // namespace

// The checks run in a fixed order: the troubleshooting view always allows, then an empty or unset
// list refuses, then ALL or a list containing the job's GUID text allows.
bool FSView::IsVersionGuidRegenerationAllowed(const std::string& list, const std::string& appGuid,
                                              const std::string& viewId) {
    if (viewId == kTroubleshootingView) return true;
    // "NotSet" is the preset of a process whose configuration has no list: it
    // names no application, and its text holds the empty one.
    if (list.empty() || list == kNotSet) return false;
    // This tests containment, not equality, so a list naming several GUID texts allows each of
    // them. With an empty appGuid (no job information), find returns 0 for any non-empty list, and
    // the caller's job check then refuses.
    return list == kAllApplications || list.find(appGuid) != std::string::npos;
}

// ---- Choosing a GUID -------------------------------------------------------

std::string FSView::generateNewVersionGuidForItemOfType(Indexing::FSItem* fsItem, Indexing::FSItemFlag type,
                                                        NODETYPE nodeId, NODETYPE parentId,
                                                        VersionTableCursor& stored) {
    const BackupJobInfo* job = GetBackupJobInfo();
    // Without job information the application part of every candidate GUID is empty text.
    const std::string appGuid = job != nullptr ? job->GetAppGUID() : std::string();
    const uint64_t modTime = static_cast<uint64_t>(fsItem->mtime());
    const uint64_t size = static_cast<uint64_t>(fsItem->app_size());
    const std::string& current = fsItem->version_guid();
    const std::string& path = fsItem->path();
    std::string candidate;
    // The candidates use ctime values from modTime-100 up to modTime-1, tried in that order. The
    // first one that passes is returned, so a rerun on the same item reaches the same GUID.
    for (uint64_t d = kCandidates; d >= 1; --d) {
        candidate.clear();
        GetVersionGuid(path, appGuid, modTime, modTime - d, size, 0, !GetIsCaseSensitive(), GetDelimiter(), candidate,
                       0);
        // A candidate found inside the item's current GUID text, including behind a prefix, is the
        // GUID that collided, so it is skipped.
        if (current.find(candidate) != std::string::npos) continue;
        char bytes[16];
        // A candidate that does not convert to 16 bytes is skipped and never searched.
        if (!Utils::md5_str_to_bytes(candidate, bytes)) continue;
        // The search below moves the table's position. SaveContext and RestoreContext around it
        // put the table back on the caller's stored record, and a failure of either ends the
        // search with empty text.
        if (m_versionTable.SaveContext(&stored) != 0) {
            LogAt(-1, __PRETTY_FUNCTION__, "Failed to save context for nodeId [%u] parentId [%u] Version GUID[%s] path [%s]",
                  nodeId, parentId, current.c_str(), path.c_str());
            return std::string();
        }
        VersionTableCursor holder = m_versionTable.SearchByVersionGuid(bytes, sizeof bytes, TTableEqual);
        // Free, or already the GUID of this node's version of the same kind.
        const bool accepted =
            holder.IsOK() ? holder.GetNodeId() == nodeId && TestBit(holder.GetFlags(), static_cast<uint32_t>(type)) &&
                                holder.GetAppSize() == size && holder.GetModTime() == modTime
                          : holder.GetErrorCode() == static_cast<uint32_t>(kNoRecord);
        if (m_versionTable.RestoreContext(&stored) != 0) {
            LogAt(-1, __PRETTY_FUNCTION__,
                  "Failed to restore context for nodeId [%u] parentId [%u] Version GUID[%s] path [%s]", nodeId,
                  parentId, current.c_str(), path.c_str());
            return std::string();
        }
        // The candidate is returned only after the context has been restored, so the caller's
        // cursor is positioned again.
        if (accepted) return candidate;
    }
    // All 100 candidates were taken, so empty text is returned; both callers turn it into a
    // failure.
    LogAt(-1, __PRETTY_FUNCTION__,
          "Failed to insert record into version table after retries due to STUB flag mismatch for nodeId [%u] "
          "parentId [%u] Version GUID[%s] path [%s]",
          nodeId, parentId, current.c_str(), path.c_str());
    return std::string();
}

// Returns true only when both the arriving metadata and the stored metadata record of versionId
// carry a file id and the two ids are equal. A missing piece, a lookup miss or a record that fails
// to unserialize all answer false.
bool FSView::isFileIdMatchingThisVersion(IdxMetadata::IdxMetaData* metadata, VERSIONTYPE versionId) {
    if (metadata == nullptr || !metadata->has_file_identity() || !metadata->file_identity().has_file_id()) {
        return false;
    }
    MetaDataTableCursor record = m_metaDataTable.SearchByVersionId(versionId, TTableEqual);
    if (!record.IsOK() || record.GetVersionId() != versionId) return false;
    uint64_t length = 0;
    const char* bytes = record.GetValue(length);
    IdxMetadata::IdxMetaData storedMetadata;
    if (UnserializeBinary(storedMetadata, bytes, length).IsError()) return false;
    if (!storedMetadata.has_file_identity() || !storedMetadata.file_identity().has_file_id()) return false;
    if (storedMetadata.file_identity().file_id() != metadata->file_identity().file_id()) return false;
    LogAt(7, __PRETTY_FUNCTION__, "File ID of the received version is matching existing version [%llu], so update it",
          static_cast<unsigned long long>(versionId));
    return true;
}

// ---- The policy ------------------------------------------------------------

CKoError FSView::ReenterAddVersion(VersionArrival& a) {
    // Two stub records of one node can send an item back and forth between
    // their GUIDs; each round goes deeper into the stack.
    if (m_duplicateReentries >= MAX_DUPLICATE_REENTRIES) {
        // Once the counter reaches MAX_DUPLICATE_REENTRIES the item is refused instead of
        // re-entered, which bounds both the stack depth and any back-and-forth between GUIDs.
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Failed to insert record into version table after [%d] re-entries for nodeId "
                                       "[%u] parentId [%u] Version GUID[%s] path [%s]",
                                       m_duplicateReentries, a.nodeId, a.parentId, a.GuidText().c_str(),
                                       a.fsItem->path().c_str());
    }
    // Scope guard: it raises the counter for the nested AddVersion and lowers it on every way out,
    // including stack unwinding, so later sibling calls start at the same depth.
    struct Depth {
        int& n;
        explicit Depth(int& count) : n(count) { ++n; }
        ~Depth() { --n; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
    } depth(m_duplicateReentries);
    // The node's lock is held by this thread already: never the locking entry.
    return AddVersion(a.imageId, a.afileId, a.nodeId, a.parentId, *a.name, a.item, a.setIdxBit3,
                      a.itemMetadataRules, a.fullSizeToParents)
        .Push(FX_LOC);
}

// Reached when stub flags differ and metadata rules apply. The stored version keeps its GUID, id
// and flags, and both copies become STUB_DATA locations of it.
CKoError FSView::AutoCorrectStubMismatch(VersionArrival& a, VersionTableCursor& stored) {
    const uint32_t storedAfile = stored.GetAfileId();
    const uint64_t storedOffset = stored.GetOffset();
    const VERSIONTYPE storedId = stored.GetVersionId();
    const std::string path = a.fsItem->path();

    // One subclient: the stored copy came from an older job of the same
    // application, so its location becomes a data location as well.
    bool sameSubclient = false;
    // Checked only when the stored version still has its own afile and that afile differs from the
    // arriving one. The stored afile's image must have a smaller id than the arriving image, and
    // both images must carry the same application GUID. For example, stored image 40 and arriving
    // image 41 with equal GUIDs give sameSubclient, while 41 against 41 does not.
    if (storedAfile != kNoOwnAfile && storedAfile != a.afileId) {
        ArchiveFileTableCursor afile = m_commonView->GetArchiveFileTable()->SearchByAfileId(storedAfile, TTableEqual);
        // An unknown archive file yields image 0, which fails the check below.
        const uint32_t storedImage = afile.IsOK() ? afile.GetImageId() : 0;
        if (storedImage != 0 && a.imageId > storedImage) {
            ImageTable& images = *m_commonView->GetImageTable();
            ImageTableCursor arriving = images.SearchByImageId(a.imageId, TTableEqual);
            if (arriving.IsOK()) {
                uint64_t length = 0;
                char arrivingGuid[16];
                memcpy(arrivingGuid, arriving.GetAppGuid(length), sizeof arrivingGuid);
                ImageTableCursor older = images.SearchByImageId(storedImage, TTableEqual);
                // Only the first 16 bytes of each image's application GUID are compared; the
                // length that GetAppGuid returns is not used.
                sameSubclient = older.IsOK() && memcmp(older.GetAppGuid(length), arrivingGuid, sizeof arrivingGuid) == 0;
            }
        }
    }
    LogAt(3, __PRETTY_FUNCTION__,
          "Discovered STUB flag mismatch for nodeId [%u] parentId [%u] Version GUID[%s] path [%s] from %s. "
          "Auto-correct the records.",
          a.nodeId, a.parentId, a.GuidText().c_str(), path.c_str(),
          sameSubclient ? "same subclient" : "different subclients or older");

    const uint16_t stubData = static_cast<uint16_t>(1u << LocationFlag::STUB_DATA);
    CKoError err;
    if (sameSubclient) {
        // The stored copy's own location is added first; the record then gives up its afile
        // further down.
        err = AddLocationForVersion(stubData, storedAfile, storedOffset, storedId);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    // The arriving copy always becomes a location of the stored version, never a version of its
    // own.
    err = AddLocationForVersion(stubData, a.afileId, a.offset, storedId);
    if (err.IsError()) return err.Push(FX_LOC);

    // If the record cannot be found here, an error is returned while the location records already
    // written stay in place.
    VersionTableCursor record = m_versionTable.SearchByVersionId(storedId, TTableEqual);
    if (!record.IsOK()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Failed to update aFile and offset in version table for nodeId [%u] parentId "
                                       "[%u] Version GUID[%s] path [%s]",
                                       a.nodeId, a.parentId, a.GuidText().c_str(), path.c_str());
    }
    bool changed = false;
    uint16_t idx = record.GetIdxFlags();
    // HAS_LOCATIONS is set only when missing, and the record is written only if this bit or the
    // afile changed.
    if (!TestBit(idx, VersionIdxFlag::HAS_LOCATIONS)) {
        SetBit(idx, VersionIdxFlag::HAS_LOCATIONS);
        record.SetIdxFlags(idx);
        changed = true;
    }
    // The record's own copy now lives in the location table, so it points at kNoOwnAfile with
    // offset 0.
    if (sameSubclient) {
        record.SetAfileId(kNoOwnAfile);
        record.SetOffset(0);
        changed = true;
    }
    if (changed && record.UpdateRecord() != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Failed to update aFile and offset in version table for nodeId [%u] parentId "
                                       "[%u] Version GUID[%s] path [%s]",
                                       a.nodeId, a.parentId, a.GuidText().c_str(), path.c_str());
    }
    // The stored version id is indexed under the arriving item's name, times, size and flags. An
    // accelerator failure comes back as a general failure carrying its text.
    err = AddInAccelerators(storedId, *a.name, a.afileId, a.parentId,
                            static_cast<uint32_t>(SearchableTime(a.fsItem->mtime())),
                            static_cast<uint32_t>(a.orderBy), static_cast<uint64_t>(a.fsItem->app_size()), a.imageId,
                            a.fsItem->flags(), a.fullSizeToParents);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "failed to add Accelerator [%s]",
                                       err.AsString().c_str());
    }
    return CKoError::Success();
}

// Called when the stored record is a FAKE_STUB_DATA placeholder. filledHere reports whether this
// thread wrote the real data into it; if so, the add still has work to finish.
CKoError FSView::FillFakeStubDataVersion(VersionArrival& a, VersionTableCursor& stored, bool& filledHere) {
    filledHere = false;
    const std::string text = a.GuidText();
    for (int attempt = 0; attempt < kFakeStubDataAttempts; ++attempt) {
        int rc = 0;
        if (FillFakeVersion(a, stored, rc)) {
            if (attempt != 0) {
                LogAt(-1, __PRETTY_FUNCTION__,
                      "Fake Data Version for stub [%s] was updated with actual data version by this thread after %d "
                      "retries",
                      text.c_str(), attempt);
            }
            filledHere = true;
            return CKoError::Success();
        }
        LogAt(-1, __PRETTY_FUNCTION__, "Retry update Fake Data Version for stub [%s] with actual data version ",
              text.c_str());
        // After a failed fill the record is read again by GUID. If its FAKE_STUB_DATA bit is gone,
        // another thread filled it, and success returns with filledHere false. If the record has
        // vanished, the loop stops and the error below is returned.
        stored = m_versionTable.SearchByVersionGuid(a.guid, sizeof a.guid, TTableEqual);
        if (stored.IsOK() && !TestBit(stored.GetIdxFlags(), VersionIdxFlag::FAKE_STUB_DATA)) {
            LogAt(-1, __PRETTY_FUNCTION__,
                  "Fake Data Version for stub [%s] was updated with actual data version by another thread ",
                  text.c_str());
            return CKoError::Success();
        }
        if (!stored.IsOK()) break;
        // There is no pause after the final attempt.
        if (attempt + 1 < kFakeStubDataAttempts) KOSLEEP(kFakeStubDataPause);
    }
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                   "Failed to update Fake Data Version for stub [%s] with actual data version after "
                                   "%d retries",
                                   text.c_str(), kFakeStubDataAttempts);
}

// Every path leaves done true except two: a placeholder filled here, and a completed shift, which
// also sets a.versionId. The paths that leave done true have re-entered AddVersion under another
// GUID, corrected records in place, or failed.
CKoError FSView::HandleDuplicateVersionGuid(VersionArrival& a, VersionTableCursor& stored, bool& done) {
    // These are the defaults for a merge into the stored version; the branches below clear some of
    // them.
    done = true;
    a.duplicate = true;
    a.revived = false;
    a.storedIdxBit7 = false;
    a.writeSideData = true;
    a.propagateSizes = true;
    const NODETYPE itemParent = a.parentId;
    Indexing::FSItem& fs = *a.fsItem;
    const std::string path = fs.path();

    // The caller's cursor is replaced by a fresh search on the arriving GUID, and a miss is
    // reported with the table's error code.
    stored = m_versionTable.SearchByVersionGuid(a.guid, sizeof a.guid, TTableEqual);
    if (!stored.IsOK()) {
        return FXErrorUtil::ErrorErrNo(
            FX_LOC, kGeneralFailure,
            "Failed to find record in version table with ret [%u] for nodeId [%u] parentId [%u] Version GUID[%s] ",
            stored.GetErrorCode(), a.nodeId, a.parentId, a.GuidText().c_str());
    }
    const uint16_t storedIdx = stored.GetIdxFlags();
    const uint32_t storedFlags = stored.GetFlags();
    // DUPLICATE_MARK on the stored record is passed on to the arrival only when metadata rules
    // apply.
    if (a.itemMetadataRules && TestBit(storedIdx, VersionIdxFlag::DUPLICATE_MARK)) a.storedIdxBit7 = true;

    // A folder and a file cannot share a version.
    if (Differs(storedFlags, a.flags, Indexing::FSITEM_DIRECTORY)) {
        // Whichever side is the folder receives the new GUID. An arriving folder is re-added under
        // it; a stored folder is re-keyed in place, and the file is re-added under the original
        // GUID.
        const std::string candidate =
            generateNewVersionGuidForItemOfType(&fs, Indexing::FSITEM_DIRECTORY, a.nodeId, a.parentId, stored);
        if (candidate.empty()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Failed to insert record into version table due to DIRECTORY flag "
                                           "mismatch for nodeId [%u] parentId [%u] Version GUID[%s], path [%s]",
                                           a.nodeId, a.parentId, a.GuidText().c_str(), path.c_str());
        }
        if (TestBit(a.flags, Indexing::FSITEM_DIRECTORY)) {
            fs.set_version_guid(candidate);
            return ReenterAddVersion(a);
        }
        // The stored folder moves aside; the file keeps its GUID.
        char bytes[16];
        (void)Utils::md5_str_to_bytes(candidate, bytes);  // a generated text always converts
        stored.SetVersionGuid(bytes);
        const int rc = stored.UpdateRecord();
        if (rc != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Failed to insert record into version table due to DIRECTORY flag "
                                           "mismatch for nodeId [%u] parentId [%u] Version GUID[%s], path [%s] with "
                                           "error %d",
                                           a.nodeId, a.parentId, a.GuidText().c_str(), path.c_str(), rc);
        }
        return ReenterAddVersion(a);
    }

    const BackupJobInfo* job = GetBackupJobInfo();
    const std::string appGuid = job != nullptr ? job->GetAppGUID() : std::string();
    const NODETYPE storedNode = stored.GetNodeId();
    // This path is taken only for a GUID shared by two different nodes, and only where the list or
    // the view allows regeneration. Otherwise the checks below run, and a node mismatch they
    // cannot resolve is refused.
    if (storedNode != a.nodeId && IsVersionGuidRegenerationAllowed(GetRegenVGuidsList(), appGuid, getViewId())) {
        if (job == nullptr) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                           "No backup job information to regenerate Version GUID [%s]",
                                           a.GuidText().c_str());
        }
        std::string fresh;
        // Unlike the candidate search, this GUID is built from the item's real mtime, ctime, size
        // and flags, and no holder is checked. A clash would meet this handler again in the
        // re-entry.
        GetVersionGuid(path, appGuid, static_cast<uint64_t>(fs.mtime()), static_cast<uint64_t>(fs.ctime()),
                       static_cast<uint64_t>(fs.app_size()), fs.flags(), !GetIsCaseSensitive(), GetDelimiter(), fresh,
                       0);
        if (!fresh.empty()) {
            LogAt(1, __PRETTY_FUNCTION__,
                  "Generated new VersionGUID [%s]. Same Version GUID [%s] received for different nodes [%u] and [%u]",
                  fresh.c_str(), a.GuidText().c_str(), a.nodeId, storedNode);
        }
        // An empty text would be refused as no GUID at all by the re-entry,
        // after the host's message had lost the one it sent.
        if (fresh.empty() || fresh == fs.version_guid()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Regenerated new VersionGUID [%s] which is same as Version GUID [%s] in "
                                           "logs received for different nodes [%u] and [%u]",
                                           fresh.c_str(), a.GuidText().c_str(), a.nodeId, storedNode);
        }
        fs.set_version_guid(fresh);
        return ReenterAddVersion(a);
    }

    // The stub kinds differ here. An arriving stub, or a GUID carrying MIRN_GUID_PREFIX, gets a
    // new GUID and is re-added. Otherwise a plain file meeting a stored stub is corrected, but
    // only under metadata rules.
    if (Differs(storedFlags, a.flags, Indexing::FSITEM_STUB)) {
        if (TestBit(a.flags, Indexing::FSITEM_STUB) || HasMirnPrefix(fs.version_guid())) {
            const std::string candidate =
                generateNewVersionGuidForItemOfType(&fs, Indexing::FSITEM_STUB, a.nodeId, a.parentId, stored);
            if (candidate.empty()) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                               "Failed to insert record into version table after retries due to STUB "
                                               "flag mismatch for nodeId [%u] parentId [%u] Version GUID[%s] path [%s]",
                                               a.nodeId, a.parentId, a.GuidText().c_str(), path.c_str());
            }
            // The prefix goes in front of the generated text. Because the candidate test uses
            // find, this prefixed text also makes the same candidate count as taken next time.
            fs.set_version_guid(std::string(MIRN_GUID_PREFIX) + candidate);
            return ReenterAddVersion(a);
        }
        if (!a.itemMetadataRules) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Failed to insert record into version table due to STUB flag mismatch for "
                                           "nodeId [%u] parentId [%u] Version GUID[%s] path [%s]",
                                           a.nodeId, a.parentId, a.GuidText().c_str(), path.c_str());
        }
        return AutoCorrectStubMismatch(a, stored).Push(FX_LOC);
    }

    // A placeholder filled by this thread ends here with done false; one filled by another thread
    // falls through and is merged like any other duplicate.
    if (TestBit(storedIdx, VersionIdxFlag::FAKE_STUB_DATA)) {
        bool filledHere = false;
        CKoError err = FillFakeStubDataVersion(a, stored, filledHere);
        if (err.IsError()) return err.Push(FX_LOC);
        if (filledHere) {
            done = false;
            return CKoError::Success();
        }
    }

    // The arrival has a file identity that fails to match the stored version's, including the case
    // where the stored version has no file id. Its sizes are then sent to the stored version's
    // parent.
    const bool fileIdDiffers = a.metadata != nullptr && a.metadata->has_file_identity() &&
                               !isFileIdMatchingThisVersion(a.metadata, stored.GetVersionId());
    if (fileIdDiffers) {
        a.parentId = stored.GetParentId();
        LogAt(1, __PRETTY_FUNCTION__, "Different FRN received for same version GUID [%s]", a.GuidText().c_str());
    }
    // Different nodes are accepted only when their file ids match.
    if (stored.GetNodeId() != a.nodeId) {
        if (a.metadata == nullptr || !isFileIdMatchingThisVersion(a.metadata, stored.GetVersionId())) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Same Version GUID [%s] received for different nodes [%u] and [%u]",
                                           a.GuidText().c_str(), a.nodeId, stored.GetNodeId());
        }
        // The same file seen under another path: the stored version keeps
        // its place in the tree and its folder sizes.
        a.writeSideData = false;
        a.propagateSizes = false;
        a.parentId = stored.GetParentId();
    }
    // The sizes go to the stored version's parent instead of the item's,
    // which the add checked: the job's folder tree must know it too before
    // the shift writes.
    if (a.propagateSizes && a.parentId != itemParent) {
        // The check runs only when the sizes are to move to a parent other than the one the add
        // already checked.
        CKoError err = CheckParentChain(a.imageId, a.parentId);
        if (err.IsError()) return err;
    }

    // The stored record holds this very copy already: the host plays again
    // an item it never saw acknowledged, whose add may have stopped between
    // the version record and its metadata record or keys. Those are written
    // again; the metadata record changes only when its bytes differ, and a
    // key added twice answers the same.
    const bool playedAgain =
        stored.GetNodeId() == a.nodeId && stored.GetAfileId() == a.afileId && stored.GetOffset() == a.offset;
    bool afileFlag = false;
    const uint32_t itemFlags = fs.flags();
    // A returned id of 0 means the shift failed, and the error names the stored record's afile and
    // offset.
    const VERSIONTYPE versionId =
        ShiftVersionToLocationTableAndUpdateVersion(a.imageId, stored, a.afileId, a.offset, a.orderByReceived,
                                                    a.setIdxBit3, a.itemMetadataRules, itemFlags, a.revived,
                                                    afileFlag, a.item);
    if (versionId == 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Failed to update location [%u] : [%llu] for version Id [%llu]",
                                       stored.GetAfileId(), static_cast<unsigned long long>(stored.GetOffset()),
                                       static_cast<unsigned long long>(stored.GetVersionId()));
    }
    // Side data stays on only for one of four reasons: the file id differed, the winning copy
    // brought security metadata, bit value 0x2 of the job's backup type is set, or the item is a
    // failed object. Extents or a replayed item turn it back on regardless.
    const bool securityFromWinningFile = afileFlag && a.metadata != nullptr && a.metadata->has_security();
    const bool backupTypeBit1 = job != nullptr && (job->GetBkpType() & 0x2) != 0;
    if (!(fileIdDiffers || securityFromWinningFile || backupTypeBit1 ||
          TestBit(itemFlags, Indexing::FSITEM_FAILED_OBJECT))) {
        a.writeSideData = false;
    }
    if (TestBit(itemFlags, Indexing::FSITEM_EXTENTS_PRESENT) || playedAgain) a.writeSideData = true;
    a.versionId = versionId;
    done = false;
    return CKoError::Success();
}

}  // namespace I2
