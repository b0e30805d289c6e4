// FSView: a folder carried into a committing job's image. The job did not
// report the folder, yet something below it changed, so the folder must have
// a version that the job's archive files serve.
#include <stdexcept>
#include <string>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/PathUtil.h"

namespace I2 {

using namespace ErrorCode;
using Utils::TestBit;

CKoError FSView::BringFolderVersionInImage(VersionTableCursor& current, uint32_t imageId, uint32_t afileId,
                                           uint64_t size, char delimiter, bool caseSensitive, bool revive) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    FSViewCache::TableChange change;
    err = BeginTableChange(change);
    if (err.IsError()) return err.Push(FX_LOC);
    const VERSIONTYPE currentId = current.GetVersionId();

    // A placeholder stays the version of its birth image and moves on to the
    // newest archive file that holds the folder; a deleted one asked to
    // revive gets a new placeholder instead.
    if (TestBit(current.GetIdxFlags(), VersionIdxFlag::FAKE_FOLDER) &&
        (!revive || !IsDeletedVersion(current, nullptr))) {
        const uint32_t oldAfile = current.GetAfileId();
        bool locationAdded = false;
        if (oldAfile != 0) {
            LogAt(7, __PRETTY_FUNCTION__, "Adding location info [%u] : [%llu]", oldAfile,
                  static_cast<unsigned long long>(currentId));
            m_locationTable.GetWriter()->SetValues(0, oldAfile, currentId, current.GetOffset());
            const int rc = m_locationTable.AddRecord();
            if (rc != 0 && rc != kDuplicateKey) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                               "Failed to add Version Id [%llu] and AfileId [%u]",
                                               static_cast<unsigned long long>(currentId), oldAfile);
            }
            locationAdded = true;
        }
        if (locationAdded) {
            uint16_t idxFlags = current.GetIdxFlags();
            Utils::SetBit(idxFlags, VersionIdxFlag::HAS_LOCATIONS);
            current.SetIdxFlags(idxFlags);
        }
        current.SetAfileId(afileId);
        current.SetAppSize(size);
        if (current.UpdateRecord() != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                           "Failed to update folder version [%llu] with afile Id [%u]",
                                           static_cast<unsigned long long>(currentId), afileId);
        }
        LogAt(7, __PRETTY_FUNCTION__, "Added fake afile entry for existing folder version, for version Id [%llu]",
              static_cast<unsigned long long>(currentId));
        return CKoError::Success();
    }

    // Everything needed from the current version, before other look-ups
    // displace its record.
    const NODETYPE node = current.GetNodeId();
    const NODETYPE parent = current.GetParentId();
    const bool staysDeleted = TestBit(current.GetFlags(), Indexing::FSITEM_DELETED) && !revive;

    DirectoryTableCursor entry = m_directoryTable.SearchByNodeId(node, TTableEqual);
    if (!entry.IsOK()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Failed to find directory entry for folder node [%u]",
                                       node);
    }
    const std::string path = entry.GetDirectory();
    std::string parentPath;
    std::string baseName;
    Utils::SplitParentBaseName(path, delimiter, parentPath, baseName);
    // A root folder's path has no base name; as for any placeholder, an
    // empty name takes no dictionary entry.
    uint32_t nameId = 0;
    if (!baseName.empty()) {
        err = GenerateBaseNameId(baseName, nameId, true);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    const VERSIONTYPE versionId = m_cache->GetNewVersionId();
    ArchiveFileTableCursor afile = m_commonView->GetArchiveFileTable()->SearchByAfileId(afileId, TTableEqual);
    if (!afile.IsOK()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Failed to get Afile entry for afileId [%u]", afileId);
    }
    const uint64_t creationTime = afile.GetCreationTime();

    const uint16_t idxFlags = 1u << VersionIdxFlag::FAKE_FOLDER;
    uint32_t flags = 1u << Indexing::FSITEM_DIRECTORY;
    uint32_t deathImage = 0;
    if (staysDeleted) {
        Utils::SetBit(flags, Indexing::FSITEM_DELETED);
        deathImage = imageId;
    }
    std::string guidText;
    GetVersionGuid(path, "", afileId, creationTime, size, idxFlags, !caseSensitive, delimiter, guidText, 0);
    char guid[16];
    if (!Utils::md5_str_to_bytes(guidText, guid)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Bad version GUID [%s] for directory [%s]",
                                       guidText.c_str(), path.c_str());
    }
    m_versionTable.GetWriter()->SetValues(idxFlags, nameId, imageId, deathImage, node, parent, versionId,
                                          static_cast<uint32_t>(creationTime), size, 0, creationTime, creationTime,
                                          flags, afileId, 0, guid);
    const int rc = m_versionTable.AddRecord();
    if (rc == kDuplicateKey) {
        // The same carry was written before (a commit run again).
        VersionTableCursor found = m_versionTable.SearchByVersionGuid(guid, sizeof guid, TTableEqual);
        if (found.IsOK()) return CKoError::Success();
    }
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(
            FX_LOC, kInvalidArgument,
            "Failed to add fake version for directory [%s], nodeId [%u], fake VersionId [%llu]. versionGuid [%s]",
            path.c_str(), node, static_cast<unsigned long long>(versionId), guidText.c_str());
    }
    // Unchecked: the version stands without its parent key, as with every
    // placeholder; a rebuild of "parent" brings it back.
    (void)m_cache->GetParentAccelerator().Add(static_cast<uint64_t>(parent), versionId);
    LogAt(7, __PRETTY_FUNCTION__, "Added fake version for path [%s] version Id [%llu] versionGuid [%s]", path.c_str(),
          static_cast<unsigned long long>(versionId), guidText.c_str());
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
