// FSView: adding one version of a file or folder, and what an arriving
// item's metadata says about its version record: the index flags it calls
// for and whether, and to which job, its deletion is charged.
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewAddDelVersion.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/Md5Text.h"

namespace I2 {

using namespace ErrorCode;
using Utils::SetBit;
using Utils::TestBit;

namespace {

// The node lock's tries: as good as waiting for ever (the holder works on
// one item), yet bounded.
constexpr unsigned int kNodeLockTries = 4294967294u;

// What a host must not send: the record keeps sizes and offsets unsigned (a
// size of -1 would count as 2^64 - 1 in every folder above), and the path
// and name as C text. Times may be negative: file systems hold times before
// 1970.
CKoError CheckItem(const Indexing::FSItem& fs, const std::string& name) {
    const struct {
        const char* what;
        int64_t value;
    } fields[] = {{"size", fs.app_size()}, {"size on disk", fs.size_on_disk()}, {"data offset", fs.data_offset()}};
    for (const auto& field : fields) {
        if (field.value < 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Item [%s] has a negative %s [%lld]",
                                           fs.path().c_str(), field.what, static_cast<long long>(field.value));
        }
    }
    CKoError err = DbView::RefuseNulByte(FX_LOC, "path", fs.path());
    if (!err.IsError()) err = DbView::RefuseNulByte(FX_LOC, "name", name);
    return err;
}

// The texts of the stub and metadata steps: a refusal made before the add
// writes answers as the step that used to meet it.
CKoError StubStepFailed(const FXCodeLocation& where, const CKoError& err) {
    return FXErrorUtil::ErrorErrNo(where, kGeneralFailure, "failed to add info in stub table[%s]",
                                   err.AsString().c_str());
}

CKoError MetadataStepFailed(const FXCodeLocation& where, const CKoError& err) {
    return FXErrorUtil::ErrorErrNo(where, kGeneralFailure, "failed to add record in metadata table [%s]",
                                   err.AsString().c_str());
}

}  // namespace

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


// ---- Adding a version ------------------------------------------------------

CKoError FSView::CheckParentChain(uint32_t imageId, NODETYPE parentId) {
    if (parentId == 0) return CKoError::Success();
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    // Size propagation answers the tree's error as it is.
    return m_cache->GetDirTreeCache().CheckPropagation(imageId, parentId);
}

// Only reads: a refused item leaves the view, the job view's dictionary, the
// id counters, the folder tree and the host's job as they were. The steps
// that used to refuse these items still reach the same checks (AddStubdata
// through StubDataGuidOf, the dictionary and the security normal form
// through theirs), which no longer fail for an item that got past here.
CKoError FSView::CheckArrival(VersionArrival& a) {
    const Indexing::FSItem& fs = *a.fsItem;
    if (!fs.has_version_guid()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Did not receive version guid for the item");
    }
    // The GUID becomes the record's unique key: only 32 hexadecimal digits
    // (after a "mirn_") name a version; a text that does not would become a
    // key every bad text shares.
    std::string digits = fs.version_guid();
    StripMirnPrefix(digits, a.flags);
    if (!Utils::md5_str_to_bytes(digits, a.guid)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Invalid version guid [%s] for nodeId [%u] parentId [%u]",
                                       fs.version_guid().c_str(), a.nodeId, a.parentId);
    }
    if (TestBit(a.flags, Indexing::FSITEM_EXTENTS_PRESENT) && !a.setIdxBit3 && GetJobInfo() == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "No job information to mark the large-file backup of [%s]", fs.path().c_str());
    }
    if (TestBit(a.flags, Indexing::FSITEM_STUB)) {
        char dataGuid[16];
        CKoError err = StubDataGuidOf(*a.item, dataGuid);
        if (err.IsError()) return StubStepFailed(FX_LOC, err);
    }
    // Also where the duplicate policy will write no metadata: whether an
    // item is refused must not hang on what the view holds under its GUID.
    if (a.item->has_metadata()) {
        CKoError err = CheckMetadata(a.item->metadata());
        if (err.IsError()) return MetadataStepFailed(FX_LOC, err);
    }
    return CheckParentChain(a.imageId, a.parentId);
}

CKoError FSView::AddVersionWithNodeLock(uint32_t imageId, uint32_t afileId, NODETYPE nodeId, NODETYPE parentId,
                                        const std::string& name, Indexing::IdxItem* item, bool setIdxBit3,
                                        bool itemMetadataRules, bool fullSizeToParents) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    OxIdLockGuard<NODETYPE> guard(m_cache->GetNodeLock(), nodeId, kNodeLockTries);
    if (!guard.gotLock()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Could not obtain lock for node [%u]", nodeId)
            .Push(FX_LOC, "%s", guard.GetError().GetMessage().c_str());
    }
    err = AddVersion(imageId, afileId, nodeId, parentId, name, item, setIdxBit3, itemMetadataRules,
                     fullSizeToParents);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

bool FSView::FillFakeVersion(VersionArrival& a, VersionTableCursor& fake, int& rc) {
    const VERSIONTYPE versionId = fake.GetVersionId();
    const uint32_t flags = fake.GetFlags() | a.flags;
    a.WriteTo(fake, versionId, flags);
    rc = fake.UpdateRecord();
    if (rc != 0) {
        rc = fake.GetCTreeErrorCode() != 0 ? fake.GetCTreeErrorCode() : rc;
        return false;
    }
    a.versionId = versionId;
    return true;
}

CKoError FSView::AddVersion(uint32_t imageId, uint32_t afileId, NODETYPE nodeId, NODETYPE parentId,
                            const std::string& name, Indexing::IdxItem* item, bool setIdxBit3, bool itemMetadataRules,
                            bool fullSizeToParents) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    if (item == nullptr) return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No item to add a version of");
    err = CheckItem(item->fs_item(), name);
    if (err.IsError()) return err;

    VersionArrival a;
    a.imageId = imageId;
    a.afileId = afileId;
    a.nodeId = nodeId;
    a.parentId = parentId;
    a.name = &name;
    a.item = item;
    a.fsItem = item->mutable_fs_item();
    a.setIdxBit3 = setIdxBit3;
    a.itemMetadataRules = itemMetadataRules;
    a.fullSizeToParents = fullSizeToParents;
    Indexing::FSItem& fs = *a.fsItem;
    a.orderByReceived = static_cast<uint64_t>(fs.order_by());
    a.orderBy = a.orderByReceived;
    a.offset = static_cast<uint64_t>(fs.data_offset());
    a.flags = fs.flags();

    // Link handling only reads the view (and may fill in the item): its
    // refusals too come before the first write.
    if (fs.has_link_info()) {
        err = HandleLinks(a.offset, a.idxFlags, item, afileId);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    err = CheckArrival(a);
    if (err.IsError()) return err.Push(FX_LOC);
    FSViewCache::TableChange change;
    err = BeginTableChange(change);
    if (err.IsError()) return err.Push(FX_LOC);

    err = GenerateBaseNameId(name, a.nameId, true);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to generate name id, err [%s]",
                                       err.AsString().c_str());
    }

    a.modTime = static_cast<uint64_t>(fs.mtime());
    a.changeTime = static_cast<uint64_t>(fs.ctime());
    a.metadata = item->has_metadata() ? item->mutable_metadata() : nullptr;
    if (itemMetadataRules && a.metadata != nullptr && a.metadata->has_attributes() &&
        a.metadata->attributes().has_order_by_override()) {
        a.orderBy = static_cast<uint64_t>(a.metadata->attributes().order_by_override());
    }
    uint32_t deletionBit = 0;
    (void)GetDeletionStatusFromMetadata(a.metadata, imageId, itemMetadataRules, a.deathImage, deletionBit);
    if (a.deathImage != 0) SetBit(a.flags, deletionBit);
    SetIdxFlagsForVersion(setIdxBit3, item, a.idxFlags);

    bool filled = false;
    if (TestBit(a.flags, Indexing::FSITEM_DIRECTORY)) {
        // A folder's size is kept by propagation from its children: a new
        // folder starts at 0, a later version carries the previous size.
        const bool sizeCalc = m_cache->IsSizeCalcRequired();
        if (sizeCalc) fs.set_app_size(0);
        VersionTableCursor latest = GetLatestVersion(nodeId, a.orderBy);
        if (latest.IsOK()) {
            if (TestBit(latest.GetIdxFlags(), VersionIdxFlag::FAKE_FOLDER) && latest.GetBirthImage() == imageId) {
                const VERSIONTYPE fakeId = latest.GetVersionId();
                int rc = 0;
                filled = FillFakeVersion(a, latest, rc);
                if (filled) {
                    LogAt(7, __PRETTY_FUNCTION__,
                          "Updated Fake version of folder node [%u] version[%llu] with real properties", nodeId,
                          static_cast<unsigned long long>(fakeId));
                } else if (rc != kDuplicateKey) {
                    return FXErrorUtil::ErrorErrNo(
                        FX_LOC, kGeneralFailure,
                        "Failed to update Fake Folder Version vId [%llu]  vOrderby [%llu] nodeId[%u]with new vGuid [%s]",
                        static_cast<unsigned long long>(fakeId), static_cast<unsigned long long>(a.orderBy), nodeId,
                        a.GuidText().c_str());
                }
            } else if (sizeCalc) {
                fs.set_app_size(static_cast<int64_t>(latest.GetAppSize()));
            }
        } else if (latest.GetErrorCode() != static_cast<uint32_t>(kNoRecord)) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to read the versions of node [%u] [%u]",
                                           nodeId, latest.GetErrorCode());
        }
    }

    if (TestBit(a.flags, Indexing::FSITEM_EXTENTS_PRESENT)) {
        LogAt(3, __PRETTY_FUNCTION__, "Extents present for path [%s] afile [%u]", fs.path().c_str(), afileId);
        if (a.metadata != nullptr && a.metadata->has_extent_details() &&
            a.metadata->extent_details().has_extent_metadata_marker() &&
            a.metadata->extent_details().extent_metadata_marker() != 0) {
            SetBit(a.idxFlags, VersionIdxFlag::EXTENT_METADATA);
        }
        if (!setIdxBit3) {
            SetBit(a.idxFlags, VersionIdxFlag::LARGE_FILE);
            // CheckArrival refused the item without a job.
            if (IndexingJobInfo* job = GetJobInfo(); job != nullptr) job->SetLargeFileBackup(true);
        }
        // A fake file version of the item's container, made from the same
        // GUID text by the same conversion, waits under these bytes. A folder
        // filled above has taken them already.
        if (!filled) {
            VersionTableCursor fake = m_versionTable.SearchByVersionGuid(a.guid, sizeof a.guid, TTableEqual);
            if (fake.IsOK() && TestBit(fake.GetIdxFlags(), VersionIdxFlag::LARGE_FILE) && fake.GetModTime() == 0) {
                const VERSIONTYPE fakeId = fake.GetVersionId();
                a.changeTime = static_cast<uint64_t>(fs.ctime());
                int rc = 0;
                filled = FillFakeVersion(a, fake, rc);
                if (!filled && rc != kDuplicateKey) {
                    return FXErrorUtil::ErrorErrNo(
                        FX_LOC, kGeneralFailure,
                        "Failed to update Fake file Version vId [%llu]  vOrderby [%llu] nodeId[%u]with new vGuid [%s]",
                        static_cast<unsigned long long>(fakeId), static_cast<unsigned long long>(a.orderBy), nodeId,
                        a.GuidText().c_str());
                }
            }
        }
    }

    VersionTableCursor stored;
    if (!filled) {
        // Drawn before the add: refused, it is never used.
        const VERSIONTYPE versionId = m_cache->GetNewVersionId();
        a.WriteTo(*m_versionTable.GetWriter(), versionId, a.flags);
        const int rc = m_versionTable.AddRecord();
        if (rc == 0) {
            a.versionId = versionId;
        } else if (rc == kDuplicateKey) {
            bool done = false;
            err = HandleDuplicateVersionGuid(a, stored, done);
            if (done || err.IsError()) return err.Push(FX_LOC);
        } else {
            return FXErrorUtil::ErrorErrNo(
                FX_LOC, kGeneralFailure,
                "failed to add record in version table with rc [%d] for nodeId [%u] parentId [%u] Version GUID[%s] ",
                rc, nodeId, a.parentId, a.GuidText().c_str());
        }
    }

    if (TestBit(a.flags, Indexing::FSITEM_STUB)) {
        err = AddStubdata(a.versionId, item);
        if (err.IsError()) return StubStepFailed(FX_LOC, err);
        // A stub seen again must be resolved again.
        StubTableCursor stub = m_stubTable.SearchByVersionId(a.versionId, TTableEqual);
        if (stub.IsOK() && stub.GetStubType() != StubType::NOT_RESOLVED) {
            stub.SetStubType(StubType::NOT_RESOLVED);
            const int rc = stub.UpdateRecord();
            if (rc != 0) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "failed to update info in stub table [%d]",
                                               rc);
            }
        }
    }

    // A version seen again unchanged in another copy gets no new metadata
    // record and no accelerator keys (the duplicate policy clears
    // writeSideData); the same copy played again gets both again.
    if (a.writeSideData) {
        err = AddMetadata(a.versionId, item);
        if (err.IsError()) return MetadataStepFailed(FX_LOC, err);
        if (a.duplicate && TestBit(a.idxFlags, VersionIdxFlag::HAS_METADATA)) {
            VersionTableCursor kept = m_versionTable.SearchByVersionId(a.versionId, TTableEqual);
            if (kept.IsOK() && !TestBit(kept.GetIdxFlags(), VersionIdxFlag::HAS_METADATA)) {
                LogAt(7, __PRETTY_FUNCTION__, "HAS_METADATA flag missing for version id [%llu], updating record",
                      static_cast<unsigned long long>(a.versionId));
                uint16_t idx = kept.GetIdxFlags();
                SetBit(idx, VersionIdxFlag::HAS_METADATA);
                kept.SetIdxFlags(idx);
                if (kept.UpdateRecord() != 0) {
                    LogAt(-1, __PRETTY_FUNCTION__,
                          "Error in updating version table record version id [%llu] with error code [%d]",
                          static_cast<unsigned long long>(a.versionId), kept.GetCTreeErrorCode());
                }
            }
        }
        err = AddInAccelerators(a.versionId, name, afileId, a.parentId,
                                static_cast<uint32_t>(SearchableTime(fs.mtime())), static_cast<uint32_t>(a.orderBy),
                                static_cast<uint64_t>(fs.app_size()), imageId, fs.flags(), fullSizeToParents);
        if (err.IsError()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "failed to add Accelerator [%s]",
                                           err.AsString().c_str());
        }
    }

    const BackupJobInfo* job = GetBackupJobInfo();
    if (!a.duplicate && (itemMetadataRules || (job != nullptr && job->IsOutOfOrderPlayback()))) {
        err = CheckAndHandleOutOfOrderVersions(nodeId, a.orderBy, a.versionId);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    if (a.propagateSizes) {
        err = PropagateToParentOnAddVersion(imageId, a.parentId, nodeId, a.fsItem, a.orderBy, a.duplicate, a.revived,
                                            fullSizeToParents, a.deathImage, a.storedIdxBit7);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
