// FSView: folder sizes. Ingestion and deletion add size deltas to the job's
// directory tree (DirTreeCache); the job commit applies each folder's total
// to the AppSize of its version and carries folders into the job's image; the
// read side sums the view, shows a folder's pending size and sets the size of
// an extent volume's root.
#include <cstring>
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
    const bool unsuppressedHardLink =
        TestBit(flags, Indexing::FSITEM_HARDLINK) && !TestBit(flags, Indexing::FSITEM_LINK_SUPPRESSED);
    const bool sizeCounts = m_cache->IsSizeCalcRequired() && !outOfOrder &&
                            !TestBit(flags, Indexing::FSITEM_DIRECTORY) && !unsuppressedHardLink &&
                            !(duplicate && !revived);
    int64_t delta = 0;
    if (sizeCounts) {
        const auto size = static_cast<int64_t>(item->app_size());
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
                if (!IsDeletedVersion(before, nullptr)) delta -= static_cast<int64_t>(before.GetAppSize());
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

// ---- Read side ----------------------------------------------------------------

CKoError FSView::GetViewSize(uint64_t& size) try {
    size = 0;
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    NODETYPE root = 0;
    DirectoryTableCursor top = m_directoryTable.SearchByParentNodeId(0, TTableGreaterOrEqual);
    if (top.IsOK() && top.GetParentNodeId() == 0 &&
        std::strcmp(top.GetDirectory(), std::string(1, GetDelimiter()).c_str()) == 0) {
        root = top.GetNodeId();
    }
    // A half-rebuilt "parent" would leave versions out of the total.
    err = m_cache->CheckNotRebuilding(FSAccelName::PARENT);
    if (err.IsError()) return err.Push(FX_LOC);
    std::vector<uint64_t> keys{root};
    ResultSet children;
    err = m_cache->GetParentAccelerator().Search(keys, children);
    if (err.IsError()) return err.Push(FX_LOC);
    LogAt(6, __PRETTY_FUNCTION__, "Looking for children of NodeId [%u] and Found [%llu] children", root,
          static_cast<unsigned long long>(children.Size()));

    LVersionFilter taken(GetNumNodes());
    LocationFilters anyAfile(nullptr);
    anyAfile.applyLocationToVersion = false;  // only the answer is wanted
    VersionTableIterator walk;
    VersionTableCursor version = walk.First(&children, &m_versionTable);
    for (; version.IsOK(); walk.Next(version)) {
        const NODETYPE node = version.GetNodeId();
        // The newest version with a usable copy speaks for its node.
        if (!taken.CanAddVersion(node) || !HasValidLocation(version, anyAfile)) continue;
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
    DirectoryTableCursor top = m_directoryTable.SearchByParentNodeId(0, TTableGreaterOrEqual);
    if (!top.IsOK() || top.GetParentNodeId() != 0) {
        LogAt(-1, __PRETTY_FUNCTION__, "Failed to find directory entry for parent [%u]", 0u);
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Failed to find directory entry for parent [%u]", 0u);
    }
    const NODETYPE root = top.GetNodeId();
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
