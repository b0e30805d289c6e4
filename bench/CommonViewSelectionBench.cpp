// The job view's validity selection (archive files, then jobs, as a browse
// asks for them) over 10,000 jobs and 100,000 archive files, and the rate at
// which compaction copies records. The baseline is a plain pass over both
// tables in the same run: what one selection costs beyond reading them.
//
//   I2_BENCH_SCALE=N   N x (10,000 jobs, 100,000 archive files)
//   I2_BENCH_DIR       where the views go (default: the current directory)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "BenchFigures.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"

using namespace I2;

namespace {

// Jobs scale with I2_BENCH_SCALE: a scale of 3 gives 30,000 jobs and, at ten per job, 300,000
// archive files.
uint64_t Jobs() { return Bench::Scale() * 10000; }
constexpr uint64_t kAfilesPerJob = 10;

std::string Dir() {
    const char* dir = std::getenv("I2_BENCH_DIR");
    return dir != nullptr ? dir : ".";
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One view for every run: jobs of eight applications, one full in ten,
// every archive file 13th invalid, every 17th aged, every 50th a snapshot.
struct Fixture {
    // The view stays open for every benchmark of the program and is closed only by the destructor.
    CommonView view;
    std::string path;
    // Set only once every record has been added; each benchmark checks it and skips when it is
    // false.
    bool ok = false;

    // Any earlier view at the path is removed first so that its records cannot add to the counts;
    // a failure returns early and leaves ok false.
    Fixture() {
        path = Dir() + "/selection_view";
        std::filesystem::remove_all(path);
        DbViewProps settings;
        if (view.Create(path, settings).IsError()) return;
        ImageTable* images = view.GetImageTable();
        ArchiveFileTable* afiles = view.GetArchiveFileTable();
        // Archive file ids run from 1 to Jobs() x 10 across all jobs, and the flag tests below use
        // this running id: id 650 is both invalid (650 % 13) and a snapshot (650 % 50), but not
        // aged.
        uint32_t afileId = 0;
        for (uint32_t job = 1; job <= Jobs(); ++job) {
            char guid[16];
            // Every byte of the guid holds 0xA0 + job % 8, so there are eight distinct guids; jobs
            // 1 and 9 both get 0xA1.
            memset(guid, static_cast<int>(0xA0 + job % 8), sizeof guid);
            // Jobs 1, 11, 21 and so on are FULL_2; all other jobs are TYPE_4.
            const uint32_t type = job % 10 == 1 ? ImageType::FULL_2 : ImageType::TYPE_4;
            images->GetWriter()->SetValues(type, ImageFlag::COMMITTED, job, 1000 + job, 100 * job, 100 * job + 50,
                                           guid, 1);
            // AddRecord appends the values just set on the writer, and any nonzero result is
            // treated as failure.
            if (images->AddRecord() != 0) return;
            for (uint64_t k = 0; k < kAfilesPerJob; ++k) {
                ++afileId;
                uint32_t flags = 0;
                if (afileId % 13 == 0) flags |= AfileFlag::INVALID;
                if (afileId % 17 == 0) flags |= AfileFlag::AGED;
                if (afileId % 50 == 0) flags |= AfileFlag::SNAP;
                // The fifth value, 100 x job + k with k from 0 to 9, falls inside the pair 100 x
                // job and 100 x job + 50 given to that job's image record, and job ties the
                // archive file to that image.
                afiles->GetWriter()->SetValues(0, afileId, 5000 + afileId, 0, 100 * job + k, 0, 1, job, flags);
                if (afiles->AddRecord() != 0) return;
            }
        }
        ok = true;
    }
    ~Fixture() {
        (void)view.Close(true);  // a destructor has no one to tell; the directory goes next
        std::filesystem::remove_all(path);
    }
};

Fixture& View() {
    // A function-local static is built on the first call, before any timed loop starts, and is
    // then shared by all three benchmarks until the program exits.
    static Fixture fixture;
    return fixture;
}

void BM_ValiditySelection(benchmark::State& state) {
    Fixture& f = View();
    if (!f.ok) {
        state.SkipWithError("fixture failed");
        return;
    }
    ValidityParam_t param;
    // UINT64_MAX leaves no upper time bound on the selection.
    param.toTime = UINT64_MAX;
    param.committedJobsOnly = true;
    std::set<uint32_t> copy;
    uint64_t selections = 0;
    double elapsed = 0;
    for (auto _ : state) {
        // New filters are made on each pass so that each selection starts empty; GetValidImageList
        // reads the archive file result, so the two calls must keep this order.
        AfileFilter afiles;
        ImageFilter images;
        const auto start = Clock::now();
        if (f.view.GetValidAfileList(param, afiles, copy).IsError() ||
            f.view.GetValidImageList(param, images, afiles).IsError()) {
            state.SkipWithError("selection failed");
            return;
        }
        elapsed += Seconds(start);
        benchmark::DoNotOptimize(afiles.validAfiles.getCount());
        ++selections;
    }
    state.counters["selections_per_s"] = double(selections) / elapsed;
}

void BM_PlainScan(benchmark::State& state) {
    Fixture& f = View();
    if (!f.ok) {
        state.SkipWithError("fixture failed");
        return;
    }
    uint64_t passes = 0;
    double elapsed = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        uint64_t sum = 0;
        // Summing the fields forces every record to be read and, through DoNotOptimize, keeps the
        // loop from being removed.
        for (ArchiveFileTableCursor a = f.view.GetArchiveFileTable()->Scan(TCursorForward); a.IsOK(); a++) {
            sum += a.GetFlags() + a.GetImageId();
        }
        for (ImageTableCursor c = f.view.GetImageTable()->Scan(TCursorForward); c.IsOK(); c++) sum += c.GetFlags();
        elapsed += Seconds(start);
        benchmark::DoNotOptimize(sum);
        ++passes;
    }
    state.counters["passes_per_s"] = double(passes) / elapsed;
}

void BM_Compaction(benchmark::State& state) {
    Fixture& f = View();
    if (!f.ok) {
        state.SkipWithError("fixture failed");
        return;
    }
    uint64_t records = 0;
    double elapsed = 0;
    int round = 0;
    for (auto _ : state) {
        // Each iteration uses its own destination directory, numbered by round.
        const std::string dest = Dir() + "/compacted_" + std::to_string(round++);
        std::filesystem::remove_all(dest);
        std::filesystem::create_directories(dest);
        Utils::BitMappedValue kept;
        // Ids 1 to Jobs() are marked in a bitmap sized to the archive file count; at scale 1 that
        // is 10,000 marks out of 100,000.
        Utils::BitMappedValue prune(Jobs() * kAfilesPerJob);
        for (uint64_t id = 1; id <= Jobs(); ++id) prune.setId(id);
        bool flag = false;
        const auto start = Clock::now();
        if (f.view.Compact(dest, kept, prune, {1, 2, 3}, flag, false).IsError()) {
            state.SkipWithError("compaction failed");
            return;
        }
        elapsed += Seconds(start);
        // At scale 1 this counts 100,000 + 10,000 = 110,000 records per round.
        records += Jobs() * kAfilesPerJob + Jobs();  // every record read
        std::filesystem::remove_all(dest);
    }
    state.counters["records_per_s"] = double(records) / elapsed;
}

}  // namespace

// With no fixed iteration count the library picks one, so the run name has no suffix.
BENCHMARK(BM_ValiditySelection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond);
// The fixed count adds "/iterations:2" to the reported name, which the figure's run key in main
// must match.
BENCHMARK(BM_Compaction)->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The compaction's summary names every dropped archive file: not wanted here.
    EvDebug::SetDebugLevel(-1);
    std::printf("jobs: %llu, archive files: %llu\n", static_cast<unsigned long long>(Jobs()),
                static_cast<unsigned long long>(Jobs() * kAfilesPerJob));
    // A figure whose run name does not match a reported run is silently skipped.
    return Bench::RunWithFigures(
        argc, argv,
        {
            {"BM_ValiditySelection", "selections_per_s", "validity_selections_per_s", "selections/s"},
            {"BM_PlainScan", "passes_per_s", "plain_scan_of_both_tables_per_s", "passes/s"},
            {"BM_Compaction/iterations:2", "records_per_s", "compaction_records_per_s", "records/s"},
        });
}
