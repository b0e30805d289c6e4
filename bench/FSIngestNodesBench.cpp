// Ingestion's first step, resolving each item of a job to its node and its
// parent chain (FSView::AddNode, the host's form), on a fresh view and again
// on the same namespace, against the record-store operations it makes done
// bare and against SQLite keeping the same node and directory rows.
//
// Workload (I2_BENCH_SCALE=N multiplies it): the shared job generator's job
// of N x 10,000 files in N x 200 folders (N = 100: 1 million files in 20,000
// folders), items in scan order, every folder before what lies in it.
//
//   fresh     every item of the job on a new view
//   raw       the same table operations bare, on another new view: per item
//             the node look-up by object GUID, the look-up of the parent's
//             directory entry the walk makes, the node add and, for a folder,
//             the directory add
//   sqlite    the same rows (node: id, unique GUID; directory: id, parent,
//             hash, path, indexes on parent and hash), per item the same
//             look-ups and adds; one transaction per item and one per job
//   existing  the same job as the next job on the filled view (folders exist:
//             directory-cache hits, walks that end in their first pass)
//   raw existing  the look-ups it makes, done bare: the node by GUID, the
//             parent's entry and, for a folder, its own entry
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "Utils/DirectoryHash.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/ConfigLoader.h"
#include "platform/idxutil/Md5Text.h"
#include "support/FSJobGenerator.h"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;
using Bench::Seconds;

const std::string kAppGuid = "0123456789abcdef0123456789abcdef";

using Bench::Fail;

std::string Root() { return Bench::Dir() + "/fsingestnodes_db"; }

// The job, generated once: what the host hands AddNode per item.
struct Item {
    std::string path;
    std::string parentPath;
    std::string baseName;
    std::string guid;
    std::string parentGuid;
    char guidBytes[16];
    bool isDirectory;
    int64_t parent;  // index of the parent folder's item; -1 for none
    uint32_t parentHash;
};

const std::vector<Item>& Job() {
    static const std::vector<Item> items = [] {
        Test::FSJobOptions options;
        options.folders = static_cast<uint32_t>(200 * Bench::Scale());
        options.files = 10000 * Bench::Scale();
        options.maxDepth = 8;
        options.appGuid = kAppGuid;
        Test::FSJobGenerator job(options);
        std::vector<Item> out;
        out.reserve(job.ItemCount());
        std::vector<std::pair<std::string, int64_t>> folders;  // path -> item, sorted at the end
        Test::FSJobItem g;
        while (job.Next(g)) {
            Item i{g.path, g.parentPath, g.baseName, g.objectGuid, g.parentObjectGuid, {}, g.isDirectory, -1, 0};
            if (!Utils::md5_str_to_bytes(i.guid, i.guidBytes)) Fail("guid");
            i.parentHash = Utils::GetHashForDirectory(i.parentPath, true);
            out.push_back(std::move(i));
        }
        for (size_t n = 0; n < out.size(); ++n) {
            if (out[n].isDirectory) folders.emplace_back(out[n].path, static_cast<int64_t>(n));
        }
        std::sort(folders.begin(), folders.end());
        for (Item& i : out) {
            if (i.parentPath.empty()) continue;
            auto at = std::lower_bound(folders.begin(), folders.end(), std::make_pair(i.parentPath, int64_t{-1}));
            if (at == folders.end() || at->first != i.parentPath) Fail("parent");
            i.parent = at->second;
        }
        return out;
    }();
    return items;
}

// A job view with two committed jobs of the application, and a file-system
// view linked to it, in a directory of its own.
struct Views {
    explicit Views(const std::string& dir) : path(dir) {
        (void)CKoDirectory::Remove(path, true, false);
        DbViewProps settings;
        if (jobs.Create(path + "/common", settings).IsError()) Fail("job view");
        char guid[16];
        if (!Utils::md5_str_to_bytes(kAppGuid, guid)) Fail("app guid");
        for (uint32_t i = 1; i <= 2; ++i) {
            jobs.GetImageTable()->GetWriter()->SetValues(0, 0x4, i, i, 1600000000 + i * 1000,
                                                         1600000000 + i * 1000 + 100, guid, 7);
            if (jobs.GetImageTable()->AddRecord() != 0) Fail("image");
        }
        job.SetAppGUID(kAppGuid);
        view.SetCommonView(&jobs);
        view.SetJobInfo(&job);
        if (view.Create(path + "/fs", settings).IsError()) Fail("create");
    }
    ~Views() {
        (void)view.Close(true);
        (void)jobs.Close(true);
        (void)CKoDirectory::Remove(path, true, false);
    }
    std::string path;
    CommonView jobs;
    BackupJobInfo job;
    FSView view;
};

// Every item through the host's entry, as job `image`.
void AddAll(FSView& view, uint32_t image) {
    std::string base;
    for (const Item& c : Job()) {
        Item& i = const_cast<Item&>(c);  // the entry takes references it does not change
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        CKoError err = view.AddNode(image, 1, 1700000000, i.path, i.parentPath, base, i.guid, i.parentGuid, '/', true,
                                    i.isDirectory, node, parent, isNew);
        if (err.IsError()) Fail("AddNode", err);
    }
}

// The record-store operations of a fresh AddAll, bare.
void RawFresh(FSView& view) {
    NodeTable& nodes = view.GetNodeTable();
    DirectoryTable& dirs = view.GetDirectoryTable();
    std::vector<uint32_t> ids(Job().size());
    uint32_t next = 0;
    for (size_t n = 0; n < Job().size(); ++n) {
        const Item& i = Job()[n];
        if (nodes.SearchByObjectGuid(i.guidBytes, 16, TTableEqual).IsOK()) Fail("raw: node exists");
        const uint32_t parent = i.parent < 0 ? 0 : ids[static_cast<size_t>(i.parent)];
        if (parent != 0 && !dirs.SearchByNodeId(parent, TTableEqual).IsOK()) Fail("raw: parent entry");
        ids[n] = ++next;
        nodes.GetWriter()->SetValues(0, ids[n], i.guidBytes);
        if (nodes.AddRecord() != 0) Fail("raw: node add");
        if (i.isDirectory) {
            if (dirs.GetWriter()
                    ->SetValues(ids[n], parent, Utils::GetHashForDirectory(i.path, true), i.path.c_str(), i.path.size())
                    .IsError() ||
                dirs.AddRecord() != 0) {
                Fail("raw: dir add");
            }
        }
    }
}

// The look-ups of AddAll on the filled view, bare; their count.
uint64_t RawExisting(FSView& view) {
    NodeTable& nodes = view.GetNodeTable();
    DirectoryTable& dirs = view.GetDirectoryTable();
    std::vector<uint32_t> ids(Job().size());
    uint64_t lookups = 0;
    for (size_t n = 0; n < Job().size(); ++n) {
        const Item& i = Job()[n];
        NodeTableCursor node = nodes.SearchByObjectGuid(i.guidBytes, 16, TTableEqual);
        if (!node.IsOK()) Fail("raw: node missing");
        ids[n] = node.GetNodeId();
        ++lookups;
        if (i.parent >= 0) {
            if (!dirs.SearchByNodeId(ids[static_cast<size_t>(i.parent)], TTableEqual).IsOK()) Fail("raw: parent");
            ++lookups;
        }
        if (i.isDirectory) {
            if (!dirs.SearchByNodeId(ids[n], TTableEqual).IsOK()) Fail("raw: own entry");
            ++lookups;
        }
    }
    return lookups;
}

// The same rows in SQLite (WAL, synchronous off: the record store does not
// sync per commit either).
struct Sqlite {
    explicit Sqlite(const std::string& file) {
        std::remove(file.c_str());
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Fail("sqlite open");
        Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
             "CREATE TABLE node(nodeId INTEGER PRIMARY KEY, guid BLOB NOT NULL UNIQUE);"
             "CREATE TABLE directory(nodeId INTEGER PRIMARY KEY, parentId INTEGER, hash INTEGER, path TEXT);"
             "CREATE INDEX directory_parent ON directory(parentId);"
             "CREATE INDEX directory_hash ON directory(hash);");
        Prepare("SELECT nodeId FROM node WHERE guid = ?", findNode);
        Prepare("SELECT nodeId FROM directory WHERE hash = ? AND path = ?", findDir);
        Prepare("INSERT INTO node(guid) VALUES(?)", addNode);
        Prepare("INSERT INTO directory VALUES(?, ?, ?, ?)", addDir);
    }
    ~Sqlite() {
        for (sqlite3_stmt* s : {findNode, findDir, addNode, addDir}) sqlite3_finalize(s);
        sqlite3_close(db);
    }
    void Exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    }
    void Prepare(const char* sql, sqlite3_stmt*& s) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    }
    // Steps a statement to its end; the first row's first column, or 0.
    int64_t Run(sqlite3_stmt* s) {
        int64_t value = 0;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) value = sqlite3_column_int64(s, 0);
        if (rc != SQLITE_DONE) Fail(sqlite3_errmsg(db));
        sqlite3_reset(s);
        return value;
    }
    void AddAll(bool transactionPerItem) {
        if (!transactionPerItem) Exec("BEGIN");
        for (const Item& i : Job()) {
            if (transactionPerItem) Exec("BEGIN");
            sqlite3_bind_blob(findNode, 1, i.guidBytes, 16, SQLITE_STATIC);
            if (Run(findNode) != 0) Fail("sqlite: node exists");
            int64_t parent = 0;
            if (!i.parentPath.empty()) {
                sqlite3_bind_int64(findDir, 1, i.parentHash);
                sqlite3_bind_text(findDir, 2, i.parentPath.c_str(), static_cast<int>(i.parentPath.size()),
                                  SQLITE_STATIC);
                parent = Run(findDir);
                if (parent == 0) Fail("sqlite: parent");
            }
            sqlite3_bind_blob(addNode, 1, i.guidBytes, 16, SQLITE_STATIC);
            Run(addNode);
            const int64_t node = sqlite3_last_insert_rowid(db);
            if (i.isDirectory) {
                sqlite3_bind_int64(addDir, 1, node);
                sqlite3_bind_int64(addDir, 2, parent);
                sqlite3_bind_int64(addDir, 3, Utils::GetHashForDirectory(i.path, true));
                sqlite3_bind_text(addDir, 4, i.path.c_str(), static_cast<int>(i.path.size()), SQLITE_STATIC);
                Run(addDir);
            }
            if (transactionPerItem) Exec("COMMIT");
        }
        if (!transactionPerItem) Exec("COMMIT");
    }

    sqlite3* db = nullptr;
    sqlite3_stmt* findNode = nullptr;
    sqlite3_stmt* findDir = nullptr;
    sqlite3_stmt* addNode = nullptr;
    sqlite3_stmt* addDir = nullptr;
};

// Each measured run starts with the page cache written back, so that none
// pays for the writes of the run before it.
template <class F> double Timed(F run) {
    ::sync();
    const auto start = Clock::now();
    run();
    return Seconds(start);
}

// Each round builds everything anew; the best round of each counts.
void BM_AddNode(benchmark::State& state) {
    const double items = static_cast<double>(Job().size());
    const int rounds = Bench::Scale() >= 50 ? 1 : 3;
    double fresh = 0, raw = 0, sqlItem = 0, sqlJob = 0, existing = 0, rawExisting = 0;
    uint64_t lookups = 0;
    auto best = [](double& slot, double s) { slot = slot == 0 ? s : std::min(slot, s); };
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            {
                Views v(Root());
                best(fresh, Timed([&] { AddAll(v.view, 3); }));
                best(existing, Timed([&] { AddAll(v.view, 4); }));
                best(rawExisting, Timed([&] { lookups = RawExisting(v.view); }));
            }
            {
                Views bare(Root());
                best(raw, Timed([&] { RawFresh(bare.view); }));
            }
            {
                Sqlite sql(Root() + ".sqlite");
                best(sqlItem, Timed([&] { sql.AddAll(true); }));
            }
            {
                Sqlite sql(Root() + ".sqlite");
                best(sqlJob, Timed([&] { sql.AddAll(false); }));
            }
            for (const char* suffix : {".sqlite", ".sqlite-wal", ".sqlite-shm"}) std::remove((Root() + suffix).c_str());
        }
        state.SetIterationTime(fresh);
    }
    state.counters["items/s"] = items / fresh;
    state.counters["vs_raw"] = fresh / raw;
    state.counters["vs_sqlite_item"] = fresh / sqlItem;
    state.counters["vs_sqlite_job"] = fresh / sqlJob;
    state.counters["existing/s"] = items / existing;
    state.counters["existing_lookups"] = static_cast<double>(lookups) / items;
    state.counters["existing_vs_raw"] = existing / rawExisting;
}
BENCHMARK(BM_AddNode)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    std::printf("items: %zu\n", Job().size());
    const char* run = "BM_AddNode/iterations:1/manual_time";
    return Bench::RunWithFigures(argc, argv,
                                 {
                                     {run, "items/s", "fs_addnode_items_per_s", "items/s", 1},
                                     {run, "vs_raw", "fs_addnode_vs_raw", "x", 1},
                                     {run, "vs_sqlite_item", "fs_addnode_vs_sqlite_txn_per_item", "x", 1},
                                     {run, "vs_sqlite_job", "fs_addnode_vs_sqlite_one_txn", "x", 1},
                                     {run, "existing/s", "fs_addnode_existing_items_per_s", "items/s", 1},
                                     {run, "existing_lookups", "fs_addnode_existing_lookups_per_item", "lookups", 1},
                                     {run, "existing_vs_raw", "fs_addnode_existing_vs_raw", "x", 1},
                                 });
}
