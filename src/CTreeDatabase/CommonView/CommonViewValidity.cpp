// CommonView: the validity selections that precede a browse or a restore,
// first of the archive files, then of the jobs. Both only read. Bits:
// CommonViewFlags.h.
#include <string>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/RealmSetIdMapper.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// Job types that must be committed before any request admits them. An uncommitted job with any of
// these bits is rejected even when the request allows uncommitted jobs.
constexpr uint32_t kUncommittedExcluded = ImageType::FULL_8 | ImageType::BLOCK_LEVEL | ImageType::TYPE_1 |
                                          ImageType::TYPE_100;

// True when any one of the given bits is set, not all of them, so Has(x, A | B) is an either-or
// test.
bool Has(uint32_t value, uint32_t bits) { return (value & bits) != 0; }

// A bitmap for ids 0..largest with every bit clear. Never the empty bitmap,
// which would admit every id.
void AdmitNothing(Utils::BitMappedValue& bitmap, uint64_t largest) { bitmap.reset(largest != 0 ? largest : 1); }

// Whether a job passes the committed-only rule of a request: uncommitted jobs
// only when the request allows them and the job is of none of the kinds that
// must be committed first.
bool CommitRuleAdmits(const ValidityParam_t& param, uint32_t flags, uint32_t type) {
    // A request not limited to committed jobs, or a committed job, passes at once. Only an
    // uncommitted job under a committed-only request reaches the second test. For example, with
    // allowUncommittedJobs set, an uncommitted BLOCK_LEVEL job is still rejected.
    if (!param.committedJobsOnly || Has(flags, ImageFlag::COMMITTED)) return true;
    return param.allowUncommittedJobs && !Has(type, kUncommittedExcluded);
}

// Turns the 16-byte GUID into text for log messages. The 33-character buffer is zero-filled, so
// the result is terminated however much is written.
std::string GuidText(const char* guid) {
    char text[33] = {};
    Utils::md5_bytes_to_str(guid, text);
    return text;
}

}  // namespace

// The answers of JudgeAfile: the archive file is selected, or the first test
// of the selection that rejects it, in the order the selection runs them.
enum class CommonView::AfileVerdict : uint8_t {
    // In GetValidAfileList only SELECTED puts the file into the answer and only NO_JOB stops the
    // scan. Every other verdict just skips the file.
    SELECTED,
    ADDED_LATER,         // an id above the largest found at the start
    NOT_LISTED,          // not in the request's list of archive files
    OUT_OF_TIME,
    SNAP,
    PSEUDO_BLOCK_LEVEL,
    NOT_IN_COPY,
    AGED,
    INVALID,
    PRUNE_MARKED,
    NO_JOB,              // its job record is missing: the selection fails
    UNCOMMITTED_JOB,
    PRUNED_JOB,
    BLOCK_LEVEL_JOB,
    TYPE8_JOB,
    FILTERED_JOB,        // the request's job filter leaves the job out
    APP_NOT_LISTED,      // its job's application has no latest-cycle entry
    BEFORE_CYCLE,        // created before its application's latest cycle
    BACKUP_COPY_DONE,    // a snapshot whose backup copy is done
};

// Runs the tests in the fixed order of AfileVerdict and returns at the first that fails. The
// archive-file record's own tests come before the job lookup. The image cursor is both input and
// output: it arrives on the previous file's job and is left on this file's job, where the caller
// reads the AppGuid of a selected snapshot.
CommonView::AfileVerdict CommonView::JudgeAfile(const ValidityParam_t& param, const std::set<uint32_t>& copyAfiles,
                                                uint32_t maxId, ArchiveFileTableCursor& a, ImageTableCursor& image) {
    // Read once per file; the trace messages below are built only at debug level 6 or more.
    const bool trace = m_log.getDebugLevel() >= 6;
    const char* fn = __PRETTY_FUNCTION__;
    const uint32_t afileId = a.GetAfileId();
    const int id = static_cast<int>(afileId);
    // Records above the largest id found before the scan are rejected, so every id the caller sets
    // stays within the bitmap it sized for maxId.
    if (afileId > maxId) return AfileVerdict::ADDED_LATER;
    const uint64_t number = a.GetAfileNumber();
    // The list names archive files by number and realm set id. The file's realm set number is
    // mapped to an id first, and an entry must match both values.
    if (!param.afileList.empty()) {
        const uint32_t realmSetId = Utils::RealmSetIdMapper::numberToId(a.GetRealmSetNumber());
        bool listed = false;
        for (const databrowse::AFileFilterEntry& entry : param.afileList) {
            if (static_cast<uint32_t>(entry.afile_number()) == number &&
                static_cast<uint32_t>(entry.realm_set_id()) == realmSetId) {
                listed = true;
                break;
            }
        }
        if (!listed) return AfileVerdict::NOT_LISTED;
    }
    const uint64_t created = a.GetCreationTime();
    const uint32_t flags = a.GetFlags();
    // The window is inclusive at both ends: with fromTime 100 and toTime 200, a file created at
    // 200 passes and one created at 201 does not.
    if (created < param.fromTime || created > param.toTime) {
        if (trace) LogAt(6, fn, "Afile [%d] not in time range", id);
        return AfileVerdict::OUT_OF_TIME;
    }
    if (param.skipSnapAfiles && Has(flags, AfileFlag::SNAP)) {
        if (trace) LogAt(6, fn, "This is snap afile [%d]", id);
        return AfileVerdict::SNAP;
    }
    if (param.skipPseudoBlockLevelAfiles && Has(flags, AfileFlag::PSEUDO_BLOCK_LEVEL)) {
        if (trace) LogAt(6, fn, "This is pseudo block level afile [%d]", id);
        return AfileVerdict::PSEUDO_BLOCK_LEVEL;
    }
    // An empty copy set places no restriction. A non-empty one admits only the ids it holds.
    if (!copyAfiles.empty() && copyAfiles.count(afileId) == 0) {
        if (trace) LogAt(6, fn, "Afile [%d] not found in copy", id);
        return AfileVerdict::NOT_IN_COPY;
    }
    if (!param.includeAgedAfiles && Has(flags, AfileFlag::AGED)) {
        if (trace) LogAt(6, fn, "This is a valid afile but aged [%d]", id);
        return AfileVerdict::AGED;
    }
    if (!param.includeInvalidAfiles && Has(flags, AfileFlag::INVALID)) {
        if (trace) LogAt(6, fn, "This is a invalid aged afile [%d]", id);
        return AfileVerdict::INVALID;
    }
    // The prune mark is read from the idx flags, not the flags field, and no request option lets a
    // marked file through.
    if (Has(a.GetIdxFlags(), AfileIdxFlag::PRUNE_MARK)) return AfileVerdict::PRUNE_MARKED;

    const uint32_t imageId = a.GetImageId();
    // The archive files of one job mostly lie together: the job looked up
    // for the previous one is reused.
    if (!image.IsOK() || image.GetImageId() != imageId) {
        // Reassigns the caller's cursor, so it is not searched again while the following files
        // belong to the same job.
        image = m_imageTable.SearchByImageId(imageId, TTableEqual);
    }
    // Unlike the other rejections, a missing job makes the caller abandon the whole selection.
    if (!image.IsOK()) return AfileVerdict::NO_JOB;
    const uint32_t imageFlags = image.GetFlags();
    const uint32_t type = image.GetType();
    if (!CommitRuleAdmits(param, imageFlags, type)) {
        if (trace) {
            LogAt(6, fn,
                  "Afile id [%d] belongs to uncommitted image id [%d], skipping the afile since only committed "
                  "jobs are to be included",
                  id, static_cast<int>(imageId));
        }
        return AfileVerdict::UNCOMMITTED_JOB;
    }
    // A pruned job rejects its files whatever the request asks.
    if (Has(imageFlags, ImageFlag::PRUNED)) return AfileVerdict::PRUNED_JOB;
    if (param.skipBlockLevelJobs && Has(type, ImageType::BLOCK_LEVEL)) return AfileVerdict::BLOCK_LEVEL_JOB;
    if (param.skipType8Jobs && Has(type, ImageType::FULL_8)) return AfileVerdict::TYPE8_JOB;
    // A job id of 0 means no filter. Otherwise the job id and realm set must match, and with
    // type1Only Type bit TYPE_1 must be set too.
    if (param.jobIdFilter.jobId != 0 && !param.jobIdFilter.IsImgInFilter(image)) return AfileVerdict::FILTERED_JOB;
    // With a non-empty map, the job's application must have an entry. A start of 0 admits every
    // creation time; otherwise the file must not be older than the start. For example, with start
    // 1000, a file created at 999 is BEFORE_CYCLE and one created at 1000 passes.
    if (!param.latestCycleStart.empty()) {
        uint64_t length = 0;
        const BinGuidStr_t guid(image.GetAppGuid(length));
        auto cycle = param.latestCycleStart.find(guid);
        // Widened to the types the %llu conversions expect.
        const unsigned long long n = number;
        const unsigned long long ctime = created;
        if (cycle == param.latestCycleStart.end()) {
            if (trace) {
                LogAt(6, fn,
                      "Skipping afile [%llu] ctime [%llu] as the appguid [%s] is not present in valid subclients list",
                      n, ctime, GuidText(guid.data()).c_str());
            }
            return AfileVerdict::APP_NOT_LISTED;
        }
        if (cycle->second != 0 && created < static_cast<uint64_t>(cycle->second)) {
            if (trace) {
                LogAt(6, fn, "Skipping afile [%llu] ctime [%llu] as it does not belong to latest cycle [%lld]", n,
                      ctime, static_cast<long long>(cycle->second));
            }
            return AfileVerdict::BEFORE_CYCLE;
        }
    }
    // Requests limited to TYPE_1 images keep their snapshots without this search.
    if (Has(flags, AfileFlag::SNAP) && !param.jobIdFilter.type1Only) {
        // A snapshot is left out once its job's backup copy is done: for a
        // spool copy any committed image of the job counts (its own
        // included), otherwise only a cataloged one, when the request asks.
        const bool spoolCopy = Has(type, ImageType::SPOOL_COPY_SNAP);
        if (spoolCopy || param.skipSnapWithCatalogedCopy) {
            const uint64_t jobId = image.GetJobId();
            const uint32_t realmSet = image.GetRealmSetNumber();
            // Walks the job's image records from type 0 upward in a separate cursor, so that image
            // stays on this file's job. The walk stops at the first record of another job.
            for (ImageTableCursor other =
                     m_imageTable.SearchByJobRealmSetNumberType(jobId, realmSet, 0, TTableGreaterOrEqual);
                 other.IsOK() && other.GetJobId() == jobId; other++) {
                const uint32_t otherType = other.GetType();
                // The walk can reach other realm sets of the same job, so the realm set is checked
                // on each record. TYPE_1 and TYPE_100 images and uncommitted ones never count as a
                // done copy.
                if (other.GetRealmSetNumber() != realmSet || Has(otherType, ImageType::TYPE_1 | ImageType::TYPE_100) ||
                    !Has(other.GetFlags(), ImageFlag::COMMITTED)) {
                    continue;
                }
                if (spoolCopy || Has(otherType, ImageType::CATALOGED)) {
                    if (trace) LogAt(6, fn, "Skipping afile [%d] for spool copy as backup copy is done", id);
                    return AfileVerdict::BACKUP_COPY_DONE;
                }
            }
        }
    }
    return AfileVerdict::SELECTED;
}

// Sizes the answer to the largest archive-file id before scanning the table forward. Each record
// is judged by JudgeAfile. A selected file's id goes into the bitmap and under its image in
// imageAfiles, and a snapshot also goes into snapAfiles. The count is set to the number of files
// selected.
CKoError CommonView::GetValidAfileList(ValidityParam_t& param, AfileFilter& filter, std::set<uint32_t>& copyAfiles,
                                       int32_t& count) {
    filter.reset();
    count = 0;
    ArchiveFileTableCursor last = LastAfile();
    if (!last.IsOK()) {
        // On an empty or unreadable table, the answer is a one-id bitmap with its bit clear, so
        // nothing is admitted. The reset's empty bitmap would admit everything. An empty table
        // gives kNotFound; any other failure gives kGeneralFailure.
        AdmitNothing(filter.validAfiles, 0);
        if (last.GetErrorCode() == TTableNoRecord) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kNotFound,
                                           "INFO: Unable to get max afile id. Possiby afile table is empty.");
        }
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "ERROR: unable to lookup in afile. ctree error [%d]",
                                       last.GetCTreeErrorCode());
    }
    // Taken before the scan, so records added during it are left out as ADDED_LATER.
    const uint32_t maxId = last.GetAfileId();
    AdmitNothing(filter.validAfiles, maxId);

    // A selection that stops half way must not hand its partial answer on:
    // the host would browse with it as if it were whole.
    auto fail = [&](CKoError err) {
        // Puts the answer back to the nothing-admitting state of the start. It captures by
        // reference, so it also clears the caller's count.
        filter.reset();
        AdmitNothing(filter.validAfiles, maxId);
        count = 0;
        return err;
    };

    // The id list for the summary is built only at debug level 3 or more; otherwise it stays
    // empty.
    const bool summarise = m_log.getDebugLevel() >= 3;
    uint64_t scanned = 0;
    std::string summary;
    ImageTableCursor image;
    ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward);
    for (; a.IsOK(); a++) {
        // The quit flag is polled at records 0, 100, 200 and so on, so there is one check before
        // the first record is judged.
        const uint64_t ordinal = scanned++;
        if (ordinal % 100 == 0 && QuitRequested()) {
            return fail(FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Quit flag received."));
        }
        const AfileVerdict verdict = JudgeAfile(param, copyAfiles, maxId, a, image);
        // A file whose job record is missing aborts the scan with the partial answer discarded,
        // rather than being skipped.
        if (verdict == AfileVerdict::NO_JOB) {
            return fail(FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to get Image record for image id [%u]",
                                                a.GetImageId()));
        }
        if (verdict != AfileVerdict::SELECTED) continue;

        const uint32_t afileId = a.GetAfileId();
        const uint32_t imageId = a.GetImageId();
        // JudgeAfile returns SELECTED only after leaving the image cursor on this file's job, so
        // the AppGuid read here is that job's.
        if (Has(a.GetFlags(), AfileFlag::SNAP)) {
            uint64_t length = 0;
            filter.snapAfiles.emplace(afileId, SnapAfileInfo(a.GetCreationTime(), image.GetAppGuid(length)));
        }
        filter.validAfiles.setId(afileId);
        ++count;
        // The ids under each image follow the table's scan order.
        filter.imageAfiles[imageId].push_back(afileId);
        if (summarise) summary += " " + std::to_string(afileId);
    }
    // A forward scan ends normally only with TTableNoRecord. Any other code is a read error, and
    // the partial answer is dropped.
    if (a.GetErrorCode() != TTableNoRecord) {
        return fail(FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to scan Archive file table, ctree error [%d]",
                                            a.GetCTreeErrorCode()));
    }
    LogAt(3, __PRETTY_FUNCTION__, "Afile ids selected for this request [%s]", summary.c_str());
    // Every record scanned is counted, rejected ones included. For example, 25 selected of 100
    // scanned gives 0.25. With no records scanned, the ratio stays 0 instead of dividing by zero.
    if (scanned != 0) filter.selectedRatio = static_cast<float>(count) / static_cast<float>(scanned);
    return CKoError::Success();
}

// An empty table (kNotFound) falls through with a count of 0 and, like a scan that selects
// nothing, is reported as kNoData. Every other error is returned with this location pushed.
CKoError CommonView::GetValidAfileList(ValidityParam_t& param, AfileFilter& filter, std::set<uint32_t>& copyAfiles) {
    int32_t count = 0;
    CKoError err = GetValidAfileList(param, filter, copyAfiles, count);
    // An empty table has always been reported as "nothing valid"; any other
    // failure is the caller's to see, not a partial answer taken as whole.
    if (err.IsError() && err.GetErrNo() != kNotFound) return err.Push(FX_LOC);
    if (count == 0) return FXErrorUtil::ErrorErrNo(FX_LOC, kNoData, "No valid afiles in index.");
    return CKoError::Success();
}

// Needs afileFilter filled by GetValidAfileList first, since imageAfiles decides which jobs become
// an application's latest. Scans the image table backward along the job index, which the forward
// search in JudgeAfile walks in job-id order. For each application, the first passing image met
// that has selected archive files becomes its latest job. Every passing image is also recorded in
// imageGuids and, by the rules below, in the two bitmaps.
CKoError CommonView::GetValidImageList(ValidityParam_t& param, ImageFilter& filter, AfileFilter& afileFilter) {
    filter.reset();
    ImageTableCursor last = LastImageRecord();
    if (!last.IsOK()) {
        AdmitNothing(filter.validImages, 0);
        AdmitNothing(filter.imagesEndedBeforeFrom, 0);
        if (last.GetErrorCode() == TTableNoRecord) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kNotFound,
                                           "INFO: Unable to get max image id. Possiby image table is empty.");
        }
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "ERROR: unable to lookup in image table. ctree error [%d]",
                                       last.GetCTreeErrorCode());
    }
    const uint32_t maxId = last.GetImageId();
    AdmitNothing(filter.validImages, maxId);
    AdmitNothing(filter.imagesEndedBeforeFrom, maxId);

    ImageTableCursor c = m_imageTable.ScanByJobRealmSetNumberType(TCursorBackward);
    for (; c.IsOK(); c++) {
        const uint32_t imageId = c.GetImageId();
        // Images added after the largest id was read are left out, keeping each set id within the
        // sized bitmaps.
        if (imageId > maxId) continue;
        const uint32_t type = c.GetType();
        const uint32_t flags = c.GetFlags();
        if (param.skipBlockLevelJobs && Has(type, ImageType::BLOCK_LEVEL)) continue;
        if (!CommitRuleAdmits(param, flags, type)) continue;
        const uint32_t endTime = c.GetEndTime();
        // An image with no end time, or one ending after the window, is skipped. One ending before
        // fromTime still passes and is recorded separately below.
        if (endTime == 0 || endTime > param.toTime) continue;
        uint64_t length = 0;
        const BinGuidStr_t guid(c.GetAppGuid(length));
        auto cycle = param.latestCycleStart.find(guid);
        // Here the cycle start filters nothing by itself; it matters only with
        // latestCycleByEndTime below.
        if (!param.latestCycleStart.empty() && cycle == param.latestCycleStart.end()) continue;

        const bool hasSelected = afileFilter.imageAfiles.count(imageId) != 0;
        const bool live = Has(type, ImageType::LIVE);
        auto latest = filter.latestJobs.find(guid);
        // Only an image with selected archive files creates an application's entry. Images met
        // earlier without any do not block a later one from becoming the latest.
        if (latest == filter.latestJobs.end()) {
            if (hasSelected) {
                JobInfo_t info;
                info.jobId = c.GetJobId();
                info.realmSetNumber = c.GetRealmSetNumber();
                info.imageId = imageId;
                info.live = live;
                info.blockLevel = Has(type, ImageType::BLOCK_LEVEL);
                LogAt(3, __PRETTY_FUNCTION__, "Latest job %llu , image %u isBlockLevel : %s isLive : %s",
                      static_cast<unsigned long long>(info.jobId), imageId, info.blockLevel ? "true" : "false",
                      live ? "true" : "false");
                filter.latestJobs.emplace(guid, info);
            }
        } else if (latest->second.live && latest->second.jobId == c.GetJobId() &&
                   latest->second.realmSetNumber == c.GetRealmSetNumber() && hasSelected) {
            // A further record of the same job and realm set with selected files overwrites live
            // with its own LIVE bit. Once live is false, this branch is never taken again, so live
            // stays true only while every such record is live.
            latest->second.live = live;
        }

        // With latestCycleByEndTime, only images ending strictly after their application's cycle
        // start are valid. For example, with start 500, an image ending at 500 is left out and one
        // ending at 501 is valid. A start of 0, or an empty map, leaves every image out of
        // validImages.
        if (!param.latestCycleByEndTime) {
            filter.validImages.setId(imageId);
        } else if (cycle != param.latestCycleStart.end() && cycle->second != 0 &&
                   endTime > static_cast<uint64_t>(cycle->second)) {
            filter.validImages.setId(imageId);
        }
        // Set whether or not the image went into validImages.
        if (endTime < param.fromTime) filter.imagesEndedBeforeFrom.setId(imageId);
        filter.imageGuids[imageId] = guid;
    }
    // The ctree error code is read before the reset. The answer then goes back to the
    // nothing-admitting state, with both maps emptied, so a partial scan is never returned.
    if (c.GetErrorCode() != TTableNoRecord) {
        const int code = c.GetCTreeErrorCode();
        filter.reset();
        AdmitNothing(filter.validImages, maxId);
        AdmitNothing(filter.imagesEndedBeforeFrom, maxId);
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to scan Image file table, ctree error [%d]",
                                       code);
    }
    return CKoError::Success();
}

}  // namespace I2
