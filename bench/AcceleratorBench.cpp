// Search accelerator engine: adding postings, flushing the write cache and
// reading id chains back; adds into one accelerator's write cache alone
// against the same adds while eight threads search that cache in a loop
// (a text accelerator: exact tokens and patterns such as "ab*"; a numeric
// one: exact keys and ranges).
// The ratios come twice: in wall time, and without the time the adding
// thread waited for a processor (what the locking costs it on a machine
// with fewer free processors than threads).
//
//   I2_BENCH_SCALE=N  multiplies the workloads (N=20 gives the full-size
//                     10 million postings)
//   I2_BENCH_DIR      where the accelerator files go (default: the current directory)
//
// Every run sets ACCEL_MAX_MEM to 64 MiB, as a production configuration does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <random>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "Utils/Varint.h"
#include "platform/file/SafeFileOps.h"
#include "platform/idxutil/ConfigLoader.h"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kCacheLimit = 64ull << 20;
constexpr uint64_t kVocabulary = 200000;

uint64_t Postings() { return 500000 * Bench::Scale(); }
uint64_t ChainIds() { return 2000000 * Bench::Scale(); }

std::string Dir() {
    const char* dir = std::getenv("I2_BENCH_DIR");
    return dir != nullptr ? dir : ".";
}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// CPU time of this thread, its system calls included: a busy machine's waits
// for a processor stay out of the figures that use it.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// File-name tokens: a few very common words ("img", "log", "2024"...) and a
// long tail, drawn with Zipf-like weights 1/rank.
const std::vector<std::string>& Tokens() {
    static const std::vector<std::string> tokens = [] {
        std::vector<std::string> t;
        std::mt19937_64 rng(7);
        const char* letters = "abcdefghijklmnopqrstuvwxyz0123456789_";
        for (uint64_t i = 0; i < kVocabulary; ++i) {
            std::string word;
            const size_t length = 3 + rng() % 10;
            for (size_t k = 0; k < length; ++k)
                word.push_back(letters[rng() % 37]);
            t.push_back(word + std::to_string(i));  // distinct
        }
        return t;
    }();
    return tokens;
}

// Token index of each posting; a file of id n carries three postings.
const std::vector<uint32_t>& PostingTokens() {
    static const std::vector<uint32_t> postings = [] {
        std::vector<double> cdf(kVocabulary);
        double sum = 0;
        for (uint64_t r = 0; r < kVocabulary; ++r)
            cdf[r] = (sum += 1.0 / static_cast<double>(r + 1));
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> u(0, sum);
        std::vector<uint32_t> p(Postings());
        for (auto& token : p)
            token = static_cast<uint32_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
        return p;
    }();
    return postings;
}

void RemoveFiles(const std::string& name) {
    for (const char* suffix : {"_terms.idx", "_docids.dat", "_docidoffsets.dat"})
        (void)Utils::safeRemove(Dir() + "/" + name + suffix);
}

int64_t DataBytes(const std::string& name) {
    int64_t total = 0;
    for (const char* suffix : {"_docids.dat", "_docidoffsets.dat"}) {
        CKoFile f;
        int64_t size = 0;
        if (!f.Open(Dir() + "/" + name + suffix, 0, 0).IsError() && !f.Size(&size).IsError())
            total += size;
    }
    return total;
}

void BM_AddPostings(benchmark::State& state) {
    const auto& tokens = Tokens();
    const auto& postings = PostingTokens();
    for (auto _ : state) {
        RemoveFiles("fname");
        SearchAccelerator accel("fname", ACCEL_TEXT_TOKENS, 24, 0xFFFF);
        if (accel.Create(Dir()).IsError()) {
            state.SkipWithError("create failed");
            return;
        }
        const auto start = Clock::now();
        for (uint64_t i = 0; i < postings.size(); ++i) {
            if (accel.AddToken(tokens[postings[i]], i / 3 + 1).IsError()) {
                state.SkipWithError("add failed");
                return;
            }
        }
        state.SetIterationTime(Seconds(start));
        state.PauseTiming();
        (void)accel.Flush();
        state.ResumeTiming();
    }
    state.counters["keys/s"] = benchmark::Counter(static_cast<double>(postings.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// Two flushes of a cache filled to (at most) the limit: the first writes new
// keys (all of them go into the term index), the second appends to them. New
// keys per second are counted in CPU time.
void BM_Flush(benchmark::State& state) {
    const auto& tokens = Tokens();
    const auto& postings = PostingTokens();
    double firstSeconds = 0, secondSeconds = 0, firstBytes = 0, secondBytes = 0, newKeys = 0, newKeysCpu = 0;
    for (auto _ : state) {
        RemoveFiles("fflush");
        SearchAccelerator accel("fflush", ACCEL_TEXT_TOKENS, 24, 0xFFFF);
        if (accel.Create(Dir()).IsError()) {
            state.SkipWithError("create failed");
            return;
        }
        uint64_t next = 0;
        double seconds[2];
        double bytes[2];
        auto cached = [&] {
            MutexLock cache(accel.GetTermMap().GetLock());
            return accel.GetTermMap().MemoryConsumedNoLock();
        };
        for (int round = 0; round < 2; ++round) {
            // Stop just short of the limit so that no add flushes by itself.
            const uint64_t end = std::min<uint64_t>(postings.size(), next + postings.size() / 2);
            for (; next < end && cached() < kCacheLimit - (1 << 20); ++next)
                (void)accel.AddToken(tokens[postings[next]], next / 3 + 1);
            const int64_t before = DataBytes("fflush");
            if (round == 0)
                newKeys += static_cast<double>(accel.GetTermMap().GetKeyCount());
            const auto start = Clock::now();
            const double cpuStart = ThreadSeconds();
            if (accel.Flush().IsError()) {
                state.SkipWithError("flush failed");
                return;
            }
            seconds[round] = Seconds(start);
            if (round == 0)
                newKeysCpu += ThreadSeconds() - cpuStart;
            bytes[round] = static_cast<double>(DataBytes("fflush") - before);
        }
        state.SetIterationTime(seconds[0] + seconds[1]);
        firstSeconds += seconds[0];
        secondSeconds += seconds[1];
        firstBytes += bytes[0];
        secondBytes += bytes[1];
    }
    state.counters["new_keys/s"] = newKeys / newKeysCpu;
    state.counters["new_MB/s"] = firstBytes / 1e6 / firstSeconds;
    state.counters["append_MB/s"] = secondBytes / 1e6 / secondSeconds;
    state.counters["MB/s"] = (firstBytes + secondBytes) / 1e6 / (firstSeconds + secondSeconds);
}

// One numeric key with a long chain: ascending ids with small gaps, written
// over several flushes so the chain has several blocks.
struct Chain {
    int64_t newest = 0;
    uint64_t ids = 0;
    std::vector<char> payloads;  // every block's payload, newest first
};

const Chain& LongChain() {
    static const Chain chain = [] {
        Chain c;
        RemoveFiles("fetch");
        SearchAccelerator accel("fetch", ACCEL_NUMERIC_IDS, 8, 0xFF);
        if (accel.Create(Dir()).IsError())
            return c;
        std::mt19937_64 rng(3);
        uint64_t id = 0;
        const uint64_t total = ChainIds();
        for (uint64_t i = 0; i < total; ++i) {
            id += 1 + rng() % 20;
            (void)accel.Add(42, id);
            if ((i + 1) % (total / 8) == 0)
                (void)accel.Flush();
        }
        (void)accel.Flush();
        c.ids = total;

        CTreeIndex index;
        CKoFile offsets, docIds;
        if (accel.Open(index, offsets, docIds, TTableAccessRead).IsError())
            return c;
        char key[8];
        host_value_to_netorder_bytes(uint64_t{42}, key);
        record_offset_t at;
        (void)index.Lookup(key, nullptr, at, TTableEqual);
        char image[24];
        uint64_t got = 0;
        (void)AccelIo::ReadAt(offsets, CKoFileOffset(at), image, 24, got);
        DocIdOffsetRec record;
        record.DeNormalize(image);
        c.newest = static_cast<int64_t>(record.m_newestBlock);
        for (int64_t block = c.newest; block != 0;) {
            (void)AccelIo::ReadAt(docIds, block, image, 24, got);
            DocIdHeader header;
            header.DeNormalize(image);
            const size_t at0 = c.payloads.size();
            c.payloads.resize(at0 + header.m_payloadBytes);
            (void)docIds.Read(c.payloads.data() + at0, header.m_payloadBytes, &got);
            block = static_cast<int64_t>(header.m_prevBlock);
        }
        return c;
    }();
    return chain;
}

double g_fetchRate = 0;
double g_scanRate = 0;
double g_plainRate = 0;

void BM_FetchDocIds(benchmark::State& state) {
    const Chain& chain = LongChain();
    CKoFile docIds;
    if (chain.ids == 0 || docIds.Open(Dir() + "/fetch_docids.dat", 0, 0).IsError()) {
        state.SkipWithError("no chain");
        return;
    }
    uint64_t fetched = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        ResultSet ids;
        if (SearchAccelerator::FetchDocIds(docIds, chain.newest, ids).IsError()) {
            state.SkipWithError("fetch failed");
            return;
        }
        fetched += ids.Size();
    }
    g_fetchRate = static_cast<double>(fetched) / Seconds(start);
    state.counters["ids/s"] = benchmark::Counter(static_cast<double>(chain.ids),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// The same chain walked by ReturnOnFirstMatching with an empty filter: the
// file reads and the decoding without building a result set.
void BM_ChainScan(benchmark::State& state) {
    const Chain& chain = LongChain();
    CKoFile docIds;
    if (chain.ids == 0 || docIds.Open(Dir() + "/fetch_docids.dat", 0, 0).IsError()) {
        state.SkipWithError("no chain");
        return;
    }
    SearchAccelerator reader("fetch", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ResultSet empty;
    uint64_t scanned = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        bool found = false;
        if (reader.ReturnOnFirstMatching(docIds, chain.newest, empty, found).IsError()) {
            state.SkipWithError("scan failed");
            return;
        }
        scanned += chain.ids;
    }
    g_scanRate = static_cast<double>(scanned) / Seconds(start);
    state.counters["ids/s"] = benchmark::Counter(static_cast<double>(chain.ids),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// The baseline: decode the same bytes from memory, a varint at a time.
void BM_PlainLeb128(benchmark::State& state) {
    const Chain& chain = LongChain();
    uint64_t decoded = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        const char* p = chain.payloads.data();
        const char* end = p + chain.payloads.size();
        uint64_t sum = 0;
        uint64_t count = 0;
        while (p < end) {
            uint64_t v = 0;
            p += GetVarint(p, &v);
            sum += v;
            ++count;
        }
        benchmark::DoNotOptimize(sum);
        decoded += chain.ids;
    }
    g_plainRate = static_cast<double>(decoded) / Seconds(start);
    state.counters["ids/s"] = benchmark::Counter(static_cast<double>(chain.ids),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// Seconds this thread has spent runnable but waiting for a processor, from
// the scheduler's statistics (0 where the system keeps none).
double RunQueueSeconds() {
    std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
    if (file == nullptr)
        return 0;
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    const int got = std::fscanf(file, "%llu %llu", &running, &waiting);
    std::fclose(file);
    return got == 2 ? static_cast<double>(waiting) / 1e9 : 0;
}

// What one run of adds into a write cache measured.
struct CacheLoad {
    double addSeconds = 0;  // wall time of the timed adds
    // Of that, the time the adding thread waited for a processor: on a busy
    // machine the searchers take processors from it whatever the locking.
    double runQueueSeconds = 0;
    uint64_t searches = 0;  // cache searches the other threads completed during the adds
    // The flush that follows, while the searchers go on: it waits for the
    // cache walks under way, then writes the files.
    double flushSeconds = 0;
};

constexpr int kSearchers = 8;

// add(0 .. fill + timed - 1) into a new cache: the first `fill` fill it
// (untimed), the rest are timed while `searchers` threads call search(thread,
// round) in a loop, and so is flush() after them. The cache stays below its
// limit: nothing flushes before.
CacheLoad LoadCache(uint64_t fill, uint64_t timed, int searchers, const std::function<void(uint64_t)>& add,
                    const std::function<void(int, uint64_t)>& search, const std::function<void()>& flush) {
    for (uint64_t i = 0; i < fill; ++i)
        add(i);
    // Searches each thread has completed, one cache line each. Only those of
    // the timed adds count: after the flush the searchers race through an
    // empty cache until they are stopped.
    struct alignas(64) Count {
        std::atomic<uint64_t> value{0};
    };
    std::vector<Count> completed(static_cast<size_t>(searchers));
    auto total = [&] {
        uint64_t sum = 0;
        for (const Count& c : completed)
            sum += c.value.load(std::memory_order_relaxed);
        return sum;
    };
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < searchers; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            std::atomic<uint64_t>& mine = completed[static_cast<size_t>(t)].value;
            for (uint64_t round = 0; !done.load(std::memory_order_relaxed); ++round) {
                search(t, round);
                mine.store(round + 1, std::memory_order_relaxed);
            }
        });
    }
    while (ready.load() < searchers)
        std::this_thread::yield();
    CacheLoad load;
    const uint64_t searchesBefore = total();
    const auto start = Clock::now();
    const double queued = RunQueueSeconds();
    for (uint64_t i = fill; i < fill + timed; ++i)
        add(i);
    load.addSeconds = Seconds(start);
    load.runQueueSeconds = RunQueueSeconds() - queued;
    load.searches = total() - searchesBefore;
    const auto flushStart = Clock::now();
    flush();
    load.flushSeconds = Seconds(flushStart);
    done.store(true);
    for (auto& thread : threads)
        thread.join();
    return load;
}

// Alone (best of three rounds), then with the searchers (best of two); each
// round on a new accelerator filled with `adds` postings, the last fifth of
// them timed.
void CacheAddsAgainstSearches(benchmark::State& state, const char* name, ACCELERATOR_TYPE type, uint32_t keyLength,
                              uint64_t adds, const std::function<void(SearchAccelerator&, uint64_t)>& add,
                              const std::function<void(SearchAccelerator&, int, uint64_t)>& search) {
    const uint64_t timed = adds / 5;
    auto best = [&](int searchers, int rounds) {
        CacheLoad best;
        for (int r = 0; r < rounds; ++r) {
            RemoveFiles(name);
            SearchAccelerator accel(name, type, keyLength, 0xFFFF);
            if (accel.Create(Dir()).IsError())
                Bench::Fail("create failed");
            const CacheLoad load = LoadCache(
                adds - timed, timed, searchers, [&](uint64_t i) { add(accel, i); },
                [&](int thread, uint64_t n) { search(accel, thread, n); },
                [&] {
                    if (accel.Flush().IsError())
                        Bench::Fail("flush failed");
                });
            if (r == 0 || load.addSeconds < best.addSeconds)
                best = load;
        }
        return best;
    };
    for (auto _ : state) {
        const CacheLoad alone = best(0, 3);
        const CacheLoad loaded = best(kSearchers, 2);
        state.SetIterationTime(alone.addSeconds + loaded.addSeconds);
        const double n = static_cast<double>(timed);
        state.counters["alone_adds/s"] = n / alone.addSeconds;
        state.counters["searched_adds/s"] = n / loaded.addSeconds;
        state.counters["searched_vs_alone"] = alone.addSeconds / loaded.addSeconds;
        // The same without the waits for a processor: what the searches cost
        // the adds through the cache's locking.
        state.counters["searched_vs_alone_locking"] =
            (alone.addSeconds - alone.runQueueSeconds) / (loaded.addSeconds - loaded.runQueueSeconds);
        state.counters["searches/s"] = static_cast<double>(loaded.searches) / loaded.addSeconds;
        state.counters["alone_flush_ms"] = alone.flushSeconds * 1e3;
        state.counters["searched_flush_ms"] = loaded.flushSeconds * 1e3;
    }
    RemoveFiles(name);
}

// File-name tokens as BM_AddPostings adds them; searched by exact token
// and by the pattern of a token's first two letters followed by "*".
void BM_TextCacheUnderSearch(benchmark::State& state) {
    const auto& tokens = Tokens();
    const auto& postings = PostingTokens();
    CacheAddsAgainstSearches(
        state, "fsearch", ACCEL_TEXT_TOKENS, 24, postings.size(),
        [&](SearchAccelerator& accel, uint64_t i) {
            if (accel.AddToken(tokens[postings[i]], i / 3 + 1).IsError())
                Bench::Fail("add failed");
        },
        [&](SearchAccelerator& accel, int thread, uint64_t r) {
            const std::string& token = tokens[postings[Bench::Mix(r * kSearchers + static_cast<uint64_t>(thread)) %
                                                       postings.size()]];
            ResultSet found;
            const CKoError err = r % 2 == 0 ? accel.SearchTokenInCache(token, found)
                                            : accel.PatternSearchInCache(token.substr(0, 2) + "*", '/', found);
            if (err.IsError())
                Bench::Fail("search failed", err);
        });
}

// Times in whole days over 30 years, each id under one day; searched by
// exact day and by ranges of 30 days.
void BM_NumericCacheUnderSearch(benchmark::State& state) {
    constexpr uint64_t kDays = 30 * 366;
    CacheAddsAgainstSearches(
        state, "msearch", ACCEL_BUCKETED_NUMBERS, 8, 2 * Postings(),
        [&](SearchAccelerator& accel, uint64_t i) {
            if (accel.Add(Bench::Mix(i) % kDays, i + 1).IsError())
                Bench::Fail("add failed");
        },
        [&](SearchAccelerator& accel, int thread, uint64_t r) {
            const uint64_t day = Bench::Mix(r * kSearchers + static_cast<uint64_t>(thread) + 77) % kDays;
            ResultSet found;
            ResultSet boundary;
            const CKoError err = r % 2 == 0 ? accel.SearchInCache(day, found)
                                            : accel.RangeSearchInCache(day, true, day + 30, false, found, boundary);
            if (err.IsError())
                Bench::Fail("search failed", err);
        });
}

BENCHMARK(BM_AddPostings)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flush)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchDocIds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLeb128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextCacheUnderSearch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumericCacheUnderSearch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(kCacheLimit));
    std::printf("postings: %llu, chain ids: %llu, ACCEL_MAX_MEM: %llu\n",
                static_cast<unsigned long long>(Postings()), static_cast<unsigned long long>(ChainIds()),
                static_cast<unsigned long long>(kCacheLimit));
    (void)PostingTokens();  // made before any timing
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Bench::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* const kTextUnderSearch = "BM_TextCacheUnderSearch/iterations:1/manual_time";
    const char* const kNumericUnderSearch = "BM_NumericCacheUnderSearch/iterations:1/manual_time";
    reporter.Print({
        {"BM_AddPostings/iterations:1/manual_time", "keys/s", "accel_keys_added", "keys/s", 1},
        {"BM_Flush/iterations:1/manual_time", "new_keys/s", "accel_flush_new_keys", "keys/s", 1},
        {"BM_Flush/iterations:1/manual_time", "new_MB/s", "accel_flush_new_keys_throughput", "MB/s", 1},
        {"BM_Flush/iterations:1/manual_time", "append_MB/s", "accel_flush_existing_keys", "MB/s", 1},
        {"BM_Flush/iterations:1/manual_time", "MB/s", "accel_flush_throughput", "MB/s", 1},
        {"BM_FetchDocIds", "ids/s", "accel_fetchdocids", "ids/s", 1},
        {"BM_ChainScan", "ids/s", "accel_chain_scan", "ids/s", 1},
        {"BM_PlainLeb128", "ids/s", "plain_leb128_decode", "ids/s", 1},
        {kTextUnderSearch, "alone_adds/s", "accel_text_cache_adds_alone", "adds/s", 1},
        {kTextUnderSearch, "searched_adds/s", "accel_text_cache_adds_with_8_searchers", "adds/s", 1},
        {kTextUnderSearch, "searched_vs_alone", "accel_text_adds_with_8_searchers_vs_alone", "x", 1},
        {kTextUnderSearch, "searched_vs_alone_locking", "accel_text_adds_with_8_searchers_vs_alone_without_cpu_waits", "x", 1},
        {kTextUnderSearch, "searches/s", "accel_text_cache_searches_per_s_while_adding", "searches/s", 1},
        {kTextUnderSearch, "alone_flush_ms", "accel_text_cache_flush_alone", "ms", 1},
        {kTextUnderSearch, "searched_flush_ms", "accel_text_cache_flush_with_8_searchers", "ms", 1},
        {kNumericUnderSearch, "alone_adds/s", "accel_numeric_cache_adds_alone", "adds/s", 1},
        {kNumericUnderSearch, "searched_adds/s", "accel_numeric_cache_adds_with_8_searchers", "adds/s", 1},
        {kNumericUnderSearch, "searched_vs_alone", "accel_numeric_adds_with_8_searchers_vs_alone", "x", 1},
        {kNumericUnderSearch, "searched_vs_alone_locking", "accel_numeric_adds_with_8_searchers_vs_alone_without_cpu_waits", "x",
         1},
        {kNumericUnderSearch, "searches/s", "accel_numeric_cache_searches_per_s_while_adding", "searches/s", 1},
        {kNumericUnderSearch, "alone_flush_ms", "accel_numeric_cache_flush_alone", "ms", 1},
        {kNumericUnderSearch, "searched_flush_ms", "accel_numeric_cache_flush_with_8_searchers", "ms", 1},
    });
    if (g_fetchRate > 0 && g_plainRate > 0)
        std::printf("accel_fetchdocids_vs_plain_leb128: %.2fx\n", g_fetchRate / g_plainRate);
    if (g_scanRate > 0 && g_plainRate > 0)
        std::printf("accel_chain_scan_vs_plain_leb128: %.2fx\n", g_scanRate / g_plainRate);
    for (const char* name : {"fname", "fflush", "fetch", "fsearch", "msearch"})
        RemoveFiles(name);
    benchmark::Shutdown();
    return 0;
}
