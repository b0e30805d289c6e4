// FSView: folder sizes. Ingestion and deletion add size deltas to the job's
// directory tree (DirTreeCache); the job commit applies each folder's total
// to the AppSize of its version and carries folders into the job's image; the
// read side sums the view, shows a folder's pending size and sets the size of
// an extent volume's root.
#include <stdexcept>
#include <vector>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/VersionFilter.h"
#include "Utils/BitMappedValue.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/PathUtil.h"

namespace I2 {

using namespace ErrorCode;
using Utils::TestBit;

namespace {

constexpr uint64_t kAnyOrderBy = UINT64_MAX;
constexpr uint32_t kLargestAfileId = 0xFFFFFFFFu;

// The bitmap of the valid archive files, sized to the largest archive-file id.
CKoError ValidAfileBitmap(CommonView& common, const std::vector<unsigned int>& validAfiles,
                          Utils::BitMappedValue& bitmap) {
    ArchiveFileTableCursor last = common.GetArchiveFileTable()->SearchByAfileId(kLargestAfileId, TTableLessOrEqual);
    if (!last.IsOK()) {
        if (last.GetErrorCode() == TTableNoRecord) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kNotFound,
                                           "INFO: Unable to get max afile id. Possiby afile table is empty.");
        }
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "ERROR: unable to lookup in afile. ctree error [%d]",
                                       last.GetCTreeErrorCode());
    }
    bitmap.reset(last.GetAfileId());
    for (unsigned int afile : validAfiles) bitmap.setId(afile);
    return CKoError::Success();
}

// What a folder's committed size becomes with a delta: never below 0. The
// second member tells which guard held, for the caller's log.
enum class SizeGuard { NONE, ZERO_STAYS_ZERO, KEPT_OLD };
uint64_t AppliedSize(uint64_t oldSize, int64_t delta, SizeGuard& guard) {
    guard = SizeGuard::NONE;
    if (delta < 0 && oldSize == 0) {
        guard = SizeGuard::ZERO_STAYS_ZERO;
        return 0;
    }
    if (static_cast<int64_t>(oldSize + static_cast<uint64_t>(delta)) < 0) {
        guard = SizeGuard::KEPT_OLD;
        return oldSize;
    }
    return oldSize + static_cast<uint64_t>(delta);
}

// The root folder: the entry of the delimiter alone, filed under parent 0
// with every item right under it filed beneath it. 0 where there is none: a
// view whose top entries are volumes ("C:"), or one whose ingestion predates
// the root entry and filed its top items under parent 0.
NODETYPE RootFolder(FSView& view) { return view.DirectoryExists(std::string(1, view.GetDelimiter())); }

}  // namespace

// ---- Propagation ------------------------------------------------------------

CKoError FSView::PropagateToParentOnAddVersion(uint32_t imageId, uint32_t parentId, uint32_t nodeId,
                                               Indexing::FSItem* item, uint64_t orderBy, bool duplicate, bool revived,
                                               bool fullSizeToParents, uint32_t deathImage, bool storedIdxBit7) try {
    if (parentId == 0) return CKoError::Success();
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    if (item == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No item to propagate for node [%u]", nodeId);
    }
    const uint32_t flags = item->flags();
    const BackupJobInfo* job = GetBackupJobInfo();
    const bool outOfOrder = job != nullptr && job->IsOutOfOrderPlayback();
    const bool sizeCounts = m_cache->IsSizeCalcRequired() && !outOfOrder &&
                            !TestBit(flags, Indexing::FSITEM_DIRECTORY) && !(duplicate && !revived);
    int64_t delta = 0;
    if (sizeCounts) {
        // A hard link adds nothing of its own, but still replaces what the
        // version before it counted.
        const auto size = IsSizeFreeHardLink(flags) ? 0 : static_cast<int64_t>(item->app_size());
        if (revived || fullSizeToParents) {
            delta = size;
        } else if (deathImage != 0) {
            delta = -size;
        } else {
            delta = size;
            // The live version the added one follows: strictly below its
            // order-by, so that versions sharing it (the added one among
            // them) are passed over.
            for (VersionTableCursor before = m_versionTable.SearchByNodeOrderBy(nodeId, orderBy, TTableLess);
                 before.IsOK() && before.GetNodeId() == nodeId; before++) {
                const uint16_t idxFlags = before.GetIdxFlags();
                if (TestBit(idxFlags, VersionIdxFlag::FAKE_STUB_DATA) ||
                    TestBit(idxFlags, VersionIdxFlag::DUPLICATE_MARK)) {
                    continue;
                }
                if (!IsDeletedVersion(before, nullptr) && !IsSizeFreeHardLink(before.GetFlags())) {
                    delta -= static_cast<int64_t>(before.GetAppSize());
                }
                break;
            }
        }
    }
    // Also with a delta of 0: the chain is still marked for bringing in.
    const PropagateToParentProps_t props(delta, true, deathImage == 0 && !storedIdxBit7);
    return m_cache->GetDirTreeCache().PropagateToParent(imageId, parentId, props);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::PropagateToParentOnDeleteVersion(uint32_t imageId, NODETYPE parentId, uint64_t size,
                                                  bool alreadyDeleted) try {
    // A top-level item has no folder to charge; the tree would only answer
    // that it holds no node 0.
    if (parentId == 0) return CKoError::Success();
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    if (!m_cache->IsSizeCalcRequired()) return CKoError::Success();
    const int64_t delta = alreadyDeleted ? 0 : -static_cast<int64_t>(size);
    err =
        m_cache->GetDirTreeCache().PropagateToParent(imageId, parentId, PropagateToParentProps_t(delta, false, false));
    if (err.IsError()) return err.Push(FX_LOC);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// ---- Job commit -------------------------------------------------------------

CKoError FSView::UpdateParentPropertiesOnJobCommit(uint32_t imageId, uint32_t, std::vector<unsigned int>& validAfiles,
                                                   char delimiter, bool caseSensitive, bool syntheticFull) try {
    LogAt(3, __PRETTY_FUNCTION__, "Updating folder sizes for image [%u]", imageId);
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    DirTreeCache& trees = m_cache->GetDirTreeCache();
    DirTree* tree = nullptr;
    err = trees.GetTree(imageId, tree, false);
    if (err.IsError()) {
        if (err.GetErrNo() == kNoData) {
            LogAt(3, __PRETTY_FUNCTION__, "Nothing to update for image [%u]", imageId);
            return CKoError::Success();
        }
        return err.Push(FX_LOC);
    }
    if (validAfiles.empty()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "ERROR: Valid afiles for image [%u] is empty.",
                                       imageId);
    }
    err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    Utils::BitMappedValue afiles;
    err = ValidAfileBitmap(*m_commonView, validAfiles, afiles);
    if (err.IsError()) return err.Push(FX_LOC);
    LogAt(3, __PRETTY_FUNCTION__, "Found [%llu] nodes in view [%s] component[%s]",
          static_cast<unsigned long long>(tree->GetNumRecords()), getViewId().c_str(), getComponentId().c_str());

    // A failure ends the walk with the folders before it written and their
    // deltas zeroed; the tree is saved so that a rerun, also after a restart,
    // finds them done.
    bool anyWritten = false;
    auto failed = [&](CKoError failure) {
        if (anyWritten) {
            CKoError saved = m_cache->FlushDirTreCache();
            if (saved.IsError()) {
                LogAt(-1, __PRETTY_FUNCTION__, "Failed to save the directory trees of image [%u]: %s", imageId,
                      saved.AsString().c_str());
            }
        }
        return failure;
    };

    uint32_t node = 0;
    uint32_t parent = 0;
    int64_t delta = 0;
    bool bringIn = false;
    bool revive = false;
    for (CKoError step = tree->GetFirstNodeUnsafe(node, parent, delta, bringIn, revive); !step.IsError();
         step = tree->GetNextNodeUnsafe(node, parent, delta, bringIn, revive)) {
        if (parent == 0) continue;  // root folders keep their size
        VersionTableCursor current = GetLatestValidVersion(node, kAnyOrderBy, &afiles, true, true);
        const bool noValidVersion = !current.IsOK();
        if (noValidVersion) current = GetLatestVersion(node, kAnyOrderBy);
        if (!current.IsOK()) {
            DirectoryTableCursor entry = m_directoryTable.SearchByNodeId(node, TTableEqual);
            if (!entry.IsOK()) {
                LogAt(-1, __PRETTY_FUNCTION__, "Failed to find directory entry for node [%u]", node);
                return failed(FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                                      "Failed to find directory entry for node [%u]", node));
            }
            const std::string path = entry.GetDirectory();
            const NODETYPE entryParent = entry.GetParentNodeId();
            std::string parentPath;
            std::string baseName;
            Utils::SplitParentBaseName(path, delimiter, parentPath, baseName);
            VERSIONTYPE created = 0;
            err = CreateFakeFolderVersion(imageId, 0, 0, node, path, baseName, delimiter, caseSensitive, entryParent,
                                          created);
            if (err.IsError()) return failed(err.Push(FX_LOC));
            current = GetLatestVersion(node, kAnyOrderBy);
            if (!current.IsOK()) {
                LogAt(-1, __PRETTY_FUNCTION__, "Failed to get version table entry for node [%u]", node);
                return failed(FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                                      "Failed to get version table entry for node  [%u]", node));
            }
        }

        const uint64_t oldSize = current.GetAppSize();
        const VERSIONTYPE versionId = current.GetVersionId();
        SizeGuard guard = SizeGuard::NONE;
        const uint64_t newSize = AppliedSize(oldSize, delta, guard);
        if (guard == SizeGuard::ZERO_STAYS_ZERO) {
            LogAt(-1, __PRETTY_FUNCTION__, "FolderSize is zero and going negative for node [%u], version [%llu]", node,
                  static_cast<unsigned long long>(versionId));
        } else if (guard == SizeGuard::KEPT_OLD) {
            LogAt(-1, __PRETTY_FUNCTION__, "FolderSize going negative for node [%u], version [%llu]", node,
                  static_cast<unsigned long long>(versionId));
        }
        LogAt(7, __PRETTY_FUNCTION__, "Delta size [%lld], Old size [%llu] for Dir Node [%u]",
              static_cast<long long>(delta), static_cast<unsigned long long>(oldSize), node);

        bool carry = false;
        uint32_t carryAfile = 0;
        if (noValidVersion && bringIn) {
            carry = true;
            carryAfile = validAfiles.back();
        }
        const uint32_t flags = current.GetFlags();
        const uint32_t deathImage = current.GetDeathImage();
        if (TestBit(flags, Indexing::FSITEM_DEATH_IS_FINAL) && deathImage == imageId) {
            revive = false;
            carry = false;
            LogAt(7, __PRETTY_FUNCTION__,
                  "Skipping fake version creation for node id [%u] version id [%llu] image id [%u]  death image [%u] "
                  "flags [%u] afileId [%u] isSynthfull [%d]",
                  node, static_cast<unsigned long long>(versionId), imageId, deathImage, flags, current.GetAfileId(),
                  syntheticFull ? 1 : 0);
        }
        if (syntheticFull) revive = false;
        if (!carry && revive && IsDeletedVersion(current, nullptr)) {
            carry = true;
            carryAfile = current.GetAfileId();
        }

        if (carry) {
            err = BringFolderVersionInImage(current, imageId, carryAfile, newSize, delimiter, caseSensitive, revive);
            if (err.IsError()) return failed(err.Push(FX_LOC));
        } else {
            LogAt(7, __PRETTY_FUNCTION__,
                  "Updating folder size of node [%u] version [%llu] with new size[%llu] old size [%llu]", node,
                  static_cast<unsigned long long>(versionId), static_cast<unsigned long long>(newSize),
                  static_cast<unsigned long long>(oldSize));
            current.SetAppSize(newSize);
            const int rc = current.UpdateRecord();
            if (rc != 0) {
                return failed(FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                                      "Failed to update folder version [%llu] , ret [%d]",
                                                      static_cast<unsigned long long>(versionId), rc));
            }
        }
        // Written: a rerun of this commit must not apply the delta or the
        // carry again.
        if (DirTree::DirTreeRecord* record = tree->FindDirTreeRecordUnSafe(node)) {
            record->SetSize(0);
            record->ClearFlags();
        }
        anyWritten = true;
    }

    LogAt(6, __PRETTY_FUNCTION__, "SuccessFully updated folder sizes for image [%u]", imageId);
    // Always succeeds.
    (void)trees.RemoveTreeFromCache(imageId);
    // Saved at once: a restart must not load the tree of a committed job and
    // apply it a second time.
    err = m_cache->FlushDirTreCache();
    if (err.IsError()) return err.Push(FX_LOC);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// ---- Read side ----------------------------------------------------------------

CKoError FSView::GetViewSize(uint64_t& size) try {
    size = 0;
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    const NODETYPE root = RootFolder(*this);
    // A half-rebuilt "parent" would leave versions out of the total.
    err = m_cache->CheckNotRebuilding(FSAccelName::PARENT);
    if (err.IsError()) return err.Push(FX_LOC);
    std::vector<uint64_t> keys{root};
    ResultSet children;
    err = m_cache->GetParentAccelerator().Search(keys, children);
    if (err.IsError()) return err.Push(FX_LOC);
    if (root == 0) {
        // Key 0 holds the top entries only as ingestion filed them; a rebuild
        // files no parent 0. The top folders' own entries name them anyway.
        DirectoryTableCursor top = m_directoryTable.SearchByParentNodeId(0, TTableGreaterOrEqual);
        for (; top.IsOK() && top.GetParentNodeId() == 0; top++) {
            const NODETYPE node = top.GetNodeId();
            VersionTableCursor v = m_versionTable.SearchByNodeOrderBy(node, 0, TTableGreaterOrEqual);
            for (; v.IsOK() && v.GetNodeId() == node; v++) children.Add(v.GetVersionId());
            if (!v.IsOK() && v.GetErrorCode() != TTableNoRecord) return ScanEnd(v, "VersionTable").Push(FX_LOC);
        }
        if (!top.IsOK() && top.GetErrorCode() != TTableNoRecord) {
            return ScanEnd(top, "DirectoryTable").Push(FX_LOC);
        }
    }
    LogAt(6, __PRETTY_FUNCTION__, "Looking for children of NodeId [%u] and Found [%llu] children", root,
          static_cast<unsigned long long>(children.Size()));

    LVersionFilter taken(GetNumNodes());
    VersionTableIterator walk;
    VersionTableCursor version = walk.First(&children, &m_versionTable);
    for (; version.IsOK(); walk.Next(version)) {
        const NODETYPE node = version.GetNodeId();
        // The newest version with a usable copy speaks for its node.
        if (!taken.CanAddVersion(node) || !HasUsableCopy(version)) continue;
        taken.AddVersion(node);
        if (IsDeletedVersion(version, nullptr) || TestBit(version.GetFlags(), Indexing::FSITEM_KEEP_OWN_AFILE)) {
            continue;
        }
        const uint64_t versionSize = version.GetAppSize();
        size += versionSize;
        LogAt(6, __PRETTY_FUNCTION__, "Adding size for NodeId [%u] versionId [%llu] Size [%llu] Recorded size [%llu]",
              node, static_cast<unsigned long long>(version.GetVersionId()),
              static_cast<unsigned long long>(versionSize), static_cast<unsigned long long>(size));
    }
    // A walk cut short by a read error must not pass for the whole total.
    err = ScanEnd(version, "VersionTable");
    if (err.IsError()) {
        size = 0;
        return err.Push(FX_LOC);
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::UpdateExtentVolAppSize(uint64_t volumeSize, const std::vector<unsigned int>& validAfiles) try {
    // The root folder where there is one: a view ingested earlier may also
    // hold top folders of its own under parent 0, which may come first.
    NODETYPE root = RootFolder(*this);
    if (root == 0) {
        DirectoryTableCursor top = m_directoryTable.SearchByParentNodeId(0, TTableGreaterOrEqual);
        if (!top.IsOK() || top.GetParentNodeId() != 0) {
            LogAt(-1, __PRETTY_FUNCTION__, "Failed to find directory entry for parent [%u]", 0u);
            return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Failed to find directory entry for parent [%u]",
                                           0u);
        }
        root = top.GetNodeId();
    }
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    Utils::BitMappedValue afiles;
    err = ValidAfileBitmap(*m_commonView, validAfiles, afiles);
    if (err.IsError()) return err.Push(FX_LOC);

    auto setSize = [&](VersionTableCursor& version) {
        version.SetAppSize(volumeSize);
        const int rc = version.UpdateRecord();
        if (rc == 0) return CKoError::Success();
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Failed to update mount point size for version [%llu] , ret [%d]",
                                       static_cast<unsigned long long>(version.GetVersionId()), rc);
    };
    VersionTableCursor rootVersion = GetLatestValidVersion(root, kAnyOrderBy, &afiles, true, true);
    if (rootVersion.IsOK()) return setSize(rootVersion);
    for (DirectoryTableCursor child = m_directoryTable.SearchByParentNodeId(root, TTableGreaterOrEqual);
         child.IsOK() && child.GetParentNodeId() == root; child++) {
        VersionTableCursor version = GetLatestValidVersion(child.GetNodeId(), kAnyOrderBy, &afiles, true, true);
        if (!version.IsOK()) continue;
        err = setSize(version);
        if (err.IsError()) return err;
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

uint64_t FSView::GetDirTreeCacheItemCount(unsigned int imageId) try {
    if (m_cache == nullptr) return 0;
    DirTreeCache& trees = m_cache->GetDirTreeCache();
    // Held so that the tree cannot go between the look-up and the count.
    OxCriticalSectionLock lock(trees.GetLock());
    DirTree* tree = nullptr;
    if (trees.GetTree(imageId, tree, false).IsError()) return 0;
    return tree->GetNumRecords();
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

CKoError FSView::GetCurrentFolderSize(VersionTableCursor& folder, const Utils::BitMappedValue* images) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    const NODETYPE node = folder.GetNodeId();
    const uint64_t recorded = folder.GetAppSize();
    const int64_t pending = m_cache->GetDirTreeCache().GetSize(node, images);
    // The size the commit would store, which never goes below 0.
    SizeGuard guard = SizeGuard::NONE;
    const uint64_t current = AppliedSize(recorded, pending, guard);
    LogAt(7, __PRETTY_FUNCTION__,
          "Obtained Current Size of Folder NodeId [%u] Current Size [%llu] Recorded size [%llu]", node,
          static_cast<unsigned long long>(current), static_cast<unsigned long long>(recorded));
    folder.SetAppSize(current);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
