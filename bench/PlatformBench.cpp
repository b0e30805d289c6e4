// Throughput of the platform layer's hot helpers: the CRC-32 text hash, the
// varint codec, the buffered file writer, the memory pool and the process id
// that tells a child from its parent. Each headline figure is printed at the
// end as "name: value unit", with the baselines (byte-at-a-time CRC, one
// write(2) per record, getpid(2)) measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Utils/Varint.h"
#include "platform/base/ThisProcess.h"
#include "platform/file/CKoFile.h"
#include "platform/idxsrvutil/MemoryPool.h"
#include "platform/idxsrvutil/SeqBufferedFileWriter.h"
#include "platform/idxutil/CRC32.h"

namespace {

using namespace I2;

int64_t Scale() {
    const char* s = getenv("I2_BENCH_SCALE");
    long v = s ? strtol(s, nullptr, 10) : 1;
    return v > 0 ? v : 1;
}

std::string WorkDir() {
    const char* d = getenv("I2_BENCH_DIR");
    return d && *d ? d : "/tmp";
}

// Path-like text: what directory hashes are taken of.
std::string MakeText(size_t n) {
    static const char* parts[] = {"/Users/", "Documents/", "Report_", "2026-", "Q4.xlsx", "/Data/", "IMG_0042.JPG"};
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += parts[(i * 7 + i / 3) % 7];
    s.resize(n);
    return s;
}

void BM_CRC32(benchmark::State& state) {
    std::string text = MakeText(static_cast<size_t>(state.range(0)));
    bool caseSensitive = state.range(1) != 0;
    for (auto _ : state) benchmark::DoNotOptimize(Utils::GetCRC32(text, caseSensitive));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CRC32)->Args({1 << 20, 1})->Args({1 << 20, 0})->Args({64, 1});

// Baseline: the textbook one-table CRC-32, one byte per step.
void BM_CRC32Bytewise(benchmark::State& state) {
    static uint32_t table[256];
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[b] = c;
    }
    std::string text = MakeText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char ch : text) crc = (crc >> 8) ^ table[(crc ^ ch) & 0xFF];
        benchmark::DoNotOptimize(crc ^ 0xFFFFFFFFu);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CRC32Bytewise)->Arg(1 << 20);

// Sorted ids with small gaps, as document-id lists hold them.
std::vector<uint64_t> MakeDeltas(size_t n) {
    std::vector<uint64_t> deltas(n);
    uint64_t x = 88172645463325252ull;
    for (auto& d : deltas) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        d = (x % 8 == 0) ? x % 100000 : x % 100;  // mostly 1 byte, some 2-3
    }
    return deltas;
}

void BM_VarintEncode(benchmark::State& state) {
    std::vector<uint64_t> deltas = MakeDeltas(static_cast<size_t>(state.range(0)));
    std::vector<char> buf(deltas.size() * 10);
    for (auto _ : state) {
        char* p = buf.data();
        for (uint64_t d : deltas) p += PutVarint(p, d);
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(deltas.size()));
}
BENCHMARK(BM_VarintEncode)->Arg(1 << 16);

void BM_VarintDecode(benchmark::State& state) {
    std::vector<uint64_t> deltas = MakeDeltas(static_cast<size_t>(state.range(0)));
    std::vector<char> buf(deltas.size() * 10);
    char* end = buf.data();
    for (uint64_t d : deltas) end += PutVarint(end, d);
    for (auto _ : state) {
        char* p = buf.data();
        uint64_t running = 0;
        for (;;) {
            GetDeltaVarint(&p, end, &running);
            if (p == nullptr) break;
        }
        benchmark::DoNotOptimize(running);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(deltas.size()));
}
BENCHMARK(BM_VarintDecode)->Arg(1 << 16);

constexpr int kRecord = 24;  // the size of a document-offset record

void OpenScratch(CKoFile& file, const char* name) {
    std::string path = WorkDir() + "/" + name;
    if (file.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0600).IsError()) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        exit(1);
    }
    unlink(path.c_str());  // gone when the descriptor closes
}

void BM_BufferedWriter(benchmark::State& state) {
    const int64_t records = state.range(0) * Scale();
    char record[kRecord] = "docid-offset-record....";
    for (auto _ : state) {
        CKoFile file;
        OpenScratch(file, "bench_buffered.dat");
        SeqBufferedFileWriter writer;
        if (writer.Initialize(&file, 1 << 20).IsError()) return state.SkipWithError("writer failed");
        for (int64_t i = 0; i < records; ++i) (void)writer.Write(record, kRecord);  // checked once at WriteToDisk
        if (writer.WriteToDisk().IsError()) return state.SkipWithError("write failed");
        state.PauseTiming();  // closing and discarding the file is not the writer's work
        (void)file.Close();  // the file is unlinked scratch
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * records * kRecord);
}
BENCHMARK(BM_BufferedWriter)->Arg(1 << 17);

// Baseline: every record through its own write(2).
void BM_DirectWriter(benchmark::State& state) {
    const int64_t records = state.range(0) * Scale();
    char record[kRecord] = "docid-offset-record....";
    for (auto _ : state) {
        CKoFile file;
        OpenScratch(file, "bench_direct.dat");
        for (int64_t i = 0; i < records; ++i) (void)file.Write(record, kRecord, nullptr);  // the baseline's cost, checked by the writer's run
        state.PauseTiming();
        (void)file.Close();  // the file is unlinked scratch
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * records * kRecord);
}
BENCHMARK(BM_DirectWriter)->Arg(1 << 14);

void BM_MemoryPool(benchmark::State& state) {
    const int64_t n = state.range(0);
    MemoryPool pool;
    for (auto _ : state) {
        for (int64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(pool.AllocateMemory(16));
        pool.FreeAll();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MemoryPool)->Arg(1 << 16);

// Asked on every read of a kept snapshot and every write, which otherwise
// make no system call.
void BM_ThisProcess(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ThisProcess());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThisProcess);

void BM_GetPid(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(::getpid());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPid);

// Keeps the rate counters of every run for the summary lines.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            for (const char* counter : {"bytes_per_second", "items_per_second"}) {
                auto it = run.counters.find(counter);
                if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
            }
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto rate = [&](const char* name) {
        auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? 0.0 : it->second;
    };
    const double MB = 1e6;
    double crc = rate("BM_CRC32/1048576/1");
    double crcFold = rate("BM_CRC32/1048576/0");
    double crcBase = rate("BM_CRC32Bytewise/1048576");
    double buffered = rate("BM_BufferedWriter/131072");
    double direct = rate("BM_DirectWriter/16384");
    printf("\n");
    printf("crc32_case_sensitive: %.1f MB/s\n", crc / MB);
    printf("crc32_case_insensitive: %.1f MB/s\n", crcFold / MB);
    printf("crc32_short_text_64B: %.1f MB/s\n", rate("BM_CRC32/64/1") / MB);
    printf("crc32_bytewise_baseline: %.1f MB/s\n", crcBase / MB);
    if (crcBase > 0) printf("crc32_speedup_vs_bytewise: %.2fx\n", crc / crcBase);
    printf("varint_encode: %.1f M values/s\n", rate("BM_VarintEncode/65536") / MB);
    printf("varint_delta_decode: %.1f M values/s\n", rate("BM_VarintDecode/65536") / MB);
    printf("buffered_writer_24B_records: %.1f MB/s\n", buffered / MB);
    printf("direct_write_24B_records: %.1f MB/s\n", direct / MB);
    if (direct > 0) printf("buffered_writer_speedup: %.2fx\n", buffered / direct);
    printf("memory_pool_alloc_16B: %.1f M allocations/s\n", rate("BM_MemoryPool/65536") / MB);
    const double own = rate("BM_ThisProcess"), kernel = rate("BM_GetPid");
    if (own > 0) printf("this_process_id: %.2f ns\n", 1e9 / own);
    if (kernel > 0) printf("getpid_syscall: %.1f ns\n", 1e9 / kernel);
    return 0;
}
