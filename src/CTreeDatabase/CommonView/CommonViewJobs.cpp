// CommonView: job (image) records over a job's life, and the lookups and
// state queries that read them. Bits: CommonViewFlags.h.
#include <algorithm>
#include <map>
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// JobAppType() is compared with these values in GetImageIdTypeAgnosticAppTypeSpecific to choose
// which type bits a lookup ignores.
constexpr uint32_t kAppTypeCataloged = 200108;  // cataloged copies match their plain type
constexpr uint32_t kAppType22 = 22;             // 0x2 and 0x4 are one type
constexpr uint32_t kAppType80 = 80;             // likewise

bool Has(uint32_t value, uint32_t bits) { return (value & bits) != 0; }

CKoError NoJobInfo(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, kInvalidArgument, "No job information given");
}

}  // namespace

// ---- Lookups -----------------------------------------------------------------

uint32_t CommonView::GetImageIdTypeAgnosticAppTypeSpecific(uint64_t jobId, uint32_t realmSetNumber, uint32_t type) {
    // A looser match is tried only for these three app types; any other app type returns 0 without
    // reading the table. For 200108 the CATALOGED bit is ignored, and for 22 and 80 the bits 0x2
    // and 0x4 are ignored.
    const uint32_t appType = JobAppType();
    uint32_t ignored = 0;
    bool rewrite = false;
    if (appType == kAppTypeCataloged) {
        ignored = ImageType::CATALOGED;
    } else if (appType == kAppType22 || appType == kAppType80) {
        ignored = ImageType::FULL_2 | ImageType::TYPE_4;
        rewrite = true;
    } else {
        return 0;
    }
    const uint32_t wanted = type & ~ignored;
    // Walks the records of this job and realm set from type 0 upward and takes the first whose
    // type matches once the ignored bits are masked off. For app type 22, a wanted type 0x44 masks
    // to 0x40, so a stored 0x42 matches.
    for (ImageTableCursor c = m_imageTable.SearchByJobRealmSetNumberType(jobId, realmSetNumber, 0, TTableGreaterOrEqual);
         c.IsOK() && c.GetJobId() == jobId && c.GetRealmSetNumber() == realmSetNumber; c++) {
        const uint32_t stored = c.GetType();
        if ((stored & ~ignored) != wanted) continue;
        const uint32_t imageId = c.GetImageId();
        // Without the 0x2/0x4 rule, or when the stored type has neither bit, the match is returned
        // as it is.
        if (!rewrite || !Has(stored, ImageType::FULL_2 | ImageType::TYPE_4)) return imageId;
        // A matched image that is no longer in progress keeps its type; its id is returned with
        // only a log line.
        if (!Has(c.GetFlags(), ImageFlag::IN_PROGRESS)) {
            LogAt(-1, __PRETTY_FUNCTION__,
                  "Unable to update record for job [%llu] with error code [Job markes as completed]",
                  static_cast<unsigned long long>(jobId));
            return imageId;
        }
        // An in-progress image is moved onto FULL_2: a stored 0x44 becomes 0x42, so later exact
        // lookups with 0x42 find it. A failed update is only logged, and the id is still returned.
        const uint32_t newType = (stored & ~ImageType::TYPE_4) | ImageType::FULL_2;
        if (newType != stored) {
            c.SetType(newType);
            const int rc = c.UpdateRecord();
            if (rc != 0) {
                LogAt(-1, __PRETTY_FUNCTION__, "Unable to update record for job [%llu] with error code [%d]",
                      static_cast<unsigned long long>(jobId), rc);
            }
        }
        return imageId;
    }
    return 0;
}

uint32_t CommonView::GetImageId(uint64_t jobId, uint32_t realmSetNumber, uint32_t type) {
    // A realm set of 0 stands for the attached job's realm set, when a job is attached.
    if (realmSetNumber == 0 && m_jobInfo != nullptr) {
        realmSetNumber = m_jobInfo->GetRealmSetNumber();
    }
    ImageTableCursor exact = m_imageTable.SearchByJobRealmSetNumberType(jobId, realmSetNumber, type, TTableEqual);
    // m_currentImageId is overwritten even with 0 when neither the exact lookup nor the loose
    // lookup finds an image.
    m_currentImageId =
        exact.IsOK() ? exact.GetImageId() : GetImageIdTypeAgnosticAppTypeSpecific(jobId, realmSetNumber, type);
    return m_currentImageId;
}

uint32_t CommonView::GetDeathImageId(uint64_t jobId, uint32_t time) {
    // Job id 0 gets 0 without a search.
    if (jobId == 0) return 0;
    const BackupJobInfo* job = GetBackupJobInfo();
    if (job == nullptr) {
        // The realm set and application GUID of a placeholder come from it.
        LogAt(-1, __PRETTY_FUNCTION__, "No job information attached, can't charge deletion in job [%llu]",
              static_cast<unsigned long long>(jobId));
        return 0;
    }
    const uint32_t realmSetNumber = job->GetRealmSetNumber();
    // The realm set only positions the start: the walk goes on into higher
    // realm sets of the job.
    for (ImageTableCursor c = m_imageTable.SearchByJobRealmSetNumberType(jobId, realmSetNumber, 0, TTableGreaterOrEqual);
         c.IsOK() && c.GetJobId() == jobId; c++) {
        // An image with TYPE_1 never serves as a death image; the walk takes the first other image
        // of the job.
        if (Has(c.GetType(), ImageType::TYPE_1)) continue;
        // An earlier deletion time pulls the image's start back: a start of 1000 and a time of 900
        // leave the start at 900. A later time leaves the record untouched.
        if (time < c.GetStartTime()) {
            c.SetStartTime(time);
            if (c.UpdateRecord() != 0) {
                LogAt(-1, __PRETTY_FUNCTION__, "Error in updating image table record with rc = [%d]",
                      c.GetCTreeErrorCode());
                // A failed update returns 0, not the image id.
                return 0;
            }
        }
        return c.GetImageId();
    }
    // When the job has no usable image, a placeholder is made under the attached job's application
    // GUID.
    return CreateDummyImage(BinGuidStr_t(job->GetAppGUID()), jobId, time);
}

uint32_t CommonView::CreateDummyImage(const BinGuidStr_t& appGuid, uint64_t jobId, uint32_t time) {
    // The realm set comes from m_jobInfo and the id comes from the cache, so both must be present.
    if (m_jobInfo == nullptr || m_cache == nullptr) {
        LogAt(-1, __PRETTY_FUNCTION__, "No job information or cache, can't add a placeholder image for job [%llu]",
              static_cast<unsigned long long>(jobId));
        return 0;
    }
    uint32_t imageId = 0;
    // A failed draw, such as one from an exhausted counter, is logged and gives 0.
    CKoError err = m_cache->GetNewImageId(imageId);
    if (err.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "%s", err.AsString().c_str());
        return 0;
    }
    // A placeholder has type 0, flags INVALID|COMMITTED (0x5), and an end 5 after its start: a
    // time of 900 gives start 900 and end 905. INVALID keeps it out of isImageCommitted, and
    // COMMITTED makes HandleFailedJob pass it over.
    m_imageTable.GetWriter()->SetValues(0, ImageFlag::INVALID | ImageFlag::COMMITTED, imageId, jobId, time,
                                        time + 5, appGuid.data(), m_jobInfo->GetRealmSetNumber());
    const int rc = m_imageTable.AddRecord();
    if (rc != 0) {
        LogAt(-1, __PRETTY_FUNCTION__, "failed to add record in image table with rc [%d]", rc);
        return 0;
    }
    return imageId;
}

bool CommonView::isImageCommitted(uint32_t imageId, bool acceptSoftCommit) {
    ImageTableCursor c = m_imageTable.SearchByImageId(imageId, TTableEqual);
    if (!c.IsOK()) return false;
    const uint32_t flags = c.GetFlags();
    // With acceptSoftCommit either commit bit is enough. INVALID or PRUNED rules the image out
    // whatever its commit bits are, and a missing record gives false.
    const uint32_t commit = ImageFlag::COMMITTED | (acceptSoftCommit ? ImageFlag::SOFT_COMMITTED : 0);
    return Has(flags, commit) && !Has(flags, ImageFlag::INVALID | ImageFlag::PRUNED);
}

bool CommonView::isImageCommittedForCatalog(uint32_t imageId, bool) {
    ImageTableCursor c = m_imageTable.SearchByImageId(imageId, TTableEqual);
    if (!c.IsOK()) return false;
    const uint32_t flags = c.GetFlags();
    // An image that is already cataloged is ready unless a catalog run, an invalidation or pruning
    // marks it.
    if (Has(c.GetType(), ImageType::CATALOGED)) {
        return !Has(flags, ImageFlag::CATALOG_RUNNING | ImageFlag::INVALID | ImageFlag::PRUNED);
    }
    // Any other image is marked CATALOG_RUNNING on the first call and is reported not ready on
    // every call; markImageAsCataloged later clears that mark and sets CATALOGED. A failed update
    // is only logged.
    if (!Has(flags, ImageFlag::CATALOG_RUNNING)) {
        c.SetFlags(flags | ImageFlag::CATALOG_RUNNING);
        const int rc = c.UpdateRecord();
        if (rc != 0) {
            LogAt(-1, __PRETTY_FUNCTION__, "failed to set CATALOG_RUNNING flag in image table with rc [%d]", rc);
        }
    }
    return false;
}

bool CommonView::IsPlaybackInProgress(uint32_t imageId) {
    ImageTableCursor c = m_imageTable.SearchByImageId(imageId, TTableEqual);
    // In progress means IN_PROGRESS is set and INVALID is clear; a missing record gives false.
    return c.IsOK() && Has(c.GetFlags(), ImageFlag::IN_PROGRESS) && !Has(c.GetFlags(), ImageFlag::INVALID);
}

bool CommonView::IsJobIdLessThanHighestCommittedJobId(uint64_t jobId, uint32_t realmSetNumber,
                                                      const std::string& appGuid) {
    const BinGuidStr_t guid(appGuid);
    // The first committed record with this GUID and realm set in the backward scan is the one
    // compared, and the scan stops there. For example, if that record's job id is 120, job 100
    // gives true and job 130 gives false.
    for (ImageTableCursor c = m_imageTable.ScanByJobRealmSetNumberType(TCursorBackward); c.IsOK(); c++) {
        uint64_t length = 0;
        if (!(guid == c.GetAppGuid(length)) || c.GetRealmSetNumber() != realmSetNumber ||
            !Has(c.GetFlags(), ImageFlag::COMMITTED)) {
            continue;
        }
        const uint64_t highest = c.GetJobId();
        if (jobId < highest) {
            LogAt(0, __PRETTY_FUNCTION__,
                  "Job [%llu] is less than the highest commited job[%llu] for appGuid [%s] realmset number[%u]",
                  static_cast<unsigned long long>(jobId), static_cast<unsigned long long>(highest), appGuid.c_str(),
                  realmSetNumber);
            return true;
        }
        return false;
    }
    // No committed record with this GUID and realm set gives false.
    return false;
}

CKoError CommonView::IsJobCommitted(Utils::data_req& request, bool& committed, ImageState& state) {
    committed = false;
    const int64_t jobId = request.job.job_id();
    // Job id 0 is rejected before any search.
    if (jobId == 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Invalid parameter passed in req.");
    }
    const uint32_t realmSetId = request.job.realm_set_id();
    const uint32_t jobType = request.job.job_type();
    // Only the TYPE_1 bit of the requested type must match; the other type bits of a record are
    // not compared.
    const uint32_t wanted = jobType & ImageType::TYPE_1;
    const uint32_t commit = ImageFlag::COMMITTED | (request.acceptSoftCommit ? ImageFlag::SOFT_COMMITTED : 0);
    // AGED and EXTENT_VALIDATION_FAILED rule an image out here as well, unlike in
    // isImageCommitted.
    const uint32_t unusable = ImageFlag::INVALID | ImageFlag::AGED | ImageFlag::EXTENT_VALIDATION_FAILED |
                              ImageFlag::PRUNED;
    bool visited = false;
    uint32_t lastFlags = 0;
    // The realm set only positions the start, as in GetDeathImageId.
    for (ImageTableCursor c = m_imageTable.SearchByJobRealmSetNumberType(static_cast<uint64_t>(jobId), realmSetId,
                                                                         jobType, TTableGreaterOrEqual);
         c.IsOK() && c.GetJobId() == static_cast<uint64_t>(jobId); c++) {
        // The walk starts at (job, realm set, job type) and runs on through later realm sets of
        // the job. Any record it reaches counts as found, even one skipped for its type bit.
        visited = true;
        lastFlags = c.GetFlags();
        if ((c.GetType() & ImageType::TYPE_1) != wanted) continue;
        if (Has(lastFlags, commit) && !Has(lastFlags, unusable)) {
            committed = true;
            // state is written only when a commit is found. Flags 0x104 with acceptSoftCommit give
            // IMAGE_STATE_COMMITTED, because the hard bit takes precedence.
            state = Has(lastFlags, ImageFlag::COMMITTED) ? IMAGE_STATE_COMMITTED : IMAGE_STATE_SOFT_COMMITTED;
            break;
        }
    }
    if (!visited) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Image for job [%lld], RealmsetId [%u] not found in DB",
                                       static_cast<long long>(jobId), realmSetId);
    }
    // lastFlags belong to the last record visited, which may be one skipped for its type. A failed
    // extent validation on that record turns "not committed" into kJobNotValid.
    if (!committed && Has(lastFlags, ImageFlag::EXTENT_VALIDATION_FAILED)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kJobNotValid,
                                       "Job [%lld] RealmsetId [%u] is not valid in DB as extent validation failed.",
                                       static_cast<long long>(jobId), realmSetId);
    }
    return CKoError::Success();
}

CKoError CommonView::GetLastFullJobTime(const std::set<BinGuidStr_t>& guids, uint32_t time, uint64_t& lastTime,
                                        bool) {
    std::map<BinGuidStr_t, uint64_t> newest;
    for (ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward); a.IsOK(); a++) {
        // An archive file counts when it is valid, unaged and created at or before time. Its image
        // must then be full, neither invalid nor aged, and have a GUID in guids.
        if (Has(a.GetFlags(), AfileFlag::INVALID | AfileFlag::AGED) || a.GetCreationTime() > time) continue;
        const uint64_t created = a.GetCreationTime();
        ImageTableCursor image = m_imageTable.SearchByImageId(a.GetImageId(), TTableEqual);
        if (!image.IsOK()) continue;
        if (!Has(image.GetType(), ImageType::FULL_MASK) || Has(image.GetFlags(), ImageFlag::INVALID_OR_AGED)) continue;
        uint64_t length = 0;
        const BinGuidStr_t guid(image.GetAppGuid(length));
        if (guids.count(guid) == 0) continue;
        // newest keeps, for each GUID, the latest qualifying creation time.
        auto [it, added] = newest.emplace(guid, created);
        if (!added && it->second < created) it->second = created;
    }
    // lastTime is only ever lowered, to the smallest of the per-GUID newest times: newest times of
    // 500 for A and 300 for B with lastTime 1000 give 300. A GUID with no qualifying archive file
    // has no effect.
    for (const auto& [guid, created] : newest) {
        if (lastTime > created) lastTime = created;
    }
    return CKoError::Success();
}

uint32_t CommonView::GetLastCommitedJobEndTimeForAppGUID(std::string appGuid, uint32_t time) {
    const BinGuidStr_t guid(appGuid);
    // Returns the end time of the first record in the backward scan that has this GUID, is
    // committed, is neither invalid nor aged, and ended strictly before time; returns 0 when none
    // does. The realm set is not compared.
    for (ImageTableCursor c = m_imageTable.ScanByJobRealmSetNumberType(TCursorBackward); c.IsOK(); c++) {
        uint64_t length = 0;
        const uint32_t flags = c.GetFlags();
        if (guid == c.GetAppGuid(length) && Has(flags, ImageFlag::COMMITTED) &&
            !Has(flags, ImageFlag::INVALID_OR_AGED) && c.GetEndTime() < time) {
            return c.GetEndTime();
        }
    }
    return 0;
}

CKoError CommonView::GetFirstCommitedFullJobStartTime(uint32_t& startTime) {
    // Starting at 0x7FFFFFFF, any real start time is lower; that value comes back unchanged when
    // no image qualifies.
    startTime = 0x7FFFFFFF;
    for (ImageTableCursor c = m_imageTable.Scan(TCursorForward); c.IsOK(); c++) {
        const uint32_t flags = c.GetFlags();
        // The minimum is taken over every committed, full image in the whole table that is not
        // invalid, aged or pruned.
        if (Has(flags, ImageFlag::COMMITTED) && !Has(flags, ImageFlag::INVALID_AGED_OR_PRUNED) &&
            Has(c.GetType(), ImageType::FULL_MASK) && c.GetStartTime() < startTime) {
            startTime = c.GetStartTime();
        }
    }
    return CKoError::Success();
}

// ---- Creation, commit, failure -------------------------------------------------

uint32_t CommonView::GetImage(Indexing::JobInfo* job) try {
    if (job == nullptr || m_cache == nullptr) {
        LogAt(-1, __PRETTY_FUNCTION__, "No job message or no cache: no image");
        return 0;
    }
    // Held from the first look-up to the end of the add (drawing re-enters
    // it), so two threads starting one job get one image.
    OxCriticalSectionLock lock(m_cache->GetIdGenLock());
    const uint64_t jobId = job->job_id();
    const uint32_t realmSetNumber = job->realm_set_number();
    const uint32_t type = job->backup_type();

    // An exact (job, realm set, type) match is reused first, then the loose app-type match, and
    // only when both fail is a new image added.
    ImageTableCursor exact = m_imageTable.SearchByJobRealmSetNumberType(jobId, realmSetNumber, type, TTableEqual);
    if (exact.IsOK()) {
        return m_currentImageId = exact.GetImageId();
    }
    if (const uint32_t id = GetImageIdTypeAgnosticAppTypeSpecific(jobId, realmSetNumber, type); id != 0) {
        return m_currentImageId = id;
    }
    uint32_t imageId = 0;
    CKoError err = m_cache->GetNewImageId(imageId);
    if (err.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "%s", err.AsString().c_str());
        return 0;
    }
    // A new image starts in progress with start and end time 0; EndImage fills in the times at
    // commit.
    uint32_t flags = ImageFlag::IN_PROGRESS;
    // Bit 0x80 of job_flags is carried into the image as FROM_JOB_MESSAGE.
    if (Has(job->job_flags(), 0x80)) flags |= ImageFlag::FROM_JOB_MESSAGE;
    const BinGuidStr_t guid(job->app_guid());
    m_imageTable.GetWriter()->SetValues(type, flags, imageId, jobId, 0, 0, guid.data(), realmSetNumber);
    LogAt(6, __PRETTY_FUNCTION__, "Image table record added job ID [%llu]  realmSet nummber [%u] image Id [%u]",
          static_cast<unsigned long long>(jobId), realmSetNumber, imageId);
    const int rc = m_imageTable.AddRecord();
    if (rc == 0) {
        return m_currentImageId = imageId;
    }
    // A duplicate key means the record exists after all, so it is looked up again. The id drawn
    // above is then never used, because ids are never given back.
    if (rc == TTableDuplicateKey) {
        return GetImageId(jobId, realmSetNumber, type);
    }
    LogAt(-1, __PRETTY_FUNCTION__, "Error in inserting image table record with rc = [%d]", rc);
    return 0;
} catch (const std::runtime_error& e) {
    // A refused lock is logged and gives 0, as every other failure here does.
    LogAt(-1, __PRETTY_FUNCTION__, "%s", LockRefused(FX_LOC, e).AsString().c_str());
    return 0;
}

uint32_t CommonView::EndImage(BackupJobInfo* job) {
    if (job == nullptr) {
        LogAt(-1, __PRETTY_FUNCTION__, "No job information given: nothing committed");
        return 0;
    }
    const uint64_t jobId = job->GetJobId();
    const uint32_t realmSetNumber = job->GetRealmSetNumber();
    // The image is found by exact type or by the loose app-type match, which may also rewrite its
    // type; the cursor is then positioned by id.
    const uint32_t imageId = GetImageId(jobId, realmSetNumber, job->GetBkpType());
    if (imageId == 0) {
        LogAt(-1, __PRETTY_FUNCTION__, "Failed to find job [%llu] and realmsetNumber [%u] in image table, rc = [-1]",
              static_cast<unsigned long long>(jobId), realmSetNumber);
        return 0;
    }
    ImageTableCursor c = m_imageTable.SearchByImageId(imageId, TTableEqual);
    if (!c.IsOK()) {
        LogAt(-1, __PRETTY_FUNCTION__, "Failed to find job [%llu] and realmsetNumber [%u] in image table, rc = [%d]",
              static_cast<unsigned long long>(jobId), realmSetNumber, c.GetCTreeErrorCode());
        return 0;
    }
    const bool soft = job->ShouldDoSoftCommit();
    // Commit clears IN_PROGRESS, INVALID, AGED and EXTENT_VALIDATION_FAILED and adds the soft or
    // hard commit bit. PRUNED is left for UnsetPruningBit below.
    uint32_t flags = c.GetFlags() &
                     ~(ImageFlag::IN_PROGRESS | ImageFlag::INVALID | ImageFlag::AGED | ImageFlag::EXTENT_VALIDATION_FAILED);
    flags |= soft ? ImageFlag::SOFT_COMMITTED : ImageFlag::COMMITTED;
    if (job->IsSystemStateBackup()) flags |= ImageFlag::SYSTEM_STATE;
    // SPOOL_COPY_SNAP goes into the type, not into the flags.
    if (job->IsSpoolCopySnap()) c.SetType(c.GetType() | ImageType::SPOOL_COPY_SNAP);
    c.SetFlags(flags);
    c.SetStartTime(job->GetStartTime());
    c.SetEndTime(job->GetEndTime());
    if (c.UpdateRecord() != 0) {
        LogAt(-1, __PRETTY_FUNCTION__, "Error in updating image table record with rc = [%d]", c.GetCTreeErrorCode());
        return 0;
    }
    // flags still carries PRUNED as it was read before the commit, so the job is told through
    // setPrunedImageUnsetFlag before UnsetPruningBit clears the bit.
    if (Has(flags, ImageFlag::PRUNED)) {
        job->setPrunedImageUnsetFlag(true);
    }
    CKoError err = UnsetPruningBit(imageId);
    if (err.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "Error in clearing pruning bit. Error = [%s]", err.AsString().c_str());
        // A failure to clear the pruning marks makes the call return 0, even though the commit
        // above is already written.
        return 0;
    }
    LogAt(6, __PRETTY_FUNCTION__, "%s Committed Job [%llu] ", soft ? "Soft" : "", static_cast<unsigned long long>(jobId));
    return imageId;
}

CKoError CommonView::HardCommitJob(BackupJobInfo* job) {
    if (job == nullptr) return NoJobInfo(FX_LOC);
    // Quit is thrown as a CKoError, not returned, so callers must catch it.
    if (job->ShouldQuitJob()) {
        throw FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Quit received.");
    }
    const uint64_t jobId = job->GetJobId();
    const uint32_t realmSetNumber = job->GetRealmSetNumber();
    const uint32_t type = job->GetBkpType();
    // Only an exact (job, realm set, type) match is committed; no loose type match is tried.
    ImageTableCursor c = m_imageTable.SearchByJobRealmSetNumberType(jobId, realmSetNumber, type, TTableEqual);
    if (!c.IsOK()) {
        return FXErrorUtil::ErrorErrNo(
            FX_LOC, kGeneralFailure,
            "Failed to find job [%llu], job type [%u] and realmsetNumber [%u] in image table, rc = [%d]",
            static_cast<unsigned long long>(jobId), type, realmSetNumber, c.GetCTreeErrorCode());
    }
    // A hard commit replaces a soft one: SOFT_COMMITTED is cleared along with IN_PROGRESS, INVALID
    // and AGED.
    const uint32_t flags =
        (c.GetFlags() & ~(ImageFlag::IN_PROGRESS | ImageFlag::INVALID | ImageFlag::AGED | ImageFlag::SOFT_COMMITTED)) |
        ImageFlag::COMMITTED;
    c.SetFlags(flags);
    if (c.UpdateRecord() != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Error in updating image record with rc = [%d]",
                                       c.GetCTreeErrorCode());
    }
    LogAt(0, __PRETTY_FUNCTION__, "Committed Job [%llu] ", static_cast<unsigned long long>(jobId));
    return CKoError::Success();
}

CKoError CommonView::HandleFailedJob(uint64_t jobId, uint32_t realmSetNumber) {
    const unsigned long long job = jobId;
    // Only the requested realm set: another realm set's image of the same job
    // id is another job's data, which a failure must not invalidate.
    uint32_t failedImage = 0;
    CKoError result;
    for (ImageTableCursor c = m_imageTable.SearchByJobRealmSetNumberType(jobId, realmSetNumber, 0, TTableGreaterOrEqual);
         c.IsOK() && c.GetJobId() == jobId && c.GetRealmSetNumber() == realmSetNumber; c++) {
        const uint32_t flags = c.GetFlags();
        // Committed images are passed over. Only the first uncommitted image of this job and realm
        // set is failed, and the walk stops there.
        if (Has(flags, ImageFlag::COMMITTED)) continue;
        failedImage = c.GetImageId();
        c.SetFlags((flags & ~ImageFlag::IN_PROGRESS) | ImageFlag::INVALID);
        if (c.UpdateRecord() != 0) {
            LogAt(-1, __PRETTY_FUNCTION__, "Could not update image table while failing job [%llu] realmsetNumber [%u]",
                  job, realmSetNumber);
            // The update error is kept as the result, but the archive files are still invalidated
            // below.
            result = FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                             "Could not update image table while failing job [%llu] realmsetNumber "
                                             "[%u], CTREE Error code [%d]",
                                             job, realmSetNumber, c.GetCTreeErrorCode());
        }
        break;
    }
    // failedImage stays 0 when no uncommitted image was found.
    if (failedImage == 0) {
        LogAt(-1, __PRETTY_FUNCTION__, " Could not find image for job [%llu] realmsetNumber [%u]", job, realmSetNumber);
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Can't update the requried tables for failing job [%llu] realmsetNumber [%u]",
                                       job, realmSetNumber);
    }
    // The failed job's data is unusable whether or not its image record could
    // be written, so its archive files are invalidated all the same.
    for (ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward); a.IsOK(); a++) {
        // The whole table is scanned. Each archive file of the failed image becomes INVALID with a
        // valid offset of 0, and result keeps only the first update error.
        if (a.GetImageId() != failedImage) continue;
        a.SetFlags(a.GetFlags() | AfileFlag::INVALID);
        a.SetValidOffset(0);
        if (a.UpdateRecord() != 0) {
            LogAt(-1, __PRETTY_FUNCTION__,
                  "Could not update archive file table while failing job [%llu] realmsetNumber [%u]", job,
                  realmSetNumber);
            if (!result.IsError()) {
                result = FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                                 "Could not update archive file table while failing job [%llu] "
                                                 "realmsetNumber [%u], CTREE Error code [%d]",
                                                 job, realmSetNumber, a.GetCTreeErrorCode());
            }
        }
    }
    return result;
}

CKoError CommonView::ValidateAfilesForImage(BackupJobInfo* job, uint32_t imageId,
                                            const std::vector<uint32_t>& expected, std::vector<uint32_t>& afileIds) {
    afileIds.clear();
    if (job == nullptr) return NoJobInfo(FX_LOC);
    for (ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward); a.IsOK(); a++) {
        if (a.GetImageId() != imageId) continue;
        const uint32_t afileId = a.GetAfileId();
        // An archive file that is still UNCONFIRMED fails the whole validation at once; afileIds
        // may then hold ids added before it.
        if (Has(a.GetIdxFlags(), AfileIdxFlag::UNCONFIRMED)) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Failed validation of afile id [%u]", afileId);
        }
        const uint32_t number = static_cast<uint32_t>(a.GetAfileNumber());
        // An archive file whose number is in expected is kept, and any other is flagged INVALID,
        // with an update failure only logged. For example, expected {7, 9} with files numbered 7
        // and 8 keeps 7 and invalidates 8.
        if (std::find(expected.begin(), expected.end(), number) != expected.end()) {
            afileIds.push_back(afileId);
            continue;
        }
        a.SetFlags(a.GetFlags() | AfileFlag::INVALID);
        if (a.UpdateRecord() != 0) {
            LogAt(0, __PRETTY_FUNCTION__, "Failed to update invalid afile id [%u], CTREE Error code [%d]", afileId,
                  a.GetCTreeErrorCode());
        }
    }
    const uint32_t jobType = job->GetJobType();
    // The search below runs only when nothing was kept and the job type has bit 0x1 or 0x800.
    if (!afileIds.empty() || !Has(jobType, 0x1 | 0x800)) {
        return CKoError::Success();
    }

    // A job whose archive files were written under another image of the same
    // job, the one without metadata collection: find that image.
    const uint64_t jobId = job->GetJobId();
    const uint32_t realmSetNumber = job->GetRealmSetNumber();
    const bool b1 = Has(job->GetBkpType(), ImageType::TYPE_1);
    const bool b800 = Has(job->GetBkpType(), ImageType::CATALOGED);
    uint32_t source = 0;
    for (ImageTableCursor c = m_imageTable.SearchByJobRealmSetNumberType(jobId, realmSetNumber, 0, TTableGreaterOrEqual);
         c.IsOK() && c.GetJobId() == jobId && c.GetRealmSetNumber() == realmSetNumber; c++) {
        if (c.GetImageId() == imageId) continue;
        const uint32_t type = c.GetType();
        // With CATALOGED in the backup type, the source is the first other image without
        // CATALOGED. Otherwise, with TYPE_1, it is the first other image that has both TYPE_1 and
        // LIVE; with neither bit, nothing matches.
        const bool noMetadataCopy = b800 ? !Has(type, ImageType::CATALOGED)
                                         : b1 && Has(type, ImageType::TYPE_1) && Has(type, ImageType::LIVE);
        if (noMetadataCopy) {
            source = c.GetImageId();
            break;
        }
    }
    if (source == 0) {
        LogAt(3, __PRETTY_FUNCTION__, "Image Id for snap job [%llu]  rsn [%u] with out metadata collection not found",
              static_cast<unsigned long long>(jobId), realmSetNumber);
        // When no source image is found, afileIds stays empty and the call still succeeds.
        return CKoError::Success();
    }
    LogAt(0, __PRETTY_FUNCTION__, "Linking afiles of image without medata collection [%u] to new image [%u]", source,
          imageId);
    for (ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward); a.IsOK(); a++) {
        // Valid archive files of the source move to this image and are reported in afileIds
        // without being checked against expected. The first failed move returns an error and
        // leaves the earlier moves in place.
        if (a.GetImageId() != source || Has(a.GetFlags(), AfileFlag::INVALID)) continue;
        a.SetImageId(imageId);
        if (a.UpdateRecord() != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                           "Failed to update image of afile id [%u], CTREE Error code [%d]",
                                           a.GetAfileId(), a.GetCTreeErrorCode());
        }
        afileIds.push_back(a.GetAfileId());
    }
    return CKoError::Success();
}

CKoError CommonView::markImageAsCataloged(uint32_t imageId) {
    ImageTableCursor c = m_imageTable.SearchByImageId(imageId, TTableEqual);
    // A missing image is not an error.
    if (!c.IsOK()) return CKoError::Success();
    const uint32_t type = c.GetType() | ImageType::CATALOGED;
    const uint32_t flags = c.GetFlags() & ~ImageFlag::CATALOG_RUNNING;
    // Nothing is written when CATALOGED is already set and CATALOG_RUNNING is already clear.
    if (type == c.GetType() && flags == c.GetFlags()) return CKoError::Success();
    const unsigned long long jobId = c.GetJobId();
    c.SetType(type);
    c.SetFlags(flags);
    const int rc = c.UpdateRecord();
    if (rc != 0) {
        LogAt(-1, __PRETTY_FUNCTION__, "Unable to update record for job [%llu] with error code [%d]", jobId, rc);
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCatalogUpdateFailed,
                                       "Unable to update record for job [%llu] with error code [%d]", jobId, rc);
    }
    LogAt(-1, __PRETTY_FUNCTION__, "Job [%llu] was marked as Cataloged", jobId);
    return CKoError::Success();
}

CKoError CommonView::MarkExtentValidationFailedForImage(uint32_t imageId) {
    ImageTableCursor c = m_imageTable.SearchByImageId(imageId, TTableEqual);
    if (!c.IsOK()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Unable to find record for image ID [%u]", imageId);
    }
    // COMMITTED is kept, but INVALID joins it, so isImageCommitted and IsJobCommitted both reject
    // the image. A later EndImage clears both of these marks.
    c.SetFlags((c.GetFlags() & ~(ImageFlag::IN_PROGRESS | ImageFlag::SOFT_COMMITTED)) |
               ImageFlag::EXTENT_VALIDATION_FAILED | ImageFlag::INVALID);
    if (c.UpdateRecord() != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kJobNotValid, "Error updating image table record with rc = [%d]",
                                       c.GetCTreeErrorCode());
    }
    return CKoError::Success();
}

CKoError CommonView::UnsetPruningBit(uint32_t imageId) {
    bool first = true;
    // Each archive file of the image loses PRUNE_MARK, and the image record's PRUNED bit is
    // cleared once, at the first matching file. The first failed update stops the scan and returns
    // an error.
    for (ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward); a.IsOK(); a++) {
        if (a.GetImageId() != imageId) continue;
        a.SetIdxFlags(static_cast<uint16_t>(a.GetIdxFlags() & ~AfileIdxFlag::PRUNE_MARK));
        if (a.UpdateRecord() != 0) {
            LogAt(0, __PRETTY_FUNCTION__, "Failed to unset prune bit for afile id [%u], CTREE Error code [%d]",
                  a.GetAfileId(), a.GetCTreeErrorCode());
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Failed to unset prune bit for afile id [%u], CTREE Error code [%d]",
                                           a.GetAfileId(), a.GetCTreeErrorCode());
        }
        if (!first) continue;
        first = false;
        // A job record missing here is not an error: its archive files are
        // what the marks were on.
        ImageTableCursor image = m_imageTable.SearchByImageId(imageId, TTableEqual);
        if (!image.IsOK()) continue;
        image.SetFlags(image.GetFlags() & ~ImageFlag::PRUNED);
        if (image.UpdateRecord() != 0) {
            LogAt(0, __PRETTY_FUNCTION__, "Failed to unset prune bit for ImageId [%u], CTREE Error code [%d]", imageId,
                  image.GetCTreeErrorCode());
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Failed to unset prune bit for ImageId [%u], CTREE Error code [%d]",
                                           imageId, image.GetCTreeErrorCode());
        }
    }
    return CKoError::Success();
}

}  // namespace I2
