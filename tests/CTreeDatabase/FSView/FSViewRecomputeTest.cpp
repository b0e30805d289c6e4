// FSView object-GUID recomputation: the re-keyed tables, tags following
// their items, a stop before the swap, another view object holding the
// tables, the roll-forward of a swap that was cut short (by hand, and by a
// kill after each step of a real swap), and ingestion into the re-keyed
// view.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "CTreeDatabase/FSView/FSViewValidator.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"
#include "platform/idxutil/DbPropsFile.h"
#include "support/FSJobGenerator.h"

namespace I2 {

namespace {
// Quit checks still to answer "go on" before the next one answers "quit";
// negative when no quit is planned. How many checks were asked.
std::atomic<int> g_checksBeforeQuit{-1};
std::atomic<int> g_quitChecks{0};
}  // namespace

// This test program's own quit test of the job information. The library
// reaches it through its exported symbol, so the one defined here is the one
// every view asks: a quit can arrive after a chosen number of checks, half-way
// through a scan, where setting the flag from another thread would race the
// view. With no quit planned it answers as the library's does.
bool IndexingJobInfo::ShouldQuitJob() const {
    g_quitChecks.fetch_add(1);
    const int left = g_checksBeforeQuit.load();
    if (left == 0) return true;
    if (left > 0) g_checksBeforeQuit.store(left - 1);
    if (m_quit.load(std::memory_order_relaxed)) return true;
    const std::atomic<bool>* external = m_externalQuit.load(std::memory_order_acquire);
    return external != nullptr && external->load(std::memory_order_relaxed);
}

namespace {
// A kill after a chosen step of the swap: the renames and removals from the
// one that writes the roll-forward marker to the one that removes it are
// counted, and the process kills itself right after step g_killAfterStep.
// 0: no kill planned (or the swap ended before that step); g_stepsTaken < 0
// while the marker has not been written.
constexpr char kRecomputeMarkerName[] = "/.recompute";
std::atomic<int> g_killAfterStep{0};
std::atomic<int> g_stepsTaken{-1};

bool EndsWith(const char* text, const char* tail) {
    const size_t n = std::strlen(text), m = std::strlen(tail);
    return n >= m && std::strcmp(text + n - m, tail) == 0;
}

// `path`: what the step renamed to or removed.
void StepDone(const char* path) {
    if (g_killAfterStep.load() == 0) return;
    const bool marker = EndsWith(path, kRecomputeMarkerName);
    if (g_stepsTaken.load() < 0) {
        if (!marker) return;
        g_stepsTaken.store(0);
    }
    const int taken = g_stepsTaken.fetch_add(1) + 1;
    if (taken == g_killAfterStep.load()) ::raise(SIGKILL);
    if (marker && taken > 1) g_killAfterStep.store(0);
}
}  // namespace

// The library's renames and removals come here (this program's definitions
// take the place of the C library's, as the quit test above does), so a
// process can die between any two of them as a kill would stop it.
extern "C" int rename(const char* from, const char* to) noexcept {
    const int rc = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
    StepDone(to);
    return rc;
}

extern "C" int unlink(const char* path) noexcept {
    const int rc = ::unlinkat(AT_FDCWD, path, 0);
    StepDone(path);
    return rc;
}

namespace {

namespace fs = std::filesystem;
using namespace I2::Test;

constexpr uint32_t kFolder = 1u << Indexing::FSITEM_DIRECTORY;

// The bytes a 32-digit GUID text stands for.
std::string TextBytes(const std::string& text) {
    std::string bytes(16, '\0');
    EXPECT_TRUE(Utils::md5_str_to_bytes(text, bytes.data())) << text;
    return bytes;
}

// node, parent of each version.
using Pointers = std::map<uint64_t, std::pair<uint32_t, uint32_t>>;

class FSViewRecomputeTest : public FSViewFixture {
public:
    // Old node ids far from dense: "/" 50, "/a" 40, "/a/b" 30, files 60, 61.
    // The first record is a file, so it and its folder take ids 1 and 2. A
    // top folder has parent 0, as ingestion left it before the root had an
    // entry of its own; the root's own version comes last.
    void Populate(FSView& view) {
        AddNode(view, 50, ObjectGuidBytes("/", false));
        AddNode(view, 40, ObjectGuidBytes("/a", false));
        AddNode(view, 30, ObjectGuidBytes("/a/b", false));
        AddNode(view, 60, ObjectGuidBytes("/a/x.txt", false));
        AddNode(view, 61, ObjectGuidBytes("/a/b/y.txt", false));
        AddNode(view, 70, ObjectGuidBytes("/gone", false));
        AddDirectory(view, 50, 0, "/");
        AddDirectory(view, 40, 0, "/a");
        AddDirectory(view, 30, 40, "/a/b");
        AddVersion(view, {.versionId = 1, .nodeId = 60, .parentId = 40, .name = "x.txt", .afileId = 11, .orderBy = 1});
        AddVersion(view, {.versionId = 2, .nodeId = 40, .parentId = 0, .name = "a", .flags = kFolder, .orderBy = 1});
        AddVersion(view, {.versionId = 3, .nodeId = 30, .parentId = 40, .name = "b", .flags = kFolder, .orderBy = 1});
        AddVersion(view, {.versionId = 4, .nodeId = 40, .parentId = 0, .name = "a", .flags = kFolder, .orderBy = 2});
        AddVersion(view, {.versionId = 5, .nodeId = 61, .parentId = 30, .name = "y.txt", .afileId = 11, .orderBy = 1});
        AddVersion(view, {.versionId = 6, .nodeId = 60, .parentId = 40, .name = "x.txt", .afileId = 12, .orderBy = 2});
        AddVersion(view, {.versionId = 7, .nodeId = 50, .parentId = 0, .name = "", .flags = kFolder, .orderBy = 1});
        // Tags of x.txt, of /a twice (one removed), and of a node without versions.
        for (auto [node, tag, flags] : {std::tuple{60u, 7u, 0}, std::tuple{40u, 8u, 0}, std::tuple{40u, 9u, 2},
                                        std::tuple{70u, 7u, 0}}) {
            TagTable& tags = TagTableOf(view);
            tags.GetWriter()->SetValues(static_cast<uint16_t>(flags), node, tag);
            ASSERT_EQ(0, tags.AddRecord());
        }
    }
    // The tag store's table, opened beside the view's own handler.
    TagTable& TagTableOf(FSView& view) {
        if (!m_tags.IsOpen()) {
            EXPECT_EQ(0, m_tags.Open(view.GetPath() + "/TagTable", TTableAccessWrite));
        }
        return m_tags;
    }
    void CloseTags() { EXPECT_EQ(0, m_tags.Close()); }
    // Populate's view, closed: its files whole on disk, to be copied.
    void CreatePopulatedAndClose() {
        CreateView();
        Populate(m_view);
        CloseTags();
        ASSERT_FALSE(m_view.Close(true).IsError());
    }

    static Pointers VersionPointers(FSView& view) {
        Pointers p;
        VersionTableCursor c = view.GetVersionTable().Scan(TCursorForward);
        for (; c.IsOK(); c++) p[c.GetVersionId()] = {c.GetNodeId(), c.GetParentId()};
        return p;
    }
    static std::map<uint32_t, std::string> Nodes(FSView& view) {
        std::map<uint32_t, std::string> n;
        NodeTableCursor c = view.GetNodeTable().Scan(TCursorForward);
        for (; c.IsOK(); c++) {
            uint64_t length = 0;
            n[c.GetNodeId()] = std::string(c.GetObjectGuid(length), 16);
        }
        return n;
    }
    static std::map<uint32_t, std::pair<uint32_t, std::string>> Directories(FSView& view) {
        std::map<uint32_t, std::pair<uint32_t, std::string>> d;
        DirectoryTableCursor c = view.GetDirectoryTable().Scan(TCursorForward);
        for (; c.IsOK(); c++) d[c.GetNodeId()] = {c.GetParentNodeId(), c.GetDirectory()};
        return d;
    }
    static std::set<std::tuple<uint32_t, uint32_t, uint16_t>> Tags(const std::string& view) {
        std::set<std::tuple<uint32_t, uint32_t, uint16_t>> t;
        TagTable table;
        EXPECT_EQ(0, table.Open(view + "/TagTable", TTableAccessRead));
        TagTableCursor c = table.Scan(TCursorForward);
        for (; c.IsOK(); c++) t.insert({c.GetNodeId(), c.GetTagId(), c.GetFlags()});
        EXPECT_EQ(0, table.Close());
        return t;
    }
    static bool LeftOvers(const std::string& view) {
        for (const auto& e : fs::directory_iterator(view)) {
            const std::string name = e.path().filename().string();
            if (name.find("_new") != std::string::npos || name == ".recompute") return true;
        }
        return false;
    }

    // What a clean run gives for Populate's view.
    void ExpectRecomputed(FSView& view) {
        // First appearance: x.txt 1, /a 2, /a/b 3, y.txt 4, / 5.
        EXPECT_EQ((Pointers{{1, {1, 2}}, {2, {2, 0}}, {3, {3, 2}}, {4, {2, 0}}, {5, {4, 3}}, {6, {1, 2}}, {7, {5, 0}}}),
                  VersionPointers(view));
        EXPECT_EQ((std::map<uint32_t, std::string>{{1, ObjectGuidBytes("/a/x.txt", false)},
                                                   {2, ObjectGuidBytes("/a", false)},
                                                   {3, ObjectGuidBytes("/a/b", false)},
                                                   {4, ObjectGuidBytes("/a/b/y.txt", false)},
                                                   {5, ObjectGuidBytes("/", false)}}),
                  Nodes(view));
        // One entry for /a despite its two versions.
        EXPECT_EQ((std::map<uint32_t, std::pair<uint32_t, std::string>>{{2, {0, "/a"}}, {3, {2, "/a/b"}}, {5, {0, "/"}}}),
                  Directories(view));
        // Tags moved with their nodes; the orphan's pair is gone.
        EXPECT_EQ((std::set<std::tuple<uint32_t, uint32_t, uint16_t>>{{1, 7, 0}, {2, 8, 0}, {2, 9, 2}}),
                  Tags(view.GetPath()));
        FSViewCache& cache = *view.GetCache();
        const auto parents = Entries(cache.GetParentAccelerator());
        std::map<uint64_t, std::set<uint64_t>> byParent;
        for (const auto& [key, ids] : parents) {
            uint64_t parent = 0;
            for (unsigned char ch : key) parent = parent << 8 | ch;
            byParent[parent] = ids;
        }
        // Rebuilt from the new version table, as every rebuild of "parent"
        // files it: no parent 0.
        EXPECT_EQ((std::map<uint64_t, std::set<uint64_t>>{{2, {1, 3, 6}}, {3, {5}}}), byParent);
        EXPECT_FALSE(cache.CheckNotRebuilding("parent").IsError());
        EXPECT_FALSE(LeftOvers(view.GetPath()));
        EXPECT_GE(cache.GetLastNodeId(), 5u);
    }

    TagTable m_tags;
};

TEST_F(FSViewRecomputeTest, ReKeysNodesDirectoriesVersionsAndTags) {
    CreateView();
    Populate(m_view);
    CloseTags();
    CKoError err = m_view.ReComputeObjectGuids('/', true);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ExpectRecomputed(m_view);
    Indexing::DbViewProps props;
    ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(ViewPath(), props).IsError());
    EXPECT_TRUE(props.case_sensitive());
    EXPECT_EQ(static_cast<uint32_t>('/'), props.path_delimiter());
    // Nodes added afterwards do not collide with the new ids.
    EXPECT_GT(Cache().GetNewNodeId(), 5u);
    // The view reopens for writing under its new rules.
    ASSERT_FALSE(m_view.Close(true).IsError());
    DbViewProps settings;
    err = m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(3u, m_view.DirectoryExists("/a/b"));
}

TEST_F(FSViewRecomputeTest, AStopBeforeTheSwapChangesNothing) {
    CreateView();
    Populate(m_view);
    CloseTags();
    ASSERT_FALSE(m_view.RebuildAllAccelerators().IsError());
    const Pointers pointers = VersionPointers(m_view);
    const auto nodes = Nodes(m_view);
    const auto dirs = Directories(m_view);
    const auto tags = Tags(ViewPath());
    const auto parents = Entries(Cache().GetParentAccelerator());

    // A quit before the first version, after three of the seven (nodes,
    // a directory entry and versions already in the new tables) and before
    // the last one: each leaves the view as it was.
    IndexingJobInfo job;
    m_view.SetJobInfo(&job);
    for (int versionsDone : {0, 3, 6}) {
        g_quitChecks = 0;
        g_checksBeforeQuit = versionsDone;
        CKoError err = m_view.ReComputeObjectGuids('/', false);
        g_checksBeforeQuit = -1;
        EXPECT_EQ(versionsDone + 1, g_quitChecks.load()) << "the quit test asked is not this program's";
        EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo()) << versionsDone;
        EXPECT_NE(std::string::npos, err.AsString().find("quit recieved")) << err.AsString();
        EXPECT_EQ(pointers, VersionPointers(m_view)) << versionsDone;
        EXPECT_EQ(nodes, Nodes(m_view)) << versionsDone;
        EXPECT_EQ(dirs, Directories(m_view)) << versionsDone;
        EXPECT_EQ(tags, Tags(ViewPath())) << versionsDone;
        EXPECT_EQ(parents, Entries(Cache().GetParentAccelerator())) << versionsDone;
        EXPECT_FALSE(LeftOvers(ViewPath())) << versionsDone;
        EXPECT_EQ(40u, m_view.DirectoryExists("/a")) << versionsDone;
        EXPECT_TRUE(m_view.GetIsCaseSensitive());
    }
    m_view.SetJobInfo(nullptr);
    CKoError err;

    // Another view object holding the tables: refused at the swap.
    FSView other;
    other.SetCommonView(&m_common);
    DbViewProps settings;
    ASSERT_FALSE(other.Open(ViewPath(), settings, DBMODE_READ, m_view.GetCache()).IsError());
    err = m_view.ReComputeObjectGuids('/', true);
    EXPECT_EQ(ErrorCode::kInUse, err.GetErrNo()) << err.AsString();
    ASSERT_FALSE(other.Close(false).IsError());

    for (FSView* view : {&m_view}) {
        EXPECT_EQ(pointers, VersionPointers(*view));
        EXPECT_EQ(nodes, Nodes(*view));
        EXPECT_EQ(dirs, Directories(*view));
        EXPECT_EQ(tags, Tags(ViewPath()));
        EXPECT_EQ(parents, Entries(Cache().GetParentAccelerator()));
        EXPECT_FALSE(LeftOvers(ViewPath()));
        EXPECT_EQ(40u, view->DirectoryExists("/a"));
    }
}

TEST_F(FSViewRecomputeTest, AnOpenFinishesASwapCutShort) {
    // The same view twice: one recomputed cleanly gives the new tables, the
    // other is left as a crash during the swap would leave it.
    CreatePopulatedAndClose();
    const std::string cut = m_dir.file("cut");
    fs::copy(ViewPath(), cut, fs::copy_options::recursive);
    DbViewProps settings;
    ASSERT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr).IsError());
    ASSERT_FALSE(m_view.ReComputeObjectGuids('/', true).IsError());
    ASSERT_FALSE(m_view.Close(true).IsError());

    for (const char* name : {"NodeTable", "DirectoryTable", "VersionTable", "TagTable"}) {
        for (const char* ext : {".dat", ".idx"}) {
            fs::copy_file(ViewPath() + "/" + name + ext, cut + "/" + name + "_new" + ext);
        }
    }
    // Two of the four already in place, the marker and ".dirty" written.
    ASSERT_FALSE(CTreeTableBase::ReplaceTable(cut + "/NodeTable", cut + "/NodeTable_new").IsError());
    ASSERT_FALSE(CTreeTableBase::ReplaceTable(cut + "/DirectoryTable", cut + "/DirectoryTable_new").IsError());
    std::ofstream(cut + "/.recompute") << "delimiter 47\ncase 1\n";
    std::ofstream(cut + "/.dirty") << "";

    FSView reader;
    reader.SetCommonView(&m_common);
    CKoError err = reader.Open(cut, settings, DBMODE_READ, nullptr);
    EXPECT_TRUE(err.IsError());
    EXPECT_NE(std::string::npos, err.AsString().find("recomputation")) << err.AsString();
    ASSERT_FALSE(reader.Close(true).IsError());

    FSView writer;
    writer.SetCommonView(&m_common);
    err = writer.Open(cut, settings, DBMODE_WRITE, nullptr);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ExpectRecomputed(writer);
    ASSERT_FALSE(writer.Close(true).IsError());
    ASSERT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr).IsError());
}

// A real swap killed after each of its steps (the marker's write, each
// rename of each table, the settings, each removal up to the marker's):
// the next writing open finishes the work every time.
TEST_F(FSViewRecomputeTest, AKillAfterAnyStepOfTheSwapIsFinishedByTheNextOpen) {
    CreatePopulatedAndClose();
    // The job view is only read from here on, so that the killed process
    // and this one can hold it at once.
    const std::string commonPath = m_dir.file("common");
    ASSERT_FALSE(m_common.Close(true).IsError());
    DbViewProps settings;
    ASSERT_FALSE(m_common.Open(commonPath, settings, DBMODE_READ, nullptr).IsError());

    int cuts = 0;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        const std::string cut = m_dir.file("cut" + std::to_string(step));
        fs::copy(ViewPath(), cut, fs::copy_options::recursive);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CommonView common;
            FSView view;
            view.SetCommonView(&common);
            DbViewProps childSettings;
            if (common.Open(commonPath, childSettings, DBMODE_READ, nullptr).IsError()) _exit(1);
            if (view.Open(cut, childSettings, DBMODE_WRITE, nullptr).IsError()) _exit(2);
            g_killAfterStep = step;
            const bool failed = view.ReComputeObjectGuids('/', true).IsError();
            _exit(failed ? 3 : 0);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        if (WIFEXITED(status)) {
            // The swap was over before this step: every step has been cut.
            ASSERT_EQ(0, WEXITSTATUS(status));
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ++cuts;
        FSView writer;
        writer.SetCommonView(&m_common);
        CKoError err = writer.Open(cut, settings, DBMODE_WRITE, nullptr);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        ExpectRecomputed(writer);
        ASSERT_FALSE(writer.Close(true).IsError());
        FSView reader;
        reader.SetCommonView(&m_common);
        err = reader.Open(cut, settings, DBMODE_READ, nullptr);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        ASSERT_FALSE(reader.Close(true).IsError());
        fs::remove_all(cut);
    }
    // The marker, two renames for each of the four tables, the settings and
    // two removals at least.
    EXPECT_GE(cuts, 12);
}

// A job ingested, the view re-keyed under a case-blind rule, then more jobs:
// the old items are found by their new GUIDs and keep their nodes, and the
// new ones get nodes of their own above every re-keyed id.
TEST_F(FSViewRecomputeTest, IngestionAfterItContinuesOnTheNewNodes) {
    CreateView();
    BackupJobInfo backup;
    I2::Test::FSJobOptions options;
    options.folders = 8;
    options.files = 40;
    options.maxDepth = 3;
    options.top = "/Data";
    options.backupTime = ImageStart(2) + 100;
    options.appGuid = "a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3";
    backup.SetAppGUID(options.appGuid);
    m_view.SetJobInfo(&backup);
    // Walks the job's items through the node walk; writes their versions
    // when asked. Returns each path's node.
    auto ingest = [&](I2::Test::FSJobGenerator& job, bool caseSensitive, bool versions, uint32_t image,
                      std::map<std::string, uint32_t>& nodes, std::set<std::string>* added) {
        I2::Test::FSJobItem it;
        while (job.Next(it)) {
            uint32_t node = 0, parent = 0;
            bool isNew = false;
            std::string base;
            CKoError err = m_view.AddNode(image, AfileOf(image), job.Options().backupTime, it.path, it.parentPath,
                                          base, it.objectGuid, it.parentObjectGuid, '/', caseSensitive,
                                          it.isDirectory, node, parent, isNew);
            ASSERT_FALSE(err.IsError()) << it.path << ": " << err.AsString();
            nodes[it.path] = node;
            if (isNew && added != nullptr) added->insert(it.path);
            if (!versions) continue;
            err = m_view.AddVersionWithNodeLock(image, AfileOf(image), node, parent, it.baseName, &it.item, false,
                                                false, false);
            ASSERT_FALSE(err.IsError()) << it.path << ": " << err.AsString();
        }
    };
    I2::Test::FSJobGenerator first(options);
    std::map<std::string, uint32_t> before;
    ingest(first, true, true, 2, before, nullptr);
    ASSERT_FALSE(HasFailure());
    const size_t versions = VersionPointers(m_view).size();

    CKoError err = m_view.ReComputeObjectGuids('/', false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_FALSE(m_view.GetIsCaseSensitive());
    uint32_t highest = 0;
    for (const auto& [node, guid] : Nodes(m_view)) highest = std::max(highest, node);

    // Every old item under its case-blind GUID: one node, the one its
    // version moved to.
    I2::Test::FSJobOptions blind = options;
    blind.caseSensitive = false;
    I2::Test::FSJobGenerator again(blind);
    std::map<std::string, uint32_t> resolved;
    std::set<std::string> added;
    ingest(again, false, false, 3, resolved, &added);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(added.empty()) << *added.begin();
    // The versions were written with the first job's GUID texts.
    I2::Test::FSJobItem it;
    for (first.Rewind(); first.Next(it);) {
        const std::string guid = ObjectGuidBytes(it.path, true);
        NodeTableCursor node = m_view.GetNodeTable().SearchByObjectGuid(guid.data(), 16, TTableEqual);
        ASSERT_TRUE(node.IsOK()) << it.path;
        EXPECT_EQ(node.GetNodeId(), resolved.at(it.path)) << it.path;
        const std::string versionGuid = TextBytes(it.item.fs_item().version_guid());
        VersionTableCursor version = m_view.GetVersionTable().SearchByVersionGuid(versionGuid.data(), 16, TTableEqual);
        ASSERT_TRUE(version.IsOK()) << it.path;
        EXPECT_EQ(node.GetNodeId(), version.GetNodeId()) << it.path;
    }

    // A new tree: new nodes above the re-keyed ones, no id or GUID twice,
    // and each new version on its node.
    I2::Test::FSJobOptions more = blind;
    more.top = "/More";
    more.seed = 2;
    more.backupTime = ImageStart(3) + 100;
    I2::Test::FSJobGenerator next(more);
    std::map<std::string, uint32_t> fresh;
    ingest(next, false, true, 3, fresh, &added);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(next.ItemCount(), added.size());
    std::set<uint32_t> freshIds;
    for (const auto& [path, node] : fresh) {
        EXPECT_GT(node, highest) << path;
        freshIds.insert(node);
    }
    EXPECT_EQ(fresh.size(), freshIds.size());
    const auto all = Nodes(m_view);
    // And the root "/", which both top folders lie in.
    EXPECT_EQ(resolved.size() + fresh.size() + 1, all.size());
    std::set<std::string> guids;
    for (const auto& [node, guid] : all) EXPECT_TRUE(guids.insert(guid).second) << node;
    EXPECT_EQ(versions + next.ItemCount(), VersionPointers(m_view).size());
    for (next.Rewind(); next.Next(it);) {
        const std::string versionGuid = TextBytes(it.item.fs_item().version_guid());
        VersionTableCursor version = m_view.GetVersionTable().SearchByVersionGuid(versionGuid.data(), 16, TTableEqual);
        ASSERT_TRUE(version.IsOK()) << it.path;
        EXPECT_EQ(fresh.at(it.path), version.GetNodeId()) << it.path;
    }
    m_view.SetJobInfo(nullptr);
}

// Items at the top of the volume, ingested as a host sends them: after the
// recomputation each is still keyed on the GUID of its whole path, so the
// next job's item finds its node instead of starting a second history.
TEST_F(FSViewRecomputeTest, TopLevelItemsKeepTheirNodesAcrossIt) {
    CreateView();
    const std::vector<std::pair<std::string, bool>> items = {{"/d", true}, {"/d/f.txt", false}, {"/top.txt", false}};
    for (const auto& [path, folder] : items) (void)HostItem(1, path, folder, folder ? 0 : 10);
    CKoError err = m_view.ReComputeObjectGuids('/', true);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    const Pointers before = VersionPointers(m_view);
    for (const auto& [path, folder] : items) {
        SCOPED_TRACE(path);
        const std::string guid = ObjectGuidBytes(path, false);
        NodeTableCursor node = m_view.GetNodeTable().SearchByObjectGuid(guid.data(), 16, TTableEqual);
        ASSERT_TRUE(node.IsOK());
        EXPECT_EQ(node.GetNodeId(), HostItem(2, path, folder, folder ? 0 : 20));
    }
    // One node per item: the second job's versions joined the first's.
    std::set<uint32_t> nodes;
    for (const auto& [version, pointers] : VersionPointers(m_view)) {
        if (before.count(version) == 0) {
            EXPECT_TRUE(nodes.insert(pointers.first).second) << version;
        }
    }
    for (const auto& [version, pointers] : before) EXPECT_EQ(1u, nodes.count(pointers.first)) << version;
    FSViewValidator validator(&m_view);
    ASSERT_FALSE(validator.Validate().IsError());
    for (const auto& [table, results] : validator.GetResults()) EXPECT_TRUE(results.empty()) << table;
}

// Folders whose own versions are gone (a compaction dropped them and the
// host restored their entries) still hold an item: they keep directory
// records under their new nodes, so its path can still be built.
TEST_F(FSViewRecomputeTest, FoldersWithoutVersionsKeepTheirEntries) {
    CreateView();
    AddNode(m_view, 40, ObjectGuidBytes("/a", false));
    AddNode(m_view, 30, ObjectGuidBytes("/a/b", false));
    AddNode(m_view, 60, ObjectGuidBytes("/a/b/x.txt", false));
    AddDirectory(m_view, 40, 0, "/a");
    AddDirectory(m_view, 30, 40, "/a/b");
    AddVersion(m_view, {.versionId = 1, .nodeId = 60, .parentId = 30, .name = "x.txt", .afileId = 11, .orderBy = 1});
    CKoError err = m_view.ReComputeObjectGuids('/', true);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // x.txt 1, /a/b 2 in the scan; /a 3 for the entry of /a/b, and the root
    // "/" 4, which /a lies in.
    EXPECT_EQ((Pointers{{1, {1, 2}}}), VersionPointers(m_view));
    EXPECT_EQ((std::map<uint32_t, std::pair<uint32_t, std::string>>{
                  {2, {3, "/a/b"}}, {3, {4, "/a"}}, {4, {0, "/"}}}),
              Directories(m_view));
    EXPECT_EQ(2u, m_view.DirectoryExists("/a/b"));
    FSViewValidator validator(&m_view);
    ASSERT_FALSE(validator.Validate().IsError());
    EXPECT_TRUE(validator.GetResults().empty() || validator.GetResults().begin()->second.empty());
    // A second run under the same rules finds every path again.
    err = m_view.ReComputeObjectGuids('/', true);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ((Pointers{{1, {1, 2}}}), VersionPointers(m_view));
}

}  // namespace
}  // namespace I2
