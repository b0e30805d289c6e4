// Wildcard matcher: matches per second of "*.txt" and "[a-c]?x" over 100,000
// base names and of "/a/**/c" over 100,000 paths (times I2_BENCH_SCALE), the
// C library's fnmatch on "*.txt" as a baseline, and the time of adversarial
// star patterns against long names.
#include <fnmatch.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "pathmatch/TPathMatch.h"

namespace {

using I2::TPathMatch;

struct Names {
    std::vector<std::string> paths;
    std::vector<std::string> bases;
};

// Builds the name sets on the first call and keeps them for the rest of the process. The fixed
// seed 3 gives every run the same names, so results stay comparable between runs.
const Names& Get() {
    static Names* names = nullptr;
    if (names == nullptr) {
        names = new Names;
        // With I2_BENCH_SCALE at 2 this makes 200,000 bases and 200,000 paths.
        const uint64_t n = 100000 * I2::Bench::Scale();
        std::mt19937 rng(3);
        const char* exts[] = {"txt", "doc", "c", "h", "tx", "log"};
        const char* dirs[] = {"a", "b", "c", "data", "x"};
        for (uint64_t i = 0; i < n; ++i) {
            std::string base;
            // Gives a length from 2 to 11, so the two-character substr below always has two
            // letters to take.
            const int len = 2 + static_cast<int>(rng() % 10);
            for (int k = 0; k < len; ++k) base += static_cast<char>('a' + rng() % 26);
            // One base in four becomes its first two letters plus "x", for example "qzmw" becomes
            // "qzx". These extensionless three-letter names are the only ones "[a-c]?x" can hit.
            if (rng() % 4 == 0) base = base.substr(0, 2) + "x";
            else base += std::string(".") + exts[rng() % 6];
            std::string path = "/a";
            const int depth = static_cast<int>(rng() % 5);
            for (int d = 0; d < depth; ++d) path += std::string("/") + dirs[rng() % 5];
            path += rng() % 3 == 0 ? "/c" : "/" + base;
            names->paths.push_back(path);
            names->bases.push_back(base);
        }
    }
    return *names;
}

void Rate(benchmark::State& state, size_t n, int64_t hits) {
    // The iteration-invariant rate multiplies n by the iteration count and divides by the elapsed
    // time, giving matches per second.
    state.counters["matches/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
    // Uses the hit count of the last pass only. For example, 25,000 hits out of 100,000 names
    // gives 25.
    state.counters["hit%"] = 100.0 * static_cast<double>(hits) / static_cast<double>(n);
}

void RunPattern(benchmark::State& state, const char* pattern, bool paths) {
    const Names& names = Get();
    const auto& texts = paths ? names.paths : names.bases;
    TPathMatch m;
    m.caseInsensitive();
    // A nonzero return marks the run as skipped, so no rate is reported for it.
    if (m.initialize(pattern, true, false) != 0) {
        state.SkipWithError("pattern refused");
        return;
    }
    int64_t hits = 0;
    for (auto _ : state) {
        // Reset on every iteration, so hits counts a single pass over the texts.
        hits = 0;
        for (const auto& t : texts) hits += m.match(t.c_str()) ? 1 : 0;
    }
    Rate(state, texts.size(), hits);
}

void BM_StarTxt(benchmark::State& state) { RunPattern(state, "*.txt", false); }
void BM_DoubleStar(benchmark::State& state) { RunPattern(state, "/a/**/c", true); }
void BM_ClassQuestion(benchmark::State& state) { RunPattern(state, "[a-c]?x", false); }

void BM_LibcStarTxt(benchmark::State& state) {
    const auto& texts = Get().bases;
    int64_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        // FNM_CASEFOLD mirrors caseInsensitive() above. FNM_PATHNAME keeps '*' from crossing '/',
        // but the bases contain no '/', so it does not change the hits here.
        for (const auto& t : texts) hits += fnmatch("*.txt", t.c_str(), FNM_PATHNAME | FNM_CASEFOLD) == 0 ? 1 : 0;
    }
    Rate(state, texts.size(), hits);
}

// Arg 0: "*a*a*a*a*a*a*a*a*b" against 1000 'a'; arg 1: the longest pattern of
// "*a" runs (511 stars) against 4096 'a'.
void BM_Adversarial(benchmark::State& state) {
    std::string pattern = "*a*a*a*a*a*a*a*a*b";
    size_t length = 1000;
    if (state.range(0) == 1) {
        pattern.clear();
        while (pattern.size() + 2 <= 1024) pattern += "*a";
        pattern += "b";
        length = 4096;
    }
    TPathMatch m;
    if (m.initialize(pattern.c_str(), true, false) != 0) {
        state.SkipWithError("pattern refused");
        return;
    }
    // The name holds no 'b', so every match must fail, and it only fails after the matcher has
    // tried the star positions.
    const std::string name(length, 'a');
    // The s/match counter inverts the per-iteration rate, and each iteration does one match.
    for (auto _ : state) benchmark::DoNotOptimize(m.match(name.c_str()));
    // Seconds per match.
    state.counters["s/match"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

BENCHMARK(BM_StarTxt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcStarTxt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoubleStar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassQuestion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adversarial)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Calling Get() here builds the names before any benchmark starts, so building them is never
    // timed.
    std::printf("names: %zu\n", Get().bases.size());
    // Each entry maps a run's counter to a printed figure with a unit and a factor. For example,
    // 2.5e7 matches/s times 1e-6 prints as 25 Mmatches/s.
    const std::vector<I2::Bench::Figure> figures = {
        {"BM_StarTxt", "matches/s", "pathmatch_star_txt", "Mmatches/s", 1e-6},
        {"BM_LibcStarTxt", "matches/s", "pathmatch_libc_fnmatch_star_txt", "Mmatches/s", 1e-6},
        {"BM_DoubleStar", "matches/s", "pathmatch_double_star", "Mmatches/s", 1e-6},
        {"BM_ClassQuestion", "matches/s", "pathmatch_class_question", "Mmatches/s", 1e-6},
        {"BM_Adversarial/0", "s/match", "pathmatch_adversarial_8stars_1000", "ms", 1e3},
        {"BM_Adversarial/1", "s/match", "pathmatch_adversarial_511stars_4096", "ms", 1e3},
    };
    return I2::Bench::RunWithFigures(argc, argv, figures);
}
