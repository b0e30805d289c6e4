// Validity selection of the job view: one fixture database of 20 jobs and 40
// archive files (three applications, full and incremental jobs, snapshots,
// aged, invalid, pruned and uncommitted ones) against a table of requests
// with the archive files and jobs each must select; then the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {
namespace {

using Test::AfileRow;
using Test::ImageRow;

// Each application GUID is 16 copies of one of these bytes, so Latest can name the application
// from the first byte alone.
constexpr unsigned char A = 0xA1, B = 0xB2, C = 0xC3;
constexpr uint32_t kCommitted = ImageFlag::COMMITTED;

BinGuidStr_t Guid(unsigned char b) {
    char bytes[16];
    memset(bytes, b, sizeof bytes);
    return BinGuidStr_t(bytes);
}

// "1 2 ... n" without the given ids.
std::string AllExcept(uint32_t n, std::set<uint32_t> without) {
    // For example AllExcept(5, {2, 4}) gives "1 3 5", the same space-separated form that
    // getValidIds(' ') produces.
    std::string text;
    for (uint32_t i = 1; i <= n; ++i) {
        if (without.count(i) != 0) continue;
        if (!text.empty()) text += ' ';
        text += std::to_string(i);
    }
    return text;
}

class CommonViewValidityTest : public Test::CommonViewFixture {
protected:
    // Job i (image i, job id 100 + i) starts at 1000 i and ends 500 later;
    // its archive files are 2i - 1 and 2i (numbers 1000 + id), created 10
    // and 20 seconds after the start. Image 19 is a second image of job 118.
    void BuildFixture() {
        struct Job {
            uint32_t type, flags;
            unsigned char guid;
            uint32_t endTime = 0;  // 0: 1000 i + 500
        };
        const Job jobs[20] = {
            {0x2, kCommitted, A},                                 // 1 full
            {0x4, kCommitted, A},                                 // 2
            {0x4, kCommitted | ImageFlag::AGED, A},               // 3
            {0x2, kCommitted, A},                                 // 4 full
            {0x4, kCommitted, A},                                 // 5
            {0x2, kCommitted, B},                                 // 6 full
            {0x4, kCommitted | ImageFlag::PRUNED, B},             // 7 pruned
            {0x2, kCommitted, B},                                 // 8 full
            {0x4, ImageFlag::IN_PROGRESS, B, 0xFFFFFFFF},         // 9 running (end 0)
            {0x8, 0, B},                                          // 10 uncommitted full (0x8)
            {0x42, kCommitted, C},                                // 11 block-level full
            {0x44, kCommitted, C},                                // 12 block-level
            {0x8, kCommitted, C},                                 // 13 full 0x8
            {0x404, kCommitted, C},                               // 14 spool-copy snapshots
            {0x4, kCommitted | ImageFlag::INVALID, C},            // 15
            {0x3, kCommitted, A},                                 // 16 type 1
            {0x24, kCommitted, B},                                // 17 live
            {0x4, kCommitted, A},                                 // 18 snapshots
            {0x804, kCommitted, A},                               // 19 cataloged copy of job 118
            {0x4, kCommitted, C},                                 // 20
        };
        for (uint32_t i = 1; i <= 20; ++i) {
            const Job& j = jobs[i - 1];
            // Job 4 gets start 4000 and end 4500; job 9's 0xFFFFFFFF becomes end time 0, the mark
            // of a running job.
            const uint32_t end = j.endTime == 0 ? 1000 * i + 500 : j.endTime == 0xFFFFFFFF ? 0 : j.endTime;
            // Images 18 and 19 both carry job id 118, which the job-id cases and the latest-job
            // order rely on.
            const uint64_t jobId = i == 19 ? 118 : 100 + i;
            // The constant 1 is the realm set, so the cases that ask for realm set 2 select
            // nothing.
            AddImage({i, jobId, 1, j.type, j.flags, 1000 * i, end, j.guid});
        }
        for (uint32_t id = 1; id <= 40; ++id) {
            // Archive files pair up per job: ids 1 and 2 belong to job 1, and ids 39 and 40 to job
            // 20.
            const uint32_t job = (id + 1) / 2;
            uint32_t flags = 0;
            uint16_t idxFlags = 0;
            // Through job = (id + 1) / 2, the snapshot files 11, 27 and 35 belong to jobs 6, 14
            // and 18, and the pseudo-block-level file 21 belongs to job 11.
            switch (id) {
            case 2: flags = AfileFlag::AGED; break;
            case 4: flags = AfileFlag::INVALID; break;
            case 9: idxFlags = AfileIdxFlag::PRUNE_MARK; break;
            case 11: case 27: case 35: flags = AfileFlag::SNAP; break;
            case 21: flags = AfileFlag::PSEUDO_BLOCK_LEVEL; break;
            default: break;
            }
            // Odd ids are created 10 s and even ids 20 s after their job starts: id 11 in job 6 is
            // created at 6010.
            AddAfile({id, 1000u + id, 1, job, flags, idxFlags, 0, 1000ull * job + (id % 2 == 1 ? 10 : 20)});
        }
    }

    // Renders latestJobs in the map's order as letter, colon and image id, with L for a live job,
    // each entry followed by a space.
    static std::string Latest(const ImageFilter& f) {
        std::string text;
        for (const auto& [guid, job] : f.latestJobs) {
            text += std::string(1, guid.guid[0] == A ? 'A' : guid.guid[0] == B ? 'B' : 'C') + ":" +
                    std::to_string(job.imageId) + (job.live ? "L " : " ");
        }
        return text;
    }
};

TEST_F(CommonViewValidityTest, RequestsAgainstFixtureDatabase) {
    BuildFixture();
    struct Case {
        const char* name;
        std::function<void(ValidityParam_t&, std::set<uint32_t>&)> setUp;
        std::string afiles, images;
    };
    // By default the selection leaves out aged 2, invalid 4, prune-marked 9, both files 13 and 14
    // of pruned job 7, and snapshot 27 of spool-copy job 14, so 34 remain.
    const std::string all = AllExcept(40, {2, 4, 9, 13, 14, 27});
    // Image 9, still running with end time 0, is the only image the default request leaves out.
    const std::string allImages = AllExcept(20, {9});
    // Traced against the fixture: allowing uncommitted jobs brings back running job 9's files 17
    // and 18 but not files 19 and 20 of full 0x8 job 10; including invalid files brings back 4;
    // job 118 spans images 18 and 19, giving files 35 to 38; job 116 is image 16, whose type 0x3
    // has bit 0x1; a cataloged copy drops snapshot 35, because job 118 also has image 19 of type
    // 0x804; type1Only without a job id brings back snapshot 27; the copy set still loses aged 2
    // and pruned-job file 13.
    const Case cases[] = {
        {"defaults", [](ValidityParam_t&, std::set<uint32_t>&) {}, all, allImages},
        {"committed only, no snapshots, aged included",
         [](ValidityParam_t& p, std::set<uint32_t>&) {
             // This drops the files 17 to 20 of uncommitted jobs 9 and 10 and the snapshots 11 and
             // 35, while aged file 2 comes back.
             p.committedJobsOnly = p.skipSnapAfiles = p.includeAgedAfiles = true;
         },
         AllExcept(40, {4, 9, 11, 13, 14, 17, 18, 19, 20, 27, 35}), AllExcept(20, {9, 10})},
        {"uncommitted allowed except full 0x8",
         [](ValidityParam_t& p, std::set<uint32_t>&) { p.committedJobsOnly = p.allowUncommittedJobs = true; },
         AllExcept(40, {2, 4, 9, 13, 14, 19, 20, 27}), AllExcept(20, {9, 10})},
        {"invalid included",
         [](ValidityParam_t& p, std::set<uint32_t>&) { p.includeInvalidAfiles = true; }, AllExcept(40, {2, 9, 13, 14, 27}),
         allImages},
        {"window ends inclusive",
         [](ValidityParam_t& p, std::set<uint32_t>&) {
             // File 8 (4020) and file 15 (8010) sit on the window's ends and are kept, files 10,
             // 11 and 12 fall inside, and file 16 (8020) lies past it; files 9, 13 and 14 stay out
             // as in the defaults. The expected images are those that end by 8010: image 7 ends at
             // 7500 and image 8 at 8500.
             p.fromTime = 4020;
             p.toTime = 8010;
         },
         "8 10 11 12 15", "1 2 3 4 5 6 7"},
        {"latest cycles",
         [](ValidityParam_t& p, std::set<uint32_t>&) { p.latestCycleStart = {{Guid(A), 4000}, {Guid(B), 0}}; },
         "7 8 10 11 12 15 16 17 18 19 20 31 32 33 34 35 36 37 38", "1 2 3 4 5 6 7 8 10 16 17 18 19"},
        {"latest cycles by end time",
         [](ValidityParam_t& p, std::set<uint32_t>&) {
             // A's cycle starts at 4000 and B's at 0, so A's files from jobs 1 to 3 drop out, and
             // so does every file of application C, which has no entry; ordering by end time
             // changes only the image list, which shrinks to A's images from job 4 on.
             p.latestCycleStart = {{Guid(A), 4000}, {Guid(B), 0}};
             p.latestCycleByEndTime = true;
         },
         "7 8 10 11 12 15 16 17 18 19 20 31 32 33 34 35 36 37 38", "4 5 16 18 19"},
        {"by end time without cycles: no job",
         [](ValidityParam_t& p, std::set<uint32_t>&) { p.latestCycleByEndTime = true; }, all, ""},
        {"one job, both its images",
         [](ValidityParam_t& p, std::set<uint32_t>&) { p.jobIdFilter = {118, 1, false}; }, "35 36 37 38", allImages},
        {"one job of the wrong realm set",
         [](ValidityParam_t& p, std::set<uint32_t>&) { p.jobIdFilter = {118, 2, false}; }, "", allImages},
        {"type-1 job only", [](ValidityParam_t& p, std::set<uint32_t>&) { p.jobIdFilter = {116, 1, true}; }, "31 32",
         allImages},
        {"snapshot with a cataloged copy",
         [](ValidityParam_t& p, std::set<uint32_t>&) { p.skipSnapWithCatalogedCopy = true; },
         AllExcept(40, {2, 4, 9, 13, 14, 27, 35}), allImages},
        {"type-1 filter keeps spool-copy snapshots",
         [](ValidityParam_t& p, std::set<uint32_t>&) { p.jobIdFilter = {0, 0, true}; }, AllExcept(40, {2, 4, 9, 13, 14}),
         allImages},
        {"block level, pseudo block level and 0x8 skipped",
         [](ValidityParam_t& p, std::set<uint32_t>&) {
             // Block-level jobs 11 and 12 lose files 21 to 24, and jobs 10 and 13 of type 0x8 lose
             // files 19, 20, 25 and 26; the image list drops only images 11 and 12.
             p.skipBlockLevelJobs = p.skipPseudoBlockLevelAfiles = p.skipType8Jobs = true;
         },
         AllExcept(40, {2, 4, 9, 13, 14, 19, 20, 21, 22, 23, 24, 25, 26, 27}), AllExcept(20, {9, 11, 12})},
        {"archive-file list: number and realm set must match",
         [](ValidityParam_t& p, std::set<uint32_t>&) {
             // Archive numbers are 1000 + id: 1001 and 1003 select ids 1 and 3, 1005 names realm
             // set 2 and is refused, and 1004 is invalid file 4, which is dropped as in the
             // defaults.
             for (auto [realm, number] : {std::pair{1, 1001}, {1, 1003}, {2, 1005}, {1, 1004}}) {
                 databrowse::AFileFilterEntry e;
                 e.set_realm_set_id(realm);
                 e.set_afile_number(number);
                 p.afileList.push_back(e);
             }
         },
         "1 3", allImages},
        {"archive files of the copy",
         [](ValidityParam_t&, std::set<uint32_t>& copy) { copy = {1, 2, 3, 13, 40}; }, "1 3 40", allImages},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ValidityParam_t param;
        // Every case starts from a window open up to UINT64_MAX, and the cases narrow it in setUp.
        param.toTime = UINT64_MAX;
        std::set<uint32_t> copy;
        c.setUp(param, copy);
        AfileFilter afiles;
        // The value -1 shows whether the call wrote the count.
        int32_t count = -1;
        ASSERT_FALSE(m_view.GetValidAfileList(param, afiles, copy, count).IsError());
        EXPECT_EQ(c.afiles, afiles.validAfiles.getValidIds(' '));
        EXPECT_EQ(afiles.validAfiles.getCount(), static_cast<uint64_t>(count));
        // The bitmap is sized one past the highest id, so 40 archive files give 41; the image
        // bitmap below gets 21 for 20 images.
        EXPECT_EQ(41u, afiles.validAfiles.getMaxSize());
        size_t perImage = 0;
        for (const auto& [image, ids] : afiles.imageAfiles) {
            // Each archive file listed under an image must belong to it by (id + 1) / 2, and
            // together the lists must hold exactly count ids.
            for (uint32_t id : ids) EXPECT_EQ(image, (id + 1) / 2);
            perImage += ids.size();
        }
        EXPECT_EQ(static_cast<size_t>(count), perImage);

        ImageFilter images;
        ASSERT_FALSE(m_view.GetValidImageList(param, images, afiles).IsError());
        EXPECT_EQ(c.images, images.validImages.getValidIds(' '));
        EXPECT_EQ(21u, images.validImages.getMaxSize());
    }
}

TEST_F(CommonViewValidityTest, SnapshotsLatestJobsAndRatio) {
    BuildFixture();
    ValidityParam_t param;
    param.toTime = UINT64_MAX;
    std::set<uint32_t> copy;
    AfileFilter afiles;
    ASSERT_FALSE(m_view.GetValidAfileList(param, afiles, copy).IsError());
    // Only snapshots 11 and 35 are recorded, because 27 is not in the default selection.
    ASSERT_EQ(2u, afiles.snapAfiles.size());
    // Archive 11 is in job 6 of application B and was created at 6000 + 10.
    EXPECT_EQ(6010u, afiles.snapAfiles.at(11).creationTime);
    EXPECT_EQ(Guid(B), afiles.snapAfiles.at(11).appGuid);
    EXPECT_EQ(Guid(A), afiles.snapAfiles.at(35).appGuid);
    // By default 34 of the 40 archive files are selected.
    EXPECT_FLOAT_EQ(34.0f / 40.0f, afiles.selectedRatio);

    ImageFilter images;
    ASSERT_FALSE(m_view.GetValidImageList(param, images, afiles).IsError());
    // Job 118's images: the cataloged copy (higher Type) comes first in the scan.
    EXPECT_EQ("A:19 B:17L C:20 ", Latest(images));
    // There are as many GUID entries as images selected by default, which is 19.
    EXPECT_EQ(19u, images.imageGuids.size());
    EXPECT_EQ(Guid(C), images.imageGuids.at(11));

    // The filters are reused and their contents replaced, not merged, so C:20 from the first run
    // is gone. Images 1 to 3 end at 1500, 2500 and 3500, all before 4020, while image 4 ends at
    // 4500.
    param.fromTime = 4020;
    param.toTime = 8010;
    ASSERT_FALSE(m_view.GetValidAfileList(param, afiles, copy).IsError());
    ASSERT_FALSE(m_view.GetValidImageList(param, images, afiles).IsError());
    EXPECT_EQ("1 2 3", images.imagesEndedBeforeFrom.getValidIds(' '));
    EXPECT_EQ("A:5 B:6 ", Latest(images));
}

TEST_F(CommonViewValidityTest, FailedSelectionsAdmitNothing) {
    ValidityParam_t param;
    param.toTime = UINT64_MAX;
    std::set<uint32_t> copy;
    AfileFilter afiles;
    int32_t count = -1;
    // The filter is pre-filled so the test can see that a failed selection clears what was there.
    afiles.validAfiles.reset(3);
    afiles.validAfiles.setId(1);

    // Empty tables.
    CKoError err = m_view.GetValidAfileList(param, afiles, copy, count);
    // With empty tables, the call that takes a count reports not found and sets the count to 0;
    // the bitmap keeps a size but has id 1 cleared. The call without a count reports kNoData
    // instead.
    EXPECT_EQ(ErrorCode::kNotFound, err.GetErrNo());
    EXPECT_EQ("INFO: Unable to get max afile id. Possiby afile table is empty.", err.GetMessage());
    EXPECT_EQ(0, count);
    EXPECT_NE(0u, afiles.validAfiles.getMaxSize());
    EXPECT_FALSE(afiles.validAfiles.isIdSet(1));
    EXPECT_EQ(ErrorCode::kNoData, m_view.GetValidAfileList(param, afiles, copy).GetErrNo());
    ImageFilter images;
    err = m_view.GetValidImageList(param, images, afiles);
    EXPECT_EQ(ErrorCode::kNotFound, err.GetErrNo());
    EXPECT_EQ("INFO: Unable to get max image id. Possiby image table is empty.", err.GetMessage());
    EXPECT_NE(0u, images.validImages.getMaxSize());
    EXPECT_FALSE(images.validImages.isIdSet(1));

    // A job record missing after one archive file was selected: the error,
    // not success with half an answer.
    AddImage({1, 101, 1, 0x2, kCommitted, 1000, 1500});
    // Archive 2 points at job 7, which has no image record, so the scan fails after archive 1 has
    // already been accepted.
    AddAfile({1, 1001, 1, 1});
    AddAfile({2, 1002, 1, 7});
    err = m_view.GetValidAfileList(param, afiles, copy, count);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("Failed to get Image record for image id [7]", err.GetMessage());
    EXPECT_EQ(0, count);
    // The bitmap keeps size 3 for highest id 2, yet it holds no ids and no per-image lists, so
    // nothing of the half-finished scan survives.
    EXPECT_EQ(3u, afiles.validAfiles.getMaxSize());
    EXPECT_EQ(0u, afiles.validAfiles.getCount());
    EXPECT_TRUE(afiles.imageAfiles.empty());
    err = m_view.GetValidAfileList(param, afiles, copy);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ(0u, afiles.validAfiles.getCount());

    // Quit before the first record.
    m_job.SetQuitJob(true);
    // With the quit flag set, the scan stops before any record and leaves the selection empty;
    // both overloads fail.
    err = m_view.GetValidAfileList(param, afiles, copy, count);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("Quit flag received.", err.GetMessage());
    EXPECT_EQ(0u, afiles.validAfiles.getCount());
    EXPECT_NE(0u, afiles.validAfiles.getMaxSize());
    EXPECT_EQ(ErrorCode::kGeneralFailure, m_view.GetValidAfileList(param, afiles, copy).GetErrNo());
    // Without job information nothing can ask to quit.
    m_view.SetJobInfo(nullptr);
    // With the job detached, restricting the list to archive 1001 in realm set 1 keeps away from
    // the missing job 7; 1 of the 2 archive files gives a ratio of 0.5.
    param.afileList.resize(1);
    param.afileList[0].set_afile_number(1001);
    param.afileList[0].set_realm_set_id(1);
    ASSERT_FALSE(m_view.GetValidAfileList(param, afiles, copy).IsError());
    EXPECT_EQ("1", afiles.validAfiles.getValidIds(' '));
    EXPECT_FLOAT_EQ(0.5f, afiles.selectedRatio);
}

}  // namespace
}  // namespace I2
