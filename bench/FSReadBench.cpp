// File-system view read side: walks over sets of version ids in both modes
// against a bare key-only index scan (reading the records of the set's ids,
// as a walk must, and reading none) and bare look-ups, the usable-copy test
// against the table look-ups it makes, per-node accelerator statistics
// against the bare entry walk, the two ways of finding parents, and a folder
// listing as of a job over 40 open databases against its bare operations and
// SQLite.
//
// Workload (I2_BENCH_SCALE=N multiplies it): N x 100,000 versions, one in
// five with ten location records; "fname" with about N x 20,000 keys. The
// listing: 40 databases, each with N x 5 folders of 200 children of 8
// versions, the first folder listed.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxutil/ConfigLoader.h"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;
using Bench::Seconds;

// Each timing taken through Best is the fastest of this many runs; BM_StatisticsByNode divides by
// it because its id count grows on every one of these runs.
constexpr int kRounds = 3;
// Archive files 1 to 16 are usable; the Fixture adds one more, number 17, flagged invalid.
constexpr uint32_t kAfiles = 16;
constexpr uint32_t kLocations = 10;

// The version count; ids run from 1 to this value, so tables indexed by id need one more slot than
// this.
uint64_t Versions() { return 100000 * Bench::Scale(); }
std::string DbDir() { return Bench::Dir() + "/fsread_db"; }

using Bench::Fail;

// Version n: node n / 4 + 1 (four versions a node), parent n % 1000 + 1, own
// copy in archive file n % 16 + 1, except every fifth version, whose own
// archive file (17) is invalid and whose copies are ten location records in
// one usable archive file.
struct Fixture {
    // The build runs once, through Fix, before any benchmark is timed.
    Fixture() {
        (void)CKoDirectory::Remove(DbDir(), true, false);
        DbViewProps settings;
        if (jobs.Create(DbDir() + "/common", settings).IsError()) Fail("job view");
        const char guid[16] = {};
        jobs.GetImageTable()->GetWriter()->SetValues(0x2, 0x4, 1, 1, 1600000000, 1600000100, guid, 7);
        if (jobs.GetImageTable()->AddRecord() != 0) Fail("image");
        // Loops a = 1 to 17; only the last archive file, 17, gets AfileFlag::INVALID.
        for (uint32_t a = 1; a <= kAfiles + 1; ++a) {
            const uint32_t flags = a == kAfiles + 1 ? AfileFlag::INVALID : 0;
            // The fourth value is the largest uint64. ListingDb puts kValidOffset in the same
            // place and mirrors it into SQLite as validOffset. Every location offset therefore
            // passes the GetValidOffset() >= offset test in BM_HasValidLocation's bare loop.
            jobs.GetArchiveFileTable()->GetWriter()->SetValues(0, a, 1000 + a, ~uint64_t(0), 0, 0, 7, 1, flags);
            if (jobs.GetArchiveFileTable()->AddRecord() != 0) Fail("afile");
        }
        // The view is linked to the job view before Create, the same order ListingDb keeps.
        view.SetCommonView(&jobs);
        if (view.Create(DbDir() + "/fs", settings).IsError()) Fail("create");
        VersionTable& versions = view.GetVersionTable();
        LocationTable& locations = view.GetLocationTable();
        // Indexing is held off during the bulk load and rebuilt once after it, with
        // ResumeIndexingAndRebuild.
        if (versions.SuspendIndexing() != 0 || locations.SuspendIndexing() != 0) Fail("suspend");
        for (uint64_t n = 1; n <= Versions(); ++n) {
            char vguid[16] = {};
            // The guid carries n's bytes with the rest zero, so every version's guid differs.
            memcpy(vguid, &n, sizeof n);
            // Every fifth version (5, 10, 15, ...) is moved: that is one in five, or 20,000 at
            // scale 1.
            const bool moved = n % 5 == 0;
            const uint16_t idx = moved ? (1u << VersionIdxFlag::HAS_LOCATIONS) : 0;
            // For example, n = 1 gets archive file 2, n = 16 gets file 1, and n = 5 gets the
            // invalid file 17.
            const uint32_t afile = moved ? kAfiles + 1 : static_cast<uint32_t>(n % kAfiles + 1);
            // Node n / 4 + 1 puts versions 1 to 3 on node 1 and versions 4 to 7 on node 2; parent
            // n % 1000 + 1 spreads the versions over 1,000 parents.
            versions.GetWriter()->SetValues(idx, 0, 1, 0, static_cast<uint32_t>(n / 4 + 1),
                                            static_cast<uint32_t>(n % 1000 + 1), n, n, 0, 0, 0, 0, 0, afile, 0, vguid);
            if (versions.AddRecord() != 0) Fail("version");
            // A moved version gets ten location records in its usable file n % 16 + 1, at offsets
            // 0 to 9. For other versions the moved test stops the loop at once.
            for (uint32_t l = 0; moved && l < kLocations; ++l) {
                locations.GetWriter()->SetValues(0, static_cast<uint32_t>(n % kAfiles + 1), n, l);
                if (locations.AddRecord() != 0) Fail("location");
            }
        }
        if (versions.ResumeIndexingAndRebuild() != 0 || locations.ResumeIndexingAndRebuild() != 0) Fail("index");
        FSViewCache& cache = *view.GetCache();
        // This loop fills both accelerators. "parent" maps n % 1000 + 1 to n. "fname" maps "name"
        // plus n % (Versions() / 5) to n. At scale 1 that gives 20,000 keys of five ids each; for
        // example, ids 1 and 20001 share "name1".
        for (uint64_t n = 1; n <= Versions(); ++n) {
            CKoError err = cache.GetParentAccelerator().Add(uint64_t{n % 1000 + 1}, n);
            // The fname entry is added only when the parent entry succeeded, so one error check
            // covers both.
            if (!err.IsError()) err = cache.GetFileNameAccelerator().Add("name" + std::to_string(n % (Versions() / 5)), n);
            if (err.IsError()) Fail("accelerator", err);
        }
        // FlushAccelerators fills this list, but only the returned error is checked.
        std::vector<std::string> failed;
        if (cache.FlushAccelerators(failed).IsError()) Fail("flush");
    }
    // Both views are closed before their directory tree is removed.
    ~Fixture() {
        (void)view.Close(true);
        (void)jobs.Close(true);
        (void)CKoDirectory::Remove(DbDir(), true, false);
    }
    // jobs is declared before view, so view is destroyed first. The view was pointed at jobs with
    // SetCommonView.
    CommonView jobs;
    FSView view;
};
// A function-local static: it is built on the first call, which main makes before running
// benchmarks, and destroyed at program exit.
Fixture& Fix() {
    static Fixture fixture;
    return fixture;
}

// Runs run kRounds times and returns the shortest time. Round 0 seeds best, so the initial 0 never
// survives.
template <class F> double Best(F run) {
    double best = 0;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = Clock::now();
        run();
        const double s = Seconds(start);
        if (r == 0 || s < best) best = s;
    }
    return best;
}

// ---- Iterator --------------------------------------------------------------------

const double kRatios[] = {0.01, 0.05, 0.1, 0.2, 1.0};

// state.range(0) is 0 to 4 (from DenseRange) and picks the share of versions in the set.
void BM_Iterator(benchmark::State& state) {
    const double ratio = kRatios[state.range(0)];
    FSView& view = Fix().view;
    VersionTable& table = view.GetVersionTable();
    ResultSet set;
    // The step is the reciprocal of the ratio: 0.01 gives 100, 0.2 gives 5, and 1.0 gives 1. At
    // scale 1, ratio 0.01 yields ids 1, 101, ..., 99901, which is 1,000 ids.
    const auto step = static_cast<uint64_t>(1.0 / ratio);
    for (uint64_t id = 1; id <= Versions(); id += step) set.Add(id);
    // A bitmap of set membership indexed by id. It lets scan decide in constant time which keys to
    // fetch.
    std::vector<bool> member(Versions() + 1, false);
    (void)set.ForEachId([&](uint64_t id) {
        member[id] = true;
        return true;
    });
    uint64_t visited = 0;
    uint64_t sink = 0;
    // Walks the whole set in one mode and counts the records with a nonzero node. Every fixture
    // version has node n / 4 + 1 >= 1, so visited ends up as the number of records the walk
    // produced.
    auto walk = [&](bool lookups) {
        VersionTableIterator it;
        VersionTableCursor c = it.First(&set, &table);
        // The mode is forced after First, overriding the choice First made; chosenLookups reads
        // that choice back.
        it.lookupMode = lookups;
        uint64_t n = 0;
        for (; c.IsOK(); it.Next(c)) n += c.GetNodeId() != 0;
        visited = n;
    };
    // The mode First chooses runs the same code as that mode forced, so its
    // time is that mode's: timing it again would only measure the noise.
    const bool chosenLookups = [&] {
        VersionTableIterator it;
        (void)it.First(&set, &table);
        return it.lookupMode;
    }();
    // Bare: a key-only scan down the set's index range, reading the record
    // of each key of the set (as the walk must) or none; exact look-ups of
    // the same ids.
    const uint64_t lowest = set.Min();
    // Scans from the set's largest id downward over every key in the range, not only the set's
    // keys. With step 100 that covers about 100,000 keys but fetches just 1,000 records.
    auto scan = [&](bool fetch) {
        VersionTableCursor c = table.SearchByVersionId(set.Max(), TTableEqual);
        // Reverses the cursor so it moves from Max down toward lowest.
        c.FlipDirection();
        c.SetKeyScanOnly(true);
        for (; c.IsOK(); c++) {
            const uint64_t key = c.GetVersionIdFromVersionIdKey();
            // Below the set's smallest id nothing further can belong to the set, so the scan
            // stops.
            if (key < lowest) break;
            if (!fetch || !member[key]) continue;
            c.FetchDataRecord();
            sink += c.GetNodeId();
        }
    };
    // One exact index search per id of the set, with no merge and no mode logic.
    auto lookUps = [&] {
        (void)set.ForEachId([&](uint64_t id) {
            VersionTableCursor c = table.SearchByVersionId(id, TTableEqual);
            sink += c.GetNodeId();
            return true;
        });
    };
    for (auto _ : state) {
        // Best of five rounds, every way once a round, so that a change in
        // the machine's load falls on all of them alike.
        enum { kLookUp, kMerge, kScanFetch, kScanKeys, kBare, kWays };
        // One best time per way, indexed by the enum above; the zero start is replaced in round 0.
        double best[kWays] = {};
        for (int r = 0; r < 5; ++r) {
            for (int way = 0; way < kWays; ++way) {
                const auto start = Clock::now();
                switch (way) {
                    case kLookUp: walk(true); break;
                    case kMerge: walk(false); break;
                    case kScanFetch: scan(true); break;
                    case kScanKeys: scan(false); break;
                    default: lookUps(); break;
                }
                const double s = Seconds(start);
                if (r == 0 || s < best[way]) best[way] = s;
            }
        }
        // Feeding sink to DoNotOptimize keeps the reads in scan and lookUps from being optimised
        // away.
        benchmark::DoNotOptimize(sink);
        // Only the mode First picked is reported as the run's time. The other ways feed the
        // counters below.
        const double chosen = best[chosenLookups ? kLookUp : kMerge];
        state.SetIterationTime(chosen);
        const double records = static_cast<double>(visited);
        // visited comes from the last walk. Both modes cover the same set, so it serves as the
        // record count for both rates.
        state.counters["lookup/s"] = records / best[kLookUp];
        state.counters["merge/s"] = records / best[kMerge];
        // A value above 1 means the merge walk is slower than a bare downward scan that fetches
        // the same records.
        state.counters["merge_vs_keyscan"] = best[kMerge] / best[kScanFetch];
        state.counters["merge_vs_keys_only"] = best[kMerge] / best[kScanKeys];
        state.counters["lookup_vs_bare"] = best[kLookUp] / best[kBare];
        // This is 1.0 when First picked the faster of the two modes, and above 1 by the share it
        // lost.
        state.counters["chosen_vs_best"] = chosen / std::min(best[kLookUp], best[kMerge]);
    }
}
// Five runs, one per ratio. Their names, "BM_Iterator/r/iterations:1/manual_time", are the ones
// main looks up.
BENCHMARK(BM_Iterator)->DenseRange(0, 4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Usable copy -----------------------------------------------------------------

void BM_HasValidLocation(benchmark::State& state) {
    FSView& view = Fix().view;
    VersionTable& versions = view.GetVersionTable();
    ArchiveFileTable& afiles = *Fix().jobs.GetArchiveFileTable();
    // The same filter settings ListingDb::List uses.
    LocationFilters filters(nullptr);
    filters.applyLocationToVersion = false;
    // The own and moved groups each hold Versions() / 5 versions.
    const uint64_t count = Versions() / 5;
    for (auto _ : state) {
        uint64_t usable = 0;
        auto test = [&](bool moved) {
            for (uint64_t i = 0; i < count; ++i) {
                // Moved ids are 5, 10, 15, ...; own ids are 1, 6, 11, ... For i = 0 that is
                // version 5 (invalid file 17, ten locations) or version 1 (file 2).
                const uint64_t n = moved ? 5 * (i + 1) : 5 * i + 1;
                VersionTableCursor v = versions.SearchByVersionId(n, TTableEqual);
                usable += view.HasValidLocation(v, filters);
            }
        };
        // Does by hand the table look-ups the test needs. It reads the version, checks its archive
        // file's flags and, for a moved version, checks each location's archive file against that
        // file's valid offset.
        auto bare = [&](bool moved) {
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t n = moved ? 5 * (i + 1) : 5 * i + 1;
                VersionTableCursor v = versions.SearchByVersionId(n, TTableEqual);
                usable += afiles.SearchByAfileId(v.GetAfileId(), TTableEqual).GetFlags() == 0;
                if (!moved) continue;
                // The search lands at the greatest key below (n, max, max), which is n's last
                // location record. The loop runs while the cursor stays on version n.
                for (LocationTableCursor l = view.GetLocationTable().SearchByVersionAfileOffset(n, ~0u, ~uint64_t(0),
                                                                                                 TTableLess);
                     l.IsOK() && l.GetVersionId() == n; l++) {
                    usable += afiles.SearchByAfileId(l.GetAfileId(), TTableEqual).GetValidOffset() >= l.GetOffset();
                }
            }
        };
        // Each of the four timings is the best of kRounds passes over count versions.
        const double own = Best([&] { test(false); });
        const double ownBare = Best([&] { bare(false); });
        const double walked = Best([&] { test(true); });
        const double walkedBare = Best([&] { bare(true); });
        benchmark::DoNotOptimize(usable);
        // The reported time covers only the view's own calls, HasValidLocation for both groups,
        // and not the bare loops.
        state.SetIterationTime(own + walked);
        state.counters["own/s"] = double(count) / own;
        state.counters["own_vs_bare"] = own / ownBare;
        state.counters["ten/s"] = double(count) / walked;
        state.counters["ten_vs_bare"] = walked / walkedBare;
    }
}
BENCHMARK(BM_HasValidLocation)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Statistics by node ----------------------------------------------------------

void BM_StatisticsByNode(benchmark::State& state) {
    FSView& view = Fix().view;
    SearchAccelerator& fname = view.GetCache()->GetFileNameAccelerator();
    for (auto _ : state) {
        uint64_t ids = 0;
        // The baseline visits every fname entry and sums its id count. ids grows on each of the
        // kRounds passes, so it ends up three times one pass.
        const double bare = Best([&] {
            CKoError err = fname.ForEachEntry(
                [&](const char*, ResultSet& set, void*) {
                    ids += set.Size();
                    return CKoError::Success();
                },
                nullptr);
            if (err.IsError()) Fail("walk", err);
        });
        // The memo is indexed by version id, so it gets one slot more than the number of versions.
        // It starts at zero, and it is shared by the warm call and the timed calls.
        FSVersionNodeCache memo;
        memo.view = &view;
        memo.nodeIds.assign(view.GetNumVersions() + 1, 0);
        Statistics warm;
        (void)view.GetSearchAcceleratorStatisticsByNode("fname", warm, &memo);  // fills the memo
        const double byNode = Best([&] {
            Statistics stats;
            CKoError err = view.GetSearchAcceleratorStatisticsByNode("fname", stats, &memo);
            if (err.IsError()) Fail("stats", err);
        });
        state.SetIterationTime(byNode);
        // Dividing by kRounds turns ids back into one pass's count. At scale 1 that is 20,000 keys
        // times 5, or 100,000 ids.
        state.counters["ids/s"] = double(ids) / kRounds / byNode;
        state.counters["vs_foreach"] = byNode / bare;
    }
}
BENCHMARK(BM_StatisticsByNode)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Parents ---------------------------------------------------------------------

void BM_FindMatchingParents(benchmark::State& state) {
    FSView& view = Fix().view;
    // Just below a tenth of the table (the table walk) and just at it (the
    // accelerator), ids spread evenly.
    const uint64_t tenth = Versions() / 10;
    ResultSet walked;
    ResultSet searched;
    for (uint64_t i = 0; i + 1 < tenth; ++i) walked.Add(1 + i * 10);
    for (uint64_t i = 0; i < tenth; ++i) searched.Add(1 + i * 10);
    for (auto _ : state) {
        // A fresh set each round through clear(), so each call fills it from empty.
        std::set<uint64_t> parents;
        const double walk = Best([&] {
            parents.clear();
            if (view.FindMatchingParents(walked, parents).IsError()) Fail("parents");
        });
        const double search = Best([&] {
            parents.clear();
            if (view.FindMatchingParents(searched, parents).IsError()) Fail("parents");
        });
        state.SetIterationTime(walk + search);
        state.counters["walk_ids/s"] = double(walked.Size()) / walk;
        state.counters["accel_ids/s"] = double(searched.Size()) / search;
        // Per-id times are compared because the two sets differ in size by one.
        state.counters["accel_vs_walk"] = (search / double(searched.Size())) / (walk / double(walked.Size()));
    }
}
BENCHMARK(BM_FindMatchingParents)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Folder listing --------------------------------------------------------------

// Each database: archive file j written by job j (1..8), archive file 9
// invalid; folders 1..F (F = 5 x scale), each with 200 children of one
// version per job (OrderBy j), ids job after job. A child c's copy lies in
// archive file j, except: c % 4 == 0 from job 6 on, only in the invalid
// file (its listing as of job 6 falls back to job 5); else c % 5 == 0, in
// the invalid file with two location records in archive file j.
constexpr int kDatabases = 40;
// Each folder has 200 children. Each child has one version per job, so folder 1 yields 1,600
// versions across the 8 jobs.
constexpr uint32_t kChildren = 200;
constexpr uint32_t kJobs = 8;
// The listing covers versions with OrderBy at or below job 6. It is also the job from which
// children with c % 4 == 0 are lost.
constexpr uint32_t kAsOf = 6;
constexpr uint32_t kListedFolder = 1;
// Archive file 9, the one past the last job, is the only one flagged invalid.
constexpr uint32_t kLostAfile = kJobs + 1;
// This is above every offset written: version offsets equal ids (at most 8,000 at scale 1) and
// location offsets are 0 or 1. So the valid-offset tests always pass and only the invalid flag
// decides.
constexpr uint64_t kValidOffset = 1000000000;
constexpr int kListingRounds = 25;

uint32_t Folders() { return static_cast<uint32_t>(5 * Bench::Scale()); }

struct ListingEntry {
    uint32_t node;
    uint64_t version;
    // The defaulted equality compares node and version. The ordering compares node only, which is
    // enough because each listing holds one entry per node.
    bool operator==(const ListingEntry&) const = default;
    bool operator<(const ListingEntry& o) const { return node < o.node; }
};

// The same rows in SQLite, with the indexes the view has: versions by id, by
// parent (the "parent" accelerator) and by node and OrderBy; locations by
// version, archive file and offset; archive files by id.
struct SqliteListing {
    // Opens or creates the file and builds the schema in one exec. If either step fails, the run
    // stops.
    explicit SqliteListing(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db,
                         "CREATE TABLE version(versionId INTEGER PRIMARY KEY, nodeId INTEGER, parentId INTEGER,"
                         " orderBy INTEGER, afileId INTEGER, offset INTEGER, flags INTEGER, idxFlags INTEGER);"
                         "CREATE INDEX version_parent ON version(parentId);"
                         "CREATE INDEX version_node ON version(nodeId, orderBy);"
                         "CREATE TABLE location(versionId INTEGER, afileId INTEGER, offset INTEGER, flags INTEGER);"
                         "CREATE INDEX location_version ON location(versionId, afileId, offset);"
                         "CREATE TABLE afile(afileId INTEGER PRIMARY KEY, flags INTEGER, validOffset INTEGER);",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            Fail("sqlite schema");
        }
    }
    // The statement is finalized before the connection is closed. sqlite3_finalize accepts a null
    // statement, as when Prepare never ran.
    ~SqliteListing() {
        sqlite3_finalize(query);
        sqlite3_close(db);
    }
    void Exec(const std::string& sql) {
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    }
    // The newest version of each child at or before the job whose own
    // archive file serves it or that has a location record that does.
    void Prepare() {
        // ?1 is the folder, ?2 the as-of job, ?3 the invalid flag and ?4 the has-locations bit.
        // Ids rise job after job, so MAX(versionId) per node is the newest usable version. For
        // example, child 4 has its job-6 version in file 9 without locations, so it falls back to
        // its job-5 id.
        const std::string sql =
            "SELECT nodeId, MAX(versionId) FROM version v WHERE parentId = ?1 AND orderBy <= ?2 AND ("
            " EXISTS (SELECT 1 FROM afile a WHERE a.afileId = v.afileId AND (a.flags & ?3) = 0"
            "   AND v.offset <= a.validOffset)"
            " OR ((v.idxFlags & ?4) != 0 AND EXISTS (SELECT 1 FROM location l JOIN afile a ON a.afileId = l.afileId"
            "   WHERE l.versionId = v.versionId AND (a.flags & ?3) = 0 AND l.offset <= a.validOffset)))"
            " GROUP BY nodeId";
        // Prepared once, after the data is loaded, and reused by every List call.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    }
    void List(std::vector<ListingEntry>& out) {
        out.clear();
        // All four parameters are bound again on each call. sqlite3_reset at the end keeps the
        // statement ready for the next call.
        sqlite3_bind_int64(query, 1, kListedFolder);
        sqlite3_bind_int64(query, 2, kAsOf);
        sqlite3_bind_int64(query, 3, AfileFlag::INVALID);
        sqlite3_bind_int64(query, 4, 1 << VersionIdxFlag::HAS_LOCATIONS);
        int rc;
        while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
            out.push_back({static_cast<uint32_t>(sqlite3_column_int64(query, 0)),
                           static_cast<uint64_t>(sqlite3_column_int64(query, 1))});
        }
        // Any result other than SQLITE_DONE is a step error and stops the run.
        if (rc != SQLITE_DONE) Fail(sqlite3_errmsg(db));
        sqlite3_reset(query);
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
};

struct ListingDb {
    // Each database gets its own directory, numbered by n, and any earlier copy is removed first.
    explicit ListingDb(int n) : dir(Bench::Dir() + "/fsread_listing" + std::to_string(n)), sql(nullptr) {
        (void)CKoDirectory::Remove(dir, true, false);
        DbViewProps settings;
        if (jobs.Create(dir + "/common", settings).IsError()) Fail("job view");
        sql = std::make_unique<SqliteListing>(dir + "/listing.sqlite");
        // All SQLite inserts share one transaction, committed after the load, so each row is not a
        // separate commit.
        sql->Exec("BEGIN");
        for (uint32_t a = 1; a <= kLostAfile; ++a) {
            const uint32_t flags = a == kLostAfile ? AfileFlag::INVALID : 0;
            // Archive files 1 to 8 match jobs 1 to 8; file 9 is the invalid one. The same row goes
            // to SQLite.
            jobs.GetArchiveFileTable()->GetWriter()->SetValues(0, a, 1000 + a, kValidOffset, 0, 0, 7, a, flags);
            if (jobs.GetArchiveFileTable()->AddRecord() != 0) Fail("afile");
            sql->Exec("INSERT INTO afile VALUES(" + std::to_string(a) + "," + std::to_string(flags) + "," +
                      std::to_string(kValidOffset) + ")");
        }
        view.SetCommonView(&jobs);
        if (view.Create(dir + "/fs", settings).IsError()) Fail("create");
        VersionTable& versions = view.GetVersionTable();
        LocationTable& locations = view.GetLocationTable();
        if (versions.SuspendIndexing() != 0 || locations.SuspendIndexing() != 0) Fail("suspend");
        sqlite3_stmt* addVersion = nullptr;
        sqlite3_stmt* addLocation = nullptr;
        if (sqlite3_prepare_v2(sql->db, "INSERT INTO version VALUES(?,?,?,?,?,?,?,?)", -1, &addVersion, nullptr) !=
                SQLITE_OK ||
            sqlite3_prepare_v2(sql->db, "INSERT INTO location VALUES(?,?,?,?)", -1, &addLocation, nullptr) !=
                SQLITE_OK) {
            Fail("sqlite prepare");
        }
        // Binds the values to parameters 1, 2, ... in order, runs the insert and resets the
        // statement for the next row.
        auto step = [&](sqlite3_stmt* s, std::initializer_list<uint64_t> values) {
            int i = 0;
            for (uint64_t v : values) sqlite3_bind_int64(s, ++i, static_cast<sqlite3_int64>(v));
            if (sqlite3_step(s) != SQLITE_DONE) Fail("sqlite insert");
            sqlite3_reset(s);
        };
        // A single counter across all loops, so every version of job j has a smaller id than any
        // version of job j + 1. This is what makes the largest id the newest.
        uint64_t id = 0;
        for (uint32_t job = 1; job <= kJobs; ++job) {
            for (uint32_t folder = 1; folder <= Folders(); ++folder) {
                for (uint32_t c = 1; c <= kChildren; ++c) {
                    ++id;
                    // Folders are nodes 1..F; the children follow.
                    const uint32_t node = Folders() + (folder - 1) * kChildren + c;
                    // For example, child 20 is lost in jobs 6 to 8. In jobs 1 to 5 it is moved
                    // instead, since it also has c % 5 == 0.
                    const bool lost = c % 4 == 0 && job >= kAsOf;
                    const bool moved = !lost && c % 5 == 0;
                    const uint16_t idx = moved ? (1u << VersionIdxFlag::HAS_LOCATIONS) : 0;
                    // Lost and moved versions both point at the invalid file 9; only moved ones
                    // also get location records.
                    const uint32_t afile = lost || moved ? kLostAfile : job;
                    char guid[16] = {};
                    memcpy(guid, &id, sizeof id);
                    // The same fields go to SQLite in its column order: id, node, parent folder,
                    // job as orderBy, archive file, offset (equal to id), flags and the
                    // has-locations bits.
                    versions.GetWriter()->SetValues(idx, 0, job, 0, node, folder, id, job, 0, 0, 0, 0, 0, afile, id,
                                                    guid);
                    if (versions.AddRecord() != 0) Fail("version");
                    step(addVersion, {id, node, folder, job, afile, id, 0, idx});
                    // A moved version gets two location records in its job's usable archive file,
                    // at offsets 0 and 1.
                    for (uint64_t l = 0; moved && l < 2; ++l) {
                        locations.GetWriter()->SetValues(0, job, id, l);
                        if (locations.AddRecord() != 0) Fail("location");
                        step(addLocation, {id, job, l, 0});
                    }
                }
            }
        }
        sqlite3_finalize(addVersion);
        sqlite3_finalize(addLocation);
        sql->Exec("COMMIT");
        // ANALYZE gives SQLite's query planner statistics on the loaded rows before the listing
        // query is prepared.
        sql->Exec("ANALYZE");
        sql->Prepare();
        if (versions.ResumeIndexingAndRebuild() != 0 || locations.ResumeIndexingAndRebuild() != 0) Fail("index");
        // Only the "parent" accelerator is rebuilt; both List and ListBare search it.
        std::vector<std::string> names = {"parent"};
        if (view.RebuildAccelerators(names).IsError()) Fail("parent");
    }
    ~ListingDb() {
        // The SQLite connection is closed first, before the directory holding its file is removed.
        sql.reset();
        (void)view.Close(true);
        (void)jobs.Close(true);
        (void)CKoDirectory::Remove(dir, true, false);
    }

    // The "parent" search of the folder, then the newest version of each
    // child at or before the job with a usable copy, through the iterator.
    void List(std::vector<ListingEntry>& out) {
        out.clear();
        ResultSet ids;
        if (view.GetCache()->GetParentAccelerator().Search(uint64_t{kListedFolder}, ids).IsError()) Fail("search");
        LocationFilters filters(nullptr);
        filters.applyLocationToVersion = false;
        listed.clear();
        VersionTableIterator it;
        // Each node keeps only the first version that passes the tests. The warm-up check requires
        // this to match ListBare, which visits ids newest first.
        for (VersionTableCursor c = it.First(&ids, &view.GetVersionTable()); c.IsOK(); it.Next(c)) {
            const uint32_t node = c.GetNodeId();
            // A version is skipped if its node is already listed, if it is newer than the as-of
            // job, or if it has no usable copy.
            if (listed.contains(node) || c.GetOrderBy() > kAsOf || !view.HasValidLocation(c, filters)) continue;
            listed.insert(node);
            out.push_back({node, c.GetVersionId()});
        }
    }

    // The table operations List makes, bare: the same search, an exact
    // look-up per id from the newest, the archive-file look-up of each
    // version tested and the location walk of a moved one.
    void ListBare(std::vector<ListingEntry>& out) {
        out.clear();
        ResultSet ids;
        if (view.GetCache()->GetParentAccelerator().Search(uint64_t{kListedFolder}, ids).IsError()) Fail("search");
        // The ids are collected in ForEachId order so they can be visited in reverse, newest
        // first.
        order.clear();
        (void)ids.ForEachId([&](uint64_t id) {
            order.push_back(id);
            return true;
        });
        listed.clear();
        ArchiveFileTable& afiles = *jobs.GetArchiveFileTable();
        for (auto id = order.rbegin(); id != order.rend(); ++id) {
            VersionTableCursor v = view.GetVersionTable().SearchByVersionId(*id, TTableEqual);
            const uint32_t node = v.GetNodeId();
            if (listed.contains(node) || v.GetOrderBy() > kAsOf) continue;
            // Only the invalid flag is checked. Every offset here is at or below kValidOffset, so
            // this gives the same answer as a full valid-offset test.
            bool usable = afiles.SearchByAfileId(v.GetAfileId(), TTableEqual).GetFlags() == 0;
            // Location records are walked only when the version's own file is unusable and the
            // version is flagged as having locations.
            if (!usable && (v.GetIdxFlags() & (1u << VersionIdxFlag::HAS_LOCATIONS)) != 0) {
                for (LocationTableCursor l = view.GetLocationTable().SearchByVersionAfileOffset(
                         *id, ~0u, ~uint64_t(0), TTableLess);
                     l.IsOK() && l.GetVersionId() == *id; l++) {
                    usable |= afiles.SearchByAfileId(l.GetAfileId(), TTableEqual).GetFlags() == 0;
                }
            }
            if (!usable) continue;
            listed.insert(node);
            out.push_back({node, *id});
        }
    }

    std::string dir;
    CommonView jobs;
    FSView view;
    std::unique_ptr<SqliteListing> sql;
    // listed and order are kept between calls and cleared on each, so they are reused rather than
    // built again.
    std::unordered_set<uint32_t> listed;
    std::vector<uint64_t> order;
};

double Percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

void BM_FolderListing(benchmark::State& state) {
    std::vector<std::unique_ptr<ListingDb>> dbs;
    // Building the 40 databases happens inside the function but outside the manual timings.
    for (int n = 0; n < kDatabases; ++n) dbs.push_back(std::make_unique<ListingDb>(n));
    std::vector<ListingEntry> ours, bare, sqlite;
    // Warm: every database listed once each way, and the answers compared.
    for (auto& db : dbs) {
        db->List(ours);
        db->ListBare(bare);
        db->sql->List(sqlite);
        std::sort(ours.begin(), ours.end());
        std::sort(bare.begin(), bare.end());
        if (ours.size() != kChildren || ours != bare || ours != sqlite) Fail("listings differ");
    }
    for (auto _ : state) {
        // One sample per call: 25 rounds over 40 databases gives 1,000 samples for each way.
        std::vector<double> view, raw, sql;
        // Round after round over the 40 databases, the three ways taking
        // turns so that the machine's load falls on each alike.
        for (int r = 0; r < kListingRounds; ++r) {
            for (auto& db : dbs) {
                auto start = Clock::now();
                db->List(ours);
                view.push_back(Seconds(start));
                start = Clock::now();
                db->ListBare(bare);
                raw.push_back(Seconds(start));
                start = Clock::now();
                db->sql->List(sqlite);
                sql.push_back(Seconds(start));
            }
        }
        double total = 0;
        for (double s : view) total += s;
        // The reported time is the sum of the view's listing calls only.
        state.SetIterationTime(total);
        const double p50 = Percentile(view, 0.5);
        state.counters["p50_us"] = p50 * 1e6;
        state.counters["p99_us"] = Percentile(view, 0.99) * 1e6;
        state.counters["sqlite_p50_us"] = Percentile(sql, 0.5) * 1e6;
        state.counters["sqlite_p99_us"] = Percentile(sql, 0.99) * 1e6;
        // A ratio of medians: above 1 means List is slower than its bare table operations.
        state.counters["vs_bare"] = p50 / Percentile(raw, 0.5);
        state.counters["vs_sqlite"] = p50 / Percentile(sql, 0.5);
    }
}
BENCHMARK(BM_FolderListing)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Sets the accelerator memory limit to 64 << 20 bytes before the fixture builds any
    // accelerator.
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    std::printf("versions: %llu\n", static_cast<unsigned long long>(Versions()));
    (void)Fix();
    std::vector<Bench::Figure> figures;
    // Labels in the same order as kRatios; index r names the run BM_Iterator/r.
    const char* names[] = {"0.01", "0.05", "0.1", "0.2", "1.0"};
    for (int r = 0; r < 5; ++r) {
        // The run name Google Benchmark gives BM_Iterator's r-th DenseRange case with one
        // iteration and manual time.
        const std::string run = "BM_Iterator/" + std::to_string(r) + "/iterations:1/manual_time";
        const std::string tag = std::string("_r") + names[r];
        figures.push_back({run, "lookup/s", "fs_iter_lookup" + tag, "records/s", 1});
        figures.push_back({run, "merge/s", "fs_iter_merge" + tag, "records/s", 1});
        figures.push_back({run, "merge_vs_keyscan", "fs_iter_merge_vs_keyscan" + tag, "x", 1});
        figures.push_back({run, "merge_vs_keys_only", "fs_iter_merge_vs_keys_only" + tag, "x", 1});
        figures.push_back({run, "lookup_vs_bare", "fs_iter_lookup_vs_bare" + tag, "x", 1});
        figures.push_back({run, "chosen_vs_best", "fs_iter_chosen_vs_best" + tag, "x", 1});
    }
    const char* valid = "BM_HasValidLocation/iterations:1/manual_time";
    const char* stats = "BM_StatisticsByNode/iterations:1/manual_time";
    const char* parents = "BM_FindMatchingParents/iterations:1/manual_time";
    const char* listing = "BM_FolderListing/iterations:1/manual_time";
    figures.insert(figures.end(), {
                                      {valid, "own/s", "fs_valid_location_own", "versions/s", 1},
                                      {valid, "own_vs_bare", "fs_valid_location_own_vs_bare", "x", 1},
                                      {valid, "ten/s", "fs_valid_location_ten", "versions/s", 1},
                                      {valid, "ten_vs_bare", "fs_valid_location_ten_vs_bare", "x", 1},
                                      {stats, "ids/s", "fs_stats_by_node_fname", "ids/s", 1},
                                      {stats, "vs_foreach", "fs_stats_by_node_vs_foreach", "x", 1},
                                      {parents, "walk_ids/s", "fs_parents_walk", "ids/s", 1},
                                      {parents, "accel_ids/s", "fs_parents_accel", "ids/s", 1},
                                      {parents, "accel_vs_walk", "fs_parents_accel_vs_walk", "x", 1},
                                      {listing, "p50_us", "fs_folder_listing_p50", "us", 1},
                                      {listing, "p99_us", "fs_folder_listing_p99", "us", 1},
                                      {listing, "vs_bare", "fs_folder_listing_vs_bare", "x", 1},
                                      {listing, "sqlite_p50_us", "fs_folder_listing_sqlite_p50", "us", 1},
                                      {listing, "sqlite_p99_us", "fs_folder_listing_sqlite_p99", "us", 1},
                                      {listing, "vs_sqlite", "fs_folder_listing_vs_sqlite", "x", 1},
                                  });
    // Runs the registered benchmarks with the figure list built above.
    return Bench::RunWithFigures(argc, argv, figures);
}
