// Compaction of the job view: the copy leaves out invalid archive files,
// marks what pruning chose, and opens as a view of its own afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/DbPropsFile.h"

namespace I2 {
namespace {

using Test::AfileRow;
using Test::ImageRow;

constexpr uint32_t kCommitted = ImageFlag::COMMITTED;

class CommonViewCompactTest : public Test::CommonViewFixture {
protected:
    // Jobs 1-3; archive files 1-5 (2 and 4 invalid; both of job 2's).
    void BuildView() {
        AddImage({1, 101, 1, 0x2, kCommitted, 100, 150});
        AddImage({2, 102, 1, 0x4, kCommitted | ImageFlag::PRUNED, 200, 250});
        AddImage({3, 103, 1, 0x4, kCommitted | ImageFlag::INVALID, 300, 350, 0xB2});
        AddAfile({1, 11, 1, 1, 0, 0, 7, 1000});
        AddAfile({2, 12, 1, 2, AfileFlag::INVALID});
        AddAfile({3, 13, 2, 3, AfileFlag::AGED, AfileIdxFlag::UNCONFIRMED, 9, 3000});
        AddAfile({4, 14, 1, 2, AfileFlag::INVALID});
        AddAfile({5, 15, 1, 1});
    }

    // The destination made into a whole view (the host's part: the
    // dictionary table and the properties file), then opened.
    void OpenCopy(CommonView& copy) {
        const std::string dest = m_dir.file("new");
        SIMetaDataTable dictionary;
        ASSERT_EQ(0, dictionary.Create(dest + "/SIMetaDataTable", TTableAccessWrite));
        dictionary.Close();
        Indexing::DbViewProps props;
        ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(m_dir.file("common"), props).IsError());
        ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(dest, props).IsError());
        DbViewProps settings;
        CKoError err = copy.Open(dest, settings, DBMODE_WRITE, nullptr);
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }

    CKoError Compact(Utils::BitMappedValue& kept, const Utils::BitMappedValue& prune, const std::set<uint32_t>& images) {
        bool flag = true;
        CKoError err = m_view.Compact(m_dir.file("new"), kept, prune, images, flag, false);
        EXPECT_TRUE(flag);
        return err;
    }

    void SetUp() override {
        CommonViewFixture::SetUp();
        std::filesystem::create_directories(m_dir.file("new"));
    }
};

TEST_F(CommonViewCompactTest, CopyDropsInvalidMarksPrunedAndReopens) {
    BuildView();
    Utils::BitMappedValue kept(50);
    kept.setId(40);
    Utils::BitMappedValue prune(5);
    prune.setId(3);
    ASSERT_FALSE(Compact(kept, prune, {2, 3}).IsError());
    EXPECT_EQ(6u, kept.getMaxSize());
    EXPECT_EQ("1 3 5", kept.getValidIds(' '));
    // Only the writing copier's files are there.
    EXPECT_TRUE(std::filesystem::exists(m_dir.file("new/ArchiveFileTable.dat")));
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("new/SIMetaDataTable.dat")));

    // The source is unchanged and still open.
    EXPECT_EQ(5u, m_view.GetArchiveFileTable()->GetRecordCount());
    EXPECT_EQ(0, Afile(3).idxFlags & AfileIdxFlag::PRUNE_MARK);

    CommonView copy;
    OpenCopy(copy);
    ArchiveFileTable* afiles = copy.GetArchiveFileTable();
    EXPECT_EQ(3u, afiles->GetRecordCount());
    EXPECT_FALSE(afiles->SearchByAfileId(2, TTableEqual).IsOK());
    EXPECT_FALSE(afiles->SearchByAfileId(4, TTableEqual).IsOK());
    ArchiveFileTableCursor a3 = afiles->SearchByAfileId(3, TTableEqual);
    ASSERT_TRUE(a3.IsOK());
    EXPECT_EQ(AfileIdxFlag::UNCONFIRMED | AfileIdxFlag::PRUNE_MARK, a3.GetIdxFlags());
    EXPECT_EQ(AfileFlag::AGED, a3.GetFlags());
    EXPECT_EQ(13u, a3.GetAfileNumber());
    EXPECT_EQ(2u, a3.GetRealmSetNumber());
    EXPECT_EQ(9u, a3.GetValidOffset());
    EXPECT_EQ(3000u, a3.GetCreationTime());
    ArchiveFileTableCursor a1 = afiles->SearchByAfileId(1, TTableEqual);
    ASSERT_TRUE(a1.IsOK());
    EXPECT_EQ(0, a1.GetIdxFlags());
    EXPECT_EQ(7u, a1.GetValidOffset());
    // Lookups by number work on the copy's indexes.
    uint32_t id = 0;
    ASSERT_FALSE(copy.GetAfileId(15, 1, id).IsError());
    EXPECT_EQ(5u, id);

    // Every image is copied; only the pruned bit can change.
    ImageTable* images = copy.GetImageTable();
    EXPECT_EQ(3u, images->GetRecordCount());
    const uint32_t want[] = {kCommitted, kCommitted | ImageFlag::PRUNED,
                             kCommitted | ImageFlag::INVALID | ImageFlag::PRUNED};
    for (uint32_t i = 1; i <= 3; ++i) {
        ImageTableCursor c = images->SearchByImageId(i, TTableEqual);
        ASSERT_TRUE(c.IsOK());
        EXPECT_EQ(want[i - 1], c.GetFlags()) << i;
        EXPECT_EQ(100 + i, c.GetJobId());
        EXPECT_EQ(100 * i, c.GetStartTime());
        EXPECT_EQ(100 * i + 50, c.GetEndTime());
    }
    uint64_t length = 0;
    EXPECT_EQ(static_cast<char>(0xB2), images->SearchByImageId(3, TTableEqual).GetAppGuid(length)[0]);
    // New ids continue after the copied ones.
    uint32_t next = 0;
    ASSERT_FALSE(static_cast<CommonViewCache*>(copy.GetCache())->GetNewAfileId(next).IsError());
    EXPECT_EQ(6u, next);
    EXPECT_FALSE(copy.Close(true).IsError());
}

TEST_F(CommonViewCompactTest, EmptyPruneBitmapMarksNothing) {
    BuildView();
    Utils::BitMappedValue kept;
    ASSERT_FALSE(Compact(kept, Utils::BitMappedValue(), {}).IsError());
    CommonView copy;
    OpenCopy(copy);
    for (ArchiveFileTableCursor a = copy.GetArchiveFileTable()->Scan(TCursorForward); a.IsOK(); a++) {
        EXPECT_EQ(0, a.GetIdxFlags() & AfileIdxFlag::PRUNE_MARK) << a.GetAfileId();
    }
    // An image outside the set keeps an existing pruned bit.
    EXPECT_EQ(kCommitted | ImageFlag::PRUNED, copy.GetImageTable()->SearchByImageId(2, TTableEqual).GetFlags());
    EXPECT_FALSE(copy.Close(true).IsError());
}

TEST_F(CommonViewCompactTest, PruningResultFeedsCompaction) {
    // The prune sort of an old, live job goes straight into compaction: its
    // archive files are marked, the job gets the pruned bit, and a browse of
    // the copy no longer sees them.
    BuildView();
    Utils::BitMappedValue keep, prune;
    std::set<uint32_t> jobs;
    uint32_t percent = 0;
    ASSERT_FALSE(m_view.GetAfilesToBePruned(keep, percent, prune, jobs, 150, 0).IsError());
    EXPECT_EQ("1 5", prune.getValidIds(' '));
    ASSERT_FALSE(Compact(keep, prune, jobs).IsError());
    CommonView copy;
    OpenCopy(copy);
    ValidityParam_t param;
    param.toTime = UINT64_MAX;
    param.includeAgedAfiles = true;
    std::set<uint32_t> none;
    AfileFilter filter;
    int32_t count = 0;
    ASSERT_FALSE(copy.GetValidAfileList(param, filter, none, count).IsError());
    EXPECT_EQ("3", filter.validAfiles.getValidIds(' '));
    EXPECT_EQ(kCommitted | ImageFlag::PRUNED, copy.GetImageTable()->SearchByImageId(1, TTableEqual).GetFlags());
    EXPECT_FALSE(copy.Close(true).IsError());
}

TEST_F(CommonViewCompactTest, EmptyViewAndFailures) {
    Utils::BitMappedValue kept(9);
    kept.setId(2);
    ASSERT_FALSE(Compact(kept, Utils::BitMappedValue(), {}).IsError());
    EXPECT_EQ(0u, kept.getMaxSize());
    {
        CommonView copy;
        OpenCopy(copy);
        EXPECT_EQ(0u, copy.GetArchiveFileTable()->GetRecordCount());
        EXPECT_EQ(0u, copy.GetImageTable()->GetRecordCount());
        EXPECT_FALSE(copy.Close(true).IsError());
    }

    // Tables already in the destination.
    CKoError err = Compact(kept, Utils::BitMappedValue(), {});
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("Can't create ArchiveFileTable at location [" + m_dir.file("new") + "/ArchiveFileTable] \n",
              err.GetMessage());

    // Quit during the archive-file scan: the image table is never made.
    BuildView();
    std::filesystem::remove_all(m_dir.file("new"));
    std::filesystem::create_directories(m_dir.file("new"));
    m_job.SetQuitJob(true);
    err = Compact(kept, Utils::BitMappedValue(), {});
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("Quit flag received.", err.GetMessage());
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("new/ImageTable.dat")));

    // Without job information nothing asks to quit.
    m_view.SetJobInfo(nullptr);
    std::filesystem::remove_all(m_dir.file("new"));
    std::filesystem::create_directories(m_dir.file("new"));
    ASSERT_FALSE(Compact(kept, Utils::BitMappedValue(), {}).IsError());
    EXPECT_EQ("1 3 5", kept.getValidIds(' '));

    // The image table alone fails when it exists.
    std::filesystem::remove(m_dir.file("new/ArchiveFileTable.dat"));
    std::filesystem::remove(m_dir.file("new/ArchiveFileTable.idx"));
    err = Compact(kept, Utils::BitMappedValue(), {});
    EXPECT_EQ(ErrorCode::kCopyLookupFailure, err.GetErrNo());
    EXPECT_EQ("Unable to create Image table for updating pruned image flag at path [" + m_dir.file("new") +
                  "/ImageTable]",
              err.GetMessage());
}

}  // namespace
}  // namespace I2
