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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/TableView/TableView.h"
#include "pathmatch/TPathMatch.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/msg/XRMessageBase.h"

using namespace I2;

namespace {

uint64_t Versions() { return Bench::Scale() * 10000; }
uint64_t Names() { return Bench::Scale() * 1000; }
uint64_t RowsPerJob() { return Bench::Scale() * 100; }
constexpr uint32_t kPathJobs = 100;
uint64_t Directories() { return Bench::Scale() * 10000; }
constexpr uint32_t kPrefixes = 100;  // the pattern's prefix holds 1 in 100 directories

constexpr uint32_t kRealmSet = 1;
constexpr uint64_t kAfileNumber = 500;

using Clock = std::chrono::steady_clock;
using Bench::Dir;
using Bench::Mix;
using Bench::Seconds;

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
    view.GetImageTable()->GetWriter()->SetValues(0, 0x4, 1, 1, 0, 0, appGuid, kRealmSet);
    if (view.GetImageTable()->AddRecord() != 0) return false;
    view.GetArchiveFileTable()->GetWriter()->SetValues(0, 1, kAfileNumber, 0, 0, 0, kRealmSet, 1, 0);
    if (view.GetArchiveFileTable()->AddRecord() != 0) return false;
    auto* cache = static_cast<CommonViewCache*>(view.GetCache());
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
        const uint64_t name = Mix(i) % Names();
        v.name = "Object_" + std::to_string(name);
        v.parent = 2 + uint32_t(name % 50);
        v.node = 100 + uint32_t(i);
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
    uint64_t nextId = 0;

    bool Create(const std::string& path) {
        std::filesystem::create_directories(path);
        return MakeJobView(common, path + "/common") &&
               versions.Create(path + "/DBVersionTable", TTableAccessWrite) == 0 &&
               metadata.Create(path + "/DBMetadataTable", TTableAccessWrite) == 0;
    }
    bool Add(const Version& v, uint32_t& nameId) {
        if (common.GenerateUniqueId(SI_KEY_BASE_NAME, v.name, true, nameId, true).IsError()) return false;
        const Indexing::TableVersionItem& t = v.item.table_version();
        versions.GetWriter()->SetValues(0x10, 1, 0, v.node, v.parent, nameId, ++nextId, uint64_t(t.order_by()),
                                        uint64_t(t.total_count()), uint64_t(t.modified_count()),
                                        uint64_t(t.deleted_count()), uint64_t(t.added_count()), uint32_t(t.flags()), 1,
                                        uint64_t(t.data_offset()), v.guid);
        if (versions.AddRecord() != 0) return false;
        BinaryBuffer bytes;
        if (SerializeBinary(v.item.metadata(), bytes).IsError()) return false;
        if (metadata.GetWriter()->SetValues(nextId, bytes.getBuffer(), bytes.getBufferSize()).IsError()) return false;
        return metadata.AddRecord() == 0;
    }
    void Close() {
        versions.Close();
        metadata.Close();
        common.Close(true);
    }
};

// The same rows in SQLite tables with the same indexes, in one transaction.
bool SqliteInsert(const std::string& path, const std::vector<Version>& all, const std::vector<uint32_t>& nameIds,
                  double& seconds) {
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    const char* schema =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
        "CREATE TABLE version(versionid INTEGER PRIMARY KEY, idxflags INTEGER, birth INTEGER, death INTEGER,"
        " node INTEGER, parent INTEGER, name INTEGER, orderby INTEGER, total INTEGER, modified INTEGER,"
        " deleted INTEGER, added INTEGER, flags INTEGER, afile INTEGER, offset INTEGER, guid BLOB);"
        "CREATE INDEX v_pno ON version(parent, name, orderby); CREATE UNIQUE INDEX v_guid ON version(guid);"
        "CREATE INDEX v_no ON version(node, orderby);"
        "CREATE TABLE metadata(versionid INTEGER PRIMARY KEY, value BLOB);";
    sqlite3_stmt* version = nullptr;
    sqlite3_stmt* meta = nullptr;
    bool ok = sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO version VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &version,
                                 nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES(?,?)", -1, &meta, nullptr) == SQLITE_OK;
    const auto start = Clock::now();
    ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < all.size(); ++i) {
        const Indexing::TableVersionItem& t = all[i].item.table_version();
        const int64_t values[] = {int64_t(i + 1), 0x10,          1, 0, all[i].node, all[i].parent, nameIds[i],
                                  t.order_by(),   t.total_count(), t.modified_count(), t.deleted_count(),
                                  t.added_count(), t.flags(),      1, t.data_offset()};
        for (int c = 0; c < 15; ++c) sqlite3_bind_int64(version, c + 1, values[c]);
        sqlite3_bind_blob(version, 16, all[i].guid, 16, SQLITE_STATIC);
        ok = sqlite3_step(version) == SQLITE_DONE;
        sqlite3_reset(version);
        BinaryBuffer bytes;
        ok = ok && !SerializeBinary(all[i].item.metadata(), bytes).IsError();
        sqlite3_bind_int64(meta, 1, int64_t(i + 1));
        sqlite3_bind_blob(meta, 2, bytes.getBuffer(), int(bytes.getBufferSize()), SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(meta) == SQLITE_DONE;
        sqlite3_reset(meta);
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    seconds = Seconds(start);
    sqlite3_finalize(version);
    sqlite3_finalize(meta);
    sqlite3_close(db);
    return ok;
}

void BM_AddVersion(benchmark::State& state) {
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
        view.SetCommonView(&common);
        view.SetJobInfo(&job);
        // The machine is shared: the two take turns in rounds of a tenth,
        // each going first in every other round.
        double viewSeconds = 0, rawSeconds = 0;
        const size_t round = std::max<size_t>(1, all.size() / 10);
        bool ok = true;
        for (size_t from = 0; ok && from < all.size(); from += round) {
            const size_t to = std::min(all.size(), from + round);
            auto viewRound = [&] {
                const auto start = Clock::now();
                for (size_t i = from; ok && i < to; ++i) {
                    ok = view.AddVersion(1, all[i].name, all[i].node, all[i].parent, &all[i].item, false, false) != 0;
                }
                viewSeconds += Seconds(start);
            };
            auto rawRound = [&] {
                const auto start = Clock::now();
                for (size_t i = from; ok && i < to; ++i) ok = raw.Add(all[i], nameIds[i]);
                rawSeconds += Seconds(start);
            };
            if ((from / round) % 2 == 0) {
                viewRound();
                rawRound();
            } else {
                rawRound();
                viewRound();
            }
        }
        if (!ok) return state.SkipWithError("an add failed");
        view.Close(true);
        common.Close(true);
        raw.Close();
        double sqliteSeconds = 0;
        if (!SqliteInsert(Dir() + "/tv_sqlite.db", all, nameIds, sqliteSeconds)) {
            return state.SkipWithError("sqlite failed");
        }
        state.counters["versions_per_s"] = double(all.size()) / viewSeconds;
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
    if (view.GenerateBaseNameId("absent", absent, true).IsError()) return state.SkipWithError("name failed");
    DBTreeTable* tree = view.GetDBTreeTable();
    uint64_t versionId = 0;
    for (uint32_t job = 1; job <= kPathJobs; ++job) {
        for (uint64_t r = 0; r < rows; ++r) {
            const uint32_t node = 100 + uint32_t(r);
            tree->GetWriter()->SetValues(0, job, node, 3 + uint32_t(r % kFolders), nameIds[r], 0, ++versionId, 0, 1,
                                         0, 0);
            if (tree->AddRecord() != 0) return state.SkipWithError("row add failed");
        }
    }
    std::vector<std::string> existing;
    for (uint64_t r = 0; r < rows; ++r) {
        existing.push_back("/org/t" + std::to_string(r % kFolders) + "/name" + std::to_string(r));
    }
    for (auto _ : state) {
        uint64_t found = 0;
        auto start = Clock::now();
        for (const std::string& path : existing) found += view.PathExists(path) != 0;
        const double existingSeconds = Seconds(start);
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
        state.counters["new_us"] = newSeconds / newLookups * 1e6;
    }
    view.Close(true);
    common.Close(true);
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
        if (view.AddInDBDirTable(prefixNode, 2, prefix) == 0) return state.SkipWithError("add failed");
        for (uint64_t d = 0; d < perPrefix; ++d) {
            if (view.AddInDBDirTable(node++, prefixNode, prefix + "/d" + std::to_string(d)) == 0) {
                return state.SkipWithError("add failed");
            }
        }
    }
    const std::string pattern = "/root/p42/d1*";
    // The machine is shared: search and scan take turns, and each keeps its
    // best round.
    constexpr int kRounds = 7;
    constexpr int kSearchesPerRound = 20;
    for (auto _ : state) {
        double searchSeconds = 1e9, scanSeconds = 1e9;
        size_t found = 0, scanned = 0;
        for (int round = 0; round < kRounds; ++round) {
            auto start = Clock::now();
            for (int i = 0; i < kSearchesPerRound; ++i) {
                std::vector<NODETYPE> nodes;
                if (view.FindMatchingDirectories(pattern, nodes, '/').IsError()) return state.SkipWithError("failed");
                found = nodes.size();
            }
            searchSeconds = std::min(searchSeconds, Seconds(start) / kSearchesPerRound);
            start = Clock::now();
            TPathMatch matcher;
            matcher.caseInsensitive();
            matcher.initialize(pattern.c_str(), true, false);
            scanned = 0;
            for (DBDirectoryTableCursor c = view.GetDBDirectoryTable()->Scan(TCursorForward); c.IsOK(); c++) {
                scanned += matcher.match(c.GetDirectory());
            }
            scanSeconds = std::min(scanSeconds, Seconds(start));
        }
        if (found == 0 || found != scanned) return state.SkipWithError("search and scan disagree");
        state.counters["search_ms"] = searchSeconds * 1e3;
        state.counters["vs_scan"] = scanSeconds / searchSeconds;
    }
    view.Close(true);
}

}  // namespace

BENCHMARK(BM_AddVersion)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPathExists)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindDirectories)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    std::printf("versions: %llu of %llu names; path rows: %u jobs x %llu; directories: %llu\n",
                static_cast<unsigned long long>(Versions()), static_cast<unsigned long long>(Names()), kPathJobs,
                static_cast<unsigned long long>(RowsPerJob()), static_cast<unsigned long long>(Directories()));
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
        });
}
