// File-system view read side: walks over sets of version ids in both modes
// against a bare key-only index scan and bare look-ups, the usable-copy test
// against the table look-ups it makes, per-node accelerator statistics
// against the bare entry walk, and the two ways of finding parents.
//
// Workload (I2_BENCH_SCALE=N multiplies it): N x 100,000 versions, one in
// five with ten location records; "fname" with about N x 20,000 keys.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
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

constexpr int kRounds = 3;
constexpr uint32_t kAfiles = 16;
constexpr uint32_t kLocations = 10;

uint64_t Versions() { return 100000 * Bench::Scale(); }
std::string DbDir() { return Bench::Dir() + "/fsread_db"; }

void Fail(const char* what, const CKoError& err = CKoError()) {
    std::fprintf(stderr, "%s %s\n", what, err.AsString().c_str());
    std::abort();
}

// Version n: node n / 4 + 1 (four versions a node), parent n % 1000 + 1, own
// copy in archive file n % 16 + 1, except every fifth version, whose own
// archive file (17) is invalid and whose copies are ten location records in
// one usable archive file.
struct Fixture {
    Fixture() {
        (void)CKoDirectory::Remove(DbDir(), true, false);
        DbViewProps settings;
        if (jobs.Create(DbDir() + "/common", settings).IsError()) Fail("job view");
        const char guid[16] = {};
        jobs.GetImageTable()->GetWriter()->SetValues(0x2, 0x4, 1, 1, 1600000000, 1600000100, guid, 7);
        if (jobs.GetImageTable()->AddRecord() != 0) Fail("image");
        for (uint32_t a = 1; a <= kAfiles + 1; ++a) {
            const uint32_t flags = a == kAfiles + 1 ? AfileFlag::INVALID : 0;
            jobs.GetArchiveFileTable()->GetWriter()->SetValues(0, a, 1000 + a, ~uint64_t(0), 0, 0, 7, 1, flags);
            if (jobs.GetArchiveFileTable()->AddRecord() != 0) Fail("afile");
        }
        view.SetCommonView(&jobs);
        if (view.Create(DbDir() + "/fs", settings).IsError()) Fail("create");
        VersionTable& versions = view.GetVersionTable();
        LocationTable& locations = view.GetLocationTable();
        if (versions.SuspendIndexing() != 0 || locations.SuspendIndexing() != 0) Fail("suspend");
        for (uint64_t n = 1; n <= Versions(); ++n) {
            char vguid[16] = {};
            memcpy(vguid, &n, sizeof n);
            const bool moved = n % 5 == 0;
            const uint16_t idx = moved ? (1u << VersionIdxFlag::HAS_LOCATIONS) : 0;
            const uint32_t afile = moved ? kAfiles + 1 : static_cast<uint32_t>(n % kAfiles + 1);
            versions.GetWriter()->SetValues(idx, 0, 1, 0, static_cast<uint32_t>(n / 4 + 1),
                                            static_cast<uint32_t>(n % 1000 + 1), n, n, 0, 0, 0, 0, 0, afile, 0, vguid);
            if (versions.AddRecord() != 0) Fail("version");
            for (uint32_t l = 0; moved && l < kLocations; ++l) {
                locations.GetWriter()->SetValues(0, static_cast<uint32_t>(n % kAfiles + 1), n, l);
                if (locations.AddRecord() != 0) Fail("location");
            }
        }
        if (versions.ResumeIndexingAndRebuild() != 0 || locations.ResumeIndexingAndRebuild() != 0) Fail("index");
        FSViewCache& cache = *view.GetCache();
        for (uint64_t n = 1; n <= Versions(); ++n) {
            CKoError err = cache.GetParentAccelerator().Add(uint64_t{n % 1000 + 1}, n);
            if (!err.IsError()) err = cache.GetFileNameAccelerator().Add("name" + std::to_string(n % (Versions() / 5)), n);
            if (err.IsError()) Fail("accelerator", err);
        }
        std::vector<std::string> failed;
        if (cache.FlushAccelerators(failed).IsError()) Fail("flush");
    }
    ~Fixture() {
        (void)view.Close(true);
        (void)jobs.Close(true);
        (void)CKoDirectory::Remove(DbDir(), true, false);
    }
    CommonView jobs;
    FSView view;
};
Fixture& Fix() {
    static Fixture fixture;
    return fixture;
}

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

void BM_Iterator(benchmark::State& state) {
    const double ratio = kRatios[state.range(0)];
    FSView& view = Fix().view;
    VersionTable& table = view.GetVersionTable();
    ResultSet set;
    const auto step = static_cast<uint64_t>(1.0 / ratio);
    for (uint64_t id = 1; id <= Versions(); id += step) set.Add(id);
    uint64_t visited = 0;
    auto walk = [&](int mode) {  // 0 look-ups, 1 merge, 2 chosen
        VersionTableIterator it;
        VersionTableCursor c = it.First(&set, &table);
        if (mode != 2) it.lookupMode = mode == 0;
        uint64_t n = 0;
        for (; c.IsOK(); it.Next(c)) n += c.GetNodeId() != 0;
        visited = n;
    };
    for (auto _ : state) {
        const double lookup = Best([&] { walk(0); });
        const double merge = Best([&] { walk(1); });
        const double chosen = Best([&] { walk(2); });
        // Bare: a key-only scan down the same index range, and exact look-ups
        // of the same ids.
        uint64_t sink = 0;
        const double scan = Best([&] {
            VersionTableCursor c = table.SearchByVersionId(set.Max(), TTableEqual);
            c.FlipDirection();
            c.SetKeyScanOnly(true);
            for (; c.IsOK() && c.GetVersionIdFromVersionIdKey() >= set.Min(); c++) ++sink;
        });
        const double bare = Best([&] {
            (void)set.ForEachId([&](uint64_t id) {
                VersionTableCursor c = table.SearchByVersionId(id, TTableEqual);
                sink += c.GetNodeId();
                return true;
            });
        });
        benchmark::DoNotOptimize(sink);
        state.SetIterationTime(chosen);
        const double records = static_cast<double>(visited);
        state.counters["lookup/s"] = records / lookup;
        state.counters["merge/s"] = records / merge;
        state.counters["merge_vs_keyscan"] = merge / scan;
        state.counters["lookup_vs_bare"] = lookup / bare;
        state.counters["chosen_vs_best"] = chosen / std::min(lookup, merge);
    }
}
BENCHMARK(BM_Iterator)->DenseRange(0, 4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Usable copy -----------------------------------------------------------------

void BM_HasValidLocation(benchmark::State& state) {
    FSView& view = Fix().view;
    VersionTable& versions = view.GetVersionTable();
    ArchiveFileTable& afiles = *Fix().jobs.GetArchiveFileTable();
    LocationFilters filters(nullptr);
    filters.applyLocationToVersion = false;
    const uint64_t count = Versions() / 5;
    for (auto _ : state) {
        uint64_t usable = 0;
        auto test = [&](bool moved) {
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t n = moved ? 5 * (i + 1) : 5 * i + 1;
                VersionTableCursor v = versions.SearchByVersionId(n, TTableEqual);
                usable += view.HasValidLocation(v, filters);
            }
        };
        auto bare = [&](bool moved) {
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t n = moved ? 5 * (i + 1) : 5 * i + 1;
                VersionTableCursor v = versions.SearchByVersionId(n, TTableEqual);
                usable += afiles.SearchByAfileId(v.GetAfileId(), TTableEqual).GetFlags() == 0;
                if (!moved) continue;
                for (LocationTableCursor l = view.GetLocationTable().SearchByVersionAfileOffset(n, ~0u, ~uint64_t(0),
                                                                                                 TTableLess);
                     l.IsOK() && l.GetVersionId() == n; l++) {
                    usable += afiles.SearchByAfileId(l.GetAfileId(), TTableEqual).GetValidOffset() >= l.GetOffset();
                }
            }
        };
        const double own = Best([&] { test(false); });
        const double ownBare = Best([&] { bare(false); });
        const double walked = Best([&] { test(true); });
        const double walkedBare = Best([&] { bare(true); });
        benchmark::DoNotOptimize(usable);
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
        const double bare = Best([&] {
            CKoError err = fname.ForEachEntry(
                [&](const char*, ResultSet& set, void*) {
                    ids += set.Size();
                    return CKoError::Success();
                },
                nullptr);
            if (err.IsError()) Fail("walk", err);
        });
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
        state.counters["accel_vs_walk"] = (search / double(searched.Size())) / (walk / double(walked.Size()));
    }
}
BENCHMARK(BM_FindMatchingParents)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    std::printf("versions: %llu\n", static_cast<unsigned long long>(Versions()));
    (void)Fix();
    std::vector<Bench::Figure> figures;
    const char* names[] = {"0.01", "0.05", "0.1", "0.2", "1.0"};
    for (int r = 0; r < 5; ++r) {
        const std::string run = "BM_Iterator/" + std::to_string(r) + "/iterations:1/manual_time";
        const std::string tag = std::string("_r") + names[r];
        figures.push_back({run, "lookup/s", "fs_iter_lookup" + tag, "records/s", 1});
        figures.push_back({run, "merge/s", "fs_iter_merge" + tag, "records/s", 1});
        figures.push_back({run, "merge_vs_keyscan", "fs_iter_merge_vs_keyscan" + tag, "x", 1});
        figures.push_back({run, "lookup_vs_bare", "fs_iter_lookup_vs_bare" + tag, "x", 1});
        figures.push_back({run, "chosen_vs_best", "fs_iter_chosen_vs_best" + tag, "x", 1});
    }
    const char* valid = "BM_HasValidLocation/iterations:1/manual_time";
    const char* stats = "BM_StatisticsByNode/iterations:1/manual_time";
    const char* parents = "BM_FindMatchingParents/iterations:1/manual_time";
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
                                  });
    return Bench::RunWithFigures(argc, argv, figures);
}
