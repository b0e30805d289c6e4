// Result sets: add of random ids, union, intersect and and-not of two sets,
// iteration of the ordered and list forms, spill write and read of the file
// form. Default 1 million ids per set; I2_BENCH_SCALE=10 gives 10 million.
// Spill files go to I2_BENCH_DIR when set, else the default index temporary
// directory.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/idxsrvutil/IndexDirManager.h"

namespace {

using I2::ResultSet;
using I2::ResultSetIterator;

// Ids per set grow with I2::Bench::Scale(): a scale of 1 gives 1,000,000 ids and a scale of 10
// gives 10,000,000.
uint64_t Count() { return 1000000 * I2::Bench::Scale(); }

// Random version ids of a view holding twice as many versions.
std::vector<uint64_t> RandomIds(uint64_t seed) {
    // A fixed seed makes every run draw the same ids, so figures from different runs compare.
    std::mt19937_64 rng(seed);
    // Ids are drawn from 1 to 2 * Count(), which is 1 to 2,000,000 at scale 1. Draws can repeat,
    // so the vector may hold the same id more than once.
    std::uniform_int_distribution<uint64_t> pick(1, 2 * Count());
    std::vector<uint64_t> ids(Count());
    for (auto& id : ids) id = pick(rng);
    return ids;
}

const std::vector<uint64_t>& Ids(int which) {
    // Function-local statics are built once, on the first call. main calls this for both seeds
    // before any timing, so the generation is not measured. Seeds 1 and 2 give two different
    // sequences over the same range, so the two sets only partly overlap.
    static std::vector<uint64_t> ids[2] = {RandomIds(1), RandomIds(2)};
    return ids[which];
}

ResultSet& Ordered(int which) {
    // Each set is built on first use and then kept for the whole process. BM_Algebra and
    // BM_IterateOrdered call this before their timed loops, so the build stays outside the timing.
    static ResultSet* sets[2] = {nullptr, nullptr};
    if (sets[which] == nullptr) {
        sets[which] = new ResultSet;
        for (uint64_t id : Ids(which)) sets[which]->Add(id);
    }
    return *sets[which];
}

void SetRate(benchmark::State& state, uint64_t ids) {
    // kIsIterationInvariantRate multiplies the value by the iteration count and divides by elapsed
    // time, so the counter reads as ids added, combined or walked per second.
    state.counters["ids/s"] = benchmark::Counter(static_cast<double>(ids), benchmark::Counter::kIsIterationInvariantRate);
}

uint64_t Walk(ResultSet& s) {
    uint64_t sum = 0;
    // The ids are summed so the walk yields a value that DoNotOptimize can keep alive.
    for (ResultSetIterator it = s.begin(); it != s.end(); ++it) sum += *it;
    return sum;
}

void BM_Add(benchmark::State& state) {
    for (auto _ : state) {
        // Each iteration starts from an empty set, so every round times the same Count() adds.
        ResultSet s;
        for (uint64_t id : Ids(0)) s.Add(id);
        benchmark::DoNotOptimize(s.Size());
    }
    SetRate(state, Count());
}

template <int kOp>
void BM_Algebra(benchmark::State& state) {
    ResultSet& a = Ordered(0);
    ResultSet& b = Ordered(1);
    for (auto _ : state) {
        ResultSet r;
        // kOp is fixed per instantiation: 0 is union, 1 is intersect, 2 is and-not. Only the
        // result's size is kept.
        if (kOp == 0) (void)r.Union(a, b);
        if (kOp == 1) (void)r.Intersect(a, b);
        if (kOp == 2) (void)r.AndNot(a, b);
        benchmark::DoNotOptimize(r.Size());
    }
    // The rate counts both inputs, not the result, so the three operations report on the same
    // base.
    SetRate(state, a.Size() + b.Size());
}

void BM_IterateOrdered(benchmark::State& state) {
    ResultSet& a = Ordered(0);
    for (auto _ : state) benchmark::DoNotOptimize(Walk(a));
    SetRate(state, a.Size());
}

void BM_IterateList(benchmark::State& state) {
    ResultSet s;
    // The set is marked unsorted with the expected count before any add, which gives the list form
    // that is walked below.
    s.markAsUnsorted(Count());
    for (uint64_t id : Ids(0)) s.Add(id);
    for (auto _ : state) benchmark::DoNotOptimize(Walk(s));
    SetRate(state, Count());
}

// Each set makes its own spill file; the walk that follows flushes it.
void BM_SpillWrite(benchmark::State& state) {
    // This is a static of ResultSet and stays at 1 for every later benchmark in the process.
    // Together with markAsUnsorted, it is what this benchmark relies on to get a spill file.
    ResultSet::MEMORY_USE_THRESHOLD = 1;
    for (auto _ : state) {
        ResultSet s;
        // A false return is taken as no spill file being available, and the benchmark stops.
        if (!s.markAsUnsorted(Count())) {
            state.SkipWithError("no spill file");
            return;
        }
        for (uint64_t id : Ids(0)) s.Add(id);
        ResultSetIterator it = s.iterator();  // flushes the write buffer
        benchmark::DoNotOptimize(*it);
        // The spill error is only checked after iterator() has flushed the buffer, so write
        // failures during the flush are counted.
        if (s.GetSpillError().IsError()) state.SkipWithError("spill write failed");
    }
    SetRate(state, Count());
}

void BM_SpillRead(benchmark::State& state) {
    ResultSet::MEMORY_USE_THRESHOLD = 1;
    // One set is filled once, outside the timing, and each iteration reads the whole spill back
    // through Walk.
    ResultSet s;
    if (!s.markAsUnsorted(Count())) {
        state.SkipWithError("no spill file");
        return;
    }
    for (uint64_t id : Ids(0)) s.Add(id);
    for (auto _ : state) benchmark::DoNotOptimize(Walk(s));
    SetRate(state, Count());
}

BENCHMARK(BM_Add)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Algebra<0>)->Name("BM_Union")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Algebra<1>)->Name("BM_Intersect")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Algebra<2>)->Name("BM_AndNot")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateOrdered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpillWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpillRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // This must run before any benchmark creates a spill file, or those files go to the default
    // temporary directory.
    if (const char* dir = std::getenv("I2_BENCH_DIR")) I2::IndexDirManager::Instance().SetIndexTempDir(dir);
    std::printf("ids per set: %llu\n", static_cast<unsigned long long>(Count()));
    (void)Ids(0);  // made before any timing
    (void)Ids(1);
    // Each entry maps a benchmark name and counter to a figure name, unit and scale. A scale of
    // 1e-6 fits the Mids/s unit, so 250,000,000 ids/s reads as 250.
    const std::vector<I2::Bench::Figure> figures = {
        {"BM_Add", "ids/s", "resultset_add_random", "Mids/s", 1e-6},
        {"BM_Union", "ids/s", "resultset_union", "Mids/s", 1e-6},
        {"BM_Intersect", "ids/s", "resultset_intersect", "Mids/s", 1e-6},
        {"BM_AndNot", "ids/s", "resultset_andnot", "Mids/s", 1e-6},
        {"BM_IterateOrdered", "ids/s", "resultset_iterate_ordered", "Mids/s", 1e-6},
        {"BM_IterateList", "ids/s", "resultset_iterate_list", "Mids/s", 1e-6},
        {"BM_SpillWrite", "ids/s", "resultset_spill_write", "Mids/s", 1e-6},
        {"BM_SpillRead", "ids/s", "resultset_spill_read", "Mids/s", 1e-6},
    };
    return I2::Bench::RunWithFigures(argc, argv, figures);
}
