// Speed of the query parser: a typical query, one long list, long operator
// chains (whose times must grow linearly) and throughput on a 1 MB query.
// Each case parses the text and releases the tree.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <string>

#include "CTreeDatabase/QueryParser.h"

namespace {

using I2::QueryParser;

// Five terms: a group, a quoted value, a list and a range.
const std::string kTypicalQuery =
    "filename:*.doc AND (ext:doc OR ext:\"my txt\") AND size:[1 TO 9999] AND_NOTIN tag:{red,green,blue}";

std::string ListQuery(size_t minBytes) {
    std::string query = "ext:{";
    for (size_t i = 0; query.size() < minBytes; ++i) {
        if (i > 0) query += ',';
        query += "item" + std::to_string(i);
    }
    return query + "}";
}

std::string ListQueryOfItems(int items) {
    std::string query = "ext:{";
    for (int i = 0; i < items; ++i) query += (i ? ",item" : "item") + std::to_string(i);
    return query + "}";
}

std::string ChainQuery(int terms) {
    std::string query = "name:f0";
    for (int i = 1; i < terms; ++i) query += " OR name:f" + std::to_string(i);
    return query;
}

void ParseOnce(const std::string& query) {
    QueryParser parser(query);
    std::unique_ptr<I2::QExpression> tree = parser.QParse(0);
    benchmark::DoNotOptimize(tree.get());
}

void Parse(benchmark::State& state, const std::string& query) {
    // Untimed: the heap grows to the size of the largest tree once, so that a
    // short run timing a single parse does not time that growth.
    ParseOnce(query);
    for (auto _ : state) ParseOnce(query);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * query.size()));
}

void BM_Typical(benchmark::State& state) { Parse(state, kTypicalQuery); }

void BM_List10k(benchmark::State& state) {
    static const std::string query = ListQueryOfItems(10000);
    Parse(state, query);
}

void BM_Chain(benchmark::State& state) {
    const std::string query = ChainQuery(static_cast<int>(state.range(0)));
    Parse(state, query);
}

void BM_OneMB(benchmark::State& state) {
    static const std::string query = ListQuery(1000000);
    Parse(state, query);
}

BENCHMARK(BM_Typical);
BENCHMARK(BM_List10k)->Unit(benchmark::kMillisecond);
// The growth figure divides these two, so each runs long enough for several
// iterations even in a short run.
BENCHMARK(BM_Chain)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_OneMB)->Unit(benchmark::kMillisecond);

// Keeps the CPU seconds per iteration of every run while printing as usual.
// Parsing runs on one thread, so CPU time is its cost even when other work
// shares the machine.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    // No colour codes, so that each figure line after the table starts clean.
    FigureReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            seconds[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the process, as a long-running server's warm heap
    // does. Otherwise glibc hands the pages of each parse's tree back to the
    // kernel and every iteration pays page faults for them again, which on a
    // virtual machine swamps the parser's own time and varies tenfold from run
    // to run.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Run names may carry suffixes such as "/min_time:0.200".
    auto seconds = [&](const std::string& name) {
        for (const auto& [runName, value] : reporter.seconds)
            if (runName == name || runName.rfind(name + "/", 0) == 0) return value;
        return 0.0;
    };
    const double typical = seconds("BM_Typical");
    const double list = seconds("BM_List10k");
    const double chain10k = seconds("BM_Chain/10000");
    const double chain100k = seconds("BM_Chain/100000");
    const double oneMB = seconds("BM_OneMB");
    if (typical > 0) std::printf("query_parse_typical: %.0f parses/s\n", 1.0 / typical);
    if (list > 0) std::printf("query_parse_list_10k: %.3f ms\n", list * 1e3);
    if (chain10k > 0) std::printf("query_parse_chain_10k: %.3f ms\n", chain10k * 1e3);
    if (chain100k > 0) std::printf("query_parse_chain_100k: %.3f ms\n", chain100k * 1e3);
    if (chain10k > 0 && chain100k > 0) std::printf("query_parse_chain_growth: %.2fx\n", chain100k / chain10k);
    // MB = 10^6 bytes.
    if (oneMB > 0) std::printf("query_parse_mb_s: %.1f MB/s\n", ListQuery(1000000).size() / oneMB / 1e6);
    return 0;
}
