// CommonView: compaction. A copy of the archive-file and image tables goes
// into a directory the host names, without the invalid archive files and with
// the marks of the host's pruning; the host swaps it in afterwards.
#include <memory>
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// True when any one of the given bits is set, not only when all of them are.
bool Has(uint32_t value, uint32_t bits) { return (value & bits) != 0; }

CKoError QuitReceived(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, kGeneralFailure, "Quit flag received.");
}

}  // namespace

// Copies the archive-file table first and the image table second into destination, stopping at the
// first error. validAfiles comes back holding the ids of the archive files that were kept.
CKoError CommonView::Compact(const std::string& destination, Utils::BitMappedValue& validAfiles,
                             const Utils::BitMappedValue& pruneAfiles, const std::set<uint32_t>& prunedImages, bool&,
                             bool) try {
    // The host puts the compacted directory in place of this one afterwards:
    // names are read from its tables from then on.
    if (m_cache != nullptr) m_cache->ClearNames();
    const std::string& source = GetPath();
    LogAt(2, __PRETTY_FUNCTION__, "Compacting afile table for Db [%s].", source.c_str());
    // Collects the images of dropped archive files; only its count reaches the summary log.
    Utils::BitMappedValue droppedImages;
    CKoError err = copyValidAfileList(destination, validAfiles, droppedImages, pruneAfiles);
    if (err.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "Error [%s] while compacting afile table for Db [%s]", err.AsString().c_str(),
              source.c_str());
        return err.Push(FX_LOC);
    }
    LogAt(2, __PRETTY_FUNCTION__, "Compacting image table for Db [%s].", source.c_str());
    err = copyValidImageList(destination, prunedImages);
    if (err.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "Error [%s] in copying valid image entries to new database",
              err.AsString().c_str());
        return err.Push(FX_LOC);
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    // A std::runtime_error, such as a refused name-cache lock in ClearNames, is returned as the
    // error LockRefused builds from it instead of escaping.
    return LockRefused(FX_LOC, e);
}

CKoError CommonView::copyValidAfileList(const std::string& destination, Utils::BitMappedValue& keptAfiles,
                                        Utils::BitMappedValue& droppedImages,
                                        const Utils::BitMappedValue& pruneAfiles) {
    const std::string newPath = destination + "/" + "ArchiveFileTable";
    // Released (and so closed) on every path out of the copier.
    auto copy = std::make_unique<ArchiveFileTable>();
    if (copy->Create(newPath, TTableAccessWrite) != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Can't create ArchiveFileTable at location [%s] \n",
                                       newPath.c_str());
    }

    uint32_t maxAfile = 0;
    bool any = false;
    // The largest ids size both bitmaps, so every id the scan meets fits them. An id above them is
    // reported as an error rather than set out of range.
    CKoError err = LargestAfileId(maxAfile, any);
    if (err.IsError()) return err.Push(FX_LOC);
    uint32_t maxImage = 0;
    err = LargestImageId(maxImage);
    if (err.IsError()) return err.Push(FX_LOC);
    keptAfiles.reset(maxAfile);
    droppedImages.reset(maxImage);

    // An empty prune bitmap prunes nothing: read as "admits every id" it
    // would mark every archive file pruned, and browse and restore would
    // then see none of them.
    const bool pruneAny = pruneAfiles.getMaxSize() != 0;
    uint64_t dropped = 0;
    std::string droppedNumbers;
    ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward);
    for (; a.IsOK(); a++) {
        // The quit check runs once per record, so a quit stops the scan at the next record and
        // leaves the copy partly written.
        if (QuitRequested()) return QuitReceived(FX_LOC);
        const uint32_t afileId = a.GetAfileId();
        if (afileId > maxAfile) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Got a AFile [%d] which is greater than Max AFile expected [%d]",
                                           static_cast<int>(afileId), static_cast<int>(maxAfile));
        }
        const uint32_t imageId = a.GetImageId();
        const uint32_t flags = a.GetFlags();
        // An invalid archive file is left out of the copy. Its image is marked in droppedImages,
        // and its number joins the comma-ended list in the log, for example "12,15,".
        if (Has(flags, AfileFlag::INVALID)) {
            droppedImages.setId(imageId);
            ++dropped;
            droppedNumbers += std::to_string(a.GetAfileNumber()) + ",";
            continue;
        }
        uint16_t idxFlags = a.GetIdxFlags();
        // Only the index flags get PRUNE_MARK, and only when the prune bitmap is non-empty and
        // holds this id; Flags are copied as they were.
        if (pruneAny && pruneAfiles.isIdSet(afileId)) idxFlags |= AfileIdxFlag::PRUNE_MARK;
        copy->GetWriter()->SetValues(idxFlags, afileId, a.GetAfileNumber(), a.GetValidOffset(), a.GetCreationTime(),
                                     a.GetAGroup(), a.GetRealmSetNumber(), imageId, flags);
        if (copy->AddRecord() != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Unable to add record [%s] to Archive file table",
                                           a.ToString().c_str());
        }
        keptAfiles.setId(afileId);
        // A kept archive file unmarks its image, so an image marked by an earlier invalid file of
        // the same image no longer counts as dropped.
        droppedImages.resetId(imageId);
    }
    // TTableNoRecord is how a scan ends normally. Any other code means the scan stopped early, and
    // the error carries both the table code and the ctree code.
    if (a.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                       "Failed to scan Archive file table, error code [%d] ctree error [%d]",
                                       static_cast<int>(a.GetErrorCode()), a.GetCTreeErrorCode());
    }

    // The summary is logged at any debug level of 0 or above, and it is tagged CompactionSummary
    // only above level 1.
    if (m_log.getDebugLevel() >= 0) {
        m_log.Debug(m_log.getDebugLevel() > 1 ? "CompactionSummary" : "",
                    "[%llu] Images with [%llu] Afiles will be dropped from DB [%s]. Afilenums [%s].",
                    static_cast<unsigned long long>(droppedImages.getCount()),
                    static_cast<unsigned long long>(dropped), GetPath().c_str(), droppedNumbers.c_str());
    }
    // A failed close is reported as an error even though every record was added.
    const int rc = copy->Close();
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Can't close ArchiveFileTable at location [%s], rc [%d]",
                                       newPath.c_str(), rc);
    }
    return CKoError::Success();
}

// Every image record is copied and none is dropped; only the records listed in prunedImages get
// PRUNED added to their flags.
CKoError CommonView::copyValidImageList(const std::string& destination, const std::set<uint32_t>& prunedImages) {
    const std::string newPath = destination + "/" + "ImageTable";
    auto copy = std::make_unique<ImageTable>();
    // Unlike the archive-file copier, a failed create here reports kCopyLookupFailure.
    if (copy->Create(newPath, TTableAccessWrite) != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                       "Unable to create Image table for updating pruned image flag at path [%s]",
                                       newPath.c_str());
    }
    uint32_t maxImage = 0;
    CKoError err = LargestImageId(maxImage);
    if (err.IsError()) return err.Push(FX_LOC);
    ImageTableCursor c = m_imageTable.Scan(TCursorForward);
    for (; c.IsOK(); c++) {
        if (QuitRequested()) return QuitReceived(FX_LOC);
        const uint32_t imageId = c.GetImageId();
        if (imageId > maxImage) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Got a ImageId [%d] which is greater than Max ImageId expected [%d]",
                                           static_cast<int>(imageId), static_cast<int>(maxImage));
        }
        uint32_t flags = c.GetFlags();
        if (prunedImages.count(imageId) != 0) flags |= ImageFlag::PRUNED;
        // GetAppGuid needs an out-parameter for the GUID's length.
        uint64_t length = 0;
        copy->GetWriter()->SetValues(c.GetType(), flags, imageId, c.GetJobId(), c.GetStartTime(), c.GetEndTime(),
                                     c.GetAppGuid(length), c.GetRealmSetNumber());
        if (copy->AddRecord() != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Unable to add record [%s] to Image table",
                                           c.ToString().c_str());
        }
    }
    if (c.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                       "Failed to scan Image table, error code [%d] ctree error [%d]",
                                       static_cast<int>(c.GetErrorCode()), c.GetCTreeErrorCode());
    }
    const int rc = copy->Close();
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Can't close ImageTable at location [%s], rc [%d]",
                                       newPath.c_str(), rc);
    }
    return CKoError::Success();
}

// Returns success without reading or writing any table.
CKoError CommonView::copyValidSIMetaData(const std::string&, const Utils::BitMappedValue&) {
    return CKoError::Success();
}

}  // namespace I2
