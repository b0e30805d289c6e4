// Folder sizes: propagation into the job's directory tree, the job commit
// that applies it (with carried and revived folders), and the read side.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "Utils/BitMappedValue.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxsrvutil/IndexDirManager.h"
#include "platform/idxutil/PathUtil.h"
#include "support/FSJobGenerator.h"

namespace I2::Test {
namespace {

constexpr uint32_t Bit(uint32_t n) {
    return 1u << n;
}
constexpr uint32_t kDir = Bit(Indexing::FSITEM_DIRECTORY);
constexpr uint16_t kFakeFolder = 1u << VersionIdxFlag::FAKE_FOLDER;
constexpr uint32_t kImage = 3;  // the job that propagates and commits
constexpr uint32_t kRoot = 1;   // "/" in every case
constexpr uint64_t kFirstViewVersionId = 1000000;

time_t g_now = 1800000000;
time_t TestClock() {
    return g_now;
}

// The tree state of one node after a propagation.
struct TreeState {
    int64_t size;
    bool bringIn;
    bool revive;
    bool operator==(const TreeState&) const = default;
};

class FSViewSizesTest : public FSViewFixture {
public:
    void SetUp() override {
        FSViewFixture::SetUp();
        m_previousClock = DirTree::SetClock(&TestClock);
        CreateView();
        m_job.SetAppGUID("a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1");
        m_view.SetJobInfo(&m_job);
        Cache().SetLastVersionId(kFirstViewVersionId);
        AddDirectory(m_view, kRoot, 0, "/");
        AddVersion(m_view,
                   {.versionId = 1, .nodeId = kRoot, .name = {}, .flags = kDir, .appSize = 500, .afileId = AfileOf(1)});
    }
    void TearDown() override {
        DirTree::SetClock(m_previousClock);
        FSViewFixture::TearDown();
    }

    DirTreeCache& Trees() { return Cache().GetDirTreeCache(); }
    VersionTableCursor Version(uint64_t versionId) {
        return m_view.GetVersionTable().SearchByVersionId(versionId, TTableEqual);
    }
    uint64_t SizeOf(uint64_t versionId) {
        VersionTableCursor v = Version(versionId);
        EXPECT_TRUE(v.IsOK()) << versionId;
        return v.IsOK() ? v.GetAppSize() : UINT64_MAX;
    }
    // Every version of a node, by version id: the rows a test writes come
    // before the versions the view adds (SetUp moves the counter past them).
    std::vector<VersionTableCursor> VersionsOf(uint32_t node) {
        std::vector<uint64_t> ids;
        for (VersionTableCursor v = m_view.GetVersionTable().SearchByNodeOrderBy(node, 0, TTableGreaterOrEqual);
             v.IsOK() && v.GetNodeId() == node; v++) {
            ids.push_back(v.GetVersionId());
        }
        std::sort(ids.begin(), ids.end());
        std::vector<VersionTableCursor> all;
        for (uint64_t id : ids) all.push_back(Version(id));
        return all;
    }
    TreeState StateOf(uint32_t node, uint32_t image = kImage) {
        DirTree* tree = nullptr;
        if (Trees().GetTree(image, tree, false).IsError()) return {-1, false, false};
        DirTree::DirTreeRecord* r = tree->FindDirTreeRecordUnSafe(node);
        if (r == nullptr) return {-1, false, false};
        return {r->GetSize(), r->ShouldBringInImage(), r->ShouldReviveIfDeleted()};
    }
    // A folder /name under the root with its directory entry and tree record.
    void Folder(uint32_t node, const std::string& name, uint32_t parent = kRoot) {
        AddDirectory(m_view, node, parent, parent == kRoot ? "/" + name : "/p/" + name);
        ASSERT_FALSE(Trees().AddNode(kImage, node, parent, true).IsError());
    }
    void RootInTree() { ASSERT_FALSE(Trees().AddNode(kImage, kRoot, 0, true).IsError()); }

    BackupJobInfo m_job;
    DirTree::Clock m_previousClock = nullptr;
};

// ---- Propagation --------------------------------------------------------------

// Tree: root 1 <- folder 2 <- folder 3; the versions arrive in folder 3.
TEST_F(FSViewSizesTest, PropagationOnAddAndDelete) {
    struct Prior {
        uint64_t orderBy;
        uint64_t size;
        uint16_t idxFlags = 0;
        uint32_t deathImage = 0;
    };
    struct Case {
        const char* name;
        std::vector<Prior> prior;  // the node's versions before (the added one is at order-by 100)
        std::function<CKoError(FSView&, uint32_t node, Indexing::FSItem&)> call;
        uint32_t itemFlags;
        TreeState expected;  // of folders 3, 2 and 1 alike
    };
    auto add = [](bool duplicate, bool revived, bool full, uint32_t death, bool bit7, uint32_t parent = 3) {
        return [=](FSView& view, uint32_t node, Indexing::FSItem& item) {
            return view.PropagateToParentOnAddVersion(kImage, parent, node, &item, 100, duplicate, revived, full, death,
                                                      bit7);
        };
    };
    auto plainAdd = add(false, false, false, 0, false);
    auto del = [](bool alreadyDeleted, uint32_t parent = 3) {
        return [=](FSView& view, uint32_t, Indexing::FSItem&) {
            return view.PropagateToParentOnDeleteVersion(kImage, parent, 1000, alreadyDeleted);
        };
    };
    const TreeState untouched{0, false, false};
    const std::vector<Case> cases = {
        {"new file", {}, plainAdd, 0, {1000, true, true}},
        {"previous live version; versions at the same order-by passed over",
         {{90, 400}, {100, 7}},
         plainAdd,
         0,
         {600, true, true}},
        {"placeholder data and duplicate marks passed over",
         {{80, 300}, {90, 50, 1u << VersionIdxFlag::FAKE_STUB_DATA}, {95, 60, 1u << VersionIdxFlag::DUPLICATE_MARK}},
         plainAdd,
         0,
         {700, true, true}},
        {"previous version deleted by a committed job", {{90, 400, 0, 2}}, plainAdd, 0, {1000, true, true}},
        {"a folder counts 0", {}, plainAdd, kDir, {0, true, true}},
        {"a hard link counts 0", {}, plainAdd, Bit(Indexing::FSITEM_HARDLINK), {0, true, true}},
        {"a hard link handled as a file counts",
         {},
         plainAdd,
         Bit(Indexing::FSITEM_HARDLINK) | Bit(Indexing::FSITEM_LINK_SUPPRESSED),
         {1000, true, true}},
        {"duplicate not revived counts 0", {{90, 400}}, add(true, false, false, 0, false), 0, {0, true, true}},
        {"duplicate revived counts whole", {{90, 400}}, add(true, true, false, 0, false), 0, {1000, true, true}},
        {"full size to parents", {{90, 400}}, add(false, false, true, 0, false), 0, {1000, true, true}},
        {"arrives deleted: minus its size, no revive",
         {{90, 400}},
         add(false, false, false, 2, false),
         0,
         {-1000, true, false}},
        {"stored duplicate mark: no revive", {}, add(false, false, false, 0, true), 0, {1000, true, false}},
        {"parent 0 on add", {}, add(false, false, false, 0, false, 0), 0, untouched},
        {"delete", {}, del(false), 0, {-1000, false, false}},
        {"delete of a deleted version", {}, del(true), 0, untouched},
        {"delete with parent 0", {}, del(false, 0), 0, untouched},
    };
    uint32_t node = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++node;
        (void)Trees().RemoveTreeFromCache(kImage);
        ASSERT_FALSE(Trees().AddNode(kImage, 1, 0, true).IsError());
        ASSERT_FALSE(Trees().AddNode(kImage, 2, 1, true).IsError());
        ASSERT_FALSE(Trees().AddNode(kImage, 3, 2, true).IsError());
        uint64_t id = node * 100;
        for (const Prior& p : c.prior) {
            AddVersion(m_view, {.versionId = ++id,
                                .nodeId = node,
                                .parentId = 3,
                                .name = {},
                                .idxFlags = p.idxFlags,
                                .deathImage = p.deathImage,
                                .appSize = p.size,
                                .afileId = AfileOf(1),
                                .orderBy = p.orderBy});
        }
        // The added version itself, at order-by 100.
        AddVersion(m_view,
                   {.versionId = ++id, .nodeId = node, .parentId = 3, .name = {}, .appSize = 1000, .orderBy = 100});
        Indexing::FSItem item;
        item.set_app_size(1000);
        item.set_flags(c.itemFlags);
        CKoError err = c.call(m_view, node, item);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        for (uint32_t folder : {3u, 2u, 1u}) EXPECT_EQ(c.expected, StateOf(folder)) << "folder " << folder;
    }
}

TEST_F(FSViewSizesTest, PropagationSwitchesAndTreeFailures) {
    auto fresh = [&] {
        (void)Trees().RemoveTreeFromCache(kImage);
        ASSERT_FALSE(Trees().AddNode(kImage, 1, 0, true).IsError());
        ASSERT_FALSE(Trees().AddNode(kImage, 3, 1, true).IsError());
    };
    Indexing::FSItem item;
    item.set_app_size(1000);

    // Size calculation off, or an out-of-order job: 0, yet the chain is marked.
    fresh();
    Cache().SetSizeCalcDisabled(true);
    ASSERT_FALSE(
        m_view.PropagateToParentOnAddVersion(kImage, 3, 50, &item, 100, false, false, false, 0, false).IsError());
    EXPECT_EQ((TreeState{0, true, true}), StateOf(3));
    ASSERT_FALSE(m_view.PropagateToParentOnDeleteVersion(kImage, 3, 1000, false).IsError());
    EXPECT_EQ((TreeState{0, true, true}), StateOf(3));
    Cache().SetSizeCalcDisabled(false);
    fresh();
    m_job.SetPlaybackOrder(1);
    ASSERT_FALSE(
        m_view.PropagateToParentOnAddVersion(kImage, 3, 50, &item, 100, false, false, false, 0, false).IsError());
    EXPECT_EQ((TreeState{0, true, true}), StateOf(3));
    m_job.SetPlaybackOrder(0);

    // A parent whose own parent has no record: 22, nothing applied anywhere.
    fresh();
    ASSERT_FALSE(Trees().AddNode(kImage, 4, 9, true).IsError());
    CKoError err = m_view.PropagateToParentOnAddVersion(kImage, 4, 50, &item, 100, false, false, false, 0, false);
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    EXPECT_EQ((TreeState{0, false, false}), StateOf(4));
    err = m_view.PropagateToParentOnDeleteVersion(kImage, 4, 1000, false);
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    EXPECT_EQ((TreeState{0, false, false}), StateOf(4));

    // An image without a tree: success, no tree made.
    EXPECT_FALSE(m_view.PropagateToParentOnAddVersion(7, 3, 50, &item, 100, false, false, false, 0, false).IsError());
    EXPECT_FALSE(m_view.PropagateToParentOnDeleteVersion(7, 3, 1000, false).IsError());
    EXPECT_EQ(0u, m_view.GetDirTreeCacheItemCount(7));
}

// ---- Job commit -----------------------------------------------------------------

TEST_F(FSViewSizesTest, CommitCases) {
    std::vector<unsigned int> onlyImage3{AfileOf(3)};
    struct Case {
        const char* name;
        std::vector<VersionRow> versions;  // of the case's folder (node filled in)
        int64_t delta;
        bool bringIn;
        bool revive;
        std::vector<unsigned int> validAfiles;
        bool syntheticFull;
        // Expected afterwards, oldest order-by first: (AppSize, AfileId,
        // BirthImage, DeathImage, IdxFlags) of each version of the folder.
        std::vector<std::vector<uint64_t>> after;
        bool locationOfOldCopy = false;
    };
    const uint32_t deleted = kDir | Bit(Indexing::FSITEM_DELETED);
    const uint32_t finalDeath = deleted | Bit(Indexing::FSITEM_DEATH_IS_FINAL);
    const uint16_t kHasLocations = 1u << VersionIdxFlag::HAS_LOCATIONS;
    const std::vector<Case> cases = {
        {"valid folder, positive delta",
         {{.name = {}, .flags = kDir, .birthImage = 3, .appSize = 1000, .afileId = AfileOf(3), .orderBy = 10}},
         300,
         true,
         true,
         onlyImage3,
         false,
         {{1300, AfileOf(3), 3, 0, 0}}},
        {"negative delta",
         {{.name = {}, .flags = kDir, .appSize = 1000, .afileId = AfileOf(3), .orderBy = 10}},
         -300,
         false,
         false,
         onlyImage3,
         false,
         {{700, AfileOf(3), 1, 0, 0}}},
        {"0 with a negative delta stays 0",
         {{.name = {}, .flags = kDir, .appSize = 0, .afileId = AfileOf(3), .orderBy = 10}},
         -5,
         false,
         false,
         onlyImage3,
         false,
         {{0, AfileOf(3), 1, 0, 0}}},
        {"a sum below 0 keeps the old size",
         {{.name = {}, .flags = kDir, .appSize = 100, .afileId = AfileOf(3), .orderBy = 10}},
         -300,
         false,
         false,
         onlyImage3,
         false,
         {{100, AfileOf(3), 1, 0, 0}}},
        {"no version at all: a placeholder takes the size",
         {},
         50,
         false,
         false,
         onlyImage3,
         false,
         {{50, 0, 3, 0, kFakeFolder}}},
        {"no version at all, brought in: the placeholder moves to the job's archive file",
         {},
         50,
         true,
         false,
         onlyImage3,
         false,
         {{50, AfileOf(3), 3, 0, kFakeFolder}}},
        {"no valid version, brought in: carried into the last valid archive file",
         {{.name = {}, .flags = kDir, .appSize = 1000, .afileId = AfileOf(1), .orderBy = 10}},
         20,
         true,
         false,
         {AfileOf(2), AfileOf(3)},
         false,
         {{1000, AfileOf(1), 1, 0, 0}, {1020, AfileOf(3), 3, 0, kFakeFolder}}},
        {"no valid version, not brought in: sized in place",
         {{.name = {}, .flags = kDir, .appSize = 1000, .afileId = AfileOf(1), .orderBy = 10}},
         20,
         false,
         false,
         onlyImage3,
         false,
         {{1020, AfileOf(1), 1, 0, 0}}},
        {"deleted for good by this job: neither carried nor revived",
         {{.name = {}, .flags = finalDeath, .deathImage = 3, .appSize = 1000, .afileId = AfileOf(1), .orderBy = 10}},
         20,
         true,
         true,
         onlyImage3,
         false,
         {{1020, AfileOf(1), 1, 3, 0}}},
        {"deleted by a committed job, revived: a live placeholder in the job",
         {{.name = {}, .flags = deleted, .deathImage = 2, .appSize = 1000, .afileId = AfileOf(3), .orderBy = 10}},
         20,
         false,
         true,
         onlyImage3,
         false,
         {{1000, AfileOf(3), 1, 2, 0}, {1020, AfileOf(3), 3, 0, kFakeFolder}}},
        {"synthetic full revives nothing",
         {{.name = {}, .flags = deleted, .deathImage = 2, .appSize = 1000, .afileId = AfileOf(3), .orderBy = 10}},
         20,
         false,
         true,
         onlyImage3,
         true,
         {{1020, AfileOf(3), 1, 2, 0}}},
        {"deleted, carried without revive: the placeholder is born deleted",
         {{.name = {}, .flags = deleted, .deathImage = 2, .appSize = 1000, .afileId = AfileOf(1), .orderBy = 10}},
         20,
         true,
         false,
         onlyImage3,
         false,
         {{1000, AfileOf(1), 1, 2, 0}, {1020, AfileOf(3), 3, 3, kFakeFolder}}},
        {"a placeholder is re-pointed, its old copy kept as a location",
         {{.name = {}, .flags = kDir, .idxFlags = kFakeFolder, .appSize = 1000, .afileId = AfileOf(2), .orderBy = 10}},
         20,
         true,
         false,
         onlyImage3,
         false,
         {{1020, AfileOf(3), 1, 0, kFakeFolder | kHasLocations}},
         true},
    };
    uint32_t node = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++node;
        RootInTree();
        Folder(node, "case" + std::to_string(node));
        uint64_t id = node * 100;
        for (VersionRow row : c.versions) {
            row.versionId = ++id;
            row.nodeId = node;
            row.parentId = kRoot;
            AddVersion(m_view, row);
        }
        ASSERT_FALSE(
            Trees().PropagateToParent(kImage, node, PropagateToParentProps_t(c.delta, c.bringIn, c.revive)).IsError());
        std::vector<unsigned int> valid = c.validAfiles;
        CKoError err = m_view.UpdateParentPropertiesOnJobCommit(kImage, 0, valid, '/', true, c.syntheticFull);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(0u, m_view.GetDirTreeCacheItemCount(kImage));
        std::vector<std::vector<uint64_t>> got;
        for (VersionTableCursor& v : VersionsOf(node)) {
            got.push_back({v.GetAppSize(), v.GetAfileId(), v.GetBirthImage(), v.GetDeathImage(), v.GetIdxFlags()});
        }
        EXPECT_EQ(c.after, got);
        LocationTableCursor loc =
            m_view.GetLocationTable().SearchByVersionAfileOffset(node * 100 + 1, AfileOf(2), 0, TTableEqual);
        EXPECT_EQ(c.locationOfOldCopy, loc.IsOK());
        // The root's record holds the same deltas; the root keeps its size.
        EXPECT_EQ(500u, SizeOf(1));
    }
}

TEST_F(FSViewSizesTest, CommitWithoutTreeOrArchiveFiles) {
    std::vector<unsigned int> none;
    // No tree: success and nothing read, even without archive files.
    EXPECT_FALSE(m_view.UpdateParentPropertiesOnJobCommit(kImage, 0, none, '/', true, false).IsError());
    // A tree and no archive file: 1001, the tree kept.
    RootInTree();
    Folder(5, "a");
    AddVersion(m_view, {.versionId = 5,
                        .nodeId = 5,
                        .parentId = kRoot,
                        .name = {},
                        .flags = kDir,
                        .appSize = 10,
                        .afileId = AfileOf(3)});
    ASSERT_FALSE(Trees().PropagateToParent(kImage, 5, PropagateToParentProps_t(7, false, false)).IsError());
    CKoError err = m_view.UpdateParentPropertiesOnJobCommit(kImage, 0, none, '/', true, false);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ(2u, m_view.GetDirTreeCacheItemCount(kImage));
    EXPECT_EQ(10u, SizeOf(5));
}

// The commit drops the tree and saves the cache file at once: a view opened
// afterwards finds no tree of the committed job, and the other jobs' trees.
TEST_F(FSViewSizesTest, CommittedTreeGoneAlsoFromTheCacheFile) {
    RootInTree();
    Folder(5, "a");
    AddVersion(m_view, {.versionId = 5,
                        .nodeId = 5,
                        .parentId = kRoot,
                        .name = {},
                        .flags = kDir,
                        .appSize = 10,
                        .afileId = AfileOf(3)});
    ASSERT_FALSE(Trees().PropagateToParent(kImage, 5, PropagateToParentProps_t(7, false, false)).IsError());
    ASSERT_FALSE(Trees().AddNode(2, 5, kRoot, true).IsError());
    ASSERT_FALSE(Cache().FlushDirTreCache().IsError());
    std::vector<unsigned int> valid{AfileOf(3)};
    ASSERT_FALSE(m_view.UpdateParentPropertiesOnJobCommit(kImage, 0, valid, '/', true, false).IsError());
    EXPECT_EQ(17u, SizeOf(5));

    FSViewCache reloaded(ViewPath());
    DirTree* tree = nullptr;
    EXPECT_EQ(ErrorCode::kNoData, reloaded.GetDirTreeCache().GetTree(kImage, tree, false).GetErrNo());
    EXPECT_FALSE(reloaded.GetDirTreeCache().GetTree(2, tree, false).IsError());
}

// A commit that fails on a folder met after others, then runs again once the
// cause is gone (also after a restart): every folder size is its old size
// plus its delta, once, and a carried folder is carried once.
TEST_F(FSViewSizesTest, CommitFailingHalfWayAndRunAgain) {
    std::map<uint32_t, uint64_t> model;  // node -> expected size of its latest version
    RootInTree();
    // 11 <- 12 <- 13 under the root; 14 under the root without entry or
    // version; 15 under the root, valid only in another job's archive file,
    // brought in.
    Folder(11, "a");
    ASSERT_FALSE(Trees().AddNode(kImage, 12, 11, true).IsError());
    AddDirectory(m_view, 12, 11, "/a/b");
    ASSERT_FALSE(Trees().AddNode(kImage, 13, 12, true).IsError());
    AddDirectory(m_view, 13, 12, "/a/b/c");
    ASSERT_FALSE(Trees().AddNode(kImage, 14, kRoot, true).IsError());
    Folder(15, "e");
    for (uint32_t node : {11u, 12u, 13u}) {
        AddVersion(m_view, {.versionId = node,
                            .nodeId = node,
                            .parentId = node == 11 ? kRoot : node - 1,
                            .name = {},
                            .flags = kDir,
                            .birthImage = 3,
                            .appSize = 1000,
                            .afileId = AfileOf(3),
                            .orderBy = 5});
    }
    AddVersion(m_view, {.versionId = 15,
                        .nodeId = 15,
                        .parentId = kRoot,
                        .name = {},
                        .flags = kDir,
                        .appSize = 1000,
                        .afileId = AfileOf(1),
                        .orderBy = 5});
    // Files added below 13 (+400) and 15 (+30), deleted below 12 (-100).
    ASSERT_FALSE(Trees().PropagateToParent(kImage, 13, PropagateToParentProps_t(400, true, true)).IsError());
    ASSERT_FALSE(Trees().PropagateToParent(kImage, 12, PropagateToParentProps_t(-100, false, false)).IsError());
    ASSERT_FALSE(Trees().PropagateToParent(kImage, 15, PropagateToParentProps_t(30, true, true)).IsError());
    model[11] = 1300;
    model[12] = 1300;
    model[13] = 1400;
    model[15] = 1030;  // the carried placeholder

    std::vector<unsigned int> valid{AfileOf(3)};
    for (int run = 0; run < 2; ++run) {
        CKoError err = m_view.UpdateParentPropertiesOnJobCommit(kImage, 0, valid, '/', true, false);
        EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << "run " << run;
        EXPECT_EQ(6u, m_view.GetDirTreeCacheItemCount(kImage));
        for (uint32_t node : {11u, 12u, 13u}) EXPECT_EQ(model[node], SizeOf(node)) << node;
    }
    // A restart: the view opens with a cache loaded from the file.
    ASSERT_FALSE(m_view.Close(true).IsError());
    DbViewProps settings;
    ASSERT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr).IsError());
    AddDirectory(m_view, 14, kRoot, "/d");
    CKoError err = m_view.UpdateParentPropertiesOnJobCommit(kImage, 0, valid, '/', true, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    model[14] = 0;  // its placeholder, with a delta of 0
    for (const auto& [node, size] : model) {
        std::vector<VersionTableCursor> versions = VersionsOf(node);
        ASSERT_FALSE(versions.empty()) << node;
        EXPECT_EQ(size, versions.back().GetAppSize()) << node;
        EXPECT_EQ(node == 15 ? 2u : 1u, versions.size()) << node;
    }
    EXPECT_EQ(500u, SizeOf(1));
}

// ---- Read side -----------------------------------------------------------------

// ---- A folder carried into the committing image, called directly ---------------

TEST_F(FSViewSizesTest, CarriedFolderVersions) {
    // An archive file of the job whose creation time needs more than 32 bits:
    // a new placeholder takes its low half as order-by and the whole as times.
    constexpr uint32_t kAfile = 40;
    constexpr uint64_t kCreated = (uint64_t{3} << 32) | 1234;
    m_common.GetArchiveFileTable()->GetWriter()->SetValues(0, kAfile, 4000, 0, kCreated, 0, 7, kImage, 0);
    ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());

    const uint32_t deleted = kDir | Bit(Indexing::FSITEM_DELETED);
    const uint16_t kHasLocations = 1u << VersionIdxFlag::HAS_LOCATIONS;
    struct Case {
        const char* name;
        VersionRow current;  // node, parent and version id filled in
        bool revive;
        bool entry = true;  // the folder has its directory entry
        uint32_t afile = kAfile;
        int calls = 1;  // the same call again: a commit run twice
        int rc = 0;
        // Afterwards, by version id: (AppSize, AfileId, BirthImage,
        // DeathImage, Flags, IdxFlags, OrderBy) of each version of the folder.
        std::vector<std::vector<uint64_t>> after;
        bool location = false;  // the old copy kept as a location record
    };
    const std::vector<Case> cases = {
        {"a placeholder deleted by a committed job, revived: a new live placeholder, the old one untouched",
         {.name = {}, .flags = deleted, .idxFlags = kFakeFolder, .deathImage = 2, .appSize = 7, .afileId = AfileOf(1)},
         true,
         true,
         kAfile,
         1,
         0,
         {{7, AfileOf(1), 1, 2, deleted, kFakeFolder, 0},
          {900, kAfile, kImage, 0, kDir, kFakeFolder, static_cast<uint32_t>(kCreated)}}},
        {"the same placeholder not revived is re-pointed and stays deleted",
         {.name = {}, .flags = deleted, .idxFlags = kFakeFolder, .deathImage = 2, .appSize = 7, .afileId = AfileOf(1)},
         false,
         true,
         kAfile,
         1,
         0,
         {{900, kAfile, 1, 2, deleted, kFakeFolder | kHasLocations, 0}},
         true},
        {"a placeholder without an archive file is re-pointed without a location",
         {.name = {}, .flags = kDir, .idxFlags = kFakeFolder, .appSize = 7, .afileId = 0},
         false,
         true,
         kAfile,
         1,
         0,
         {{900, kAfile, 1, 0, kDir, kFakeFolder, 0}}},
        {"a real deleted folder not revived: the placeholder is born and deleted in the image",
         {.name = {}, .flags = deleted, .deathImage = 2, .appSize = 7, .afileId = AfileOf(1), .orderBy = 5},
         false,
         true,
         kAfile,
         1,
         0,
         {{7, AfileOf(1), 1, 2, deleted, 0, 5},
          {900, kAfile, kImage, kImage, deleted, kFakeFolder, static_cast<uint32_t>(kCreated)}}},
        {"carried twice with the same GUID: written once, the second call succeeds",
         {.name = {}, .flags = kDir, .appSize = 7, .afileId = AfileOf(1), .orderBy = 5},
         false,
         true,
         kAfile,
         2,
         0,
         {{7, AfileOf(1), 1, 0, kDir, 0, 5},
          {900, kAfile, kImage, 0, kDir, kFakeFolder, static_cast<uint32_t>(kCreated)}}},
        {"no directory entry: 22, nothing written",
         {.name = {}, .flags = kDir, .appSize = 7, .afileId = AfileOf(1), .orderBy = 5},
         false,
         false,
         kAfile,
         1,
         ErrorCode::kInvalidArgument,
         {{7, AfileOf(1), 1, 0, kDir, 0, 5}}},
        {"an unknown archive file: 22, nothing written",
         {.name = {}, .flags = kDir, .appSize = 7, .afileId = AfileOf(1), .orderBy = 5},
         false,
         true,
         99,
         1,
         ErrorCode::kInvalidArgument,
         {{7, AfileOf(1), 1, 0, kDir, 0, 5}}},
    };
    uint32_t node = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++node;
        const std::string base = "carried" + std::to_string(node);
        if (c.entry) AddDirectory(m_view, node, kRoot, "/" + base);
        VersionRow row = c.current;
        row.versionId = node * 100 + 1;
        row.nodeId = node;
        row.parentId = kRoot;
        AddVersion(m_view, row);
        for (int call = 0; call < c.calls; ++call) {
            VersionTableCursor current = Version(row.versionId);
            ASSERT_TRUE(current.IsOK());
            CKoError err = m_view.BringFolderVersionInImage(current, kImage, c.afile, 900, '/', true, c.revive);
            EXPECT_EQ(c.rc, err.GetErrNo()) << err.AsString();
        }
        std::vector<std::vector<uint64_t>> got;
        ResultSet underRoot;
        ASSERT_FALSE(Cache().GetParentAccelerator().Search(uint64_t{kRoot}, underRoot).IsError());
        for (VersionTableCursor& v : VersionsOf(node)) {
            got.push_back({v.GetAppSize(), v.GetAfileId(), v.GetBirthImage(), v.GetDeathImage(), v.GetFlags(),
                           v.GetIdxFlags(), v.GetOrderBy()});
            if (v.GetVersionId() == row.versionId) continue;
            // A new placeholder: named after the folder, timed by the archive
            // file, filed under the folder's parent.
            EXPECT_EQ(NameId(base), v.GetNameId());
            EXPECT_EQ(kCreated, v.GetModTime());
            EXPECT_EQ(kCreated, v.GetChangeTime());
            EXPECT_TRUE(underRoot.IsPresent(v.GetVersionId()));
        }
        EXPECT_EQ(c.after, got);
        LocationTableCursor loc =
            m_view.GetLocationTable().SearchByVersionAfileOffset(row.versionId, AfileOf(1), 0, TTableEqual);
        EXPECT_EQ(c.location, loc.IsOK());
    }
}

TEST_F(FSViewSizesTest, CarriedRootFolderIsFiledUnderParentKeyZero) {
    VersionTableCursor root = Version(1);
    ASSERT_TRUE(root.IsOK());
    CKoError err = m_view.BringFolderVersionInImage(root, kImage, AfileOf(3), 900, '/', true, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::vector<VersionTableCursor> versions = VersionsOf(kRoot);
    ASSERT_EQ(2u, versions.size());
    VersionTableCursor& carried = versions.back();
    EXPECT_EQ(0u, carried.GetParentId());
    // "/" has no base name: no dictionary entry, name id 0.
    EXPECT_EQ(0u, carried.GetNameId());
    ResultSet topLevel;
    ASSERT_FALSE(Cache().GetParentAccelerator().Search(uint64_t{0}, topLevel).IsError());
    EXPECT_TRUE(topLevel.IsPresent(carried.GetVersionId()));
}

TEST_F(FSViewSizesTest, ViewSize) {
    ParentSearchAccelerator& parents = Cache().GetParentAccelerator();
    // Under the root "/": node 10's newest version counts; 11 is deleted by a
    // committed job; 12 is left out by bit 17; 13's newest has no usable copy
    // and its older one counts.
    const std::vector<VersionRow> rows = {
        {.versionId = 20,
         .nodeId = 10,
         .parentId = kRoot,
         .name = {},
         .appSize = 200,
         .afileId = AfileOf(1),
         .orderBy = 1},
        {.versionId = 21,
         .nodeId = 10,
         .parentId = kRoot,
         .name = {},
         .appSize = 300,
         .afileId = AfileOf(2),
         .orderBy = 2},
        {.versionId = 22,
         .nodeId = 11,
         .parentId = kRoot,
         .name = {},
         .deathImage = 2,
         .appSize = 7,
         .afileId = AfileOf(1)},
        {.versionId = 23,
         .nodeId = 12,
         .parentId = kRoot,
         .name = {},
         .flags = Bit(Indexing::FSITEM_KEEP_OWN_AFILE),
         .appSize = 9,
         .afileId = AfileOf(1)},
        {.versionId = 24,
         .nodeId = 13,
         .parentId = kRoot,
         .name = {},
         .appSize = 50,
         .afileId = AfileOf(1),
         .orderBy = 1},
        {.versionId = 25, .nodeId = 13, .parentId = kRoot, .name = {}, .appSize = 80, .afileId = 99, .orderBy = 2},
    };
    for (uint32_t node = 10; node <= 13; ++node) AddNode(m_view, node, std::string(16, static_cast<char>(node)));
    for (const VersionRow& r : rows) {
        AddVersion(m_view, r);
        ASSERT_FALSE(parents.Add(kRoot, r.versionId).IsError());
    }
    uint64_t size = 1;
    ASSERT_FALSE(m_view.GetViewSize(size).IsError());
    EXPECT_EQ(350u, size);
}

// A container file's version keeps IdxFlags bit 8 once its item has filled
// the placeholder: its own copy decides whether it speaks for its node, as a
// plain file's does. An unfilled placeholder (modification time 0), or a
// container whose archive file is gone, leaves the node to the version below.
TEST_F(FSViewSizesTest, ViewSizeCountsContainerFiles) {
    constexpr uint16_t kLargeFile = 1u << VersionIdxFlag::LARGE_FILE;
    constexpr uint32_t kExtents = Bit(Indexing::FSITEM_EXTENTS_PRESENT);
    struct Version {
        uint64_t size;
        uint64_t modTime;
        uint16_t idxFlags = 0;
        uint32_t afile = AfileOf(1);
    };
    struct Case {
        const char* name;
        std::vector<Version> versions;  // oldest first
        uint64_t counted;               // what the node adds to the view's size
    };
    const std::vector<Case> cases = {
        {"container over a plain version", {{300, 5}, {700, 15, kLargeFile}}, 700},
        {"container alone", {{900, 15, kLargeFile}}, 900},
        {"unfilled placeholder over a plain version", {{70, 5}, {0, 0, kLargeFile}}, 70},
        {"container in a gone archive file", {{20, 5}, {400, 15, kLargeFile, 99}}, 20},
    };
    ParentSearchAccelerator& parents = Cache().GetParentAccelerator();
    // Each case's node comes on top of the ones before: the view's size grows
    // by what that node counts.
    uint64_t before = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const auto node = static_cast<uint32_t>(10 + i);
        AddNode(m_view, node, std::string(16, static_cast<char>(node)));
        for (size_t j = 0; j < c.versions.size(); ++j) {
            const Version& v = c.versions[j];
            const VersionRow row{.versionId = 100 * node + j,
                                 .nodeId = node,
                                 .parentId = kRoot,
                                 .name = {},
                                 .flags = v.idxFlags != 0 ? kExtents : 0u,
                                 .idxFlags = v.idxFlags,
                                 .modTime = v.modTime,
                                 .appSize = v.size,
                                 .afileId = v.afile,
                                 .orderBy = 10 * (j + 1)};
            AddVersion(m_view, row);
            ASSERT_FALSE(parents.Add(kRoot, row.versionId).IsError());
        }
        uint64_t size = 0;
        ASSERT_FALSE(m_view.GetViewSize(size).IsError()) << c.name;
        EXPECT_EQ(c.counted, size - before) << c.name;
        before = size;
    }
}

// Items at the top of the volume, ingested as a host sends them: the top
// folder's size is committed like any folder's, and the view's size (the
// root's children) counts the top folder and the top-level file.
TEST_F(FSViewSizesTest, TopLevelItemsCountUnderTheRoot) {
    Cache().SetLastNodeId(1000);  // past the root SetUp wrote without the counter
    const uint32_t folder = HostItem(kImage, "/d", true);
    (void)HostItem(kImage, "/d/f.txt", false, 300);
    (void)HostItem(kImage, "/top.txt", false, 40);
    std::vector<unsigned int> valid{AfileOf(kImage)};
    CKoError err = m_view.UpdateParentPropertiesOnJobCommit(kImage, 0, valid, '/', true, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::vector<VersionTableCursor> versions = VersionsOf(folder);
    ASSERT_EQ(1u, versions.size());
    EXPECT_EQ(300u, versions.front().GetAppSize());
    uint64_t size = 0;
    ASSERT_FALSE(m_view.GetViewSize(size).IsError());
    EXPECT_EQ(340u, size);
    EXPECT_EQ(500u, SizeOf(1));  // the root keeps its own size
}

// Several volumes: the first top-level entry is not "/" and the sum runs
// over the versions filed under parent 0.
TEST_F(FSViewSizesTest, ViewSizeOfSeveralVolumes) {
    FSView& v = m_view;
    // The fixture's "/" entry has node 1; a volume "/a" sorts before it only
    // by node under the same parent 0, so start from a view without "/".
    ASSERT_FALSE(v.Close(true).IsError());
    std::filesystem::remove_all(ViewPath());
    CreateView();
    AddNode(v, 5, std::string(16, 'c'));
    AddNode(v, 6, std::string(16, 'd'));
    AddDirectory(v, 5, 0, "C:");
    AddDirectory(v, 6, 0, "D:");
    AddVersion(v, {.versionId = 5, .nodeId = 5, .name = {}, .flags = kDir, .appSize = 100, .afileId = AfileOf(1)});
    AddVersion(v, {.versionId = 6, .nodeId = 6, .name = {}, .flags = kDir, .appSize = 20, .afileId = AfileOf(1)});
    ASSERT_FALSE(Cache().GetParentAccelerator().Add(0, 5).IsError());
    ASSERT_FALSE(Cache().GetParentAccelerator().Add(0, 6).IsError());
    uint64_t size = 0;
    ASSERT_FALSE(v.GetViewSize(size).IsError());
    EXPECT_EQ(120u, size);
    // A rebuild files no parent 0; the volumes' entries still name them.
    ASSERT_FALSE(v.RebuildParentSearchAccelerator().IsError());
    size = 0;
    ASSERT_FALSE(v.GetViewSize(size).IsError());
    EXPECT_EQ(120u, size);
}

TEST_F(FSViewSizesTest, ExtentVolumeSize) {
    std::vector<unsigned int> valid{AfileOf(1)};
    // The root's valid version takes the size.
    ASSERT_FALSE(m_view.UpdateExtentVolAppSize(777, valid).IsError());
    EXPECT_EQ(777u, SizeOf(1));
    // Without a valid root version, each top folder's valid version does.
    AddDirectory(m_view, 5, kRoot, "/a");
    AddDirectory(m_view, 6, kRoot, "/b");
    AddVersion(m_view, {.versionId = 5,
                        .nodeId = 5,
                        .parentId = kRoot,
                        .name = {},
                        .flags = kDir,
                        .appSize = 1,
                        .afileId = AfileOf(2)});
    AddVersion(m_view, {.versionId = 6,
                        .nodeId = 6,
                        .parentId = kRoot,
                        .name = {},
                        .flags = kDir,
                        .appSize = 1,
                        .afileId = AfileOf(1)});
    valid = {AfileOf(2)};
    ASSERT_FALSE(m_view.UpdateExtentVolAppSize(888, valid).IsError());
    EXPECT_EQ(777u, SizeOf(1));
    EXPECT_EQ(888u, SizeOf(5));
    EXPECT_EQ(1u, SizeOf(6));
}

TEST_F(FSViewSizesTest, ExtentVolumeWithoutTopEntry) {
    ASSERT_FALSE(m_view.Close(true).IsError());
    std::filesystem::remove_all(ViewPath());
    CreateView();
    std::vector<unsigned int> valid{AfileOf(1)};
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.UpdateExtentVolAppSize(1, valid).GetErrNo());
}

// Pending deltas of the admitted trees show in the cursor only; an aged tree
// counts 0; a sum below 0 shows what the commit would store.
TEST_F(FSViewSizesTest, CurrentFolderSize) {
    AddVersion(m_view, {.versionId = 5,
                        .nodeId = 5,
                        .parentId = kRoot,
                        .name = {},
                        .flags = kDir,
                        .appSize = 1000,
                        .afileId = AfileOf(1)});
    AddVersion(m_view, {.versionId = 6,
                        .nodeId = 6,
                        .parentId = kRoot,
                        .name = {},
                        .flags = kDir,
                        .appSize = 100,
                        .afileId = AfileOf(1)});
    for (uint32_t image : {1u, 2u}) {
        ASSERT_FALSE(Trees().AddNode(image, 5, kRoot, true).IsError());
        ASSERT_FALSE(Trees().AddNode(image, 6, kRoot, true).IsError());
        ASSERT_FALSE(Trees().AddNode(image, kRoot, 0, true).IsError());
    }
    ASSERT_FALSE(Trees().PropagateToParent(1, 5, PropagateToParentProps_t(200, true, true)).IsError());
    ASSERT_FALSE(Trees().PropagateToParent(2, 5, PropagateToParentProps_t(50, true, true)).IsError());
    ASSERT_FALSE(Trees().PropagateToParent(1, 6, PropagateToParentProps_t(-300, false, false)).IsError());
    Utils::BitMappedValue onlyImage1(3);
    onlyImage1.setId(1);
    struct Case {
        const char* name;
        uint64_t version;
        const Utils::BitMappedValue* images;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"every tree", 5, nullptr, 1250},
        {"one image", 5, &onlyImage1, 1200},
        {"below 0: the committed size stays", 6, nullptr, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionTableCursor v = Version(c.version);
        ASSERT_FALSE(m_view.GetCurrentFolderSize(v, c.images).IsError());
        EXPECT_EQ(c.expected, v.GetAppSize());
        EXPECT_EQ(c.version == 5 ? 1000u : 100u, SizeOf(c.version));
    }
    g_now += 2 * 86400;
    VersionTableCursor v = Version(5);
    ASSERT_FALSE(m_view.GetCurrentFolderSize(v, nullptr).IsError());
    EXPECT_EQ(1000u, v.GetAppSize());
    g_now -= 2 * 86400;
}

// ---- A generated job, end to end ------------------------------------------------

// Every item of a generated job goes through the node walk, its version is
// written and propagated, one file in seven is deleted again in the same
// job, and the commit leaves each folder with the sizes of the live files
// below it, the one above the job's top folder included. The root keeps its
// size.
TEST_F(FSViewSizesTest, GeneratedJobSizesMatchTheFiles) {
    FSJobOptions options;
    options.folders = 30;
    options.files = 400;
    options.top = "/vol/data";
    options.backupTime = ImageStart(3) + 100;
    options.appGuid = "a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3";
    m_job.SetAppGUID(options.appGuid);  // image 3's application
    Cache().SetLastNodeId(1000);        // past the nodes SetUp wrote without the counter
    FSJobGenerator job(options);
    std::map<std::string, NODETYPE> folders;   // path -> node
    std::map<std::string, uint64_t> expected;  // folder path -> live bytes below it
    uint64_t files = 0;
    FSJobItem it;
    while (job.Next(it)) {
        NODETYPE node = 0;
        NODETYPE parent = 0;
        bool isNew = false;
        std::string base;
        CKoError err =
            m_view.AddNode(kImage, AfileOf(3), options.backupTime, it.path, it.parentPath, base, it.objectGuid,
                           it.parentObjectGuid, '/', true, it.isDirectory, node, parent, isNew);
        ASSERT_FALSE(err.IsError()) << it.path << ": " << err.AsString();
        const uint64_t versionId = Cache().GetNewVersionId();
        if (it.isDirectory) {
            folders[it.path] = node;
            if (!VersionsOf(node).empty()) continue;  // the walk's placeholder stands for it
        }
        AddVersion(m_view, {.versionId = versionId,
                            .nodeId = node,
                            .parentId = parent,
                            .name = {},
                            .flags = it.isDirectory ? kDir : 0u,
                            .birthImage = kImage,
                            .appSize = it.size,
                            .afileId = AfileOf(3),
                            .orderBy = options.backupTime});
        Indexing::FSItem* fs = it.item.mutable_fs_item();
        err = m_view.PropagateToParentOnAddVersion(kImage, parent, node, fs, options.backupTime, false, false, false, 0,
                                                   false);
        ASSERT_FALSE(err.IsError()) << it.path << ": " << err.AsString();
        if (it.isDirectory || ++files % 7 != 0) {
            for (std::string p = it.parentPath; !p.empty();) {
                expected[p] += it.size;
                std::string up;
                Utils::SplitParentBaseName(p, '/', up, base);
                p = up;
            }
            continue;
        }
        bool isFolder = true;
        uint32_t folderCount = 0;
        uint32_t fileCount = 0;
        err = m_view.DeleteVersion(kImage, node, &it.item, isFolder, folderCount, fileCount, false);
        ASSERT_FALSE(err.IsError()) << it.path << ": " << err.AsString();
        ASSERT_EQ(1u, fileCount) << it.path;
    }
    std::vector<unsigned int> valid{AfileOf(3)};
    CKoError err = m_view.UpdateParentPropertiesOnJobCommit(kImage, 0, valid, '/', true, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_EQ(options.folders, folders.size());
    for (const auto& [path, node] : folders) {
        std::vector<VersionTableCursor> versions = VersionsOf(node);
        ASSERT_EQ(1u, versions.size()) << path;
        EXPECT_EQ(expected[path], versions.front().GetAppSize()) << path;
    }
    EXPECT_GT(expected[options.top], 0u);
    // The folder above the job's top lies in the root like any folder: its
    // placeholder takes its size. The root keeps its own.
    NODETYPE volume = m_view.DirectoryExists("/vol");
    ASSERT_NE(0u, volume);
    std::vector<VersionTableCursor> above = VersionsOf(volume);
    ASSERT_EQ(1u, above.size());
    EXPECT_EQ(expected["/vol"], above.front().GetAppSize());
    EXPECT_EQ(500u, SizeOf(1));
}

}  // namespace
}  // namespace I2::Test
