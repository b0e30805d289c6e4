// The job view's name dictionary: how fast distinct names get their ids, and
// how fast existing names are looked up, against plain adds of the same
// records to the dictionary table (no look-up, no lock) in the same run.
// Look-ups are measured twice in one run: each name once on a cold name
// cache (every answer read from the table), then the hot names again and
// again on the warm cache, as a job's playback asks for the names of the
// jobs before it.
//
//   I2_BENCH_SCALE=N   N x 100,000 names (10 gives the 1 million of the figure)
//   I2_BENCH_DIR       where the view goes (default: the current directory)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "platform/idxutil/CRC32.h"

using namespace I2;

namespace {

uint64_t Names() { return Bench::Scale() * 100000; }

std::string Dir() {
    const char* dir = std::getenv("I2_BENCH_DIR");
    return dir != nullptr ? dir : ".";
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

uint64_t Mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// File-name-like texts, distinct for distinct n.
std::string Name(uint64_t n) { return "file_" + std::to_string(Mix(n) % 1000000007) + "_" + std::to_string(n) + ".dat"; }

std::string FreshViewPath(const char* name) {
    const std::string path = Dir() + "/" + name;
    std::filesystem::remove_all(path);
    return path;
}

// The view every run of BM_Lookup reads: filled once by BM_Insert.
std::string g_filledView;

void BM_Insert(benchmark::State& state) {
    const uint64_t n = Names();
    double elapsed = 0;
    for (auto _ : state) {
        const std::string path = FreshViewPath("dictionary_insert");
        CommonView view;
        DbViewProps settings;
        if (view.Create(path, settings).IsError()) {
            state.SkipWithError("create failed");
            return;
        }
        const auto start = Clock::now();
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t id = 0;
            if (view.GenerateUniqueId(SI_KEY_BASE_NAME, Name(i), true, id, true).IsError()) {
                state.SkipWithError("insert failed");
                return;
            }
        }
        elapsed += Seconds(start);
        if (view.Close(true).IsError()) return state.SkipWithError("close failed");
        g_filledView = path;
    }
    state.counters["ids_per_s"] = double(n) * double(state.iterations()) / elapsed;
}

void BM_RawAdd(benchmark::State& state) {
    const uint64_t n = Names();
    double elapsed = 0;
    for (auto _ : state) {
        const std::string path = FreshViewPath("dictionary_raw");
        CommonView view;
        DbViewProps settings;
        if (view.Create(path, settings).IsError()) {
            state.SkipWithError("create failed");
            return;
        }
        SIMetaDataTable* table = view.GetSIMetaDataTable();
        const auto start = Clock::now();
        for (uint64_t i = 0; i < n; ++i) {
            const std::string text = Name(i);
            const uint32_t hash = (Utils::GetCRC32(text, true) & 0x0FFFFFFF) | SI_KEY_BASE_NAME;
            if (table->GetWriter()->SetValues(uint32_t(i + 1), hash, text.c_str(), text.size()).IsError() ||
                table->AddRecord() != 0) {
                state.SkipWithError("add failed");
                return;
            }
        }
        elapsed += Seconds(start);
        if (view.Close(true).IsError()) return state.SkipWithError("close failed");
    }
    state.counters["adds_per_s"] = double(n) * double(state.iterations()) / elapsed;
}

// At most this many names are looked up on the warm cache: the names of one
// job's tree, well inside the cache's limit.
constexpr uint64_t kHotNames = 100000;

void BM_Lookup(benchmark::State& state) {
    const uint64_t n = Names();
    const uint64_t hot = std::min(n, kHotNames);
    // Every name once, in an order unrelated to the ids.
    std::vector<std::string> names;
    names.reserve(n);
    for (uint64_t i = 0; i < n; ++i) names.push_back(Name(i));
    for (uint64_t i = n; i > 1; --i) std::swap(names[i - 1], names[Mix(i) % i]);
    double cold = 0;
    double warm = 0;
    uint64_t warmLookups = 0;
    for (auto _ : state) {
        CommonView view;
        DbViewProps settings;
        // A view opened without a cache gets a new, empty one.
        if (g_filledView.empty() || view.Open(g_filledView, settings, DBMODE_READ, nullptr).IsError()) {
            state.SkipWithError("no filled view (BM_Insert did not run)");
            return;
        }
        auto lookUp = [&](const std::string& name) {
            uint32_t id = 0;
            return !view.GenerateUniqueId(SI_KEY_BASE_NAME, name, true, id, false).IsError() && id != 0;
        };
        auto start = Clock::now();
        for (const std::string& name : names) {
            if (!lookUp(name)) {
                state.SkipWithError("a name was not found");
                return;
            }
        }
        cold += Seconds(start);
        // The hot names were all answered in the cold pass once already, the
        // last of them most recently.
        start = Clock::now();
        for (int pass = 0; pass < 10; ++pass) {
            for (uint64_t i = n - hot; i < n; ++i) {
                if (!lookUp(names[i])) {
                    state.SkipWithError("a name was not found");
                    return;
                }
            }
        }
        warm += Seconds(start);
        warmLookups += 10 * hot;
        if (view.Close(true).IsError()) return state.SkipWithError("close failed");
    }
    const double coldRate = double(n) * double(state.iterations()) / cold;
    const double warmRate = double(warmLookups) / warm;
    state.counters["lookups_per_s"] = coldRate;
    state.counters["cached_lookups_per_s"] = warmRate;
    state.counters["cached_vs_uncached"] = warmRate / coldRate;
}

}  // namespace

BENCHMARK(BM_Insert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawAdd)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    std::printf("names: %llu\n", static_cast<unsigned long long>(Names()));
    return Bench::RunWithFigures(
        argc, argv,
        {
            {"BM_Insert/iterations:1", "ids_per_s", "dictionary_new_ids_per_s", "ids/s"},
            {"BM_Lookup/iterations:1", "lookups_per_s", "dictionary_lookups_per_s", "lookups/s"},
            {"BM_Lookup/iterations:1", "cached_lookups_per_s", "dictionary_cached_lookups_per_s", "lookups/s"},
            {"BM_Lookup/iterations:1", "cached_vs_uncached", "dictionary_cached_vs_uncached_lookup", "x"},
            {"BM_RawAdd/iterations:1", "adds_per_s", "dictionary_table_raw_adds_per_s", "adds/s"},
        });
}
