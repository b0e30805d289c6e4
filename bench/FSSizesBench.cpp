// File-system view folder sizes and deletion: the size propagation of an
// added version (the tree part alone, and with the previous-version look-up)
// against the bare look-up plus the tree part, the job commit against bare
// updates of the same folder versions, and the deletion of a subtree against
// the bare "parent" search, version reads and updates.
//
// Workload (I2_BENCH_SCALE=N multiplies it): N x 200 folders for the commit
// (N = 100: 20,000), N x 10,000 files with two versions each under a chain
// of 10 folders, and a subtree of N x 1,000 nodes (N = 100: 100,000).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/ConfigLoader.h"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;
using Bench::Seconds;

// Each timed figure keeps the smallest of three runs, so one slow run caused by outside noise does
// not count.
constexpr int kRounds = 3;
constexpr uint32_t kImage = 1;  // the image every stored version was born in
// The only archive file. It is registered in the job view and stamped on every version the fixture
// writes.
constexpr uint32_t kAfile = 1;
// Node 1 is the root "/" directory, stored with parent 0.
constexpr uint32_t kRoot = 1;
constexpr uint32_t kDepth = 10;
constexpr uint32_t kChainFirst = 2;  // nodes 2..11: /c1/c2/.../c10
// Counting the subfolder itself, each subfolder of the deleted subtree takes up 50 node ids.
constexpr uint32_t kSubfolderFiles = 49;
// The application GUID given to the job info before the file-system view is created.
constexpr char kAppGuid[] = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";

// At scale 1 this gives 200 folders, each under the root with one version of size 1000.
uint32_t Folders() {
    return static_cast<uint32_t>(200 * Bench::Scale());
}
uint32_t Files() {
    return static_cast<uint32_t>(10000 * Bench::Scale());
}
// Subfolders of the deleted subtree, each with kSubfolderFiles files.
uint32_t Subfolders() {
    // At scale 1 there are 20 subfolders, each holding 49 files, so the subtree has 1,000
    // versions.
    return static_cast<uint32_t>(20 * Bench::Scale());
}
// This directory is emptied when the fixture is built and removed again when it is destroyed.
std::string DbDir() {
    return Bench::Dir() + "/fssizes_db";
}

// Node ranges.
uint32_t FirstFolder() {
    // Folders start right after the chain nodes 2..11, at node 12.
    return kChainFirst + kDepth;
}
uint32_t FirstFile() {
    // At scale 1 this is 12 + 200 = 212.
    return FirstFolder() + Folders();
}
uint32_t SubtreeTop() {
    // At scale 1 this is 212 + 10,000 = 10,212. The subtree top sits directly after the last file.
    return FirstFile() + Files();
}
uint32_t FirstSubtreeNode() {
    return SubtreeTop() + 1;
}
uint32_t LastNode() {
    // At scale 1 this is 10,213 + 20 x 50 - 1 = 11,212, the highest node id that gets a node
    // record.
    return FirstSubtreeNode() + Subfolders() * (kSubfolderFiles + 1) - 1;
}

using Bench::Fail;

// Builds the whole database once: a job view, a file-system view wired to it, and all node,
// directory and version records. Every benchmark then reads and changes this shared state.
struct Fixture {
    // The order of steps is: empty the directory, create the job view with its image and archive
    // file, wire the view and create it, bulk-load with indexing suspended, rebuild the indexes,
    // then set the cache counters and the parent accelerator.
    Fixture() {
        (void)CKoDirectory::Remove(DbDir(), true, false);
        DbViewProps settings;
        if (jobs.Create(DbDir() + "/common", settings).IsError()) Fail("job view");
        // A 16-byte buffer filled with 0xA1, passed as the image's app value.
        char app[16];
        memset(app, 0xA1, sizeof app);
        jobs.GetImageTable()->GetWriter()->SetValues(0x2, 0x4, kImage, 1, 1600000000, 1600000100, app, 7);
        if (jobs.GetImageTable()->AddRecord() != 0) Fail("image");
        jobs.GetArchiveFileTable()->GetWriter()->SetValues(0, kAfile, 1001, ~uint64_t(0), 1600000000, 0, 7, kImage, 0);
        if (jobs.GetArchiveFileTable()->AddRecord() != 0) Fail("afile");
        // The app GUID, the job view and the job info are all set before the view's Create call.
        job.SetAppGUID(kAppGuid);
        view.SetCommonView(&jobs);
        view.SetJobInfo(&job);
        if (view.Create(DbDir() + "/fs", settings).IsError()) Fail("create");

        NodeTable& nodes = view.GetNodeTable();
        DirectoryTable& dirs = view.GetDirectoryTable();
        VersionTable& versions = view.GetVersionTable();
        // Indexing stays off while every record is loaded and is rebuilt once at the end. A
        // failure to suspend any of the three tables aborts the run.
        if (nodes.SuspendIndexing() != 0 || dirs.SuspendIndexing() != 0 || versions.SuspendIndexing() != 0) {
            Fail("suspend");
        }
        // Every node id from 1 to LastNode() gets a 16-byte GUID. Its first four bytes hold the id
        // and the rest are zero, so each GUID is distinct.
        for (uint32_t n = 1; n <= LastNode(); ++n) {
            char guid[16] = {};
            memcpy(guid, &n, sizeof n);
            nodes.GetWriter()->SetValues(0, n, guid);
            if (nodes.AddRecord() != 0) Fail("node");
        }
        // Adds one directory record for a node, with its parent and its path text and length.
        auto dir = [&](uint32_t node, uint32_t parent, const std::string& path) {
            if (dirs.GetWriter()->SetValues(node, parent, 0, path.c_str(), path.size()).IsError()) Fail("dir");
            if (dirs.AddRecord() != 0) Fail("dir");
        };
        uint64_t versionId = 0;
        // Version ids are handed out one after another starting at 1. Each one's GUID is built
        // from the 8-byte id, and the id is returned so callers can record it. The size is passed
        // twice.
        auto version = [&](uint32_t node, uint32_t parent, uint32_t flags, uint64_t orderBy, uint64_t size) {
            ++versionId;
            char guid[16] = {};
            memcpy(guid, &versionId, sizeof versionId);
            versions.GetWriter()->SetValues(0, 0, kImage, 0, node, parent, versionId, orderBy, size, size, 0, 0, flags,
                                            kAfile, 0, guid);
            if (versions.AddRecord() != 0) Fail("version");
            return versionId;
        };
        dir(kRoot, 0, "/");
        std::string chain;
        // Builds the chain: node 2 is /c1 under the root, and node 11 is /c1/.../c10 under node
        // 10.
        for (uint32_t i = 0; i < kDepth; ++i) {
            chain += "/c" + std::to_string(i + 1);
            dir(kChainFirst + i, i == 0 ? kRoot : kChainFirst + i - 1, chain);
        }
        // The folders are written before any other version, so their version ids are exactly
        // 1..Folders(). BM_Commit's bare updates rely on this.
        for (uint32_t f = 0; f < Folders(); ++f) {
            dir(FirstFolder() + f, kRoot, "/f" + std::to_string(f));
            version(FirstFolder() + f, kRoot, 1, 1, 1000);
        }
        // Each file: a previous version and the one whose addition is timed.
        for (uint32_t f = 0; f < Files(); ++f) {
            // orderBy 1 with size 100, then orderBy 2 with size 150. A search for an orderBy below
            // 2 therefore finds the size-100 version, which gives a delta of 50.
            version(FirstFile() + f, ChainEnd(), 0, 1, 100);
            version(FirstFile() + f, ChainEnd(), 0, 2, 150);
        }
        // The subtree top gets a directory record but no version. So subtreeVersions holds only
        // the subfolders and their files.
        dir(SubtreeTop(), kRoot, "/t");
        subtreeFolders.push_back(SubtreeTop());
        uint32_t node = FirstSubtreeNode();
        for (uint32_t s = 0; s < Subfolders(); ++s) {
            // The subfolder takes the current id, and its 49 files take the ids that follow it.
            const uint32_t folder = node++;
            dir(folder, SubtreeTop(), "/t/s" + std::to_string(s));
            subtreeFolders.push_back(folder);
            // Subfolder versions use flags 1 and size 0, and their parent is the subtree top. Each
            // file version records its own subfolder as parent.
            subtreeVersions.push_back({version(folder, SubtreeTop(), 1, 1, 0), SubtreeTop()});
            for (uint32_t i = 0; i < kSubfolderFiles; ++i)
                subtreeVersions.push_back({version(node++, folder, 0, 1, 10), folder});
        }
        if (nodes.ResumeIndexingAndRebuild() != 0 || dirs.ResumeIndexingAndRebuild() != 0 ||
            versions.ResumeIndexingAndRebuild() != 0) {
            Fail("index");
        }
        FSViewCache& cache = *view.GetCache();
        // The cache counters are set to the highest node and version ids written above.
        cache.SetLastNodeId(LastNode());
        cache.SetLastVersionId(versionId);
        // Only the subtree versions are entered in the parent accelerator, keyed by their parent.
        // The bare deletion search in BM_DeleteChildren looks them up through this accelerator.
        for (const auto& [id, parent] : subtreeVersions) {
            if (cache.GetParentAccelerator().Add(uint64_t{parent}, id).IsError()) Fail("parent");
        }
        std::vector<std::string> failed;
        if (cache.FlushAccelerators(failed).IsError()) Fail("flush");
    }
    ~Fixture() {
        (void)view.Close(true);
        (void)jobs.Close(true);
        (void)CKoDirectory::Remove(DbDir(), true, false);
    }
    // 2 + 10 - 1 = 11. This is the deepest chain folder and the parent of every file version.
    static uint32_t ChainEnd() { return kChainFirst + kDepth - 1; }
    // The chain of 10 folders in a job's tree.
    void ChainTree(uint32_t image) {
        DirTreeCache& trees = view.GetCache()->GetDirTreeCache();
        (void)trees.RemoveTreeFromCache(image);
        if (trees.AddNode(image, kRoot, 0, true).IsError()) Fail("tree");
        for (uint32_t i = 0; i < kDepth; ++i) {
            if (trees.AddNode(image, kChainFirst + i, i == 0 ? kRoot : kChainFirst + i - 1, true).IsError()) {
                Fail("tree");
            }
        }
    }

    CommonView jobs;
    FSView view;
    BackupJobInfo job;
    // Holds the subtree top followed by each subfolder, so 1 + Subfolders() ids.
    std::vector<uint32_t> subtreeFolders;
    std::vector<std::pair<uint64_t, uint32_t>> subtreeVersions;  // (version id, parent)
};
// A function-local static, built on first use (main's printf) and shared by all three benchmarks.
// Its set-up is therefore never timed.
Fixture& Fix() {
    static Fixture fixture;
    return fixture;
}

// Runs the callable kRounds times and returns the smallest wall time. The first round seeds the
// minimum.
template <class F>
double Best(F run) {
    double best = 0;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = Clock::now();
        run();
        const double s = Seconds(start);
        if (r == 0 || s < best) best = s;
    }
    return best;
}

// ---- Propagation on add -------------------------------------------------------

void BM_Propagate(benchmark::State& state) {
    Fixture& fx = Fix();
    FSView& view = fx.view;
    DirTreeCache& trees = view.GetCache()->GetDirTreeCache();
    VersionTable& versions = view.GetVersionTable();
    // Image 2 is a job tree of its own, separate from kImage, which every stored version was born
    // in.
    const uint32_t image = 2;
    fx.ChainTree(image);
    // A folder item of size 0 and a file item of size 150. The file item is what brings in the
    // previous-version look-up.
    Indexing::FSItem folder;
    folder.set_flags(1);
    folder.set_app_size(0);
    Indexing::FSItem file;
    file.set_flags(0);
    file.set_app_size(150);
    const uint32_t parent = Fixture::ChainEnd();
    for (auto _ : state) {
        // One pass makes one propagate call for each file node under the chain end, with orderBy
        // 2.
        auto run = [&](Indexing::FSItem& item) {
            for (uint32_t f = 0; f < Files(); ++f) {
                CKoError err = view.PropagateToParentOnAddVersion(image, parent, FirstFile() + f, &item, 2, false,
                                                                  false, false, 0, false);
                if (err.IsError()) Fail("propagate", err);
            }
        };
        const double tree = Best([&] { run(folder); });
        const double withLookUp = Best([&] { run(file); });
        // The bare equivalent. It searches for the file's version below orderBy 2 (size 100) and
        // takes 150 - 100 = 50 as the delta, or 150 if no such version is found. It then
        // propagates that delta up the tree.
        const double raw = Best([&] {
            for (uint32_t f = 0; f < Files(); ++f) {
                VersionTableCursor before = versions.SearchByNodeOrderBy(FirstFile() + f, 2, TTableLess);
                const int64_t delta = 150 - static_cast<int64_t>(before.IsOK() ? before.GetAppSize() : 0);
                if (trees.PropagateToParent(image, parent, PropagateToParentProps_t(delta, true, true)).IsError()) {
                    Fail("raw propagate");
                }
            }
        });
        // The reported time is the pass with the look-up. file_vs_raw above 1 means the view's
        // call costs more than the bare look-up plus tree propagation.
        state.SetIterationTime(withLookUp);
        state.counters["tree/s"] = Files() / tree;
        state.counters["file/s"] = Files() / withLookUp;
        state.counters["file_vs_raw"] = withLookUp / raw;
    }
    (void)trees.RemoveTreeFromCache(image);
}
// One manual-timed iteration. The name this registers is the one main lists.
BENCHMARK(BM_Propagate)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Job commit --------------------------------------------------------------------

void BM_Commit(benchmark::State& state) {
    Fixture& fx = Fix();
    FSView& view = fx.view;
    DirTreeCache& trees = view.GetCache()->GetDirTreeCache();
    VersionTable& versions = view.GetVersionTable();
    // Image 3 holds the commit's tree, and archive file kAfile is the only valid one.
    const uint32_t image = 3;
    std::vector<unsigned int> valid{kAfile};
    for (auto _ : state) {
        double commit = 0;
        for (int r = 0; r < kRounds; ++r) {
            // Each round rebuilds the root and every folder in the tree and propagates +10 at each
            // folder. Only the commit call after this set-up is timed.
            if (trees.AddNode(image, kRoot, 0, true).IsError()) Fail("tree");
            for (uint32_t f = 0; f < Folders(); ++f) {
                if (trees.AddNode(image, FirstFolder() + f, kRoot, true).IsError() ||
                    trees.PropagateToParent(image, FirstFolder() + f, PropagateToParentProps_t(10, true, true))
                        .IsError()) {
                    Fail("tree");
                }
            }
            const auto start = Clock::now();
            CKoError err = view.UpdateParentPropertiesOnJobCommit(image, 0, valid, '/', true, false);
            const double s = Seconds(start);
            if (err.IsError()) Fail("commit", err);
            if (r == 0 || s < commit) commit = s;
        }
        // The folder versions are versions 1..Folders(), in folder order.
        const double raw = Best([&] {
            // The bare counterpart: look up each folder version by id and add 10 to its app size
            // in place.
            for (uint32_t f = 0; f < Folders(); ++f) {
                VersionTableCursor v = versions.SearchByVersionId(f + 1, TTableEqual);
                v.SetAppSize(v.GetAppSize() + 10);
                if (v.UpdateRecord() != 0) Fail("raw update");
            }
        });
        state.SetIterationTime(commit);
        state.counters["folders/s"] = Folders() / commit;
        // A vs_raw value above 1 means the commit costs more than the bare updates of the same
        // folder versions.
        state.counters["vs_raw"] = commit / raw;
    }
}
BENCHMARK(BM_Commit)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Subtree deletion -----------------------------------------------------------

void BM_DeleteChildren(benchmark::State& state) {
    Fixture& fx = Fix();
    FSView& view = fx.view;
    FSViewCache& cache = *view.GetCache();
    DirTreeCache& trees = cache.GetDirTreeCache();
    VersionTable& versions = view.GetVersionTable();
    // Each round deletes for another job, whose marks the next one
    // overwrites (none of these jobs commits).
    uint32_t image = 100;
    for (auto _ : state) {
        double deletion = 0;
        uint32_t handled = 0;
        for (int r = 0; r < kRounds; ++r) {
            ++image;
            // The tree holds only the root and the subtree top, which is the single folder handed
            // to DeleteChildren.
            if (trees.AddNode(image, kRoot, 0, true).IsError() ||
                trees.AddNode(image, SubtreeTop(), kRoot, true).IsError()) {
                Fail("tree");
            }
            ResultSet folders;
            folders.Add(SubtreeTop());
            uint32_t folderCount = 0;
            uint32_t fileCount = 0;
            const auto start = Clock::now();
            CKoError err = view.DeleteChildren(image, folders, folderCount, fileCount, false, 0);
            const double s = Seconds(start);
            if (err.IsError()) Fail("delete children", err);
            handled = folderCount + fileCount;
            if (r == 0 || s < deletion) deletion = s;
            (void)trees.RemoveTreeFromCache(image);
        }
        // The folders and files reported must together equal every subtree version: 20 + 980 =
        // 1,000 at scale 1.
        if (handled != fx.subtreeVersions.size()) Fail("delete children: count");
        // Bare deletion: one parent search over all subtree folders, then for each version found,
        // a read that sets the death image and the deleted flag bit, followed by an update.
        const double raw = Best([&] {
            ++image;
            ResultSet keys;
            for (uint32_t folder : fx.subtreeFolders) keys.Add(folder);
            ResultSet found;
            if (cache.GetParentAccelerator().Search(keys, found).IsError()) Fail("raw search");
            if (found
                    .ForEachId([&](uint64_t id) {
                        VersionTableCursor v = versions.SearchByVersionId(id, TTableEqual);
                        v.SetDeathImage(image);
                        v.SetFlags(v.GetFlags() | (1u << Indexing::FSITEM_DELETED));
                        if (v.UpdateRecord() != 0) Fail("raw update");
                        return true;
                    })
                    .IsError()) {
                Fail("raw walk");
            }
        });
        state.SetIterationTime(deletion);
        // versions/s counts only the last round's handled total, while deletion is the best
        // round's time.
        state.counters["versions/s"] = handled / deletion;
        state.counters["vs_raw"] = deletion / raw;
    }
}
BENCHMARK(BM_DeleteChildren)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The accelerator memory limit is set to 64 << 20 = 67,108,864 bytes before anything is built.
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    // Calling Fix() here builds the fixture before any benchmark runs. The node count adds 1 for
    // the subtree top, which has no version: 1,001 at scale 1.
    std::printf("commit folders: %u, files: %u, subtree nodes: %zu\n", Folders(), Files(),
                Fix().subtreeVersions.size() + 1);
    // Each name must match the benchmark's registered name, including the Iterations(1) and
    // manual-time suffixes.
    const char* propagate = "BM_Propagate/iterations:1/manual_time";
    const char* commit = "BM_Commit/iterations:1/manual_time";
    const char* remove = "BM_DeleteChildren/iterations:1/manual_time";
    // Each row maps a benchmark's counter to a figure name and unit.
    return Bench::RunWithFigures(argc, argv,
                                 {
                                     {propagate, "tree/s", "fs_propagate_tree_per_s", "calls/s", 1},
                                     {propagate, "file/s", "fs_propagate_file_per_s", "calls/s", 1},
                                     {propagate, "file_vs_raw", "fs_propagate_file_vs_raw", "x", 1},
                                     {commit, "folders/s", "fs_commit_folders_per_s", "folders/s", 1},
                                     {commit, "vs_raw", "fs_commit_vs_raw_updates", "x", 1},
                                     {remove, "versions/s", "fs_delete_children_versions_per_s", "versions/s", 1},
                                     {remove, "vs_raw", "fs_delete_children_vs_raw", "x", 1},
                                 });
}
