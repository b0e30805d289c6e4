#pragma once
// The plain values the job view answers browse and restore requests with:
// the filters that carry the selected archive files and jobs back to the
// host, small summaries of jobs and snapshot archive files, and the request
// records the host fills and the view only reads. None of them locks or
// logs; whoever declares one owns it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CTreeDatabase/BinGuidStr.h"
#include "Utils/BitMappedValue.h"
#include "platform/msg/Kel.pb.h"
#include "platform/msg/databrowse.pb.h"

namespace I2 {

class ImageTableCursor;

// What a selection keeps about a selected snapshot archive file.
struct SnapAfileInfo {
    // guid: 16 raw bytes (the job record's AppGuid).
    SnapAfileInfo(uint64_t creationTime, const char* guid) : creationTime(creationTime), appGuid(guid) {}

    uint64_t creationTime;  // the archive file's CreationTime
    BinGuidStr_t appGuid;   // of the archive file's job
};

// Archive-file id to what is kept of it.
using ValidSnapAfilesInDbMap_t = std::map<uint32_t, SnapAfileInfo>;

// The archive-file selection's answer. The host declares it; selections
// reset it first.
struct AfileFilter {
    // Empties everything; the empty bitmap admits every id until a selection
    // sizes it again.
    void reset();

    Utils::BitMappedValue validAfiles;
    float selectedRatio = 0.0f;  // selected archive files / archive-file records scanned
    float otherRatio = 0.0f;     // the host's; the view only clears it
    ValidSnapAfilesInDbMap_t snapAfiles;
    // Image id to its selected archive-file ids, in the order of selection.
    std::map<uint32_t, std::vector<uint32_t>> imageAfiles;
};

// A summary of one job; the view fills the job id, realm set, image id and
// the two Type flags, and leaves the host's fields at their defaults.
struct JobInfo_t {
    JobInfo_t() = default;
    JobInfo_t(const JobInfo_t&) = default;
    JobInfo_t(JobInfo_t&&) = default;
    JobInfo_t& operator=(const JobInfo_t&) = default;
    JobInfo_t& operator=(JobInfo_t&&) = default;

    uint64_t jobId = 0;
    uint64_t hostValue64 = 0;
    uint32_t realmSetNumber = 0;
    uint32_t hostValue32 = 0;
    uint32_t imageId = 0;
    std::string hostText;
    bool live = false;        // Type has 0x20
    bool blockLevel = false;  // Type has 0x40
};

// The job selection's answer; also an input of the block-level cycle query.
struct ImageFilter {
    // Empties the three bitmaps (each then admits every id) and both maps.
    void reset();

    Utils::BitMappedValue validImages;
    // Images that pass the selection's tests and ended before the window.
    Utils::BitMappedValue imagesEndedBeforeFrom;
    std::map<uint32_t, BinGuidStr_t> imageGuids;   // image id to its application GUID
    std::map<BinGuidStr_t, JobInfo_t> latestJobs;  // application to its latest job
    Utils::BitMappedValue hostImages;              // the host's; the view only empties it
};

// One job (and realm set) of a request; a job id of 0 applies no filter.
struct JobIdFilter {
    // The cursor must stand on an image: same job, same realm set, and with
    // type1Only also Type bit 0x1.
    bool IsImgInFilter(ImageTableCursor& image) const;

    uint64_t jobId = 0;
    uint32_t realmSetNumber = 0;
    bool type1Only = false;
};

// One block-level job of a cycle.
struct blocklevel_info_t {
    blocklevel_info_t() = default;
    blocklevel_info_t(uint32_t imageId, const Kel::SnapJobDetails& details) : imageId(imageId), details(details) {}
    blocklevel_info_t(const blocklevel_info_t&) = default;
    blocklevel_info_t& operator=(const blocklevel_info_t&) = default;

    uint32_t imageId = 0;
    Kel::SnapJobDetails details;  // job id, backup level, start time
};

// What the system-state query keeps of one archive-file record.
struct AfileData_t {
    AfileData_t(uint32_t afileId, uint32_t imageId, uint32_t flags, uint16_t idxFlags)
        : afileId(afileId), imageId(imageId), flags(flags), idxFlags(idxFlags) {}

    uint32_t afileId;
    uint32_t imageId;
    uint32_t flags;
    uint16_t idxFlags;
};

// A browse or restore request as the validity selections read it.
struct ValidityParam_t {
    uint64_t fromTime = 0;  // archive files created earlier are skipped
    uint64_t toTime = 0;    // inclusive end of the window
    // When not empty: the applications to consider, each with the start of
    // its latest cycle (0: no limit), compared as unsigned.
    std::map<BinGuidStr_t, int64_t> latestCycleStart;
    bool skipSnapAfiles = false;
    bool includeAgedAfiles = false;
    bool skipPseudoBlockLevelAfiles = false;
    bool skipBlockLevelJobs = false;
    bool committedJobsOnly = false;
    std::vector<databrowse::AFileFilterEntry> afileList;  // when not empty, only these
    JobIdFilter jobIdFilter;
    bool skipType8Jobs = false;
    bool includeInvalidAfiles = false;
    bool latestCycleByEndTime = false;
    bool skipSnapWithCatalogedCopy = false;
    bool allowUncommittedJobs = false;
};

// The system-state query's request, rewritten with its answer.
struct VersionFilters_t {
    Utils::BitMappedValue afiles;  // in: valid for the browse; out: selected
    Utils::BitMappedValue images;  // in: valid for the browse; out: examined
};

}  // namespace I2
