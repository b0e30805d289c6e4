// The structured-object view: version ingestion (extended flavour) against
// the same rows added straight through the record store with the same
// dictionary look-ups, and against SQLite; the plain flavour's path look-up
// over many jobs; the directory pattern search against a scan of the
// directory table with the same matcher. Baselines run in the same process,
// interleaved with what they measure.
//
//   I2_BENCH_SCALE=N   N x (10,000 versions of 1,000 names; 100 rows per job
//                      of the path look-up; 10,000 directories). 100 gives the
//                      1 million versions of 100,000 names, 10 the 100,000
//                      directories.
//   I2_BENCH_DIR       where the views go (default: the current directory)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/BulkCopy.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/TableView/TableView.h"
#include "pathmatch/TPathMatch.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/msg/XRMessageBase.h"

using namespace I2;

namespace {

// At scale 1 there are 10,000 versions of 1,000 names, so about 10 versions share each name. Scale
// 100 gives 1,000,000 versions of 100,000 names.
uint64_t Versions() { return Bench::Scale() * 10000; }
uint64_t Names() { return Bench::Scale() * 1000; }
uint64_t RowsPerJob() { return Bench::Scale() * 100; }
constexpr uint32_t kPathJobs = 100;
uint64_t Directories() { return Bench::Scale() * 10000; }
// Directories are split evenly over the prefixes: at scale 1, 10,000 / 100 gives 100 directories
// under each /root/p<i>.
constexpr uint32_t kPrefixes = 100;  // the pattern's prefix holds 1 in 100 directories

constexpr uint32_t kRealmSet = 1;
// The version items carry this archive file number, the same one given to the archive file row of
// the job view.
constexpr uint64_t kAfileNumber = 500;

using Clock = std::chrono::steady_clock;
using Bench::Dir;
using Bench::Mix;
using Bench::Seconds;

// Any previous directory of that name is removed, so each run starts from an empty place. The
// returned path is not created here.
std::string FreshPath(const std::string& name) {
    const std::string path = Dir() + "/" + name;
    std::filesystem::remove_all(path);
    return path;
}

// A job view with one job and its archive file.
bool MakeJobView(CommonView& view, const std::string& path) {
    DbViewProps settings;
    if (view.Create(path, settings).IsError()) return false;
    const char appGuid[16] = {};
    // The view gets one image row in realm set kRealmSet and one archive file row numbered
    // kAfileNumber, both written straight through the table writers.
    view.GetImageTable()->GetWriter()->SetValues(0, 0x4, 1, 1, 0, 0, appGuid, kRealmSet);
    if (view.GetImageTable()->AddRecord() != 0) return false;
    view.GetArchiveFileTable()->GetWriter()->SetValues(0, 1, kAfileNumber, 0, 0, 0, kRealmSet, 1, 0);
    if (view.GetArchiveFileTable()->AddRecord() != 0) return false;
    auto* cache = static_cast<CommonViewCache*>(view.GetCache());
    // The cache is given the last image and archive file ids by hand, 1 and 1, to match the single
    // rows just added.
    cache->SetLastImageId(1);
    cache->SetLastAfileId(1);
    return true;
}

// ---- Ingestion --------------------------------------------------------------

struct Version {
    std::string name;
    uint32_t node, parent;
    Indexing::IdxItem item;
    char guid[16];
};

std::vector<Version> MakeVersions() {
    std::vector<Version> out(Versions());
    for (uint64_t i = 0; i < out.size(); ++i) {
        Version& v = out[i];
        // Mix(i) % Names() spreads versions over the names with repeats, so one name gets many
        // versions under the same parent.
        const uint64_t name = Mix(i) % Names();
        v.name = "Object_" + std::to_string(name);
        // Parents are nodes 2 to 51, chosen from the name, so repeats of a name always fall under
        // the same parent. Nodes start at 100 and are unique per version.
        v.parent = 2 + uint32_t(name % 50);
        v.node = 100 + uint32_t(i);
        // The 16 guid bytes come from two 64-bit mixes. Their text form goes into the item, while
        // RawTables and SQLite store the raw bytes.
        const uint64_t g1 = Mix(i ^ 0xA5A5), g2 = Mix(i ^ 0x5A5A);
        std::memcpy(v.guid, &g1, 8);
        std::memcpy(v.guid + 8, &g2, 8);
        char text[33];
        Utils::md5_bytes_to_str(v.guid, text);
        Indexing::TableVersionItem* t = v.item.mutable_table_version();
        t->set_flags(0);
        t->set_afile_number(kAfileNumber);
        t->set_data_offset(int64_t(i) * 512);
        t->set_order_by(int64_t(i));
        // total_count cycles through 0 to 99, and the owner name below cycles through 97 values,
        // so the metadata is not the same for every row.
        t->set_total_count(int64_t(i % 100));
        t->set_modified_count(1);
        t->set_deleted_count(0);
        t->set_added_count(1);
        t->set_version_guid(text);
        v.item.mutable_metadata()->mutable_owner()->mutable_owner_and_times()->set_user_name("owner" +
                                                                                             std::to_string(i % 97));
    }
    return out;
}

// The same rows without the view: the dictionary look-up of the name, the
// version row and the metadata row, each added through the record store.
struct RawTables {
    CommonView common;
    DBVersionTable versions;
    DBMetaDataTable metadata;
    // This is the version id counter. The first row gets 1, matching the i + 1 ids SqliteInsert
    // gives to the same rows.
    uint64_t nextId = 0;

    bool Create(const std::string& path) {
        std::filesystem::create_directories(path);
        // The job view, the version table and the metadata table are created in that order. The
        // first failure stops the chain and returns false.
        return MakeJobView(common, path + "/common") &&
               versions.Create(path + "/DBVersionTable", TTableAccessWrite) == 0 &&
               metadata.Create(path + "/DBMetadataTable", TTableAccessWrite) == 0;
    }
    bool Add(const Version& v, uint32_t& nameId) {
        // Names are looked up in the job view's dictionary, as the view does for its own adds. The
        // id is written to the caller's slot so SQLite can later store the same name ids.
        if (common.GenerateUniqueId(SI_KEY_BASE_NAME, v.name, true, nameId, true).IsError()) return false;
        const Indexing::TableVersionItem& t = v.item.table_version();
        // Each call writes the row under the next id from nextId, with the raw 16 guid bytes.
        versions.GetWriter()->SetValues(0x10, 1, 0, v.node, v.parent, nameId, ++nextId, uint64_t(t.order_by()),
                                        uint64_t(t.total_count()), uint64_t(t.modified_count()),
                                        uint64_t(t.deleted_count()), uint64_t(t.added_count()), uint32_t(t.flags()), 1,
                                        uint64_t(t.data_offset()), v.guid);
        if (versions.AddRecord() != 0) return false;
        BinaryBuffer bytes;
        // The metadata goes in as its serialized bytes, under the same id as the version row.
        if (SerializeBinary(v.item.metadata(), bytes).IsError()) return false;
        if (metadata.GetWriter()->SetValues(nextId, bytes.getBuffer(), bytes.getBufferSize()).IsError()) return false;
        return metadata.AddRecord() == 0;
    }
    void Close() {
        versions.Close();
        metadata.Close();
        (void)common.Close(true);  // the figures are taken; the directories are scratch
    }
};

// A fresh SQLite database with the view's version and metadata tables and
// indexes, and `more` tables; null on failure.
sqlite3* OpenSqlite(const std::string& path, const std::string& more) {
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    // synchronous=OFF stops SQLite from syncing the file on commit. The extra tables and indexes
    // in `more` are appended to the same script.
    const std::string schema =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
        "CREATE TABLE version(versionid INTEGER PRIMARY KEY, idxflags INTEGER, birth INTEGER, death INTEGER,"
        " node INTEGER, parent INTEGER, name INTEGER, orderby INTEGER, total INTEGER, modified INTEGER,"
        " deleted INTEGER, added INTEGER, flags INTEGER, afile INTEGER, offset INTEGER, guid BLOB);"
        "CREATE INDEX v_pno ON version(parent, name, orderby); CREATE UNIQUE INDEX v_guid ON version(guid);"
        "CREATE INDEX v_no ON version(node, orderby);"
        "CREATE TABLE metadata(versionid INTEGER PRIMARY KEY, value BLOB);" + more;
    // On an open failure SQLite may still return a handle, and closing a null handle does nothing,
    // so one close covers both failures.
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// The same rows in SQLite tables with the same indexes, in one transaction.
bool SqliteInsert(const std::string& path, const std::vector<Version>& all, const std::vector<uint32_t>& nameIds,
                  double& seconds) {
    sqlite3* db = OpenSqlite(path, "");
    if (db == nullptr) return false;
    sqlite3_stmt* version = nullptr;
    sqlite3_stmt* meta = nullptr;
    // The statements are prepared before the clock starts, so only BEGIN, the inserts and COMMIT
    // are timed.
    bool ok = sqlite3_prepare_v2(db, "INSERT INTO version VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &version,
                                 nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES(?,?)", -1, &meta, nullptr) == SQLITE_OK;
    const auto start = Clock::now();
    ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < all.size(); ++i) {
        const Indexing::TableVersionItem& t = all[i].item.table_version();
        // The 15 integer columns are bound in schema order. The version id i + 1 matches
        // RawTables' numbering, and nameIds[i] holds the id that raw.Add got for the same row.
        const int64_t values[] = {int64_t(i + 1), 0x10,          1, 0, all[i].node, all[i].parent, nameIds[i],
                                  t.order_by(),   t.total_count(), t.modified_count(), t.deleted_count(),
                                  t.added_count(), t.flags(),      1, t.data_offset()};
        for (int c = 0; c < 15; ++c) sqlite3_bind_int64(version, c + 1, values[c]);
        // The guid stays in `all` until the step is done. The metadata blob below uses
        // SQLITE_TRANSIENT, which makes SQLite take its own copy of the bytes.
        sqlite3_bind_blob(version, 16, all[i].guid, 16, SQLITE_STATIC);
        ok = sqlite3_step(version) == SQLITE_DONE;
        // Reset lets the statement run again. The next row overwrites every binding before it
        // steps.
        sqlite3_reset(version);
        BinaryBuffer bytes;
        ok = ok && !SerializeBinary(all[i].item.metadata(), bytes).IsError();
        sqlite3_bind_int64(meta, 1, int64_t(i + 1));
        sqlite3_bind_blob(meta, 2, bytes.getBuffer(), int(bytes.getBufferSize()), SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(meta) == SQLITE_DONE;
        sqlite3_reset(meta);
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    // Seconds are taken even when a step failed. The caller checks the return value first.
    seconds = Seconds(start);
    sqlite3_finalize(version);
    sqlite3_finalize(meta);
    sqlite3_close(db);
    return ok;
}

void BM_AddVersion(benchmark::State& state) {
    // The versions are made once, outside the loop. nameIds is filled by the raw adds and later
    // read by SqliteInsert, so SQLite has to run after them.
    std::vector<Version> all = MakeVersions();
    std::vector<uint32_t> nameIds(all.size());
    for (auto _ : state) {
        CommonView common;
        BackupJobInfo job;
        job.SetRealmSetNumber(kRealmSet);
        TableView view(true);
        RawTables raw;
        DbViewProps settings;
        if (!MakeJobView(common, FreshPath("tv_common")) || view.Create(FreshPath("tv_view"), settings).IsError() ||
            !raw.Create(FreshPath("tv_raw"))) {
            return state.SkipWithError("create failed");
        }
        // The view needs the job view and the job info before AddVersion is called.
        view.SetCommonView(&common);
        view.SetJobInfo(&job);
        // The machine is shared: the two take turns in rounds of a tenth,
        // each going first in every other round.
        double viewSeconds = 0, rawSeconds = 0;
        // Rounds are a tenth of the versions, at least one. 10,000 versions give 10 rounds of
        // 1,000, and 5 versions give 5 rounds of 1.
        const size_t round = std::max<size_t>(1, all.size() / 10);
        bool ok = true;
        for (size_t from = 0; ok && from < all.size(); from += round) {
            const size_t to = std::min(all.size(), from + round);
            auto viewRound = [&] {
                const auto start = Clock::now();
                for (size_t i = from; ok && i < to; ++i) {
                    // AddVersion returning 0 counts as a failure. The shared `ok` then stops both
                    // loops at once.
                    ok = view.AddVersion(1, all[i].name, all[i].node, all[i].parent, &all[i].item, false, false) != 0;
                }
                viewSeconds += Seconds(start);
            };
            auto rawRound = [&] {
                const auto start = Clock::now();
                for (size_t i = from; ok && i < to; ++i) ok = raw.Add(all[i], nameIds[i]);
                rawSeconds += Seconds(start);
            };
            // Even rounds run the view first and odd rounds run the raw tables first, so neither
            // always runs on a cache the other warmed.
            if ((from / round) % 2 == 0) {
                viewRound();
                rawRound();
            } else {
                rawRound();
                viewRound();
            }
        }
        if (!ok) return state.SkipWithError("an add failed");
        (void)view.Close(true);  // the figures are taken; the directories are scratch
        (void)common.Close(true);
        raw.Close();
        double sqliteSeconds = 0;
        // SQLite runs after both closes, on its own and not interleaved, once `nameIds` is
        // complete.
        if (!SqliteInsert(Dir() + "/tv_sqlite.db", all, nameIds, sqliteSeconds)) {
            return state.SkipWithError("sqlite failed");
        }
        state.counters["versions_per_s"] = double(all.size()) / viewSeconds;
        // Both ratios are view time over the other's time: 2.0 s against 1.0 s gives 2, meaning
        // the view took twice as long.
        state.counters["vs_raw"] = viewSeconds / rawSeconds;
        state.counters["vs_sqlite"] = viewSeconds / sqliteSeconds;
    }
}

// ---- Plain path look-up -------------------------------------------------------

void BM_PlainPathExists(benchmark::State& state) {
    CommonView common;
    TableView view(false);
    DbViewProps settings;
    if (!MakeJobView(common, FreshPath("tv_path_common")) ||
        view.Create(FreshPath("tv_path_view"), settings).IsError()) {
        return state.SkipWithError("create failed");
    }
    view.SetCommonView(&common);
    // /org (2) and ten folders below it (3 to 12); every job holds rows for
    // the same names under them, the name "absent" under none.
    constexpr uint32_t kFolders = 10;
    // The arguments are node, parent and path: /org is node 2 under node 1, and the folders
    // /org/t0 to /org/t9 are nodes 3 to 12 under it.
    view.AddInDBDirTable(2, 1, "/org");
    for (uint32_t f = 0; f < kFolders; ++f) view.AddInDBDirTable(3 + f, 2, "/org/t" + std::to_string(f));
    const uint64_t rows = RowsPerJob();
    std::vector<uint32_t> nameIds(rows);
    for (uint64_t r = 0; r < rows; ++r) {
        if (view.GenerateBaseNameId("name" + std::to_string(r), nameIds[r], true).IsError()) {
            return state.SkipWithError("name failed");
        }
    }
    uint32_t absent = 0;
    // "absent" gets a name id like the others but no tree row, so paths ending in it exist only as
    // a name.
    if (view.GenerateBaseNameId("absent", absent, true).IsError()) return state.SkipWithError("name failed");
    DBTreeTable* tree = view.GetDBTreeTable();
    uint64_t versionId = 0;
    for (uint32_t job = 1; job <= kPathJobs; ++job) {
        for (uint64_t r = 0; r < rows; ++r) {
            // Every job writes the same node, folder and name for row r, so each path has one row
            // per job, 100 in all. Version ids keep counting across jobs.
            const uint32_t node = 100 + uint32_t(r);
            tree->GetWriter()->SetValues(0, job, node, 3 + uint32_t(r % kFolders), nameIds[r], 0, ++versionId, 0, 1,
                                         0, 0);
            if (tree->AddRecord() != 0) return state.SkipWithError("row add failed");
        }
    }
    std::vector<std::string> existing;
    for (uint64_t r = 0; r < rows; ++r) {
        // The path matches the folder of its row: r = 13 gives /org/t3/name13.
        existing.push_back("/org/t" + std::to_string(r % kFolders) + "/name" + std::to_string(r));
    }
    for (auto _ : state) {
        uint64_t found = 0;
        auto start = Clock::now();
        for (const std::string& path : existing) found += view.PathExists(path) != 0;
        const double existingSeconds = Seconds(start);
        // Every built path must be found, or the timing would not be of successful look-ups.
        if (found != existing.size()) return state.SkipWithError("an existing path was not found");
        const int newLookups = 200;
        start = Clock::now();
        for (int i = 0; i < newLookups; ++i) {
            if (view.PathExists("/org/t" + std::to_string(i % kFolders) + "/absent") != 0) {
                return state.SkipWithError("a new path was found");
            }
        }
        const double newSeconds = Seconds(start);
        state.counters["existing_per_s"] = double(existing.size()) / existingSeconds;
        // This is microseconds per missing path: 0.002 s over 200 look-ups gives 10.
        state.counters["new_us"] = newSeconds / newLookups * 1e6;
    }
    (void)view.Close(true);  // the figures are taken; the directories are scratch
    (void)common.Close(true);
}

// ---- Directory pattern search -------------------------------------------------

void BM_FindDirectories(benchmark::State& state) {
    TableView view(true);
    DbViewProps settings;
    if (view.Create(FreshPath("tv_dirs_view"), settings).IsError()) return state.SkipWithError("create failed");
    // /root (2), /root/p<i> and below each the same number of /root/p<i>/d<j>.
    const uint64_t perPrefix = Directories() / kPrefixes;
    view.AddInDBDirTable(2, 1, "/root");
    uint32_t node = 3;
    for (uint32_t p = 0; p < kPrefixes; ++p) {
        const std::string prefix = "/root/p" + std::to_string(p);
        const uint32_t prefixNode = node++;
        // Here AddInDBDirTable returning 0 is treated as a failed add.
        if (view.AddInDBDirTable(prefixNode, 2, prefix) == 0) return state.SkipWithError("add failed");
        for (uint64_t d = 0; d < perPrefix; ++d) {
            if (view.AddInDBDirTable(node++, prefixNode, prefix + "/d" + std::to_string(d)) == 0) {
                return state.SkipWithError("add failed");
            }
        }
    }
    // With 100 leaves per prefix, the pattern matches d1 and d10 to d19, which is 11 directories
    // under p42.
    const std::string pattern = "/root/p42/d1*";
    // The machine is shared: search and scan take turns, and each keeps its
    // best round.
    constexpr int kRounds = 7;
    constexpr int kSearchesPerRound = 20;
    for (auto _ : state) {
        // Both start at 1e9 so the first round always replaces them; min then keeps the fastest
        // round.
        double searchSeconds = 1e9, scanSeconds = 1e9;
        size_t found = 0, scanned = 0;
        for (int round = 0; round < kRounds; ++round) {
            auto start = Clock::now();
            for (int i = 0; i < kSearchesPerRound; ++i) {
                std::vector<NODETYPE> nodes;
                if (view.FindMatchingDirectories(pattern, nodes, '/').IsError()) return state.SkipWithError("failed");
                found = nodes.size();
            }
            // This is the time of one search, averaged over the round's 20 searches.
            searchSeconds = std::min(searchSeconds, Seconds(start) / kSearchesPerRound);
            start = Clock::now();
            // The matcher is built inside the timed scan, so the baseline pays its setup once per
            // round, as a search would.
            TPathMatch matcher;
            matcher.caseInsensitive();
            matcher.initialize(pattern.c_str(), true, false);
            scanned = 0;
            for (DBDirectoryTableCursor c = view.GetDBDirectoryTable()->Scan(TCursorForward); c.IsOK(); c++) {
                // Every row of the directory table is matched, and the matches are counted to
                // compare with the search.
                scanned += matcher.match(c.GetDirectory());
            }
            scanSeconds = std::min(scanSeconds, Seconds(start));
        }
        // Zero matches would make the comparison empty, so it is rejected too.
        if (found == 0 || found != scanned) return state.SkipWithError("search and scan disagree");
        state.counters["search_ms"] = searchSeconds * 1e3;
        // scan over search: a value above 1 means the search beat the full scan.
        state.counters["vs_scan"] = scanSeconds / searchSeconds;
    }
    (void)view.Close(true);  // the figures are taken; the directory is scratch
}


// ---- Nodes and version ingestion ------------------------------------------------

uint64_t IngestItems() { return Bench::Scale() * 2000; }
uint64_t CompactVersions() { return Bench::Scale() * 10000; }
uint64_t FolderDescendants() { return Bench::Scale() * 1000; }
// Job ids run from 1 to kIngestJobs. BM_Ingest4Threads gives one of these jobs to each of its
// threads.
constexpr uint32_t kIngestJobs = 4;

// A job view with kIngestJobs jobs of one subclient, job j writing archive
// file j, and one more archive file (kIngestJobs + 1) of job 1.
bool MakeJobs(CommonView& view, const std::string& path, const BinGuidStr_t& app) {
    DbViewProps settings;
    if (view.Create(path, settings).IsError()) return false;
    // The loop runs kIngestJobs + 1 = 5 times. Image rows are made only for jobs 1 to 4, and
    // archive file rows for all 5, numbered kAfileNumber + j.
    for (uint32_t j = 1; j <= kIngestJobs + 1; ++j) {
        if (j <= kIngestJobs) {
            view.GetImageTable()->GetWriter()->SetValues(0, 0x4, j, j, 0, 0, app.data(), kRealmSet);
            if (view.GetImageTable()->AddRecord() != 0) return false;
        }
        view.GetArchiveFileTable()->GetWriter()->SetValues(0, j, kAfileNumber + j, UINT64_MAX, 0, 0, kRealmSet,
                                                           std::min(j, kIngestJobs), 0);
        if (view.GetArchiveFileTable()->AddRecord() != 0) return false;
    }
    auto* cache = static_cast<CommonViewCache*>(view.GetCache());
    // The cache gets the last ids by hand, 4 images and 5 archive files, matching the rows written
    // straight through the tables.
    cache->SetLastImageId(kIngestJobs);
    cache->SetLastAfileId(kIngestJobs + 1);
    return true;
}

struct IngestItem {
    std::string path, parent, base, guid, parentGuid;
    Indexing::IdxItem item;
};

// Items of job `job` at `depth` folders below the top, spread over 16
// branches at the first level.
std::vector<IngestItem> MakeIngestItems(uint64_t count, int depth, uint32_t job, uint64_t salt) {
    std::vector<IngestItem> out(count);
    for (uint64_t i = 0; i < count; ++i) {
        IngestItem& it = out[i];
        // Items go to /org0 to /org15 with depth - 1 level folders below. Depth 2, i = 3 gives a
        // path like /org<k>/level1/obj3, and depth 20 gives 19 levels.
        std::string folder = "/org" + std::to_string(Mix(i) % 16);
        for (int d = 1; d < depth; ++d) folder += "/level" + std::to_string(d);
        it.parent = folder;
        it.base = "obj" + std::to_string(i);
        it.path = folder + "/" + it.base;
        GetObjectGuid(it.path, false, '/', it.guid);
        GetObjectGuid(it.parent, false, '/', it.parentGuid);
        Indexing::TableVersionItem* t = it.item.mutable_table_version();
        // The archive file number kAfileNumber + job matches the archive file row MakeJobs writes
        // for that job.
        t->set_afile_number(kAfileNumber + job);
        t->set_order_by(int64_t(job));
        t->set_data_offset(int64_t(i));
        std::string versionGuid;
        // The salt goes into the version guid, so the same path made for another job or thread
        // gets a different version guid.
        GetVersionGuid(it.path, "", salt, 0, i, 0, false, '/', versionGuid, 0);
        t->set_version_guid(versionGuid);
    }
    return out;
}

bool Ingest(TableView& view, uint32_t job, const IngestItem& it) {
    NODETYPE node = 0, parent = 0;
    // AddNode returns the node and parent ids, which AddVersion then uses for the version row.
    if (view.AddNode(job, job, job, it.path, it.parent, "", it.guid, it.parentGuid, '/', true, false, node, parent)
            .IsError()) {
        return false;
    }
    // The item is copied because AddVersion takes a non-const pointer and the input is const.
    Indexing::IdxItem item = it.item;
    return view.AddVersion(job, it.base, node, parent, &item, false, false) != 0;
}

// One database: a job view and a structured-object view, linked.
struct Database {
    CommonView common;
    BackupJobInfo job;
    TableView view{true};
    // This is the same 32-character application guid that Create gives the job info, and MakeJobs
    // writes it into every image row.
    BinGuidStr_t app{std::string(32, 'a')};

    bool Create(const std::string& name) {
        DbViewProps settings;
        job.SetRealmSetNumber(kRealmSet);
        job.SetAppGUID(std::string(32, 'a'));
        if (!MakeJobs(common, FreshPath(name + "_common"), app) ||
            view.Create(FreshPath(name + "_view"), settings).IsError()) {
            return false;
        }
        view.SetCommonView(&common);
        view.SetJobInfo(&job);
        return true;
    }
    // The view is closed before the job view it was linked to.
    ~Database() {
        (void)view.Close(true);  // a destructor has no one to report to
        (void)common.Close(true);  // a destructor has no one to report to
    }
};

void BM_Ingest(benchmark::State& state) {
    const int depth = int(state.range(0));
    // The items are made once, outside the loop, all for job 1. Only the Ingest loop is timed;
    // creating the database is not.
    const std::vector<IngestItem> items = MakeIngestItems(IngestItems(), depth, 1, 0);
    for (auto _ : state) {
        Database db;
        if (!db.Create("tv_ingest")) return state.SkipWithError("create failed");
        const auto start = Clock::now();
        for (const IngestItem& it : items) {
            if (!Ingest(db.view, 1, it)) return state.SkipWithError("an add failed");
        }
        state.counters["items_per_s"] = double(items.size()) / Seconds(start);
    }
}

void BM_Ingest4Threads(benchmark::State& state) {
    constexpr int kThreads = 4;
    std::vector<std::vector<IngestItem>> items;
    // Each thread gets IngestItems() / 4 items at depth 5, with job t + 1 and salt t. At scale 1
    // that is 500 items each.
    for (int t = 0; t < kThreads; ++t) items.push_back(MakeIngestItems(IngestItems() / kThreads, 5, t + 1, t));
    for (auto _ : state) {
        Database db;
        if (!db.Create("tv_ingest4")) return state.SkipWithError("create failed");
        // Each thread its own pair of view objects on the one database.
        std::vector<std::unique_ptr<CommonView>> commons;
        std::vector<std::unique_ptr<TableView>> views;
        for (int t = 0; t < kThreads; ++t) {
            DbViewProps settings;
            commons.push_back(std::make_unique<CommonView>());
            views.push_back(std::make_unique<TableView>(true));
            // Each pair opens the same directories as db and passes db's caches, so all threads
            // write through shared caches.
            if (commons.back()->Open(db.common.GetPath(), settings, DBMODE_WRITE, db.common.GetCache()).IsError() ||
                views.back()->Open(db.view.GetPath(), settings, DBMODE_WRITE, db.view.GetCache()).IsError()) {
                return state.SkipWithError("open failed");
            }
            views.back()->SetCommonView(commons.back().get());
            views.back()->SetJobInfo(&db.job);
        }
        // Threads only ever set this to false, and it is atomic because several may do so at once.
        std::atomic<bool> ok{true};
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (const IngestItem& it : items[t]) {
                    if (!Ingest(*views[t], uint32_t(t + 1), it)) ok = false;
                }
            });
        }
        // Timing stops once every thread has joined. The closes below are not timed.
        for (std::thread& thread : threads) thread.join();
        const double seconds = Seconds(start);
        for (int t = 0; t < kThreads; ++t) {
            if (views[t]->Close(false).IsError()) ok = false;
            if (commons[t]->Close(false).IsError()) ok = false;
        }
        if (!ok) return state.SkipWithError("an add failed");
        // The division rounds down to the items actually made: 2,001 would count as 2,000.
        state.counters["items_per_s"] = double(IngestItems() / kThreads * kThreads) / seconds;
    }
}

void BM_FirstItemOfNewJob(benchmark::State& state) {
    // A 20-level tree made in job 1; jobs 2 to 4 each add one item below it,
    // and the walk gives every level a placeholder version for the job.
    const std::vector<IngestItem> first = MakeIngestItems(16, 20, 1, 0);
    for (auto _ : state) {
        Database db;
        if (!db.Create("tv_first")) return state.SkipWithError("create failed");
        for (const IngestItem& it : first) {
            if (!Ingest(db.view, 1, it)) return state.SkipWithError("an add failed");
        }
        double seconds = 0;
        int added = 0;
        for (uint32_t job = 2; job <= kIngestJobs; ++job) {
            const std::vector<IngestItem> next = MakeIngestItems(16, 20, job, job);
            for (const IngestItem& it : next) {
                // Each of the 16 top folders is new to the job once.
                const auto start = Clock::now();
                if (!Ingest(db.view, job, it)) return state.SkipWithError("an add failed");
                seconds += Seconds(start);
                ++added;
                // The break means each job adds and times only its first item. Jobs 2 to 4 give 3
                // timings, and first_item_us is their mean.
                break;
            }
        }
        state.counters["first_item_us"] = seconds / added * 1e6;
    }
}

// ---- Compaction --------------------------------------------------------------

// Source rows of the compaction: versions on archive file 1 or, three in ten,
// on archive file kIngestJobs + 1, which the compaction prunes; one metadata
// row per version, one node row per version, a directory per 100 versions,
// a relation row per 10 versions.
bool FillCompactionSource(Database& db, std::vector<bool>& kept) {
    TableView& view = db.view;
    const uint64_t count = CompactVersions();
    // kept is indexed by version id from 1 to count, and slot 0 is unused. Mix(i) % 10 < 3 prunes
    // about 30%.
    kept.assign(count + 1, false);
    Indexing::IdxItem item;
    item.mutable_metadata()->mutable_owner()->mutable_owner_and_times()->set_user_name("owner");
    for (uint64_t i = 1; i <= count; ++i) {
        const bool pruned = Mix(i) % 10 < 3;
        kept[i] = !pruned;
        const uint32_t node = 1000 + uint32_t(i);
        // Parents are 2 + i / 100. For i = 100 that is node 3, whose directory row /dir3 is added
        // below when i % 100 == 0.
        const uint32_t parent = 2 + uint32_t(i / 100);
        char guid[16];
        const uint64_t g1 = Mix(i), g2 = Mix(~i);
        std::memcpy(guid, &g1, 8);
        std::memcpy(guid + 8, &g2, 8);
        // The version id is i. Pruned rows carry archive file id kIngestJobs + 1, which is the id
        // set in BM_Compact's prune bitmap, and kept rows carry id 1.
        view.GetDBVersionTable()->GetWriter()->SetValues(0, 1, 0, node, parent, uint32_t(i % 1000), i, i, 0, 0, 0, 0,
                                                          0, pruned ? kIngestJobs + 1 : 1, i, guid);
        if (view.GetDBVersionTable()->AddRecord() != 0) return false;
        if (view.AddDBMetadata(i, &item).IsError()) return false;
        view.GetDBNodeTable()->GetWriter()->SetValues(0, node, guid);
        if (view.GetDBNodeTable()->AddRecord() != 0) return false;
        if (i % 100 == 0 && view.AddInDBDirTable(parent, 1, "/dir" + std::to_string(parent)) == 0) return false;
        if (i % 10 == 0) {
            // One relation row is written every 10 versions, with an image id cycling from 1 to
            // kIngestJobs.
            if (view.GetDBRelationsTable()
                    ->GetWriter()
                    ->SetValues(0, 1 + uint32_t(i % kIngestJobs), guid, guid, 1, 2, 3, "rel", 3)
                    .IsError() ||
                view.GetDBRelationsTable()->AddRecord() != 0) {
                return false;
            }
        }
    }
    return true;
}

// The kept rows loaded straight into new tables by bulk load: what the
// compaction cannot do without.
bool RawLoad(TableView& view, DBMetaDataTable& metadata, const std::vector<bool>& kept, const std::string& dest) {
    // The lambda is generic over table and cursor types. It bulk loads the rows that `keep`
    // accepts into dest/name, and fails on a start error, a nonzero Add or a finish error.
    auto load = [&](auto& source, CTreeTableBase& target, const char* name, auto keep) {
        const std::string file = dest + "/" + name;
        BulkCopy copy(target);
        if (copy.Start(file, name, &source).IsError()) return false;
        auto row = source.Scan(TCursorForward);
        for (; row.IsOK(); row++) {
            if (keep(row) && copy.Add() != 0) return false;
        }
        return !copy.Finish(file).IsError();
    };
    auto all = [](auto&) { return true; };
    DBVersionTable versions;
    DBRelationsTable relations;
    DBMetaDataTable meta;
    DBNodeTable nodes;
    DBDirectoryTable directories;
    // Version and metadata rows are filtered by kept. Relation, node and directory rows are copied
    // whole, as the compaction source holds them.
    return load(*view.GetDBVersionTable(), versions, "DBVersionTable",
                [&](DBVersionTableCursor& r) { return kept[r.GetVersionId()]; }) &&
           load(*view.GetDBRelationsTable(), relations, "DBRelationsTable", all) &&
           load(metadata, meta, "DBMetadataTable", [&](DBMetaDataTableCursor& r) { return kept[r.GetVersionId()]; }) &&
           load(*view.GetDBNodeTable(), nodes, "DBNodeTable", all) &&
           load(*view.GetDBDirectoryTable(), directories, "DBDirectoryTable", all);
}

// The same kept rows into SQLite tables with the same indexes, in one
// transaction.
bool SqliteCopy(TableView& view, DBMetaDataTable& metadata, const std::vector<bool>& kept, const std::string& path,
                double& seconds) {
    const char* schema =
        "CREATE TABLE relation(image INTEGER, tab BLOB, deptab BLOB, col INTEGER, depcol INTEGER, type INTEGER,"
        " name TEXT);"
        "CREATE INDEX r_1 ON relation(image, tab, col); CREATE INDEX r_2 ON relation(image, deptab, depcol);"
        "CREATE TABLE node(flags INTEGER, node INTEGER PRIMARY KEY, guid BLOB);"
        "CREATE UNIQUE INDEX n_guid ON node(guid);"
        "CREATE TABLE directory(node INTEGER PRIMARY KEY, parent INTEGER, hash INTEGER, path TEXT);"
        "CREATE INDEX d_parent ON directory(parent); CREATE INDEX d_hash ON directory(hash);";
    // The array starts zeroed so every entry can be finalized even if preparing stopped early;
    // finalizing null does nothing.
    sqlite3_stmt* st[5] = {};
    const char* inserts[5] = {"INSERT INTO version VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                              "INSERT INTO metadata VALUES(?,?)", "INSERT INTO relation VALUES(?,?,?,?,?,?,?)",
                              "INSERT INTO node VALUES(?,?,?)", "INSERT INTO directory VALUES(?,?,?,?)"};
    // OpenSqlite adds the version and metadata tables, and this schema adds relation, node and
    // directory.
    sqlite3* db = OpenSqlite(path, schema);
    if (db == nullptr) return false;
    bool ok = true;
    for (int i = 0; ok && i < 5; ++i) ok = sqlite3_prepare_v2(db, inserts[i], -1, &st[i], nullptr) == SQLITE_OK;
    // After a failure `ok` stays false and no later step runs, but the statement is still reset.
    auto step = [&](sqlite3_stmt* s) {
        ok = ok && sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
    };
    // length receives the size from each getter. The guids are bound as 16 bytes whatever it says.
    uint64_t length = 0;
    const auto start = Clock::now();
    ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    // The same tables and the same kept filter as RawLoad are used, so SQLite gets the same rows.
    for (auto r = view.GetDBVersionTable()->Scan(TCursorForward); ok && r.IsOK(); r++) {
        if (!kept[r.GetVersionId()]) continue;
        const int64_t v[] = {int64_t(r.GetVersionId()), r.GetIdxFlags(), r.GetBirthImage(), r.GetDeathImage(),
                             r.GetNodeId(), r.GetParentNodeId(), r.GetNameId(), int64_t(r.GetOrderBy()),
                             int64_t(r.GetTotalCount()), int64_t(r.GetModifiedCount()), int64_t(r.GetDeletedCount()),
                             int64_t(r.GetAddedCount()), r.GetFlags(), r.GetAfileId(), int64_t(r.GetOffset())};
        for (int c = 0; c < 15; ++c) sqlite3_bind_int64(st[0], c + 1, v[c]);
        sqlite3_bind_blob(st[0], 16, r.GetVersionGuid(length), 16, SQLITE_TRANSIENT);
        step(st[0]);
    }
    for (auto r = metadata.Scan(TCursorForward); ok && r.IsOK(); r++) {
        if (!kept[r.GetVersionId()]) continue;
        const char* value = r.GetValue(length);
        sqlite3_bind_int64(st[1], 1, int64_t(r.GetVersionId()));
        sqlite3_bind_blob(st[1], 2, value, int(length), SQLITE_TRANSIENT);
        step(st[1]);
    }
    for (auto r = view.GetDBRelationsTable()->Scan(TCursorForward); ok && r.IsOK(); r++) {
        sqlite3_bind_int64(st[2], 1, r.GetImageId());
        sqlite3_bind_blob(st[2], 2, r.GetTableGuid(length), 16, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st[2], 3, r.GetDependantTableGuid(length), 16, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st[2], 4, r.GetColumnNameId());
        sqlite3_bind_int64(st[2], 5, r.GetDependantColumnNameId());
        sqlite3_bind_int64(st[2], 6, r.GetRelationType());
        sqlite3_bind_text(st[2], 7, r.GetRelationName(), -1, SQLITE_TRANSIENT);
        step(st[2]);
    }
    for (auto r = view.GetDBNodeTable()->Scan(TCursorForward); ok && r.IsOK(); r++) {
        sqlite3_bind_int64(st[3], 1, r.GetFlags());
        sqlite3_bind_int64(st[3], 2, r.GetNodeId());
        sqlite3_bind_blob(st[3], 3, r.GetObjectGuid(length), 16, SQLITE_TRANSIENT);
        step(st[3]);
    }
    for (auto r = view.GetDBDirectoryTable()->Scan(TCursorForward); ok && r.IsOK(); r++) {
        sqlite3_bind_int64(st[4], 1, r.GetNodeId());
        sqlite3_bind_int64(st[4], 2, r.GetParentNodeId());
        sqlite3_bind_int64(st[4], 3, r.GetDirectoryHash());
        sqlite3_bind_text(st[4], 4, r.GetDirectory(), -1, SQLITE_TRANSIENT);
        step(st[4]);
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    seconds = Seconds(start);
    for (sqlite3_stmt* s : st) sqlite3_finalize(s);
    sqlite3_close(db);
    return ok;
}

void BM_Compact(benchmark::State& state) {
    for (auto _ : state) {
        Database db;
        std::vector<bool> kept;
        if (!db.Create("tv_compact") || !FillCompactionSource(db, kept)) return state.SkipWithError("fill failed");
        const std::string source = db.view.GetPath();
        DBMetaDataTable metadata;
        // The metadata table is opened a second time, read-only, and passed to both baselines.
        if (metadata.Open(source + "/DBMetadataTable", TTableAccessRead) != 0) return state.SkipWithError("open");
        uint64_t sourceBytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(source)) {
            if (entry.is_regular_file()) sourceBytes += entry.file_size();
        }
        // valid stays empty. prune is sized for ids up to kIngestJobs + 1 and marks that id, the
        // archive file of the pruned versions.
        Utils::BitMappedValue valid;
        Utils::BitMappedValue prune;
        prune.reset(kIngestJobs + 1);
        prune.setId(kIngestJobs + 1);
        // The machine is shared: the three take turns, each keeping its best round.
        double compactSeconds = 1e9, rawSeconds = 1e9, copySeconds = 1e9;
        for (int round = 0; round < 3; ++round) {
            // Every round writes into freshly removed directories, so no round reuses the previous
            // round's output.
            const std::string dest = FreshPath("tv_compact_dest");
            std::filesystem::create_directories(dest);
            bool changed = false;
            auto start = Clock::now();
            // The `changed` flag is not read afterwards.
            CKoError err = db.view.Compact(dest, valid, prune, {}, changed, false);
            if (err.IsError()) return state.SkipWithError(err.AsString().c_str());
            compactSeconds = std::min(compactSeconds, Seconds(start));
            const std::string raw = FreshPath("tv_compact_raw");
            std::filesystem::create_directories(raw);
            start = Clock::now();
            if (!RawLoad(db.view, metadata, kept, raw)) return state.SkipWithError("raw load failed");
            rawSeconds = std::min(rawSeconds, Seconds(start));
            const std::string copy = FreshPath("tv_compact_copy");
            start = Clock::now();
            // A plain recursive copy of the source directory is the baseline that writes every
            // byte without any pruning.
            std::filesystem::copy(source, copy, std::filesystem::copy_options::recursive);
            copySeconds = std::min(copySeconds, Seconds(start));
        }
        double sqliteSeconds = 0;
        if (!SqliteCopy(db.view, metadata, kept, Dir() + "/tv_compact.db", sqliteSeconds)) {
            return state.SkipWithError("sqlite failed");
        }
        metadata.Close();
        (void)sourceBytes;  // the same bytes for both rates: their ratio is the time ratio
        // The rate counts all source versions, pruned ones too: 10,000 in 0.5 s reads as 20,000
        // rows/s.
        state.counters["rows_per_s"] = double(CompactVersions()) / compactSeconds;
        state.counters["vs_raw"] = compactSeconds / rawSeconds;
        // This ratio is inverted against the others: copy over compaction, so a value below 1
        // means the compaction took longer than the copy.
        state.counters["vs_copy"] = copySeconds / compactSeconds;
        state.counters["vs_sqlite"] = compactSeconds / sqliteSeconds;
    }
}

// ---- Folder deletion ----------------------------------------------------------

void BM_DeleteFolder(benchmark::State& state) {
    constexpr uint32_t kSubfolders = 100;
    for (auto _ : state) {
        Database db;
        if (!db.Create("tv_delete")) return state.SkipWithError("create failed");
        TableView& view = db.view;
        DBVersionTable* versions = view.GetDBVersionTable();
        uint64_t id = 0;
        // Each row gets the next version id, a name id equal to its node and a guid from Mix.
        // Flags 1 mark the folder rows and 0 the file rows.
        auto add = [&](NODETYPE node, NODETYPE parent, uint32_t flags) {
            char guid[16];
            const uint64_t g1 = Mix(++id), g2 = Mix(~id);
            std::memcpy(guid, &g1, 8);
            std::memcpy(guid + 8, &g2, 8);
            versions->GetWriter()->SetValues(0, 1, 0, node, parent, node, id, 1, 0, 0, 0, 0, flags, 1, 0, guid);
            return versions->AddRecord() == 0;
        };
        // /F (node 2) holds kSubfolders folders, which hold the files.
        bool ok = view.AddInDBDirTable(2, 0, "/F") != 0 && add(2, 0, 1);
        for (uint32_t k = 0; ok && k < kSubfolders; ++k) {
            ok = view.AddInDBDirTable(3 + k, 2, "/F/s" + std::to_string(k)) != 0 && add(3 + k, 2, 1);
        }
        // At scale 1 there are 1,000 - 100 = 900 files, nodes from 1000 up, spread 9 to each
        // subfolder by i % 100.
        for (uint64_t i = 0; ok && i < FolderDescendants() - kSubfolders; ++i) {
            ok = add(1000 + NODETYPE(i), 3 + NODETYPE(i % kSubfolders), 0);
        }
        if (!ok) return state.SkipWithError("fill failed");
        Indexing::IdxItem item;
        item.mutable_table_version()->set_flags(1);
        bool isFolder = false;
        uint32_t folders = 0, files = 0;
        const auto start = Clock::now();
        // The folders and files removed come back in the out-parameters. Their sum must equal
        // every row below /F, 1,000 at scale 1.
        CKoError err = view.DeleteVersion(2, 2, &item, isFolder, folders, files);
        const double seconds = Seconds(start);
        if (err.IsError() || folders + files != FolderDescendants()) return state.SkipWithError("delete failed");
        state.counters["rows_per_s"] = double(folders + files) / seconds;
    }
}
}  // namespace

// Iterations(1) runs each body once; the bodies take their own best-of rounds where they need
// them.
BENCHMARK(BM_AddVersion)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPathExists)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindDirectories)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ingest)->Arg(2)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);
// UseRealTime times wall clock, since the work runs on threads other than the one Google Benchmark
// measures CPU time on.
BENCHMARK(BM_Ingest4Threads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstItemOfNewJob)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compact)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    std::printf("versions: %llu of %llu names; path rows: %u jobs x %llu; directories: %llu\n",
                static_cast<unsigned long long>(Versions()), static_cast<unsigned long long>(Names()), kPathJobs,
                static_cast<unsigned long long>(RowsPerJob()), static_cast<unsigned long long>(Directories()));
    std::printf("ingested items: %llu; compacted versions: %llu (30%% dropped); deleted folder: %llu descendants\n",
                static_cast<unsigned long long>(IngestItems()), static_cast<unsigned long long>(CompactVersions()),
                static_cast<unsigned long long>(FolderDescendants()));
    // Google Benchmark appends "/iterations:1" and "/real_time" to the run names for these
    // settings, so the names here must carry them to match.
    return Bench::RunWithFigures(
        argc, argv,
        {
            {"BM_AddVersion/iterations:1", "versions_per_s", "tv_add_version", "versions/s"},
            {"BM_AddVersion/iterations:1", "vs_raw", "tv_add_version_vs_raw", "x"},
            {"BM_AddVersion/iterations:1", "vs_sqlite", "tv_add_version_vs_sqlite", "x"},
            {"BM_PlainPathExists/iterations:1", "existing_per_s", "tv_path_exists_plain_existing", "lookups/s"},
            {"BM_PlainPathExists/iterations:1", "new_us", "tv_path_exists_plain_new_100jobs", "us"},
            {"BM_FindDirectories/iterations:1", "search_ms", "tv_find_dirs", "ms"},
            {"BM_FindDirectories/iterations:1", "vs_scan", "tv_find_dirs_vs_scan", "x"},
            {"BM_Ingest/2/iterations:1", "items_per_s", "tv_ingest_flat", "items/s"},
            {"BM_Ingest/20/iterations:1", "items_per_s", "tv_ingest_deep20", "items/s"},
            {"BM_Ingest4Threads/iterations:1/real_time", "items_per_s", "tv_ingest_4threads", "items/s"},
            {"BM_FirstItemOfNewJob/iterations:1", "first_item_us", "tv_first_item_new_job", "us"},
            {"BM_Compact/iterations:1", "rows_per_s", "tv_compact", "rows/s"},
            {"BM_Compact/iterations:1", "vs_raw", "tv_compact_vs_raw", "x"},
            {"BM_Compact/iterations:1", "vs_copy", "tv_compact_vs_copy", "x"},
            {"BM_Compact/iterations:1", "vs_sqlite", "tv_compact_vs_sqlite", "x"},
            {"BM_DeleteFolder/iterations:1", "rows_per_s", "tv_delete_folder_100k", "rows/s"},
        });
}
