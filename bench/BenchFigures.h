#pragma once
// Headline figures of a benchmark program: after the usual table, each named
// counter of a run is printed on its own line as "name: value unit".
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/base/CKoError.h"

namespace I2::Bench {

// A benchmark whose set-up fails has nothing to measure: say why and stop.
inline void Fail(const char* what, const CKoError& err = CKoError()) {
    std::fprintf(stderr, "%s %s\n", what, err.AsString().c_str());
    std::abort();
}

// Workload multiplier from I2_BENCH_SCALE (default 1).
inline uint64_t Scale() {
    const char* text = std::getenv("I2_BENCH_SCALE");
    if (text == nullptr) return 1;
    const long long value = std::atoll(text);
    return value > 0 ? static_cast<uint64_t>(value) : 1;
}

// Where a benchmark puts its files: I2_BENCH_DIR, else the current directory.
inline std::string Dir() {
    const char* dir = std::getenv("I2_BENCH_DIR");
    return dir != nullptr ? dir : ".";
}

// Seconds since a point of the steady clock.
inline double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// splitmix64: a fixed, well-spread sequence of workload values.
inline uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct Figure {
    std::string run;      // benchmark name as reported
    std::string counter;  // counter of that run
    std::string name;     // printed name
    std::string unit;     // printed unit ("x" for a ratio)
    double factor = 1.0;  // the counter value is multiplied by this
};

class FigureReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that piped figure lines start with their name.
    FigureReporter() : benchmark::ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) m_runs[r.benchmark_name()] = r;
    }

    void Print(const std::vector<Figure>& figures) const {
        for (const auto& f : figures) {
            auto run = m_runs.find(f.run);
            if (run == m_runs.end()) continue;  // filtered out
            auto c = run->second.counters.find(f.counter);
            if (c == run->second.counters.end()) continue;
            const double value = c->second.value * f.factor;
            if (f.unit == "x") {
                std::printf("%s: %.2fx\n", f.name.c_str(), value);
            } else if (value >= 1000) {
                std::printf("%s: %.0f %s\n", f.name.c_str(), value, f.unit.c_str());
            } else {
                std::printf("%s: %.3g %s\n", f.name.c_str(), value, f.unit.c_str());
            }
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, Run> m_runs;
};

// Runs every registered benchmark, then prints the figures.
inline int RunWithFigures(int argc, char** argv, const std::vector<Figure>& figures) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Print(figures);
    benchmark::Shutdown();
    return 0;
}

}  // namespace I2::Bench
