// CommonView: the narrower selections of the host: the block-level jobs of a
// cycle, archive files by application, archive files of given jobs, which
// jobs of a request the view can serve, and the system-state archive files
// of a browse. All only read. Bits: CommonViewFlags.h.
#include <algorithm>
#include <unordered_map>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/msg/XRMessageBase.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// True when any one of the given bits is set, not only when all are, so a mask such as INVALID |
// PRUNED matches an image carrying either flag.
bool Has(uint32_t value, uint32_t bits) { return (value & bits) != 0; }

}  // namespace

// Collects the block-level images of one application, keyed by start time, then walks them from
// the latest start back to the first full. For example, images started at 100 (level 1), 200
// (level 2) and 300 (level 2) append 300, 200 and 100 in that order and then stop. Results are
// appended to jobs, which is not cleared first.
CKoError CommonView::GetLatestCycleJobInfoForBlkLvl(BinGuidStr_t appGuid, ImageFilter& filter,
                                                    std::vector<blocklevel_info_t>& jobs, bool withoutType1) {
    std::map<uint32_t, blocklevel_info_t> byStart;
    for (ImageTableCursor c = m_imageTable.ScanByImageId(TCursorForward); c.IsOK(); c++) {
        if (Has(c.GetFlags(), ImageFlag::INVALID | ImageFlag::PRUNED)) continue;
        const uint32_t imageId = c.GetImageId();
        const uint32_t type = c.GetType();
        uint64_t length = 0;
        if (!filter.validImages.isIdSet(imageId) || !(appGuid == c.GetAppGuid(length)) ||
            !Has(type, ImageType::BLOCK_LEVEL)) {
            continue;
        }
        // withoutType1 set keeps only images lacking TYPE_1, and withoutType1 clear keeps only
        // images with it.
        if (withoutType1 == Has(type, ImageType::TYPE_1)) continue;
        Kel::SnapJobDetails details;
        details.set_job_id(c.GetJobId());
        details.set_start_time(c.GetStartTime());
        // FULL_2 wins over TYPE_4 and TYPE_4 wins over FULL_8. An image with none of these bits
        // gets no backup_level, so it can never end the walk below.
        if (Has(type, ImageType::FULL_2)) {
            details.set_backup_level(1);
        } else if (Has(type, ImageType::TYPE_4)) {
            details.set_backup_level(2);
        } else if (Has(type, ImageType::FULL_8)) {
            details.set_backup_level(14);
        }
        // Two images with the same start time share one key, and the one scanned later (the higher
        // image id) replaces the earlier one.
        byStart[c.GetStartTime()] = blocklevel_info_t(imageId, details);
    }
    for (auto it = byStart.rbegin(); it != byStart.rend(); ++it) {
        jobs.push_back(it->second);
        const uint32_t level = it->second.details.backup_level();
        // The break comes after the push, so the full image that ends the cycle is itself
        // included.
        if (it->second.details.has_backup_level() && (level == 1 || level == 14)) break;
    }
    return CKoError::Success();
}

// Groups archive file ids into one bitmap per application, keyed by the 32-character text form of
// the image's application GUID. Entries already in afilesByApp are extended rather than replaced.
CKoError CommonView::GetAfilesForSubclient(std::map<std::string, Utils::BitMappedValue>& afilesByApp) {
    uint32_t maxId = 0;
    bool any = false;
    CKoError err = LargestAfileId(maxId, any);
    if (err.IsError()) return err.Push(FX_LOC);
    for (ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward); a.IsOK(); a++) {
        const uint32_t afileId = a.GetAfileId();
        const uint32_t imageId = a.GetImageId();
        ImageTableCursor image = m_imageTable.SearchByImageId(imageId, TTableEqual);
        if (!image.IsOK()) {
            // Its application is unknown: charging it to whatever the failed
            // cursor holds would put it under another subclient.
            LogAt(0, __PRETTY_FUNCTION__, "Image [%u] of afile [%u] not found, skipping the afile", imageId, afileId);
            continue;
        }
        uint64_t length = 0;
        char text[33] = {};
        Utils::md5_bytes_to_str(image.GetAppGuid(length), text);
        auto found = afilesByApp.find(text);
        if (found == afilesByApp.end()) {
            // Each new bitmap is sized from the largest afile id read before the scan.
            Utils::BitMappedValue bitmap(maxId);
            bitmap.setId(afileId);
            afilesByApp.emplace(text, std::move(bitmap));
        } else {
            found->second.setId(afileId);
        }
    }
    return CKoError::Success();
}

// Works in two passes. The first collects the ids of images whose job id is in jobIds. The second
// keeps each afile that belongs to one of those images and is not invalid or prune-marked. Ids are
// appended in afile scan order. Both lookups are linear searches through vectors.
CKoError CommonView::SelectAFilesForJobs(std::vector<int64_t>& jobIds, bool snapOnly, std::vector<uint32_t>& afileIds) {
    std::vector<uint32_t> imageIds;
    for (ImageTableCursor c = m_imageTable.ScanByImageId(TCursorForward); c.IsOK(); c++) {
        const int64_t jobId = static_cast<int64_t>(c.GetJobId());
        if (std::find(jobIds.begin(), jobIds.end(), jobId) != jobIds.end()) imageIds.push_back(c.GetImageId());
    }
    if (imageIds.empty()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Unable to find any source JobId in [%s]",
                                       GetPath().c_str());
    }
    {
        // A failing cursor on the last afile, such as on an empty table, is reported as an error
        // before any afile is scanned.
        ArchiveFileTableCursor last = LastAfile();
        if (!last.IsOK()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Failed to get Maximum afile id from afile table, ctree error [%d]",
                                           last.GetCTreeErrorCode());
        }
    }
    for (ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward); a.IsOK(); a++) {
        const uint32_t flags = a.GetFlags();
        if (Has(flags, AfileFlag::INVALID) || Has(a.GetIdxFlags(), AfileIdxFlag::PRUNE_MARK)) continue;
        // snapOnly set keeps only SNAP afiles, and snapOnly clear keeps only afiles without SNAP.
        if (snapOnly != Has(flags, AfileFlag::SNAP)) continue;
        if (std::find(imageIds.begin(), imageIds.end(), a.GetImageId()) == imageIds.end()) continue;
        const uint32_t afileId = a.GetAfileId();
        afileIds.push_back(afileId);
        LogAt(0, __PRETTY_FUNCTION__, "Items from aFile [%u] will be processed", afileId);
    }
    return CKoError::Success();
}

// Sorts each requested job into found or notFound and raises largestValue to the highest watermark
// among the found jobs. Both lists are filled before any error is returned. An empty request
// returns at once and leaves every output untouched.
CKoError CommonView::ValidateReqwithDb(Utils::data_req& request) {
    if (request.request.jobs_size() == 0) return CKoError::Success();
    request.found.mutable_jobs()->Reserve(request.request.jobs_size());
    for (const databrowse::JobInfo& entry : request.request.jobs()) {
        // When an alternate job id is present it is used in place of job_id.
        const uint64_t jobId =
            static_cast<uint64_t>(entry.has_alternate_job_id() ? entry.alternate_job_id() : entry.job_id());
        const uint32_t realmSet = static_cast<uint32_t>(entry.realm_set_number());
        const bool type1 = entry.has_type1_only() && entry.type1_only() != 0;
        const bool skip100 = entry.has_exclude_type_0x100() && entry.exclude_type_0x100() != 0;
        bool found = false;
        // The scan starts at the first key at or above (jobId, realmSet, 0) and runs until the job
        // id changes. It therefore covers every image of that job from this realm-set number
        // onward.
        for (ImageTableCursor c = m_imageTable.SearchByJobRealmSetNumberType(jobId, realmSet, 0, TTableGreaterOrEqual);
             c.IsOK() && c.GetJobId() == jobId; c++) {
            const uint32_t type = c.GetType();
            if (type1 != Has(type, ImageType::TYPE_1)) continue;
            if (skip100 && Has(type, ImageType::TYPE_100)) continue;
            // Image id 0 is never accepted as a match.
            if (c.GetImageId() == 0) continue;
            const uint32_t flags = c.GetFlags();
            const bool agedOk = request.includeAged || !Has(flags, ImageFlag::AGED);
            // prunedSeen records a committed, pruned, non-invalid image even when the job ends up
            // not found. It reflects only the images scanned before the first match.
            if (Has(flags, ImageFlag::PRUNED) && Has(flags, ImageFlag::COMMITTED) && !Has(flags, ImageFlag::INVALID) &&
                agedOk) {
                request.prunedSeen = true;
            }
            // A soft commit counts as committed only when the request accepts soft commits.
            const bool committed = Has(flags, ImageFlag::COMMITTED) ||
                                   (request.acceptSoftCommit && Has(flags, ImageFlag::SOFT_COMMITTED));
            if (!Has(flags, ImageFlag::INVALID | ImageFlag::PRUNED) && committed && agedOk) {
                found = true;
                break;
            }
        }
        if (!found) {
            *request.notFound.add_jobs() = entry;
            continue;
        }
        *request.found.add_jobs() = entry;
        const uint32_t watermark = static_cast<uint32_t>(entry.high_watermark());
        if (static_cast<int64_t>(watermark) > request.largestValue) request.largestValue = watermark;
    }
    if (request.notFound.jobs_size() != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Jobs [%s] not found in Db",
                                       SerializeText(request.notFound).c_str());
    }
    return CKoError::Success();
}

// Narrows filters in place to the system-state images and archive files a browse needs. Afiles are
// first grouped by image. Images are then walked backward along the job index, and each committed
// system-state image that is in the incoming set is kept. The walk stops at the first image whose
// kept afiles form a full system state. upTo appears only in the final log line.
CKoError CommonView::FetchLatestSystemStateJobAfiles(VersionFilters_t& filters, uint64_t upTo, bool& foundFull) {
    // Copies are taken first because the reset below clears the bitmaps that carry the input sets.
    const Utils::BitMappedValue inImages = filters.images;
    const Utils::BitMappedValue inAfiles = filters.afiles;
    filters.images.reset(inImages.getMaxSize());
    filters.afiles.reset(inAfiles.getMaxSize());
    foundFull = false;

    std::unordered_map<uint32_t, std::vector<AfileData_t>> byImage;
    for (ArchiveFileTableCursor a = m_afileTable.ScanByAfileRealmSet(TCursorBackward); a.IsOK(); a++) {
        const uint32_t flags = a.GetFlags();
        const uint16_t idxFlags = a.GetIdxFlags();
        if (Has(flags, AfileFlag::INVALID | AfileFlag::AGED) || Has(idxFlags, AfileIdxFlag::PRUNE_MARK)) continue;
        byImage[a.GetImageId()].emplace_back(a.GetAfileId(), a.GetImageId(), flags, idxFlags);
    }

    for (ImageTableCursor c = m_imageTable.ScanByJobRealmSetNumberType(TCursorBackward); c.IsOK(); c++) {
        const uint32_t flags = c.GetFlags();
        if (!Has(flags, ImageFlag::COMMITTED) || Has(flags, ImageFlag::INVALID_OR_AGED)) continue;
        const uint32_t imageId = c.GetImageId();
        if (!inImages.isIdSet(imageId) || !Has(flags, ImageFlag::SYSTEM_STATE)) continue;
        LogAt(7, __PRETTY_FUNCTION__, "Scanning valid Image [%u]", imageId);
        // The image is kept even when it has no usable afiles.
        filters.images.setId(imageId);
        auto collected = byImage.find(imageId);
        if (collected == byImage.end()) continue;

        bool hasNonFull = false;
        bool hasFull = false;
        bool fullFound = false;
        bool any = false;
        for (const AfileData_t& afile : collected->second) {
            LogAt(7, __PRETTY_FUNCTION__, "Scanning valid Afile [%u]", afile.afileId);
            if (!inAfiles.isIdSet(afile.afileId)) continue;
            any = true;
            const uint32_t f = afile.flags;
            // An afile carrying both bits counts as non-full here. It can still set fullFound
            // below, but hasNonFull then keeps the walk going.
            if (Has(f, AfileFlag::SYSTEM_STATE_NON_FULL)) {
                hasNonFull = true;
            } else if (Has(f, AfileFlag::SYSTEM_STATE_FULL)) {
                hasFull = true;
            }
            if (Has(f, AfileFlag::SYSTEM_STATE_FULL) && Has(f, AfileFlag::SYSTEM_STATE_VALID)) {
                LogAt(7, __PRETTY_FUNCTION__, "Found a full system state archive file [%u]", afile.afileId);
                fullFound = true;
            }
            if (Has(f, AfileFlag::SYSTEM_STATE_FULL | AfileFlag::SYSTEM_STATE_NON_FULL)) {
                if (Has(f, AfileFlag::SYSTEM_STATE_VALID)) {
                    filters.afiles.setId(afile.afileId);
                } else {
                    LogAt(7, __PRETTY_FUNCTION__, "Ignoring system state archive file [%u] as it is not considered valid",
                          afile.afileId);
                }
            }
        }
        // A valid full afile stops the walk only if the same image has no non-full afile. For
        // example, one full and one non-full afile in an image means older images are still
        // scanned.
        if (fullFound && !hasNonFull) {
            LogAt(0, __PRETTY_FUNCTION__, "Found full system state ,not going any further than image [%u]", imageId);
            foundFull = true;
            break;
        }
        // any requires at least one afile from the input set. Once that holds, every afile of the
        // image is added, including afiles that were not in the input set.
        if (!hasNonFull && !hasFull && any) {
            // A job from before the system-state bits: all of it is needed.
            for (const AfileData_t& afile : collected->second) filters.afiles.setId(afile.afileId);
            LogAt(0, __PRETTY_FUNCTION__, "Found legacy full system state ,not going any further than image [%u]",
                  imageId);
            foundFull = true;
            break;
        }
    }
    LogAt(0, __PRETTY_FUNCTION__, "Valid system state afile Ids for this browse from [0] to [%llu] are [%s]",
          static_cast<unsigned long long>(upTo), filters.afiles.getValidIds(' ').c_str());
    return CKoError::Success();
}

}  // namespace I2
