// Search accelerator compactions: key by key, block and chain, each against
// a plain copy of the same three files made in the same iteration.
//
//   I2_BENCH_SCALE=N  multiplies the workload (N=20 gives the full-size
//                     10 million postings)
//   I2_BENCH_DIR      where the accelerator files go (default: the current directory)
//
// The accelerator holds numeric keys written in four flushes (so keys have
// chains of several blocks); 30% of the ids are removed.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/BitMappedValue.h"
#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoFile.h"
#include "platform/idxutil/ConfigLoader.h"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;

// Times three ways of compacting one numeric accelerator against a set of ids to drop, each beside
// a plain copy of the same files. Removed builds the source accelerator in compact_src on its
// first call and returns the removal set; main calls it before any timing. Each BM_Compact
// iteration first times a copy of the three files into compact_dst, then empties that directory,
// creates an empty target there and times only the compaction from source into target. vs_copy
// divides the summed compaction time by the summed copy time, so 3 means compacting took three
// times as long as copying.
constexpr uint64_t kKeys = 50000;
constexpr int kFlushes = 4;
const char* const kName = "image";

uint64_t Postings() { return 500000 * Bench::Scale(); }

std::string Dir() {
    const char* dir = std::getenv("I2_BENCH_DIR");
    return dir != nullptr ? dir : ".";
}

std::string SourceDir() { return Dir() + "/compact_src"; }
std::string TargetDir() { return Dir() + "/compact_dst"; }

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Builds the source accelerator once; returns the removal set.
const ResultSet& Removed() {
    // Built once per process; any failure aborts, since no benchmark can run without the source
    // files.
    static const ResultSet removed = [] {
        (void)CKoDirectory::Remove(SourceDir(), true, false);
        ::mkdir(SourceDir().c_str(), 0700);
        SearchAccelerator accel(kName, ACCEL_NUMERIC_IDS, 8, 0xFFFF);
        if (accel.Create(SourceDir()).IsError())
            std::abort();
        std::mt19937_64 rng(21);
        const uint64_t postings = Postings();
        // One more than a quarter of the postings: for 500000 postings, 125001 ids, and each flush
        // adds 125000 postings.
        const uint64_t ids = postings / 4 + 1;
        for (int f = 0; f < kFlushes; ++f) {
            for (uint64_t i = 0; i < postings / kFlushes; ++i) {
                // Ids grow through the flushes, as a backup history does.
                const uint64_t id = 1 + (static_cast<uint64_t>(f) * ids + rng() % ids) / kFlushes;
                if (accel.Add(rng() % kKeys, id).IsError())
                    std::abort();
            }
            if (accel.Flush().IsError())
                std::abort();
        }
        ResultSet set;
        // A separate generator, so the removal set does not depend on how many draws the adds
        // used.
        std::mt19937_64 pick(5);
        for (uint64_t id = 1; id <= ids; ++id)
            if (pick() % 10 < 3)
                set.Add(id);
        return set;
    }();
    return removed;
}

// Only the three file copies are timed; the directory is removed and remade first so no earlier
// output remains.
double CopySeconds() {
    (void)CKoDirectory::Remove(TargetDir(), true, false);
    ::mkdir(TargetDir().c_str(), 0700);
    const auto start = Clock::now();
    for (const char* suffix : {"_terms.idx", "_docids.dat", "_docidoffsets.dat"}) {
        const std::string file = std::string(kName) + suffix;
        if (CKoFile::Copy(SourceDir() + "/" + file, TargetDir() + "/" + file).IsError())
            std::abort();
    }
    return Seconds(start);
}

enum Way { kKeyByKey, kBlock, kChain };

void BM_Compact(benchmark::State& state) {
    const ResultSet& removed = Removed();
    const auto way = static_cast<Way>(state.range(0));
    static const Utils::BitMappedValue everyKey;
    double compactTotal = 0;
    double copyTotal = 0;
    for (auto _ : state) {
        copyTotal += CopySeconds();
        (void)CKoDirectory::Remove(TargetDir(), true, false);
        ::mkdir(TargetDir().c_str(), 0700);
        SearchAccelerator target(kName, ACCEL_NUMERIC_IDS, 8, 0xFFFF);
        SearchAccelerator source(kName, ACCEL_NUMERIC_IDS, 8, 0xFFFF);
        // The source is only initialized on the existing files, not created, so it reads what
        // Removed wrote.
        source.Initialize(SourceDir());
        if (target.Create(TargetDir()).IsError()) {
            state.SkipWithError("create failed");
            return;
        }
        const auto start = Clock::now();
        // The way comes from the benchmark argument 0, 1 or 2. Only the key-by-key way takes the
        // default-constructed BitMappedValue.
        CKoError err = way == kKeyByKey ? source.Compact(removed, TargetDir(), &everyKey)
                       : way == kBlock  ? source.BlockCompact(removed, TargetDir())
                                        : source.ChainCompact(removed, TargetDir());
        const double seconds = Seconds(start);
        if (err.IsError()) {
            state.SkipWithError(err.AsString().c_str());
            return;
        }
        state.SetIterationTime(seconds);
        compactTotal += seconds;
    }
    // Postings() per iteration divided by the manual time, which covers only the compaction.
    state.counters["postings/s"] =
        benchmark::Counter(static_cast<double>(Postings()), benchmark::Counter::kIsIterationInvariantRate);
    // For example, 0.6 s of compaction over 0.2 s of copying gives 3.
    state.counters["vs_copy"] = compactTotal / copyTotal;
}

// Each argument runs as its own instance named BM_Compact/<arg>/manual_time; main's figure table
// looks up these names.
BENCHMARK(BM_Compact)->Arg(kKeyByKey)->Arg(kBlock)->Arg(kChain)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Compaction is a background job; a modest limit bounds the rewrite's pool.
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    std::printf("postings: %llu, keys: %llu, removed: 30%%\n", static_cast<unsigned long long>(Postings()),
                static_cast<unsigned long long>(kKeys));
    (void)Removed();  // built before any timing
    // The figures are reported under the names in this table. Both directories are removed
    // afterwards, whatever status the run returns.
    const int status = Bench::RunWithFigures(
        argc, argv,
        {
            {"BM_Compact/0/manual_time", "postings/s", "accel_compact_key_by_key", "postings/s", 1},
            {"BM_Compact/0/manual_time", "vs_copy", "accel_compact_key_by_key_vs_copy", "x", 1},
            {"BM_Compact/1/manual_time", "postings/s", "accel_block_compact", "postings/s", 1},
            {"BM_Compact/1/manual_time", "vs_copy", "accel_block_compact_vs_copy", "x", 1},
            {"BM_Compact/2/manual_time", "postings/s", "accel_chain_compact", "postings/s", 1},
            {"BM_Compact/2/manual_time", "vs_copy", "accel_chain_compact_vs_copy", "x", 1},
        });
    (void)CKoDirectory::Remove(SourceDir(), true, false);
    (void)CKoDirectory::Remove(TargetDir(), true, false);
    return status;
}
