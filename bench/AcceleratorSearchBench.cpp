// Search accelerator engine: searches of flushed accelerators.
//
//   I2_BENCH_SCALE=N  multiplies the workloads; N=20 gives the full size of
//                     1 million distinct name keys with 10 million postings
//                     (and as many numeric keys and postings)
//   I2_BENCH_DIR      where the accelerator files go (default: the current directory)
//
// Every key holds 10 ids. About 1 name key in 100 contains "report", and
// about 1 in 26 starts with 'a'.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/file/SafeFileOps.h"
#include "platform/idxutil/ConfigLoader.h"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kCacheLimit = 64ull << 20;
constexpr uint64_t kIdsPerKey = 10;

uint64_t Keys() { return 50000 * Bench::Scale(); }

std::string Dir() {
    const char* dir = std::getenv("I2_BENCH_DIR");
    return dir != nullptr ? dir : ".";
}

void RemoveFiles(const std::string& name) {
    for (const char* suffix : {"_terms.idx", "_docids.dat", "_docidoffsets.dat"})
        (void)Utils::safeRemove(Dir() + "/" + name + suffix);
}

// Distinct name tokens: random letters, a base-36 serial, and now and then
// "report" inside.
const std::vector<std::string>& Tokens() {
    static const std::vector<std::string> tokens = [] {
        std::vector<std::string> t;
        std::mt19937_64 rng(5);
        const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
        for (uint64_t i = 0; i < Keys(); ++i) {
            std::string word;
            const size_t length = 2 + rng() % 6;
            for (size_t k = 0; k < length; ++k)
                word.push_back(static_cast<char>('a' + rng() % 26));
            if (rng() % 100 == 0)
                word += "report";
            for (uint64_t n = i + 1; n != 0; n /= 36)
                word.push_back(digits[n % 36]);
            t.push_back(word);
        }
        return t;
    }();
    return tokens;
}

SearchAccelerator* g_names = nullptr;
SearchAccelerator* g_numbers = nullptr;

// Posting p (0-based) files the id p + 1 under key p % keys: every key gets
// kIdsPerKey ascending ids, spread over the whole id range.
bool Build() {
    const auto& tokens = Tokens();
    const uint64_t keys = tokens.size();
    RemoveFiles("sname");
    RemoveFiles("snum");
    g_names = new SearchAccelerator("sname", ACCEL_TEXT_TOKENS, 24, 0xFFFF);
    g_numbers = new SearchAccelerator("snum", ACCEL_NUMERIC_IDS, 8, 0xFFFF);
    if (g_names->Create(Dir()).IsError() || g_numbers->Create(Dir()).IsError())
        return false;
    for (uint64_t p = 0; p < keys * kIdsPerKey; ++p) {
        if (g_names->AddToken(tokens[p % keys], p + 1).IsError())
            return false;
    }
    std::vector<uint64_t> ids(kIdsPerKey);
    for (uint64_t key = 1; key <= keys; ++key) {
        for (uint64_t i = 0; i < kIdsPerKey; ++i)
            ids[i] = (key - 1) * kIdsPerKey + i + 1;
        if (g_numbers->AddDocIds(key, ids).IsError())
            return false;
    }
    return !g_names->Flush().IsError() && !g_numbers->Flush().IsError();
}

void Count(benchmark::State& state, uint64_t ids) {
    state.counters["searches/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    state.counters["ids/s"] = benchmark::Counter(static_cast<double>(ids), benchmark::Counter::kIsRate);
}

void BM_ExactSearch(benchmark::State& state) {
    const auto& tokens = Tokens();
    std::mt19937_64 rng(9);
    uint64_t ids = 0;
    for (auto _ : state) {
        ResultSet result;
        if (g_names->Search(tokens[rng() % tokens.size()], result).IsError()) {
            state.SkipWithError("search failed");
            return;
        }
        ids += result.Size();
    }
    Count(state, ids);
}

void BM_PatternSearch(benchmark::State& state, const char* pattern) {
    uint64_t ids = 0;
    for (auto _ : state) {
        ResultSet result;
        if (g_names->PatternSearch(pattern, '/', result).IsError()) {
            state.SkipWithError("search failed");
            return;
        }
        ids += result.Size();
    }
    Count(state, ids);
}

// A random tenth of the numeric keys, both ends partial as a bucketed
// caller asks.
void BM_RangeSearch10Percent(benchmark::State& state) {
    const uint64_t keys = Keys();
    const uint64_t width = keys / 10;
    std::mt19937_64 rng(13);
    uint64_t ids = 0;
    for (auto _ : state) {
        const uint64_t low = 1 + rng() % (keys - width + 1);
        const uint64_t high = low + width - 1;
        ResultSet exact, boundary;
        if (g_numbers->RangeSearch(low, true, high, true, exact, boundary).IsError()) {
            state.SkipWithError("search failed");
            return;
        }
        ids += exact.Size() + boundary.Size();
    }
    Count(state, ids);
}

BENCHMARK(BM_ExactSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PatternSearch, contains_report, "*report*")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PatternSearch, prefix_a, "a*")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeSearch10Percent)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(kCacheLimit));
    const auto start = Clock::now();
    if (!Build()) {
        std::fprintf(stderr, "building the accelerators failed\n");
        return 1;
    }
    std::printf("name keys: %llu, postings: %llu per accelerator, built in %.1f s\n",
                static_cast<unsigned long long>(Keys()), static_cast<unsigned long long>(Keys() * kIdsPerKey),
                std::chrono::duration<double>(Clock::now() - start).count());
    const int status = Bench::RunWithFigures(
        argc, argv,
        {
            {"BM_ExactSearch", "searches/s", "accel_exact_searches", "searches/s", 1},
            {"BM_ExactSearch", "ids/s", "accel_exact_search_ids", "ids/s", 1},
            {"BM_PatternSearch/contains_report", "searches/s", "accel_pattern_contains_report_searches",
             "searches/s", 1},
            {"BM_PatternSearch/contains_report", "ids/s", "accel_pattern_contains_report_ids", "ids/s", 1},
            {"BM_PatternSearch/prefix_a", "searches/s", "accel_pattern_prefix_a_searches", "searches/s", 1},
            {"BM_PatternSearch/prefix_a", "ids/s", "accel_pattern_prefix_a_ids", "ids/s", 1},
            {"BM_RangeSearch10Percent", "searches/s", "accel_range_10pct_searches", "searches/s", 1},
            {"BM_RangeSearch10Percent", "ids/s", "accel_range_10pct_ids", "ids/s", 1},
        });
    delete g_names;
    delete g_numbers;
    RemoveFiles("sname");
    RemoveFiles("snum");
    return status;
}
