// FSView copy-children command: which version of each node gets the target
// archive file as a further location, selections and their matching, and
// the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"

namespace I2 {
namespace {

using namespace I2::Test;

constexpr uint32_t kJob = 3;
constexpr uint32_t kTarget = AfileOf(3);  // archive-file number 300
constexpr uint16_t kHasLocations = 1u << VersionIdxFlag::HAS_LOCATIONS;

Indexing::IdxCommandCopyChildren Select(const std::string& path, int64_t number) {
    Indexing::IdxCommandCopyChildren c;
    c.set_path(path);
    c.set_target_afile_number(number);
    return c;
}

class FSViewCopyChildrenTest : public FSViewFixture {
public:
    void SetUp() override {
        FSViewFixture::SetUp();
        m_job.SetRealmSetNumber(7);
    }
    void TearDown() override {
        m_view.SetJobInfo(nullptr);
        FSViewFixture::TearDown();
    }

    // Folders /data, /data2, /data/sub and the nodes:
    //   10 in /data       v1 (order 1, afile 11), v2 (order 2, afile 12)
    //   11 in /data2      v3 (afile 11)
    //   12 in /data/sub   v4 (afile 11), born in the running job
    //   13 in /data       v6 (order 1, afile 11), v5 (order 2, afile 12, deleted)
    //   14 in /data       v10 (order 0, afile 11), v7 (order 1, afile 11,
    //                     already located in the target)
    //   15 in /data       v8 (afile 12, a location in 11 at offset 77)
    //    2 (/data itself) v9 (folder, afile 11)
    void Populate() {
        AddDirectory(m_view, 1, 0, "/");
        AddDirectory(m_view, 2, 1, "/data");
        AddDirectory(m_view, 3, 1, "/data2");
        AddDirectory(m_view, 4, 2, "/data/sub");
        auto add = [&](uint64_t id, uint32_t node, uint32_t parent, uint32_t afile, uint64_t orderBy) {
            VersionRow r;
            r.versionId = id;
            r.nodeId = node;
            r.parentId = parent;
            r.name = "f" + std::to_string(node);
            r.afileId = afile;
            r.orderBy = orderBy;
            return r;
        };
        AddVersion(m_view, add(1, 10, 2, 11, 1));
        AddVersion(m_view, add(2, 10, 2, 12, 2));
        AddVersion(m_view, add(3, 11, 3, 11, 1));
        VersionRow v4 = add(4, 12, 4, 11, 1);
        v4.birthImage = kJob;
        AddVersion(m_view, v4);
        VersionRow v5 = add(5, 13, 2, 12, 2);
        v5.deathImage = 2;
        v5.flags = 1u << Indexing::FSITEM_DELETED;
        AddVersion(m_view, v5);
        AddVersion(m_view, add(6, 13, 2, 11, 1));
        VersionRow v7 = add(7, 14, 2, 11, 1);
        v7.idxFlags = kHasLocations;
        AddVersion(m_view, v7);
        AddLocation(m_view, 7, kTarget, 0);
        VersionRow v8 = add(8, 15, 2, 12, 1);
        v8.idxFlags = kHasLocations;
        AddVersion(m_view, v8);
        AddLocation(m_view, 8, 11, 0, 77);
        VersionRow v9 = add(9, 2, 1, 11, 1);
        v9.name = "data";
        v9.flags = 1u << Indexing::FSITEM_DIRECTORY;
        AddVersion(m_view, v9);
        AddVersion(m_view, add(10, 14, 2, 11, 0));
    }

    // Versions with a copy in the archive file: their own, or a location.
    std::set<uint64_t> CopiedTo(uint32_t afile) {
        std::set<uint64_t> ids;
        VersionTableCursor v = m_view.GetVersionTable().Scan(TCursorForward);
        for (; v.IsOK(); v++) {
            if (v.GetAfileId() == afile) ids.insert(v.GetVersionId());
        }
        LocationTableCursor l = m_view.GetLocationTable().Scan(TCursorForward);
        for (; l.IsOK(); l++) {
            if (l.GetAfileId() == afile) ids.insert(l.GetVersionId());
        }
        return ids;
    }

    IndexingJobInfo m_job;
};

TEST_F(FSViewCopyChildrenTest, VersionsChosenAndSelectionsMatched) {
    using Selections = std::vector<Indexing::IdxCommandCopyChildren>;
    struct Case {
        const char* name;
        std::vector<unsigned int> sources;
        Selections selections;
        std::set<uint64_t> copied;  // versions with a copy in the target afterwards (7 had one)
    };
    const Case cases[] = {
        // Each node's newest live version not born in the job; /data2 is a
        // sibling, not a child, and /data's own version lies in "/".
        {"no sources", {}, {Select("/data", 300)}, {2, 7, 8}},
        // The newest version with a copy in the sources; a version already
        // in the target ends its node (v10 is older than v7).
        {"sources 11", {11}, {Select("/data", 300)}, {1, 4, 6, 7, 8}},
        {"first selection is the root", {}, {Select("/", 300), Select("/nothing", 200)}, {2, 3, 7, 8, 9}},
        {"backslash root", {}, {Select("\\", 300)}, {2, 3, 7, 8, 9}},
        // The last match gives the target; "\" selections match a "/" view.
        {"last match wins", {}, {Select("/data", 200), Select("\\data", 300)}, {2, 7, 8}},
        // Ending with the delimiter, a selection takes what lies below the folder.
        {"selection with a trailing delimiter", {11}, {Select("/data/", 300)}, {4, 7}},
        {"target 0", {}, {Select("/data", 0)}, {7}},
        {"deeper selection", {11}, {Select("/data/sub", 300)}, {4, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateView();
        m_view.SetJobInfo(&m_job);
        Populate();
        std::vector<unsigned int> sources = c.sources;
        Selections selections = c.selections;
        CKoError err = m_view.CopySelectedChildren(sources, kJob, false, &selections);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(c.copied, CopiedTo(kTarget));
        ASSERT_FALSE(m_view.Close(true).IsError());
        std::filesystem::remove_all(ViewPath());
    }
}

TEST_F(FSViewCopyChildrenTest, APreviousSourceKeepsItsOwnCopy) {
    CreateView();
    m_view.SetJobInfo(&m_job);
    Populate();
    std::vector<unsigned int> sources = {11};
    std::vector<Indexing::IdxCommandCopyChildren> selections = {Select("/data", 300)};
    ASSERT_FALSE(m_view.CopySelectedChildren(sources, kJob, false, &selections).IsError());
    VersionTableCursor v8 = m_view.GetVersionTable().SearchByVersionId(8, TTableEqual);
    ASSERT_TRUE(v8.IsOK());
    EXPECT_EQ(12u, v8.GetAfileId());
    EXPECT_EQ(kHasLocations, v8.GetIdxFlags() & kHasLocations);
    LocationTableCursor l = m_view.GetLocationTable().SearchByVersionAfileOffset(8, kTarget, 77, TTableEqual);
    EXPECT_TRUE(l.IsOK());
    ResultSet inTarget;
    ASSERT_FALSE(Cache().GetArchiveFileAccelerator().SearchInCache(kTarget, inTarget).IsError());
    ASSERT_FALSE(Cache().GetArchiveFileAccelerator().Search(uint64_t{kTarget}, inTarget).IsError());
    EXPECT_TRUE(inTarget.IsPresent(8));
}

TEST_F(FSViewCopyChildrenTest, AVersionWithoutItsOwnArchiveFileIsCopiedAtItsLocationsOffset) {
    CreateView();
    m_view.SetJobInfo(&m_job);
    AddDirectory(m_view, 1, 0, "/");
    AddDirectory(m_view, 2, 1, "/data");
    // Its own archive file went (0xFFFFFFFF, offset 0); its bytes sit at
    // offset 77 of archive file 11.
    VersionRow v;
    v.versionId = 20;
    v.nodeId = 16;
    v.parentId = 2;
    v.name = "f16";
    v.afileId = 0xFFFFFFFF;
    v.idxFlags = kHasLocations;
    AddVersion(m_view, v);
    AddLocation(m_view, 20, 11, 0, 77);
    std::vector<unsigned int> sources;
    std::vector<Indexing::IdxCommandCopyChildren> selections = {Select("/data", 300)};
    CKoError err = m_view.CopySelectedChildren(sources, kJob, false, &selections);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::vector<std::pair<uint32_t, uint64_t>> copies;
    for (LocationTableCursor l = m_view.GetLocationTable().SearchByVersionAfileOffset(20, 0, 0, TTableGreaterOrEqual);
         l.IsOK() && l.GetVersionId() == 20; l++) {
        copies.emplace_back(l.GetAfileId(), l.GetOffset());
    }
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint64_t>>{{11, 77}, {kTarget, 77}}), copies);
}

TEST_F(FSViewCopyChildrenTest, Refusals) {
    CreateView();
    m_view.SetJobInfo(&m_job);
    Populate();
    std::vector<unsigned int> sources;
    std::vector<Indexing::IdxCommandCopyChildren> none;
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.CopySelectedChildren(sources, kJob, false, nullptr).GetErrNo());
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.CopySelectedChildren(sources, kJob, false, &none).GetErrNo());
    EXPECT_EQ(std::set<uint64_t>{7}, CopiedTo(kTarget));
    // A target number the job view does not know ends the call with its error.
    std::vector<Indexing::IdxCommandCopyChildren> unknown = {Select("/data", 999)};
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.CopySelectedChildren(sources, kJob, false, &unknown).GetErrNo());
    // Without job information the realm set of the target is unknown: another
    // set's archive file of the same number must not take the copy.
    m_common.GetArchiveFileTable()->GetWriter()->SetValues(0, 40, 300, 0, 0, 0, 0, kJob, 0);
    ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
    m_view.SetJobInfo(nullptr);
    std::vector<Indexing::IdxCommandCopyChildren> data = {Select("/data", 300)};
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.CopySelectedChildren(sources, kJob, false, &data).GetErrNo());
    EXPECT_EQ(std::set<uint64_t>{7}, CopiedTo(kTarget));
    EXPECT_TRUE(CopiedTo(40).empty());
}

}  // namespace
}  // namespace I2
