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
constexpr uint32_t kDeletedInJob = Bit(Indexing::FSITEM_DELETED_IN_JOB);
constexpr uint16_t kFakeFolder = 1u << VersionIdxFlag::FAKE_FOLDER;
constexpr uint32_t kImage = 3;     // the job that reports the deletions
constexpr uint32_t kOtherApp = 2;  // image 2 belongs to another application
constexpr uint32_t kRoot = 1;
constexpr uint32_t kFolder = 2;  // "/d"

// The hexadecimal text of the GUID the record writer gives a version id.
std::string VersionGuidText(uint64_t versionId) {
    char bytes[16] = {};
    memcpy(bytes, &versionId, sizeof versionId);
    char text[33];
    Utils::md5_bytes_to_str(bytes, text);
    return text;
}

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

// ---- One item ---------------------------------------------------------------------

TEST_F(FSViewDeleteTest, DeleteVersionCases) {
    struct Item {
        uint32_t flags;
        int64_t orderBy;
        std::string path;
        // "mirn_" or empty: that prefix and the GUID of the case's last version.
        std::string guid;
        bool deletionTime;  // metadata carries a deletion time: look up by GUID
        bool deletedMarker;
    };
    struct Case {
        const char* name;
        std::vector<VersionRow> versions;  // node filled in from the case's node unless set
        Item item;
        uint32_t nodeIn;  // 0: the case's node
        bool found;
        bool isFolder;
        std::map<uint64_t, After> after;                 // versions checked afterwards
        std::map<uint64_t, std::set<uint64_t>> deltime;  // new entries by key
        int64_t folderDelta;                             // of "/d" in the job's tree; INT64_MIN: no record
    };
    // Versions of node n get ids n*10+1.. and live in "/d" unless a row says otherwise.
    auto file = [](uint64_t ob, uint64_t size, uint32_t birth = 1, uint32_t flags = 0, uint32_t death = 0,
                   uint32_t afile = AfileOf(1)) {
        return VersionRow{.versionId = 0,
                          .nodeId = 0,
                          .parentId = kFolder,
                          .name = {},
                          .flags = flags,
                          .birthImage = birth,
                          .deathImage = death,
                          .appSize = size,
                          .afileId = afile,
                          .orderBy = ob};
    };
    auto folder = [](uint64_t ob, uint32_t afile, uint16_t idxFlags, uint32_t birth = 1) {
        return VersionRow{.versionId = 0,
                          .nodeId = 0,
                          .parentId = kFolder,
                          .name = {},
                          .flags = kDir,
                          .idxFlags = idxFlags,
                          .birthImage = birth,
                          .afileId = afile,
                          .orderBy = ob};
    };
    const uint64_t hour = 3600;
    const std::vector<Case> cases = {
        {"no version of the application: nothing",
         {file(10, 100, kOtherApp)},
         {0, 10 * hour, "", "", false, false},
         0,
         false,
         true,
         {},
         {},
         INT64_MIN},
        {"the latest at or below the order-by",
         {file(10 * hour, 100), file(20 * hour, 150), file(30 * hour, 999, kOtherApp)},
         {0, 25 * hour, "/d/a", "", false, false},
         0,
         true,
         false,
         {{1, {0, 0}}, {2, {kDeleted, kImage}}, {3, {0, 0}}},
         {{25, {2}}},
         -150},
        {"order-by 0: no bound, key 0",
         {file(10 * hour, 100), file(20 * hour, 150)},
         {0, 0, "/d/b", "", false, false},
         0,
         true,
         false,
         {{1, {0, 0}}, {2, {kDeleted, kImage}}},
         {{0, {2}}},
         -150},
        {"deleted marker: bit 6",
         {file(10, 100)},
         {0, 10, "/d/c", "", false, true},
         0,
         true,
         false,
         {{1, {kDeletedInJob, kImage}}},
         {{0, {1}}},
         -100},
        {"deleted by a committed job: nothing written, no size",
         {file(10, 100, 1, kDeleted, kOtherApp)},
         {0, 10, "/d/e", "", false, false},
         0,
         true,
         false,
         {{1, {kDeleted, kOtherApp}}},
         {},
         0},
        {"marked by this job already",
         {file(10, 100, 1, kDeleted, kImage)},
         {0, 10, "/d/f", "", false, false},
         0,
         true,
         false,
         {{1, {kDeleted, kImage}}},
         {},
         0},
        {"by version GUID, whatever the node says",
         {file(10, 100, kOtherApp)},
         {0, 7200, "/d/g", "mirn_", true, false},
         999,
         true,
         false,
         {{1, {kDeleted, kImage}}},
         {{2, {1}}},
         -100},
        {"a GUID text that is not 32 hex digits names no version",
         {file(10, 100)},
         {0, 10, "", "mirn_0123456789abcdef0123456789abcdeg", true, false},
         0,
         false,
         true,
         {{1, {0, 0}}},
         {},
         INT64_MIN},
        {"a top-level file charges no folder",
         {VersionRow{.versionId = 0, .nodeId = 0, .parentId = 0, .name = {}, .appSize = 100, .afileId = AfileOf(1)}},
         {0, 10, "/top", "", false, false},
         0,
         true,
         false,
         {{1, {kDeleted, kImage}}},
         {{0, {1}}},
         INT64_MIN},
        {"a placeholder takes its newer real version along",
         {folder(10, AfileOf(2), 0), folder(20, AfileOf(1), kFakeFolder)},
         {kDir, 0, "/d/h", "", false, false},
         0,
         true,
         true,
         {{1, {kDir | kDeleted, kImage}}, {2, {kDir | kDeleted, kImage}}},
         {{0, {1, 2}}},
         0},
        {"a placeholder leaves an older real version",
         {folder(10, AfileOf(1), 0), folder(20, AfileOf(2), kFakeFolder)},
         {kDir, 0, "/d/i", "", false, false},
         0,
         true,
         true,
         {{1, {kDir, 0}}, {2, {kDir | kDeleted, kImage}}},
         {{0, {2}}},
         0},
        {"a placeholder found by GUID takes its newer real version along",
         {folder(10, AfileOf(2), 0), folder(20, AfileOf(1), kFakeFolder)},
         {kDir, 0, "/d/j", "", true, false},
         0,
         true,
         true,
         {{1, {kDir | kDeleted, kImage}}, {2, {kDir | kDeleted, kImage}}},
         {{0, {1, 2}}},
         0},
        // Found by GUID, the placeholder may be another application's: the
        // real version that goes with it is that application's, not the job's.
        {"a placeholder of another application found by GUID takes its own real version",
         {folder(5, AfileOf(2), 0, kOtherApp), folder(10, AfileOf(2), 0), folder(20, AfileOf(1), kFakeFolder, kOtherApp)},
         {kDir, 0, "/d/k", "", true, false},
         0,
         true,
         true,
         {{1, {kDir | kDeleted, kImage}}, {2, {kDir, 0}}, {3, {kDir | kDeleted, kImage}}},
         {{0, {1, 3}}},
         0},
    };
    uint32_t node = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++node;
        (void)Trees().RemoveTreeFromCache(kImage);
        const std::map<uint64_t, std::set<uint64_t>> deltimeBefore = Deltime();
        uint64_t id = node * 10;
        for (VersionRow row : c.versions) {
            row.versionId = ++id;
            row.nodeId = node;
            AddVersion(m_view, row);
        }
        if (!c.versions.empty() && (c.versions.front().flags & kDir) != 0) {
            AddDirectory(m_view, node, kFolder, c.item.path);
        }
        Indexing::IdxItem item;
        Indexing::FSItem* fs = item.mutable_fs_item();
        if (c.item.flags != 0) fs->set_flags(c.item.flags);
        fs->set_order_by(c.item.orderBy);
        fs->set_path(c.item.path);
        // "mirn_" alone stands for "mirn_" and the GUID of the case's last version.
        fs->set_version_guid(c.item.guid == "mirn_" || c.item.guid.empty() ? c.item.guid + VersionGuidText(id)
                                                                           : c.item.guid);
        if (c.item.deletionTime || c.item.deletedMarker) {
            IdxMetadata::StubAndDeletionInfo* d = item.mutable_metadata()->mutable_stub_and_deletion();
            if (c.item.deletionTime) d->set_deletion_time(1);
            if (c.item.deletedMarker) d->set_deleted_in_job(true);
        }
        NODETYPE nodeId = c.nodeIn == 0 ? node : c.nodeIn;
        bool isFolder = true;
        uint32_t folders = 9;
        uint32_t files = 9;
        CKoError err = m_view.DeleteVersion(kImage, nodeId, &item, isFolder, folders, files, false);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(c.found ? node : (c.nodeIn == 0 ? node : c.nodeIn), nodeId);
        EXPECT_EQ(c.isFolder, isFolder);
        EXPECT_EQ(c.found && c.isFolder ? 1u : 0u, folders);
        EXPECT_EQ(c.found && !c.isFolder ? 1u : 0u, files);
        for (const auto& [n, expected] : c.after) EXPECT_EQ(expected, AfterOf(node * 10 + n)) << "version " << n;
        std::map<uint64_t, std::set<uint64_t>> added;
        for (auto [key, ids] : Deltime()) {
            for (uint64_t v : ids) {
                if (!deltimeBefore.count(key) || !deltimeBefore.at(key).count(v)) added[key].insert(v - node * 10);
            }
        }
        EXPECT_EQ(c.deltime, added);
        EXPECT_EQ(c.folderDelta, TreeSize(kFolder));
        // A found item's folder chain is in the job's tree.
        if (c.found && c.folderDelta != INT64_MIN) {
            EXPECT_TRUE(Trees().NodeExists(kImage, kRoot));
        }
    }
}

TEST_F(FSViewDeleteTest, DeleteVersionNeedsTheJobsApplication) {
    AddVersion(m_view, {.versionId = 5,
                        .nodeId = 5,
                        .parentId = kFolder,
                        .name = {},
                        .appSize = 10,
                        .afileId = AfileOf(1),
                        .orderBy = 1});
    Indexing::IdxItem item;
    item.mutable_fs_item()->set_path("/d/x");
    for (BackupJobInfo* job : {static_cast<BackupJobInfo*>(nullptr), &m_job}) {
        m_view.SetJobInfo(job);
        m_job.SetAppGUID("not a guid");
        NODETYPE nodeId = 5;
        bool isFolder = false;
        uint32_t folders = 0;
        uint32_t files = 0;
        CKoError err = m_view.DeleteVersion(kImage, nodeId, &item, isFolder, folders, files, false);
        EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
        EXPECT_EQ((After{0, 0}), AfterOf(5));
    }
}

TEST_F(FSViewDeleteTest, APathWithANulByteIsRefusedBeforeAnythingIsMarked) {
    AddVersion(m_view, {.versionId = 5, .nodeId = 5, .parentId = kFolder, .name = "x", .appSize = 10,
                        .afileId = AfileOf(1), .orderBy = 1});
    Indexing::IdxItem item;
    item.mutable_fs_item()->set_path(std::string("/d/x\0y", 7));
    NODETYPE nodeId = 5;
    bool isFolder = false;
    uint32_t folders = 0;
    uint32_t files = 0;
    CKoError err = m_view.DeleteVersion(kImage, nodeId, &item, isFolder, folders, files, false);
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << err.AsString();
    EXPECT_EQ((After{0, 0}), AfterOf(5));
    EXPECT_TRUE(Deltime().empty());
}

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

// A container file's version keeps IdxFlags bit 8 once its item has filled
// the placeholder: its own copy decides whether it is the version deleted,
// as a plain file's does, and its size is what leaves the folders. An
// unfilled placeholder (modification time 0), or a container whose archive
// file is gone, still leaves the node to the version below.
TEST_F(FSViewDeleteChildrenTest, ContainerFilesGoThemselves) {
    constexpr uint16_t kLargeFile = 1u << VersionIdxFlag::LARGE_FILE;
    constexpr uint32_t kExtents = Bit(Indexing::FSITEM_EXTENTS_PRESENT);
    auto row = [](uint64_t id, uint32_t node, uint32_t parent, uint64_t ob, uint64_t size, uint64_t modTime = 0,
                  uint16_t idxFlags = 0, uint32_t afile = AfileOf(1)) {
        return VersionRow{.versionId = id,
                          .nodeId = node,
                          .parentId = parent,
                          .name = {},
                          .flags = idxFlags != 0 ? kExtents : 0u,
                          .idxFlags = idxFlags,
                          .birthImage = 1,
                          .modTime = modTime,
                          .appSize = size,
                          .afileId = afile,
                          .orderBy = ob};
    };
    // Node 30: a plain file, then a container in its place.
    Filed(row(300, 30, 20, 10, 300, 5));
    Filed(row(301, 30, 20, 20, 700, 15, kLargeFile));
    // Node 33: a container alone.
    Filed(row(330, 33, 20, 10, 900, 5, kLargeFile));
    // Node 31: a plain file, then a placeholder whose item never came.
    Filed(row(310, 31, 21, 10, 70, 5));
    Filed(row(311, 31, 21, 20, 0, 0, kLargeFile));
    // Node 32: a plain file, then a container in an archive file that is gone.
    Filed(row(320, 32, 21, 10, 20, 5));
    Filed(row(321, 32, 21, 20, 400, 15, kLargeFile, 99));

    ResultSet folders;
    folders.Add(20);
    CKoError err = Run(folders);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(4u, m_fileCount);
    const std::map<uint64_t, After> expected = {
        {300, {0, 0}},
        {301, {kExtents | kDeleted, kImage}},
        {330, {kExtents | kDeleted, kImage}},
        {310, {kDeleted, kImage}},
        {311, {kExtents, 0}},
        {320, {kDeleted, kImage}},
        {321, {kExtents, 0}},
    };
    for (const auto& [id, after] : expected) EXPECT_EQ(after, AfterOf(id)) << id;
    EXPECT_EQ(-(70 + 20), TreeSize(21));
    EXPECT_EQ(-(700 + 900 + 70 + 20), TreeSize(20));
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
