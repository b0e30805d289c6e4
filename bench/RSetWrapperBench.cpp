// Ordered id set: add, union, intersect, and-not and ordered iteration rates,
// and bytes per id, on dense and sparse ids. Default 1 million ids per set;
// I2_BENCH_SCALE=10 gives 10 million.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "BenchFigures.h"
#include "platform/idxutil/RSetWrapper.h"

namespace {

using I2::RSetWrapper;

// Every set in this file is built from Count() ids, so all rates below scale with
// I2::Bench::Scale().
uint64_t Count() { return 1000000 * I2::Bench::Scale(); }

// Dense: half of the ids 1..2n (version ids of a search result). Sparse: ids
// spread over a range a thousand times larger than their number.
std::vector<uint64_t> MakeIds(bool dense, uint64_t seed) {
    const uint64_t n = Count();
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> ids;
    ids.reserve(n);
    // Dense: ids 1..2n are shuffled and the first n kept, so no id repeats; with n = 1,000,000
    // they lie in 1..2,000,000.
    if (dense) {
        for (uint64_t id = 1; id <= 2 * n; ++id) ids.push_back(id);
        std::shuffle(ids.begin(), ids.end(), rng);
        ids.resize(n);
    } else {
        // Sparse: n draws from 1..n*1000, which is 1..1,000,000,000 for a million ids; draws may
        // repeat, so a sparse set can hold fewer than n ids.
        std::uniform_int_distribution<uint64_t> pick(1, n * 1000);
        for (uint64_t i = 0; i < n; ++i) ids.push_back(pick(rng));
    }
    return ids;
}

struct Inputs {
    std::vector<uint64_t> ids;
    RSetWrapper a;
    RSetWrapper b;
};

const Inputs& Get(bool dense) {
    // One lazily built Inputs per kind, slot 1 dense and slot 0 sparse, kept for the whole
    // process. Every benchmark of a kind reuses the same sets, and the build runs before any
    // timing loop. Seeds 1 and 2 give a and b different ids that are the same on every run.
    static Inputs* sets[2] = {nullptr, nullptr};
    Inputs*& in = sets[dense ? 1 : 0];
    if (in == nullptr) {
        in = new Inputs;
        in->ids = MakeIds(dense, 1);
        for (uint64_t id : in->ids) in->a.Add(id);
        for (uint64_t id : MakeIds(dense, 2)) in->b.Add(id);
    }
    return *in;
}

void BM_Add(benchmark::State& state) {
    const Inputs& in = Get(state.range(0) != 0);
    for (auto _ : state) {
        // A fresh set per iteration, so each pass measures building from empty; Size() goes to
        // DoNotOptimize so the adds cannot be dropped.
        RSetWrapper s;
        for (uint64_t id : in.ids) s.Add(id);
        benchmark::DoNotOptimize(s.Size());
    }
    // Counts calls to Add per second, repeated sparse ids included.
    state.counters["ids/s"] = benchmark::Counter(static_cast<double>(in.ids.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

template <int kOp>
void BM_Algebra(benchmark::State& state) {
    const Inputs& in = Get(state.range(0) != 0);
    for (auto _ : state) {
        RSetWrapper r;
        // kOp is a template constant, so each instantiation runs just one of these three
        // operations.
        if (kOp == 0) r.Union(in.a, in.b);
        if (kOp == 1) r.Intersect(in.a, in.b);
        if (kOp == 2) r.AndNot(in.a, in.b);
        benchmark::DoNotOptimize(r.Empty());
    }
    // Rate counts the ids of both operands.
    state.counters["ids/s"] = benchmark::Counter(static_cast<double>(in.a.Size() + in.b.Size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Iterate(benchmark::State& state) {
    const Inputs& in = Get(state.range(0) != 0);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (auto it = in.a.begin(), end = in.a.end(); it != end; ++it) sum += *it;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ids/s"] = benchmark::Counter(static_cast<double>(in.a.Size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
    // The set's reported memory divided by its id count: 4,000,000 bytes over 1,000,000 ids gives
    // 4.0.
    state.counters["bytes/id"] =
        static_cast<double>(in.a.GetSizeInBytes()) / static_cast<double>(in.a.Size());
}

// Arg 1 picks the dense inputs and Arg 0 the sparse ones, through state.range(0) != 0.
BENCHMARK(BM_Add)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Algebra<0>)->Name("BM_Union")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Algebra<1>)->Name("BM_Intersect")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Algebra<2>)->Name("BM_AndNot")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iterate)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::printf("ids per set: %llu\n", static_cast<unsigned long long>(Count()));
    std::vector<I2::Bench::Figure> figures;
    for (const char* kind : {"dense", "sparse"}) {
        // The suffixes match the Arg values registered above, so dense figures read the /1 runs.
        const std::string arg = std::string(kind) == "dense" ? "/1" : "/0";
        const std::string p = std::string("rset_") + kind + "_";
        // Each figure reads one counter of one run and prints it, scaled, under its own name and
        // unit; 1e-6 turns ids/s into millions.
        figures.push_back({"BM_Add" + arg, "ids/s", p + "add", "Mids/s", 1e-6});
        figures.push_back({"BM_Union" + arg, "ids/s", p + "union", "Mids/s", 1e-6});
        figures.push_back({"BM_Intersect" + arg, "ids/s", p + "intersect", "Mids/s", 1e-6});
        figures.push_back({"BM_AndNot" + arg, "ids/s", p + "andnot", "Mids/s", 1e-6});
        figures.push_back({"BM_Iterate" + arg, "ids/s", p + "iterate", "Mids/s", 1e-6});
        figures.push_back({"BM_Iterate" + arg, "bytes/id", p + "bytes_per_id", "bytes/id", 1.0});
    }
    return I2::Bench::RunWithFigures(argc, argv, figures);
}
