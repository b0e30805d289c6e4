// FSView: version deletion. A deleted version stays in the view, marked: its
// DeathImage names the job that reported the deletion and a deletion bit is
// set in its Flags. Readers count it deleted once that job has committed.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/VersionFilter.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/PathUtil.h"

namespace I2 {

using namespace ErrorCode;
using Utils::TestBit;

namespace {

constexpr uint64_t kNoBound = UINT64_MAX;
// Phase 1 of DeleteChildren stops once it has collected one level past this.
constexpr uint32_t kMaxFolderLevels = 100000;

// The 16 bytes of the job's application GUID. A text that is not 32
// hexadecimal digits once its hyphens are gone is refused rather than read
// as the all-zero GUID, which would select another application's versions.
CKoError JobApplicationGuid(const BackupJobInfo* job, char (&bytes)[16]) {
    if (job == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No backup job information for the application GUID");
    }
    std::string text = job->GetAppGUID();
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    if (!Utils::md5_str_to_bytes(text, bytes)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Bad application GUID [%s]",
                                       job->GetAppGUID().c_str());
    }
    return CKoError::Success();
}

// The 16 application GUID bytes of an image; false when the image is unknown.
bool ImageApplicationGuid(CommonView& common, uint32_t imageId, char (&bytes)[16]) {
    ImageTableCursor image = common.GetImageTable()->SearchByImageId(imageId, TTableEqual);
    if (!image.IsOK()) return false;
    uint64_t length = 0;
    memcpy(bytes, image.GetAppGuid(length), sizeof bytes);
    return true;
}

// Sets the deletion bit and the death image and writes the record.
CKoError MarkDeleted(VersionTableCursor& version, uint32_t imageId, uint32_t deletionBit) {
    uint32_t flags = version.GetFlags();
    Utils::SetBit(flags, deletionBit);
    version.SetFlags(flags);
    version.SetDeathImage(imageId);
    if (version.UpdateRecord() != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to update version record [%s]",
                                       version.ToString().c_str());
    }
    return CKoError::Success();
}

}  // namespace

CKoError FSView::DeleteVersion(uint32_t imageId, NODETYPE& nodeId, Indexing::IdxItem* item, bool& isFolder,
                               uint32_t& folderCount, uint32_t& fileCount, bool) try {
    folderCount = 0;
    fileCount = 0;
    if (item == nullptr) return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No deletion item");
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    FSViewCache::TableChange change;
    err = BeginTableChange(change);
    if (err.IsError()) return err.Push(FX_LOC);
    char appGuid[16] = {};

    const Indexing::FSItem& fsItem = item->fs_item();
    // The path guides the repair of the job's directory tree below.
    err = RefuseNulByte(FX_LOC, "path", fsItem.path());
    if (err.IsError()) return err;
    const bool hasDeletionInfo = item->has_metadata() && item->metadata().has_stub_and_deletion();
    const IdxMetadata::StubAndDeletionInfo* deletion =
        hasDeletionInfo ? &item->metadata().stub_and_deletion() : nullptr;
    const bool folderItem = fsItem.has_flags() && TestBit(fsItem.flags(), Indexing::FSITEM_DIRECTORY);
    const uint32_t deletionBit = deletion != nullptr && IsPresent(*deletion, StubAndDeletionPresence::DELETED_IN_JOB)
                                     ? Indexing::FSITEM_DELETED_IN_JOB
                                     : Indexing::FSITEM_DELETED;
    const auto itemTime = static_cast<uint32_t>(fsItem.order_by());

    VersionTableCursor version;
    const bool byGuid = deletion != nullptr && IsPresent(*deletion, StubAndDeletionPresence::DELETION_TIME);
    if (byGuid) {
        std::string guidText = fsItem.version_guid();
        StripMirnPrefix(guidText);
        char guid[16];
        // Any other text names no version; it must not become the all-zero
        // GUID, which another bad text could share.
        if (!Utils::md5_str_to_bytes(guidText, guid)) {
            LogAt(1, __PRETTY_FUNCTION__, "No version for GUID text [%s]", fsItem.version_guid().c_str());
            return CKoError::Success();
        }
        version = m_versionTable.SearchByVersionGuid(guid, sizeof guid, TTableEqual);
    } else {
        err = JobApplicationGuid(GetBackupJobInfo(), appGuid);
        if (err.IsError()) return err.Push(FX_LOC);
        const uint64_t bound = fsItem.order_by() == 0 ? kNoBound : static_cast<uint64_t>(fsItem.order_by());
        version = GetLatestVersionForSubclient(nodeId, appGuid, folderItem, bound);
    }
    if (!version.IsOK()) {
        if (version.GetErrorCode() == TTableNoRecord) return CKoError::Success();
        return FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(version.GetErrorCode()),
                                       "Failed to look up the version to delete for node [%u], ret [%u]", nodeId,
                                       version.GetErrorCode());
    }

    nodeId = version.GetNodeId();
    // Read before the directory-tree repair below, which may write versions.
    const uint32_t flags = version.GetFlags();
    const uint16_t idxFlags = version.GetIdxFlags();
    const NODETYPE parentId = version.GetParentId();
    const uint64_t orderBy = version.GetOrderBy();
    // What the version counted in its folders' sizes.
    const uint64_t appSize = IsSizeFreeHardLink(version.GetFlags()) ? 0 : version.GetAppSize();
    const uint32_t afileId = version.GetAfileId();
    const uint32_t birthImage = version.GetBirthImage();
    const bool alreadyDeleted = IsDeletedVersion(version, nullptr) || version.GetDeathImage() == imageId;

    DelTimeSearchAccelerator& deltime = m_cache->GetDeletedTimeAccelerator();
    auto mark = [&](VersionTableCursor& v) {
        CKoError marked = MarkDeleted(v, imageId, deletionBit);
        if (marked.IsError()) return marked.Push(FX_LOC);
        CKoError added = deltime.Add(itemTime, v.GetVersionId());
        if (added.IsError()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "FSDb::Add dtime accelerator error [%s]",
                                           added.AsString().c_str());
        }
        return CKoError::Success();
    };
    if (!alreadyDeleted) {
        err = mark(version);
        if (err.IsError()) return err;
    }
    isFolder = TestBit(flags, Indexing::FSITEM_DIRECTORY);
    const std::string path = Utils::FixPath(fsItem.path(), GetDelimiter());

    if (!isFolder) {
        fileCount = 1;
        std::string parentPath;
        std::string baseName;
        Utils::SplitParentFolder(path, GetDelimiter(), parentPath, baseName);
        err = AddNodeInDirTreeCacheRecursive(imageId, parentId, static_cast<uint32_t>(orderBy), parentPath);
        if (err.IsError()) return err.Push(FX_LOC);
        err = PropagateToParentOnDeleteVersion(imageId, parentId, appSize, alreadyDeleted);
        if (err.IsError()) return err.Push(FX_LOC);
        return CKoError::Success();
    }

    if (TestBit(idxFlags, VersionIdxFlag::FAKE_FOLDER)) {
        // The placeholder stands in for the folder's real version, which
        // goes with it when it lies in a newer archive file. Found by GUID,
        // the placeholder may belong to any application, and its real version
        // is its own application's: the placeholder's birth image names it.
        // (Through the node the job's application is that one already.)
        bool haveApplication = !byGuid;
        if (byGuid) haveApplication = ImageApplicationGuid(*m_commonView, birthImage, appGuid);
        VersionTableCursor real;
        if (haveApplication) real = GetLatestNonFakeVersionForSubclient(nodeId, appGuid, orderBy);
        if (real.IsOK() && real.GetAfileId() > afileId && !IsDeletedVersion(real, nullptr) &&
            real.GetDeathImage() != imageId) {
            err = mark(real);
            if (err.IsError()) return err;
        }
    }
    folderCount = 1;
    // No size moves for a folder: its contents are reported one by one.
    err = AddNodeInDirTreeCacheRecursive(imageId, nodeId, itemTime, path);
    if (err.IsError()) return err.Push(FX_LOC);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::DeleteChildren(uint32_t imageId, ResultSet& folders, uint32_t& folderCount, uint32_t& fileCount, bool,
                                uint64_t deletionTime) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    // Checked before anything is written.
    char appGuid[16];
    err = JobApplicationGuid(GetBackupJobInfo(), appGuid);
    if (err.IsError()) return err.Push(FX_LOC);
    FSViewCache::TableChange change;
    err = BeginTableChange(change);
    if (err.IsError()) return err.Push(FX_LOC);
    auto quit = []() {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kQuitRequested,
                                       "Service shutdown or job quit detected stopping delete children");
    };

    // Phase 1: the folders below, level by level. A folder collected once is
    // not collected again, so a directory loop ends at once instead of going
    // round to the level cap.
    DirTreeCache& trees = m_cache->GetDirTreeCache();
    ResultSet level(folders);
    uint32_t levels = 0;
    while (!level.Empty()) {
        ResultSet next;
        CKoError stop = CKoError::Success();
        err = level.ForEachId([&](uint64_t id) {
            const auto folder = static_cast<NODETYPE>(id);
            for (DirectoryTableCursor entry = m_directoryTable.SearchByParentNodeId(folder, TTableGreaterOrEqual);
                 entry.IsOK() && entry.GetParentNodeId() == folder; entry++) {
                if (QuitRequested()) {
                    stop = quit();
                    return false;
                }
                const NODETYPE child = entry.GetNodeId();
                if (!folders.IsPresent(child)) next.Add(child);
                // Also for a folder collected already: the tree keeps a
                // record it has, and learns the parent of one it lacks.
                CKoError added = trees.AddNode(imageId, child, folder, true);
                if (added.IsError()) {
                    stop = added.Push(FX_LOC);
                    return false;
                }
            }
            return true;
        });
        if (stop.IsError()) return stop;
        if (err.IsError()) return err.Push(FX_LOC);
        folders.Add(next);
        level = next;
        ++levels;
        if (levels > kMaxFolderLevels) {
            LogAt(-1, __PRETTY_FUNCTION__, "Detected possible loop - number of levels > %u. Stop recursion.", levels);
            break;
        }
    }

    // Phase 2: every version filed under one of the folders, newest first;
    // a node's first version that qualifies is its one handled.
    err = m_cache->CheckNotRebuilding(FSAccelName::PARENT);
    if (err.IsError()) return err.Push(FX_LOC);
    ResultSet versions;
    err = m_cache->GetParentAccelerator().Search(folders, versions);
    if (err.IsError()) return err.Push(FX_LOC);
    LVersionFilter handled(GetNumNodes());
    const uint64_t bound = deletionTime == 0 ? kNoBound : deletionTime;
    DelTimeSearchAccelerator& deltime = m_cache->GetDeletedTimeAccelerator();
    const auto deletionKey = static_cast<uint32_t>(deletionTime);
    // Birth image -> whether it belongs to the job's application: a subtree's
    // versions come from few images.
    std::unordered_map<uint32_t, bool> ownImages;
    auto ownVersion = [&](VersionTableCursor& v) {
        const uint32_t birth = v.GetBirthImage();
        auto it = ownImages.find(birth);
        if (it == ownImages.end()) it = ownImages.emplace(birth, IsVersionInSubclient(v, appGuid)).first;
        return it->second;
    };

    VersionTableIterator walk;
    VersionTableCursor version = walk.First(&versions, &m_versionTable);
    for (; version.IsOK(); walk.Next(version)) {
        if (QuitRequested()) return quit();
        const NODETYPE node = version.GetNodeId();
        const bool markedByThisJob = version.GetDeathImage() == imageId;
        const bool handle = handled.CanAddVersion(node) && ownVersion(version) && HasUsableCopy(version) &&
                            version.GetOrderBy() < bound;
        const bool alreadyDeleted = markedByThisJob || (handle && IsDeletedVersion(version, nullptr));
        bool markedNow = false;
        if (handle && !alreadyDeleted) {
            err = MarkDeleted(version, imageId, Indexing::FSITEM_DELETED);
            if (err.IsError()) return err.Push(FX_LOC);
            markedNow = true;
        }
        // Only versions this job deleted: a deletion-time search must find
        // neither live versions nor other applications' ones.
        if (markedNow || markedByThisJob) {
            CKoError added = deltime.Add(deletionKey, version.GetVersionId());
            if (added.IsError()) {
                LogAt(-1, __PRETTY_FUNCTION__, "FSDb::Add dtime accelerator error [%s]", added.AsString().c_str());
            }
        }
        if (!handle) continue;
        handled.AddVersion(node);
        if (IsFolder(version)) {
            ++folderCount;
        } else {
            ++fileCount;
            const uint64_t counted = IsSizeFreeHardLink(version.GetFlags()) ? 0 : version.GetAppSize();
            err = PropagateToParentOnDeleteVersion(imageId, version.GetParentId(), counted, alreadyDeleted);
            if (err.IsError()) return err.Push(FX_LOC);
        }
    }
    // A walk cut short by a read error must not pass for a whole deletion.
    err = ScanEnd(version, "VersionTable");
    if (err.IsError()) return err.Push(FX_LOC);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
