// The job view's narrower selections: the block-level cycle, archive files by
// application, archive files of given jobs, the job-list check and the
// system-state archive files of a browse.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "platform/base/ErrorCodes.h"
#include "platform/msg/XRMessageBase.h"

namespace I2 {
namespace {

using Test::AfileRow;
using Test::GuidText;
using Test::ImageRow;

// Flag value that most rows below carry, so that only the extra flags in a row decide its outcome.
constexpr uint32_t kCommitted = ImageFlag::COMMITTED;

// Builds a binary GUID from 16 bytes that all equal b, the same pattern AddImage writes from
// ImageRow::guid. Guid(0xA1) therefore names the application of every row that keeps the default
// guid.
BinGuidStr_t Guid(unsigned char b) {
    char bytes[16];
    memset(bytes, b, sizeof bytes);
    return BinGuidStr_t(bytes);
}

class CommonViewSelectTest : public Test::CommonViewFixture {
protected:
    // Renders each job returned for application `guid` as "imageId/start/level ", with "-" when
    // the job has no backup level, in the order the view returns them. For example, image 5
    // starting at 400 at level 2 gives "5/400/2 ".
    std::string Cycle(unsigned char guid, bool withoutType1, const ImageFilter& filter = ImageFilter()) {
        std::vector<blocklevel_info_t> jobs;
        // The view is handed a copy, so the caller's filter stays as given.
        ImageFilter f = filter;
        EXPECT_FALSE(m_view.GetLatestCycleJobInfoForBlkLvl(Guid(guid), f, jobs, withoutType1).IsError());
        std::string text;
        for (const blocklevel_info_t& j : jobs) {
            text += std::to_string(j.imageId) + "/" + std::to_string(j.details.start_time()) + "/" +
                    (j.details.has_backup_level() ? std::to_string(j.details.backup_level()) : "-") + " ";
        }
        return text;
    }
};

// Going by the expected strings, rows typed bl|0x4 report level 2, bl|0x2 level 1 and bl|0x8 level
// 14. Rows 6 to 10 are each left out of the first walk for the reason noted beside them.
TEST_F(CommonViewSelectTest, BlockLevelCycle) {
    const uint32_t bl = ImageType::BLOCK_LEVEL;
    AddImage({1, 11, 1, bl | 0x4, kCommitted, 100});
    AddImage({2, 12, 1, bl | 0x2, kCommitted, 200});
    AddImage({3, 13, 1, bl | 0x4, kCommitted, 300});
    AddImage({4, 14, 1, bl | 0x4, kCommitted, 400});
    AddImage({5, 15, 1, bl | 0x4, kCommitted, 400});                       // same start: higher id wins
    AddImage({6, 16, 1, bl | 0x4, kCommitted | ImageFlag::PRUNED, 500});   // pruned
    AddImage({7, 17, 1, bl | 0x4, kCommitted | ImageFlag::INVALID, 600});  // invalid
    AddImage({8, 18, 1, 0x4, kCommitted, 700});                            // not block level
    AddImage({9, 19, 1, bl | 0x4, kCommitted, 800, 0, 0xB2});              // other application
    AddImage({10, 20, 1, bl | 0x5, kCommitted, 900});                      // type 1
    AddImage({11, 21, 1, bl, kCommitted, 50});                             // no level bit

    // Newest first among the valid block-level rows of application A1, excluding row 10: 5 wins
    // over 4 on their shared start 400, then 3, then 2. The walk ends at 2, the level-1 row, so
    // the older rows 1 and 11 are not listed.
    EXPECT_EQ("5/400/2 3/300/2 2/200/1 ", Cycle(0xA1, true));
    // When row 10 is allowed, it is the newest row and comes back alone, reported at level 2.
    EXPECT_EQ("10/900/2 ", Cycle(0xA1, false));
    // The filter admits only images 1, 3 and 11. None of them is level 1, so the walk never ends
    // early and returns all three.
    ImageFilter filter;
    filter.validImages.reset(11);
    filter.validImages.setId(1);
    filter.validImages.setId(3);
    filter.validImages.setId(11);
    EXPECT_EQ("3/300/2 1/100/2 11/50/- ", Cycle(0xA1, true, filter));  // no full: all, newest first
    // Row 12 at start 350 now follows 5 and ends the walk there. Rows 3 and 2 are no longer
    // listed.
    AddImage({12, 22, 1, bl | 0x8, kCommitted, 350});
    EXPECT_EQ("5/400/2 12/350/14 ", Cycle(0xA1, true));
}

TEST_F(CommonViewSelectTest, ArchiveFilesBySubclient) {
    std::map<std::string, Utils::BitMappedValue> byApp;
    // Empty tables add no entry to the map.
    ASSERT_FALSE(m_view.GetAfilesForSubclient(byApp).IsError());
    EXPECT_TRUE(byApp.empty());

    AddImage({1, 11, 1, 0x2, kCommitted});
    AddImage({2, 12, 1, 0x2, kCommitted | ImageFlag::PRUNED, 0, 0, 0xB2});
    // Archive file 1 carries INVALID and still appears in the expected "1 3", so archive-file
    // flags do not filter here.
    AddAfile({1, 101, 1, 1, AfileFlag::INVALID});
    AddAfile({2, 102, 1, 2, AfileFlag::AGED, AfileIdxFlag::PRUNE_MARK});
    AddAfile({3, 103, 1, 1});
    AddAfile({4, 104, 1, 9});  // its job record is missing: left out
    // An entry already in the map is kept as it is. The id 2 does not appear in it afterwards.
    byApp[GuidText(0xB2)] = Utils::BitMappedValue(1);  // brought in: too small for id 2
    ASSERT_FALSE(m_view.GetAfilesForSubclient(byApp).IsError());
    ASSERT_EQ(2u, byApp.size());
    EXPECT_EQ("1 3", byApp[GuidText(0xA1)].getValidIds(' '));
    // The bitmap is sized 5 while the largest archive-file id in the table is 4.
    EXPECT_EQ(5u, byApp[GuidText(0xA1)].getMaxSize());
    EXPECT_EQ("", byApp[GuidText(0xB2)].getValidIds(' '));
    // Once the entry is erased, the call builds a new one holding id 2, even though image 2 is
    // pruned and the archive file is AGED and prune-marked.
    byApp.erase(GuidText(0xB2));
    ASSERT_FALSE(m_view.GetAfilesForSubclient(byApp).IsError());
    EXPECT_EQ("2", byApp[GuidText(0xB2)].getValidIds(' '));
}

TEST_F(CommonViewSelectTest, ArchiveFilesOfJobs) {
    std::vector<int64_t> jobIds{11, 13};
    std::vector<uint32_t> afiles{99};
    CKoError err = m_view.SelectAFilesForJobs(jobIds, false, afiles);
    // No image holds job 11 or 13. The error names the view's "common" directory.
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("Unable to find any source JobId in [" + m_dir.file("common") + "]", err.GetMessage());
    // Any stored image of a listed job passes the first check. The next failure comes from reading
    // the largest id of the still-empty archive-file table.
    AddImage({1, 11, 1, 0x2, ImageFlag::INVALID});  // flags of the job do not matter
    err = m_view.SelectAFilesForJobs(jobIds, false, afiles);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    // The message begins with this text. The engine's error number follows it.
    EXPECT_EQ(0u, err.GetMessage().find("Failed to get Maximum afile id from afile table, ctree error ["));

    // Job 11 has images 1 (realm set 1) and 2 (realm set 2). Image 3 is job 12, which was not
    // asked for, and job 13 stays absent without causing an error.
    AddImage({2, 11, 2, 0x2, kCommitted});
    AddImage({3, 12, 1, 0x2, kCommitted});
    AddAfile({1, 101, 1, 1});
    AddAfile({2, 102, 1, 2, AfileFlag::SNAP});
    AddAfile({3, 103, 1, 3});
    AddAfile({4, 104, 1, 2, AfileFlag::INVALID});
    AddAfile({5, 105, 1, 2, 0, AfileIdxFlag::PRUNE_MARK});
    AddAfile({6, 106, 1, 2});
    ASSERT_FALSE(m_view.SelectAFilesForJobs(jobIds, false, afiles).IsError());
    // Results are appended after the 99 already in the vector. Archive file 1 comes from image 1
    // and 6 from image 2. File 2 (SNAP), 4 (INVALID) and 5 (prune mark) are left out, and so is 3,
    // which belongs to job 12.
    EXPECT_EQ((std::vector<uint32_t>{99, 1, 6}), afiles);
    afiles.clear();
    // With the flag set, only the SNAP archive file of the asked jobs comes back.
    ASSERT_FALSE(m_view.SelectAFilesForJobs(jobIds, true, afiles).IsError());
    EXPECT_EQ(std::vector<uint32_t>{2}, afiles);
}

TEST_F(CommonViewSelectTest, JobListCheck) {
    Utils::data_req req;
    // An empty request succeeds and finds nothing.
    ASSERT_FALSE(m_view.ValidateReqwithDb(req).IsError());
    EXPECT_EQ(0, req.found.jobs_size());

    AddImage({1, 10, 2, 0x2, kCommitted});                                      // only under realm set 2
    AddImage({2, 20, 1, 0x2, kCommitted | ImageFlag::PRUNED});                  // pruned
    AddImage({3, 30, 1, 0x2, ImageFlag::SOFT_COMMITTED});                       // soft
    AddImage({4, 40, 1, 0x2, kCommitted | ImageFlag::AGED});                    // aged
    AddImage({5, 50, 1, 0x3, kCommitted});                                      // type 1 only
    AddImage({6, 60, 1, 0x102, kCommitted});                                    // 0x100
    AddImage({7, 70, 1, 0x2, kCommitted | ImageFlag::INVALID});                 // invalid
    struct Case {
        const char* name;
        // watermark is the job's high watermark. largestValue should rise to it only when the job
        // is found and the watermark is above the seeded 3.
        int64_t job, realmSet, type1, skip100, watermark;
        bool includeAged, softCommit, wantFound, wantPrunedSeen;
    };
    const Case cases[] = {
        {"higher realm set counts", 10, 1, 0, 0, 7, false, false, true, false},
        {"pruned", 20, 1, 0, 0, 0, false, false, false, true},
        {"soft commit refused", 30, 1, 0, 0, 0, false, false, false, false},
        {"soft commit accepted", 30, 1, 0, 0, 0, false, true, true, false},
        {"aged refused", 40, 1, 0, 0, 0, false, false, false, false},
        {"aged accepted", 40, 1, 0, 0, 0, true, false, true, false},
        {"type 1 asked", 50, 1, 1, 0, 0, false, false, true, false},
        {"type 1 not asked", 50, 1, 0, 0, 0, false, false, false, false},
        {"0x100 skipped", 60, 1, 0, 1, 0, false, false, false, false},
        {"0x100 allowed", 60, 1, 0, 0, 0, false, false, true, false},
        {"invalid", 70, 1, 0, 0, 0, false, false, false, false},
        {"absent", 80, 1, 0, 0, 0, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Utils::data_req r;
        r.includeAged = c.includeAged;
        r.acceptSoftCommit = c.softCommit;
        // Seeded to 3 so the check at the end can tell a raised value from an untouched one.
        r.largestValue = 3;
        databrowse::JobInfo* j = r.request.add_jobs();
        j->set_alternate_job_id(c.job);
        // The stored jobs match on alternate_job_id. job_id 999 matches no row, so every found
        // case shows that the alternate id is the one looked up.
        j->set_job_id(999);
        j->set_realm_set_number(c.realmSet);
        if (c.type1) j->set_type1_only(c.type1);
        if (c.skip100) j->set_exclude_type_0x100(c.skip100);
        j->set_high_watermark(c.watermark);
        CKoError err = m_view.ValidateReqwithDb(r);
        // Each request holds one job, so the job lands in exactly one of found and notFound, and
        // the call errs exactly when the job is not found.
        EXPECT_EQ(c.wantFound, !err.IsError());
        EXPECT_EQ(c.wantFound ? 1 : 0, r.found.jobs_size());
        EXPECT_EQ(c.wantFound ? 0 : 1, r.notFound.jobs_size());
        EXPECT_EQ(c.wantPrunedSeen, r.prunedSeen);
        // For example, "higher realm set counts" is found with watermark 7 and raises 3 to 7.
        // Every other case leaves the value at 3.
        EXPECT_EQ(c.wantFound && c.watermark > 3 ? c.watermark : 3, r.largestValue);
        if (!c.wantFound) {
            EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
            EXPECT_EQ("Jobs [" + SerializeText(r.notFound) + "] not found in Db", err.GetMessage());
        }
    }
}

TEST_F(CommonViewSelectTest, SystemStateArchiveFiles) {
    // Image and archive-file flag combinations for system-state jobs. An archive file counts only
    // when it also carries SYSTEM_STATE_VALID.
    const uint32_t ss = kCommitted | ImageFlag::SYSTEM_STATE;
    const uint32_t full = AfileFlag::SYSTEM_STATE_FULL | AfileFlag::SYSTEM_STATE_VALID;
    const uint32_t nonFull = AfileFlag::SYSTEM_STATE_NON_FULL | AfileFlag::SYSTEM_STATE_VALID;
    AddImage({1, 10, 1, 0x2, ss});                    // legacy: no system-state bits on its archive files
    AddImage({2, 20, 1, 0x2, ss});                    // full
    AddImage({3, 30, 1, 0x4, ss});                    // full and non-full
    AddImage({4, 40, 1, 0x4, kCommitted});            // not system state
    AddImage({5, 50, 1, 0x4, ss | ImageFlag::AGED});  // aged
    AddImage({6, 60, 1, 0x4, ss});                    // nothing collected
    AddAfile({1, 101, 1, 1});
    AddAfile({2, 102, 1, 1});
    AddAfile({3, 201, 1, 2, full});
    AddAfile({4, 202, 1, 2, AfileFlag::SYSTEM_STATE_FULL});  // not valid: ignored
    AddAfile({5, 301, 1, 3, full});
    AddAfile({6, 302, 1, 3, nonFull});
    AddAfile({7, 303, 1, 3, nonFull | AfileFlag::INVALID});
    AddAfile({8, 401, 1, 4, full});
    AddAfile({9, 501, 1, 5, full});

    struct Case {
        const char* name;
        std::vector<uint32_t> images, afiles;  // empty: admit every id
        std::string wantImages, wantAfiles;
        bool wantFull;
    };
    // Case 2: images 6, 3 and 1 are admitted. Image 6 has no archive files. Image 3 contributes 5
    // and 6 but not 7, which is invalid. The legacy image 1 adds 1 and 2 and ends the walk with
    // full set. Archive files 3, 4, 8 and 9 are cleared.
    const Case cases[] = {
        {"everything admitted: stops at the full job", {}, {}, "", "", true},
        {"full job left out: the legacy job ends the walk", {1, 3, 6}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, "1 3 6", "1 2 5 6",
         true},
        {"legacy job gives archive files the filter refuses", {1}, {1}, "1", "1 2", true},
        {"nothing admitted ends nowhere", {1, 2, 3}, {8}, "1 2 3", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionFilters_t f;
        if (!c.images.empty()) {
            f.images.reset(9);
            for (uint32_t id : c.images) f.images.setId(id);
        }
        if (!c.afiles.empty()) {
            f.afiles.reset(9);
            for (uint32_t id : c.afiles) f.afiles.setId(id);
        }
        // Seeded to the opposite of the expected value, so the check proves that the call writes
        // it.
        bool foundFull = !c.wantFull;
        ASSERT_FALSE(m_view.FetchLatestSystemStateJobAfiles(f, 77, foundFull).IsError());
        EXPECT_EQ(c.wantImages, f.images.getValidIds(' '));
        EXPECT_EQ(c.wantAfiles, f.afiles.getValidIds(' '));
        EXPECT_EQ(c.wantFull, foundFull);
        if (!c.images.empty()) {
            EXPECT_EQ(11u, f.images.getMaxSize());
        }
    }
}

}  // namespace
}  // namespace I2
