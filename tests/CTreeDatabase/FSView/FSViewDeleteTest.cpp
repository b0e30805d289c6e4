// Version deletion: one item at a time, and the contents of whole folders.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "platform/idxsrvutil/BackupJobInfo.h"

namespace I2::Test {
namespace {

constexpr uint32_t Bit(uint32_t n) {
    return 1u << n;
}
constexpr uint32_t kDir = Bit(Indexing::FSITEM_DIRECTORY);
constexpr uint32_t kDeleted = Bit(Indexing::FSITEM_DELETED);
constexpr uint32_t kImage = 3;     // the job that reports the deletions
constexpr uint32_t kOtherApp = 2;  // image 2 belongs to another application
constexpr uint32_t kRoot = 1;
constexpr uint32_t kFolder = 2;  // "/d"

struct After {
    uint32_t flags;
    uint32_t deathImage;
    bool operator==(const After&) const = default;
};
std::ostream& operator<<(std::ostream& out, const After& a) {
    return out << "{flags " << a.flags << ", death " << a.deathImage << "}";
}

class FSViewDeleteTest : public FSViewFixture {
public:
    void SetUp() override {
        FSViewFixture::SetUp();
        CreateView();
        // The job's application is image 1's.
        m_job.SetAppGUID("a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1");
        m_view.SetJobInfo(&m_job);
        AddDirectory(m_view, kRoot, 0, "/");
        AddDirectory(m_view, kFolder, kRoot, "/d");
        // Node records up to the largest node the tests use.
        for (uint32_t node = 1; node <= 60; ++node) AddNode(m_view, node, std::string(16, static_cast<char>(node)));
    }

    DirTreeCache& Trees() { return Cache().GetDirTreeCache(); }
    VersionTableCursor Version(uint64_t versionId) {
        return m_view.GetVersionTable().SearchByVersionId(versionId, TTableEqual);
    }
    After AfterOf(uint64_t versionId) {
        VersionTableCursor v = Version(versionId);
        EXPECT_TRUE(v.IsOK()) << versionId;
        return v.IsOK() ? After{v.GetFlags(), v.GetDeathImage()} : After{0, 0};
    }
    // Version ids of "deltime" by key (time / 3600), after a flush.
    std::map<uint64_t, std::set<uint64_t>> Deltime() {
        DelTimeSearchAccelerator& accelerator = Cache().GetDeletedTimeAccelerator();
        EXPECT_FALSE(accelerator.Flush().IsError());
        std::map<uint64_t, std::set<uint64_t>> byKey;
        for (const auto& [key, ids] : Entries(accelerator)) {
            uint64_t k = 0;
            for (unsigned char c : key) k = (k << 8) | c;
            byKey[k] = ids;
        }
        return byKey;
    }
    int64_t TreeSize(uint32_t node) {
        DirTree* tree = nullptr;
        if (Trees().GetTree(kImage, tree, false).IsError()) return INT64_MIN;
        DirTree::DirTreeRecord* r = tree->FindDirTreeRecordUnSafe(node);
        return r == nullptr ? INT64_MIN : r->GetSize();
    }
    // A version filed under its parent in "parent", as ingestion leaves it.
    void Filed(const VersionRow& row) {
        AddVersion(m_view, row);
        ASSERT_FALSE(Cache().GetParentAccelerator().Add(row.parentId, row.versionId).IsError());
    }

    BackupJobInfo m_job;
};

// ---- Whole folders ----------------------------------------------------------------

// "/x" (20) holds file 30 and folder "/x/y" (21), which holds file 31.
class FSViewDeleteChildrenTest : public FSViewDeleteTest {
public:
    void SetUp() override {
        FSViewDeleteTest::SetUp();
        AddDirectory(m_view, 20, kRoot, "/x");
        AddDirectory(m_view, 21, 20, "/x/y");
        // The folder itself went into the job's tree when its deletion came.
        ASSERT_FALSE(Trees().AddNode(kImage, kRoot, 0, true).IsError());
        ASSERT_FALSE(Trees().AddNode(kImage, 20, kRoot, true).IsError());
    }
    CKoError Run(ResultSet& folders, uint64_t time = 40) {
        m_folderCount = 0;
        m_fileCount = 0;
        return m_view.DeleteChildren(kImage, folders, m_folderCount, m_fileCount, false, time);
    }
    uint32_t m_folderCount = 0;
    uint32_t m_fileCount = 0;
};

TEST_F(FSViewDeleteChildrenTest, MarksEachNodesLatestQualifyingVersion) {
    auto row = [](uint64_t id, uint32_t node, uint32_t parent, uint64_t ob, uint32_t birth = 1,
                  uint32_t afile = AfileOf(1), uint32_t flags = 0, uint32_t death = 0, uint64_t size = 100) {
        return VersionRow{.versionId = id,
                          .nodeId = node,
                          .parentId = parent,
                          .name = {},
                          .flags = flags,
                          .birthImage = birth,
                          .deathImage = death,
                          .appSize = size,
                          .afileId = afile,
                          .orderBy = ob};
    };
    // Node 30, newest id first: 303 at the deletion time itself, 302 of
    // another application, 301 without a usable copy, then 300 qualifies;
    // 299 was deleted by this job before and is not handled again.
    Filed(row(299, 30, 20, 5, 1, AfileOf(1), kDeleted, kImage));
    Filed(row(300, 30, 20, 10, 1, AfileOf(1), 0, 0, 300));
    Filed(row(301, 30, 20, 20, 1, 99));
    Filed(row(302, 30, 20, 30, kOtherApp));
    Filed(row(303, 30, 20, 40));
    Filed(row(210, 21, 20, 10, 1, AfileOf(1), kDir));
    Filed(row(310, 31, 21, 10, 1, AfileOf(1), 0, 0, 70));
    // Node 32 in "/x/y": deleted by a committed job; handled, not written.
    Filed(row(320, 32, 21, 10, 1, AfileOf(1), kDeleted, kOtherApp, 55));

    ResultSet folders;
    folders.Add(20);
    CKoError err = Run(folders);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ResultSet expectedFolders;
    expectedFolders.Add(20);
    expectedFolders.Add(21);
    EXPECT_EQ(expectedFolders, folders);
    EXPECT_EQ(1u, m_folderCount);
    EXPECT_EQ(3u, m_fileCount);
    const std::map<uint64_t, After> expected = {
        {299, {kDeleted, kImage}},
        {300, {kDeleted, kImage}},
        {301, {0, 0}},
        {302, {0, 0}},
        {303, {0, 0}},
        {210, {kDir | kDeleted, kImage}},
        {310, {kDeleted, kImage}},
        {320, {kDeleted, kOtherApp}},
    };
    for (const auto& [id, after] : expected) EXPECT_EQ(after, AfterOf(id)) << id;
    // "deltime" holds what this job deleted, nothing else.
    const std::map<uint64_t, std::set<uint64_t>> deltime = {{0, {210, 299, 300, 310}}};
    EXPECT_EQ(deltime, Deltime());
    // Sizes: 300 and 70 leave "/x/y" and "/x"; 320 was gone already.
    EXPECT_EQ(-70, TreeSize(21));
    EXPECT_EQ(-370, TreeSize(20));
}

TEST_F(FSViewDeleteChildrenTest, EmptySetQuitAndLoop) {
    Filed({.versionId = 300, .nodeId = 30, .parentId = 20, .name = {}, .appSize = 1, .afileId = AfileOf(1)});
    // Nothing to delete: success, counts untouched.
    {
        ResultSet none;
        uint32_t folderCount = 4;
        uint32_t fileCount = 5;
        ASSERT_FALSE(m_view.DeleteChildren(kImage, none, folderCount, fileCount, false, 0).IsError());
        EXPECT_EQ(4u, folderCount);
        EXPECT_EQ(5u, fileCount);
        EXPECT_TRUE(none.Empty());
    }
    // A quit request: 1003, nothing marked.
    {
        m_job.SetQuitJob(true);
        ResultSet folders;
        folders.Add(20);
        EXPECT_EQ(ErrorCode::kQuitRequested, Run(folders).GetErrNo());
        EXPECT_EQ((After{0, 0}), AfterOf(300));
        m_job.SetQuitJob(false);
    }
    // Two folders that name each other as parent: each collected once.
    {
        AddDirectory(m_view, 40, 41, "/l1");
        AddDirectory(m_view, 41, 40, "/l1/l2");
        Filed({.versionId = 410, .nodeId = 41, .parentId = 40, .name = {}, .flags = kDir, .afileId = AfileOf(1)});
        ResultSet folders;
        folders.Add(40);
        testing::internal::CaptureStderr();
        ASSERT_FALSE(Run(folders, 0).IsError());
        // Ended at once, not at the level cap.
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string::npos, log.find("Detected possible loop")) << log;
        ResultSet expected;
        expected.Add(40);
        expected.Add(41);
        EXPECT_EQ(expected, folders);
        EXPECT_EQ(1u, m_folderCount);
        EXPECT_EQ((After{kDir | kDeleted, kImage}), AfterOf(410));
    }
    // No backup job information: 22 before anything is read.
    {
        m_view.SetJobInfo(nullptr);
        ResultSet folders;
        folders.Add(20);
        EXPECT_EQ(ErrorCode::kInvalidArgument, Run(folders).GetErrNo());
        EXPECT_EQ((After{0, 0}), AfterOf(300));
    }
}

}  // namespace
}  // namespace I2::Test
