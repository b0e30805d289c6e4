// Job records of the job view: creation, the state transitions of commit,
// failure, validation, cataloging and extent validation, and the lookups and
// state queries over them.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {
namespace {

using Test::AfileRow;
using Test::ImageRow;

// The tests seed image and archive-file rows with AddImage and AddAfile, set the current job with
// SetJob and m_job, and read rows back with Image and Afile.
class CommonViewJobsTest : public Test::CommonViewFixture {
protected:
    // Every message carries the same app GUID text, and its stored form is what
    // GetImageCreatesOneRecordPerJobKey compares with 0xA1.
    Indexing::JobInfo JobMessage(uint64_t jobId, uint32_t realmSet, uint32_t type, uint32_t jobFlags = 0) {
        Indexing::JobInfo msg;
        msg.set_job_id(jobId);
        msg.set_realm_set_number(realmSet);
        msg.set_backup_type(type);
        msg.set_job_flags(jobFlags);
        msg.set_app_guid("a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1");
        return msg;
    }
};

// ---- creation -------------------------------------------------------------------

TEST_F(CommonViewJobsTest, GetImageCreatesOneRecordPerJobKey) {
    Indexing::JobInfo plain = JobMessage(100, 1, 0x2);
    const uint32_t id = m_view.GetImage(&plain);
    // The first image record gets id 1 and also becomes the view's current image.
    ASSERT_EQ(1u, id);
    EXPECT_EQ(1u, m_view.GetCurrentImageId());
    ImageRow row = Image(id);
    EXPECT_EQ(0x2u, row.flags);
    EXPECT_EQ(0x2u, row.type);
    EXPECT_EQ(0u, row.startTime);
    EXPECT_EQ(0xA1, row.guid);
    // A second request for the same job id, realm set and type returns the same record.
    EXPECT_EQ(id, m_view.GetImage(&plain));

    Indexing::JobInfo marked = JobMessage(100, 1, 0x4, 0x80);
    // Type 0x4 is a new key for the same job, so a new record (id 2) is created. Job flag 0x80
    // adds 0x10 to the in-progress 0x2, which gives flags 0x12.
    const uint32_t second = m_view.GetImage(&marked);
    EXPECT_EQ(2u, second);
    EXPECT_EQ(0x12u, Image(second).flags);

    // An existing record is returned as it is, whatever its state.
    AddImage({7, 300, 1, 0x2, ImageFlag::INVALID | ImageFlag::AGED});
    Indexing::JobInfo failed = JobMessage(300, 1, 0x2);
    // An existing record is returned unchanged even when it is invalid and aged (0x21), and no
    // third new record is made.
    EXPECT_EQ(7u, m_view.GetImage(&failed));
    EXPECT_EQ(0x21u, Image(7).flags);
    EXPECT_EQ(3u, m_view.GetImageTable()->GetRecordCount());
}

TEST_F(CommonViewJobsTest, ConcurrentGetImageOfOneJobGivesOneRecord) {
    constexpr int kThreads = 4;
    std::vector<uint32_t> ids(kThreads * 25, 0);
    // Four connections ask for the same 25 jobs. All of them must get the same ids, and the table
    // must end with 25 records.
    I2::Test::RunConnections(m_dir.file("common"), m_view.GetCache(), kThreads, [&](CommonView& view, int t) {
        for (int j = 0; j < 25; ++j) {
            Indexing::JobInfo msg = JobMessage(1000 + j, 1, 0x2);
            ids[t * 25 + j] = view.GetImage(&msg);
        }
    });
    for (int t = 1; t < kThreads; ++t) {
        for (int j = 0; j < 25; ++j) EXPECT_EQ(ids[j], ids[t * 25 + j]) << "job " << j;
    }
    EXPECT_EQ(25u, m_view.GetImageTable()->GetRecordCount());
}

// ---- state transitions ------------------------------------------------------------

struct CommitCase {
    const char* name;
    uint32_t flags, type;
    bool soft, systemState, spoolCopy;
    uint32_t wantFlags, wantType;
};

TEST_F(CommonViewJobsTest, EndImageTransitions) {
    const CommitCase cases[] = {
        {"hard commit", 0x2, 0x2, false, false, false, 0x4, 0x2},
        {"soft commit", 0x2, 0x2, true, false, false, 0x100, 0x2},
        {"system state", 0x2, 0x2, false, true, false, 0xC, 0x2},
        {"spool copy snap", 0x2, 0x2, false, false, true, 0x4, 0x402},
        {"invalid, aged, extent failure cleared", 0x63, 0x2, false, false, false, 0x4, 0x2},
        {"copied and catalog bits stay", 0x212, 0x2, false, false, false, 0x214, 0x2},
        {"soft then hard keeps both", 0x100, 0x2, false, false, false, 0x104, 0x2},
    };
    uint64_t jobId = 500;
    for (const CommitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The image id equals the job id, so each case writes its own record.
        const uint32_t imageId = uint32_t(jobId);
        AddImage({imageId, jobId, 1, c.type, c.flags});
        SetJob(jobId, 1, c.type);
        m_job.SetSoftCommit(c.soft);
        m_job.SetSystemStateBackup(c.systemState);
        m_job.SetSpoolCopySnap(c.spoolCopy);
        m_job.SetStartTime(10);
        m_job.SetEndTime(20);
        // EndImage returns the image id and writes the job's start and end times into the record.
        EXPECT_EQ(imageId, m_view.EndImage(&m_job));
        ImageRow row = Image(imageId);
        EXPECT_EQ(c.wantFlags, row.flags);
        EXPECT_EQ(c.wantType, row.type);
        EXPECT_EQ(10u, row.startTime);
        EXPECT_EQ(20u, row.endTime);
        ++jobId;
    }
    SetJob(999, 1, 0x2);
    // A job with no matching record gives 0.
    EXPECT_EQ(0u, m_view.EndImage(&m_job));
}

TEST_F(CommonViewJobsTest, CommitOfAPrunedImage) {
    // Without archive files the pruned bit stays; with one it goes, with the marks.
    AddImage({1, 10, 1, 0x2, 0x82});
    AddImage({2, 11, 1, 0x2, 0x82});
    AddAfile({1, 5, 1, 2, 0, AfileIdxFlag::PRUNE_MARK | AfileIdxFlag::UNCONFIRMED});
    for (uint32_t id : {1u, 2u}) {
        BackupJobInfo job;
        job.SetJobId(9 + id);
        job.SetRealmSetNumber(1);
        job.SetBkpType(0x2);
        EXPECT_EQ(id, m_view.EndImage(&job));
        // The flag is reported set for both jobs, including image 1, which keeps its pruned bit
        // 0x80.
        EXPECT_TRUE(job.getPrunedImageUnsetFlag());
    }
    EXPECT_EQ(0x84u, Image(1).flags);
    EXPECT_EQ(0x4u, Image(2).flags);
    // Committing image 2 clears PRUNE_MARK on its archive file but keeps UNCONFIRMED.
    EXPECT_EQ(AfileIdxFlag::UNCONFIRMED, Afile(1).idxFlags);
}

TEST_F(CommonViewJobsTest, HardCommitTransitions) {
    struct Case {
        const char* name;
        uint32_t flags, want;
    } const cases[] = {
        {"soft commit made hard", 0x100, 0x4},
        {"invalid, aged, in progress cleared", 0x123, 0x4},
        {"other bits stay", 0x2D8, 0x2DC},
    };
    uint64_t jobId = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddImage({uint32_t(jobId), jobId, 2, 0x8, c.flags, 5, 6});
        SetJob(jobId, 2, 0x8);
        ASSERT_FALSE(m_view.HardCommitJob(&m_job).IsError());
        EXPECT_EQ(c.want, Image(uint32_t(jobId)).flags);
        // HardCommitJob leaves the stored start time (5) as it is.
        EXPECT_EQ(5u, Image(uint32_t(jobId)).startTime);
        ++jobId;
    }
    // Job 40 is stored with type 0x8, so asking for type 0x2 finds nothing, and no other type is
    // tried.
    SetJob(40, 2, 0x2);  // no exact key, no fallback
    CKoError err = m_view.HardCommitJob(&m_job);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());

    AddImage({50, 50, 2, 0x8, 0x100});
    SetJob(50, 2, 0x8);
    // With the quit switch set, HardCommitJob throws a CKoError instead of returning one, and the
    // record keeps its flags.
    m_job.SetQuitJob(true);
    try {
        (void)m_view.HardCommitJob(&m_job);
        ADD_FAILURE() << "no throw";
    } catch (const CKoError& thrown) {
        EXPECT_EQ(ErrorCode::kGeneralFailure, thrown.GetErrNo());
        EXPECT_EQ("Quit received.", thrown.GetMessage());
    }
    EXPECT_EQ(0x100u, Image(50).flags);
}

TEST_F(CommonViewJobsTest, FailedJobTransitions) {
    AddImage({1, 70, 1, 0x2, 0x4});
    AddImage({2, 70, 1, 0x4, 0x2});  // the failed one: first uncommitted
    AddImage({3, 70, 1, 0x8, 0x2});  // later, stays
    AddImage({4, 70, 2, 0x2, 0x2});  // another realm set, stays
    AddAfile({1, 11, 1, 2, 0x4000, 0, 500});
    AddAfile({2, 12, 1, 2, 0, 0, 700});
    AddAfile({3, 13, 2, 4, 0, 0, 900});
    // In realm set 1 of job 70, image 1 is committed and image 2 is the first uncommitted image.
    // Image 2 becomes invalid (0x2 becomes 0x1), while the later image 3 and image 4 in realm set
    // 2 are left alone.
    ASSERT_FALSE(m_view.HandleFailedJob(70, 1).IsError());
    EXPECT_EQ(0x4u, Image(1).flags);
    EXPECT_EQ(0x1u, Image(2).flags);
    EXPECT_EQ(0x2u, Image(3).flags);
    EXPECT_EQ(0x2u, Image(4).flags);
    // The archive files of the failed image gain 0x2000, and archive file 1's valid offset is
    // reset from 500 to 0. Archive file 3 belongs to image 4 and keeps both its flags and its
    // offset.
    EXPECT_EQ(0x6000u, Afile(1).flags);
    EXPECT_EQ(0u, Afile(1).validOffset);
    EXPECT_EQ(0x2000u, Afile(2).flags);
    EXPECT_EQ(0u, Afile(3).flags);
    EXPECT_EQ(900u, Afile(3).validOffset);
}

TEST_F(CommonViewJobsTest, FailedJobStopsAtItsRealmSet) {
    AddImage({1, 80, 1, 0x2, 0x4});  // committed in the realm set asked for
    AddImage({2, 80, 2, 0x2, 0x2});  // another realm set's job
    AddAfile({1, 11, 2, 2, 0, 0, 500});
    // The only image of the requested realm set is already committed, so the call fails without
    // touching realm set 2's image or its archive file.
    CKoError err = m_view.HandleFailedJob(80, 1);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("Can't update the requried tables for failing job [80] realmsetNumber [1]", err.GetMessage());
    EXPECT_EQ(0x2u, Image(2).flags);
    EXPECT_EQ(0u, Afile(1).flags);
    EXPECT_EQ(500u, Afile(1).validOffset);
}

TEST_F(CommonViewJobsTest, FailedWritesAreReported) {
    AddImage({1, 90, 1, 0x2, 0x2});
    AddAfile({1, 11, 1, 1, 0, 0, 500});
    // The view is reopened read-only so that every write below fails. Each method reports the
    // failure with its own error code, and image 1 stays 0x2.
    ReopenReadOnly();
    CKoError err = m_view.HandleFailedJob(90, 1);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.GetMessage().find("Could not update image table while failing job [90]"));
    EXPECT_EQ(0x2u, Image(1).flags);

    EXPECT_EQ(ErrorCode::kJobNotValid, m_view.MarkExtentValidationFailedForImage(1).GetErrNo());
    EXPECT_EQ(ErrorCode::kGeneralFailure, m_view.UnsetPruningBit(1).GetErrNo());
    EXPECT_EQ(ErrorCode::kCatalogUpdateFailed, m_view.markImageAsCataloged(1).GetErrNo());
    SetJob(90, 1, 0x2);
    EXPECT_EQ(0u, m_view.EndImage(&m_job));
    EXPECT_EQ(ErrorCode::kGeneralFailure, m_view.HardCommitJob(&m_job).GetErrNo());
}

TEST_F(CommonViewJobsTest, ExtentValidationAndCatalogTransitions) {
    AddImage({1, 60, 1, 0x2, 0x104});
    ASSERT_FALSE(m_view.MarkExtentValidationFailedForImage(1).IsError());
    // A soft and hard committed image (0x104) becomes 0x45: 0x100 is cleared, and 0x40 and 0x1 are
    // set next to 0x4.
    EXPECT_EQ(0x45u, Image(1).flags);
    EXPECT_EQ(ErrorCode::kGeneralFailure, m_view.MarkExtentValidationFailedForImage(9).GetErrNo());

    AddImage({2, 61, 1, 0x2, 0x4});
    // The query answers false for an image that is committed but not yet cataloged, and as a side
    // effect it sets 0x200 (0x4 becomes 0x204). Asking again leaves the flags as they are.
    EXPECT_FALSE(m_view.isImageCommittedForCatalog(2, false));
    EXPECT_EQ(0x204u, Image(2).flags);
    EXPECT_FALSE(m_view.isImageCommittedForCatalog(2, true));
    EXPECT_EQ(0x204u, Image(2).flags);
    ASSERT_FALSE(m_view.markImageAsCataloged(2).IsError());
    // Cataloging clears 0x200 and adds 0x800 to the type (0x2 becomes 0x802), after which the
    // query answers true.
    EXPECT_EQ(0x4u, Image(2).flags);
    EXPECT_EQ(0x802u, Image(2).type);
    EXPECT_TRUE(m_view.isImageCommittedForCatalog(2, false));
    ASSERT_FALSE(m_view.markImageAsCataloged(2).IsError());  // nothing left to write
    // Cataloging an unknown id is not an error, but the query for that id answers false.
    EXPECT_FALSE(m_view.markImageAsCataloged(77).IsError());
    EXPECT_FALSE(m_view.isImageCommittedForCatalog(77, false));
}

TEST_F(CommonViewJobsTest, ValidateAfilesAgainstTheExpectedNumbers) {
    AddImage({1, 20, 1, 0x2, 0x2});
    AddAfile({1, 101, 1, 1});
    AddAfile({2, 102, 1, 1});
    AddAfile({3, 103, 1, 1});
    AddAfile({4, 104, 1, 2});
    SetJob(20, 1, 0x2);
    std::vector<uint32_t> ids = {99};
    // The output is replaced, not appended: the seeded 99 is gone. It holds the ids of the listed
    // numbers 101 and 103, while archive file 2 is missing from the list and gets 0x2000. Archive
    // file 4 belongs to image 2 and is untouched.
    ASSERT_FALSE(m_view.ValidateAfilesForImage(&m_job, 1, {103, 101}, ids).IsError());
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), ids);
    EXPECT_EQ(0u, Afile(1).flags);
    EXPECT_EQ(0x2000u, Afile(2).flags);
    EXPECT_EQ(0u, Afile(4).flags);

    // An empty list of expected numbers flags every archive file of the image, including archive
    // file 1, which was valid before.
    ASSERT_FALSE(m_view.ValidateAfilesForImage(&m_job, 1, {}, ids).IsError());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(0x2000u, Afile(1).flags);

    AddImage({2, 21, 1, 0x2, 0x2});
    AddAfile({5, 105, 1, 2, 0, AfileIdxFlag::UNCONFIRMED});
    AddAfile({6, 106, 1, 2});
    // Archive files are checked in id order. The UNCONFIRMED archive file 5 stops the walk:
    // archive file 4 before it is already flagged, and archive file 6 after it is not looked at.
    CKoError err = m_view.ValidateAfilesForImage(&m_job, 2, {}, ids);
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    EXPECT_EQ("Failed validation of afile id [5]", err.GetMessage());
    EXPECT_EQ(0x2000u, Afile(4).flags);  // before it: handled
    EXPECT_EQ(0u, Afile(6).flags);       // after it: not looked at
}

TEST_F(CommonViewJobsTest, ValidateRelinksAfilesOfTheImageWithoutMetadata) {
    AddImage({1, 30, 1, 0x21, 0x4});  // Type 0x1 | 0x20: written without metadata collection
    AddImage({2, 30, 1, 0x3, 0x2});   // the image being validated
    AddAfile({1, 201, 1, 1});
    AddAfile({2, 202, 1, 1, AfileFlag::INVALID});
    SetJob(30, 1, 0x3);
    m_job.SetJobType(0x1);
    std::vector<uint32_t> ids;
    // With job type 0x1, valid archive files of the committed image 1 (type 0x21) move to image 2
    // and are reported. Archive file 2 is invalid and stays with image 1.
    ASSERT_FALSE(m_view.ValidateAfilesForImage(&m_job, 2, {}, ids).IsError());
    EXPECT_EQ((std::vector<uint32_t>{1}), ids);
    EXPECT_EQ(2u, Afile(1).imageId);
    EXPECT_EQ(1u, Afile(2).imageId);

    m_job.SetJobType(0x2);  // neither 0x1 nor 0x800: no re-linking
    AddAfile({3, 203, 1, 1});
    ASSERT_FALSE(m_view.ValidateAfilesForImage(&m_job, 2, {}, ids).IsError());
    EXPECT_EQ(1u, Afile(3).imageId);
}

TEST_F(CommonViewJobsTest, UnsetPruningBitClearsMarksOfTheJobOnly) {
    AddImage({1, 10, 1, 0x2, 0x84});
    AddImage({2, 11, 1, 0x2, 0x84});
    AddAfile({1, 1, 1, 1, 0, AfileIdxFlag::PRUNE_MARK});
    AddAfile({2, 2, 1, 1, 0, AfileIdxFlag::PRUNE_MARK | AfileIdxFlag::UNCONFIRMED});
    AddAfile({3, 3, 1, 3, 0, AfileIdxFlag::PRUNE_MARK});
    // Only PRUNE_MARK is cleared, and only on image 1's archive files; UNCONFIRMED stays. Image 1
    // has archive files, so it loses 0x80, while image 2 has none and keeps it.
    ASSERT_FALSE(m_view.UnsetPruningBit(1).IsError());
    EXPECT_EQ(0u, Afile(1).idxFlags);
    EXPECT_EQ(AfileIdxFlag::UNCONFIRMED, Afile(2).idxFlags);
    EXPECT_EQ(AfileIdxFlag::PRUNE_MARK, Afile(3).idxFlags);
    EXPECT_EQ(0x4u, Image(1).flags);
    ASSERT_FALSE(m_view.UnsetPruningBit(2).IsError());
    EXPECT_EQ(0x84u, Image(2).flags);  // no archive file: keeps its bit
    // No image 3 exists, yet the call succeeds and clears the mark of the archive file linked to
    // image 3.
    EXPECT_FALSE(m_view.UnsetPruningBit(3).IsError());  // marks of a missing job record
    EXPECT_EQ(0u, Afile(3).idxFlags);
}

// ---- lookups --------------------------------------------------------------------

TEST_F(CommonViewJobsTest, TypeAgnosticLookupPerApplicationType) {
    struct Case {
        const char* name;
        uint32_t appType;
        uint32_t storedType, storedFlags;
        uint32_t askedType;
        uint32_t wantId;  // 0: not found
        uint32_t wantType;
    } const cases[] = {
        {"22: in progress, 0x4 becomes 0x2", 22, 0x4, 0x2, 0x2, 1, 0x2},
        {"80: asked 0x4, stored 0x2 stays", 80, 0x2, 0x2, 0x4, 1, 0x2},
        {"22: committed keeps its type", 22, 0x4, 0x4, 0x2, 1, 0x4},
        {"22: other bits must match", 22, 0x5, 0x2, 0x2, 0, 0x5},
        {"200108: cataloged copy found", 200108, 0x802, 0x4, 0x2, 1, 0x802},
        {"other application: nothing", 7, 0x4, 0x2, 0x2, 0, 0x4},
        {"no application", 0, 0x4, 0x2, 0x2, 0, 0x4},
    };
    uint64_t jobId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t imageId = uint32_t(jobId);
        AddImage({imageId, jobId, 3, c.storedType, c.storedFlags});
        m_job.SetAppType(c.appType);
        const uint32_t got = m_view.GetImageIdTypeAgnosticAppTypeSpecific(jobId, 3, c.askedType);
        EXPECT_EQ(c.wantId ? imageId : 0u, got);
        EXPECT_EQ(c.wantType, Image(imageId).type);
        ++jobId;
    }
    // Without job information there is no application type, so nothing is found.
    m_view.SetJobInfo(nullptr);
    EXPECT_EQ(0u, m_view.GetImageIdTypeAgnosticAppTypeSpecific(1, 3, 0x2));
}

TEST_F(CommonViewJobsTest, GetImageIdUsesTheJobsRealmSet) {
    AddImage({4, 15, 6, 0x2, 0x4});
    SetJob(15, 6, 0x2);
    // A realm set of 0 means the job's own realm set, 6. A hit sets the current image id, and a
    // miss resets it to 0.
    EXPECT_EQ(4u, m_view.GetImageId(15, 0, 0x2));
    EXPECT_EQ(4u, m_view.GetCurrentImageId());
    EXPECT_EQ(0u, m_view.GetImageId(15, 7, 0x2));
    EXPECT_EQ(0u, m_view.GetCurrentImageId());
    m_view.SetJobInfo(nullptr);
    EXPECT_EQ(0u, m_view.GetImageId(15, 0, 0x2));
}

TEST_F(CommonViewJobsTest, DeathImage) {
    SetJob(0, 2, 0);
    m_job.SetAppGUID(I2::Test::GuidText(0xB2));
    EXPECT_EQ(0u, m_view.GetDeathImageId(0, 100));

    AddImage({1, 40, 2, 0x1, 0x4, 50});
    AddImage({2, 40, 2, 0x2, 0x4, 1000});
    // A time after the stored start leaves it as it is. An earlier time, 900, moves image 2's
    // start back to 900.
    EXPECT_EQ(2u, m_view.GetDeathImageId(40, 1100));
    EXPECT_EQ(1000u, Image(2).startTime);
    EXPECT_EQ(2u, m_view.GetDeathImageId(40, 900));
    EXPECT_EQ(900u, Image(2).startTime);

    AddImage({3, 41, 2, 0x1, 0x4});  // only Type 0x1 images: a placeholder
    // Job 41 has only a type-0x1 image, so a placeholder is made with type 0, flags 0x5, and the
    // job's realm set and GUID. Its end is the start plus 5 in 32-bit arithmetic: 0xFFFFFFFE + 5
    // wraps to 3.
    const uint32_t dummy = m_view.GetDeathImageId(41, 0xFFFFFFFE);
    ASSERT_EQ(4u, dummy);
    ImageRow row = Image(dummy);
    EXPECT_EQ(0u, row.type);
    EXPECT_EQ(0x5u, row.flags);
    EXPECT_EQ(41u, row.jobId);
    EXPECT_EQ(2u, row.realmSet);
    EXPECT_EQ(0xFFFFFFFEu, row.startTime);
    EXPECT_EQ(3u, row.endTime);  // wraps
    EXPECT_EQ(0xB2, row.guid);
    EXPECT_EQ(dummy, m_view.GetDeathImageId(41, 5));  // found now

    m_view.SetJobInfo(nullptr);
    // Without job information, no placeholder can be made, so the table keeps its 4 records.
    EXPECT_EQ(0u, m_view.GetDeathImageId(42, 5));
    EXPECT_EQ(4u, m_view.GetImageTable()->GetRecordCount());
}

TEST_F(CommonViewJobsTest, CommitStateQueries) {
    AddImage({1, 1, 1, 0x2, 0x4});
    AddImage({2, 2, 1, 0x2, 0x100});
    AddImage({3, 3, 1, 0x2, 0x84});
    AddImage({4, 4, 1, 0x2, 0x5});
    AddImage({5, 5, 1, 0x2, 0x2});
    AddImage({6, 6, 1, 0x2, 0x3});
    struct Case {
        uint32_t id;
        bool hard, soft, playback;
    } const cases[] = {
        {1, true, true, false},  {2, false, true, false}, {3, false, false, false},
        {4, false, false, false}, {5, false, false, true}, {6, false, false, false},
        {9, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.hard, m_view.isImageCommitted(c.id, false));
        EXPECT_EQ(c.soft, m_view.isImageCommitted(c.id, true));
        EXPECT_EQ(c.playback, m_view.IsPlaybackInProgress(c.id));
    }
}

TEST_F(CommonViewJobsTest, IsJobCommitted) {
    AddImage({1, 10, 1, 0x2, 0x2});
    AddImage({2, 10, 1, 0x3, 0x4});
    AddImage({3, 11, 1, 0x2, 0x100});
    AddImage({4, 12, 1, 0x2, 0x24});
    AddImage({5, 13, 1, 0x2, 0x41});
    AddImage({6, 14, 2, 0x2, 0x4});  // a higher realm set: the walk goes on into it
    struct Case {
        const char* name;
        uint64_t jobId;
        uint32_t realmSet, type;
        bool acceptSoft;
        int code;
        bool committed;
        uint32_t state;
    } const cases[] = {
        {"Type 0x1 asked: only those count", 10, 1, 0x1, false, 0, true, 4},
        {"Type 0x1 clear: the in-progress one", 10, 1, 0x2, false, 0, false, 0},
        {"soft commit refused", 11, 1, 0x2, false, 0, false, 0},
        {"soft commit accepted", 11, 1, 0x2, true, 0, true, 0x100},
        {"aged is not committed", 12, 1, 0x2, false, 0, false, 0},
        {"extent validation failed", 13, 1, 0x2, false, ErrorCode::kJobNotValid, false, 0},
        {"later realm set", 14, 1, 0x0, false, 0, true, 4},
        {"unknown job", 15, 1, 0x2, false, ErrorCode::kGeneralFailure, false, 0},
        {"job id 0", 0, 1, 0x2, false, ErrorCode::kGeneralFailure, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Utils::data_req request;
        request.job.set_job_id(int64_t(c.jobId));
        request.job.set_realm_set_id(c.realmSet);
        request.job.set_job_type(c.type);
        request.acceptSoftCommit = c.acceptSoft;
        // The outputs start at values the call must overwrite: committed at true and state at 0.
        bool committed = true;
        ImageState state = ImageState(0);
        CKoError err = m_view.IsJobCommitted(request, committed, state);
        EXPECT_EQ(c.code, err.GetErrNo()) << err.AsString();
        EXPECT_EQ(c.committed, committed);
        EXPECT_EQ(c.state, uint32_t(state));
    }
}

TEST_F(CommonViewJobsTest, TimeQueries) {
    AddImage({1, 10, 1, 0x2, 0x4, 300, 310, 0x11});
    AddImage({2, 20, 1, 0x4, 0x4, 100, 400, 0x11});  // not full
    AddImage({3, 30, 1, 0x8, 0x24, 50, 500, 0x11});  // aged
    AddImage({4, 40, 1, 0x2, 0x4, 200, 600, 0x22});
    AddImage({5, 50, 2, 0x2, 0x4, 700, 800, 0x11});
    uint32_t first = 0;
    ASSERT_FALSE(m_view.GetFirstCommitedFullJobStartTime(first).IsError());
    // Only committed images of type 0x2 count. Image 4, which starts at 200, is the earliest of
    // those, while images 2 (not full) and 3 start earlier and are skipped.
    EXPECT_EQ(200u, first);

    const std::string g11 = I2::Test::GuidText(0x11);
    // Only end times before the given time count. At 900, image 5 of realm set 2 counts, so the
    // answer is 800. At 800 the answer drops to image 2's 400, and the aged image 3 ending at 500
    // is skipped.
    EXPECT_EQ(800u, m_view.GetLastCommitedJobEndTimeForAppGUID(g11, 900));
    EXPECT_EQ(400u, m_view.GetLastCommitedJobEndTimeForAppGUID(g11, 800));
    EXPECT_EQ(0u, m_view.GetLastCommitedJobEndTimeForAppGUID(g11, 0));

    EXPECT_TRUE(m_view.IsJobIdLessThanHighestCommittedJobId(15, 1, g11));
    EXPECT_FALSE(m_view.IsJobIdLessThanHighestCommittedJobId(30, 1, g11));  // 30 is aged but committed: highest
    // Realm set 3 has no committed job, so the answer is false.
    EXPECT_FALSE(m_view.IsJobIdLessThanHighestCommittedJobId(15, 3, g11));

    // Newest full, usable archive file per GUID.
    AddAfile({1, 1, 1, 1, 0, 0, 0, 100});
    AddAfile({2, 2, 1, 4, 0, 0, 0, 200});
    AddAfile({3, 3, 1, 4, AfileFlag::AGED, 0, 0, 250});
    AddAfile({4, 4, 1, 2, 0, 0, 0, 50});  // image not full
    AddAfile({5, 5, 1, 1, 0, 0, 0, 900});  // after the time
    const std::set<BinGuidStr_t> both = {BinGuidStr_t(g11), BinGuidStr_t(I2::Test::GuidText(0x22))};
    uint64_t last = 500;
    // GUID 0x11's newest usable full archive file is at 100, since the one at 900 is past the
    // time. GUID 0x22's newest is at 200, since the aged one at 250 is skipped. The result is 100.
    ASSERT_FALSE(m_view.GetLastFullJobTime(both, 800, last, false).IsError());
    EXPECT_EQ(100u, last);
    last = 500;
    // An empty GUID set leaves the seeded 500 in place.
    ASSERT_FALSE(m_view.GetLastFullJobTime({}, 800, last, false).IsError());
    EXPECT_EQ(500u, last);
}

TEST_F(CommonViewJobsTest, NoJobInformation) {
    AddImage({1, 10, 1, 0x2, 0x2});
    std::vector<uint32_t> ids;
    // Missing job information gives 0 or kInvalidArgument. No record is added, and image 1 keeps
    // its flags.
    EXPECT_EQ(0u, m_view.GetImage(nullptr));
    EXPECT_EQ(0u, m_view.EndImage(nullptr));
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.HardCommitJob(nullptr).GetErrNo());
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.ValidateAfilesForImage(nullptr, 1, {}, ids).GetErrNo());
    m_view.SetJobInfo(nullptr);
    EXPECT_EQ(0u, m_view.GetDeathImageId(10, 5));
    EXPECT_EQ(0u, m_view.CreateDummyImage(BinGuidStr_t(), 10, 5));
    EXPECT_EQ(1u, m_view.GetImageTable()->GetRecordCount());
    EXPECT_EQ(0x2u, Image(1).flags);
}

}  // namespace
}  // namespace I2
