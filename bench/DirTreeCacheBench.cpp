// Directory-tree cache: folder-size propagation along a 20-level path, and
// saving and loading a cache of one million records through its file.
//
//   I2_BENCH_DIR    directory for the cache file (default: the current one)
//   I2_BENCH_SCALE  multiplies the record count of the save/load cache
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CTreeDatabase/DirTreeCache.h"

namespace {

using namespace I2;

std::string BenchDir() {
    const char* dir = std::getenv("I2_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? dir : ".";
}

double Scale() {
    const char* s = std::getenv("I2_BENCH_SCALE");
    double v = s != nullptr ? std::atof(s) : 1.0;
    return v > 0 ? v : 1.0;
}

uint32_t RecordCount() { return uint32_t(1'000'000 * Scale()); }

// Figures of the last run of each benchmark, printed after all have run.
double g_propagateOpsPerSec = 0;
double g_saveSeconds = 0;
double g_loadSeconds = 0;
uint64_t g_fileBytes = 0;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Four images, each a forest of 20-level chains, `records` nodes in all.
void Fill(DirTreeCache& cache, uint32_t records) {
    constexpr uint32_t kImages = 4;
    for (uint32_t image = 1; image <= kImages; ++image) {
        uint32_t perImage = records / kImages + (image <= records % kImages ? 1 : 0);
        for (uint32_t node = 1; node <= perImage; ++node) {
            uint32_t parent = node % 20 == 1 ? 0 : node - 1;
            if (cache.AddNode(image, node, parent, true).IsError()) {
                std::abort();
            }
        }
        for (uint32_t node = 20; node <= perImage; node += 20) {
            if (cache.PropagateToParent(image, node, PropagateToParentProps_t(int64_t(node), true, false)).IsError()) {
                std::abort();
            }
        }
    }
}

void BM_PropagateToParentDepth20(benchmark::State& state) {
    DirTreeCache cache;
    // The path under test sits in a tree of 100,000 other folders.
    for (uint32_t node = 1; node <= 100'000; ++node) {
        (void)cache.AddNode(7, node, node % 20 == 1 ? 0 : node - 1, true);
    }
    const uint32_t leaf = 50'000 - 50'000 % 20;  // depth 20: its chain starts at leaf - 19
    PropagateToParentProps_t props(4096, true, false);
    uint64_t ops = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (cache.PropagateToParent(7, leaf, props).IsError()) {
            state.SkipWithError("propagation failed");
            break;
        }
        ++ops;
    }
    g_propagateOpsPerSec = double(ops) / Seconds(start);
    state.SetItemsProcessed(int64_t(ops));
}
BENCHMARK(BM_PropagateToParentDepth20);

void BM_Save(benchmark::State& state) {
    DirTreeCache cache;
    Fill(cache, RecordCount());
    double total = 0;
    uint64_t runs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (cache.Serialize(BenchDir(), 123).IsError()) {
            state.SkipWithError("save failed");
            break;
        }
        total += Seconds(start);
        ++runs;
    }
    g_saveSeconds = runs ? total / double(runs) : 0;
    g_fileBytes = 44 + 4 * 16 + uint64_t(RecordCount()) * 18 + 32;
    state.SetItemsProcessed(int64_t(runs) * RecordCount());
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Load(benchmark::State& state) {
    DirTreeCache source;
    Fill(source, RecordCount());
    DirTreeCache cache;
    double total = 0;
    uint64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A load deletes the file; write it afresh for each round.
        if (source.Serialize(BenchDir(), 123).IsError()) {
            state.SkipWithError("save failed");
            break;
        }
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        if (cache.UnSerialize(BenchDir()).IsError() || cache.GetLastSeenVersionId() != 123) {
            state.SkipWithError("load failed");
            break;
        }
        total += Seconds(start);
        ++runs;
    }
    g_loadSeconds = runs ? total / double(runs) : 0;
    state.SetItemsProcessed(int64_t(runs) * RecordCount());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double records = RecordCount();
    std::printf("PropagateToParent depth 20: %.0f ops/s\n", g_propagateOpsPerSec);
    std::printf("DirTreeCache records saved and loaded: %.0f records\n", records);
    std::printf("DirTreeCache file size: %.1f MB\n", double(g_fileBytes) / 1e6);
    std::printf("DirTreeCache save: %.1f ms\n", g_saveSeconds * 1e3);
    std::printf("DirTreeCache save rate: %.0f records/s\n", g_saveSeconds > 0 ? records / g_saveSeconds : 0);
    std::printf("DirTreeCache load: %.1f ms\n", g_loadSeconds * 1e3);
    std::printf("DirTreeCache load rate: %.0f records/s\n", g_loadSeconds > 0 ? records / g_loadSeconds : 0);
    return 0;
}
