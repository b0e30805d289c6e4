// Search accelerator engine: searches of flushed accelerators, against bare
// baselines measured in the same run.
//
//   I2_BENCH_SCALE=N  multiplies the workloads; N=20 gives the full size of
//                     1 million distinct name keys with 10 million postings
//                     (and as many numeric keys and postings)
//   I2_BENCH_DIR      where the accelerator files go (default: the current directory)
//
// Every key holds 10 ids. About 1 name key in 100 contains "report", and
// about 1 in 26 starts with 'a'.
//
// Baselines: an exact search against a term-index look-up on an index kept
// open, the key's record read and its chain read (FetchDocIds); a pattern
// search against a bare LMDB cursor over a copy of the term index that runs
// the matcher on every key it walks (for a prefix, only the keys of the
// prefix's range) and reads each matching key's record and chain with plain
// positioned reads, so that both give the same ids. The exact search is also
// timed round robin over 50 accelerator directories open in one process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "platform/base/FixedWidth.h"
#include "Utils/RegExChars.h"
#include "Utils/Varint.h"
#include "pathmatch/TPathMatch.h"
#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoFile.h"
#include "platform/file/SafeFileOps.h"
#include "platform/idxutil/ConfigLoader.h"
#include "platform/recstore/CTreeIndex.h"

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

// The rate of each timed loop, for the ratios printed at the end, in CPU
// time of the thread (system time of its reads included), so that a busy
// machine's waits for a processor do not enter the ratios.
std::map<std::string, double> g_perSecond;

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Rate(const char* name, benchmark::State& state, double start) {
    g_perSecond[name] = static_cast<double>(state.iterations()) / (ThreadSeconds() - start);
}

void BM_ExactSearch(benchmark::State& state) {
    const auto& tokens = Tokens();
    std::mt19937_64 rng(9);
    uint64_t ids = 0;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        ResultSet result;
        if (g_names->Search(tokens[rng() % tokens.size()], result).IsError()) {
            state.SkipWithError("search failed");
            return;
        }
        ids += result.Size();
    }
    Rate("exact", state, start);
    Count(state, ids);
}

// The same keys looked up in a term index kept open, with the record and
// the chain read as FetchDocIds reads them.
void BM_BareLookup(benchmark::State& state) {
    const auto& tokens = Tokens();
    std::mt19937_64 rng(9);
    CTreeIndex index;
    CKoFile offsets, docIds;
    if (index.Open(Dir() + "/sname_terms.idx", TTableAccessRead).IsError() ||
        offsets.Open(Dir() + "/sname_docidoffsets.dat", 0, 0).IsError() ||
        docIds.Open(Dir() + "/sname_docids.dat", 0, 0).IsError()) {
        state.SkipWithError("open failed");
        return;
    }
    uint64_t ids = 0;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        char image[24] = {};
        const std::string& token = tokens[rng() % tokens.size()];
        std::memcpy(image, token.data(), std::min<size_t>(token.size(), sizeof(image)));
        record_offset_t at;
        char record[24];
        uint64_t got = 0;
        ResultSet result;
        if (index.Lookup(image, nullptr, at, TTableEqual).IsError() || !at.isValid() ||
            offsets.ReadAt(CKoFileOffset(at), record, sizeof(record), &got).IsError() ||
            SearchAccelerator::FetchDocIds(docIds, static_cast<int64_t>(GetBE64(record + 8)), result).IsError()) {
            state.SkipWithError("lookup failed");
            return;
        }
        ids += result.Size();
    }
    Rate("bare_lookup", state, start);
    Count(state, ids);
}

void BM_PatternSearch(benchmark::State& state, const char* pattern) {
    uint64_t ids = 0;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        ResultSet result;
        if (g_names->PatternSearch(pattern, '/', result).IsError()) {
            state.SkipWithError("search failed");
            return;
        }
        ids += result.Size();
    }
    Rate(pattern, state, start);
    Count(state, ids);
}

// A bare reader of the name accelerator: LMDB's own cursor on a copy of the
// term index, and plain positioned reads of the data files.
struct BareReader {
    MDB_env* env = nullptr;
    MDB_dbi keys = 0;
    int offsetsFd = -1;
    int idsFd = -1;
    std::vector<char> block;

    bool Open() {
        const std::string copy = Dir() + "/bare_terms.idx";
        (void)Utils::safeRemove(copy);
        if (CKoFile::Copy(Dir() + "/sname_terms.idx", copy).IsError() || mdb_env_create(&env) != 0 ||
            mdb_env_set_maxdbs(env, 4) != 0 || mdb_env_set_mapsize(env, size_t(1) << 36) != 0 ||
            mdb_env_open(env, copy.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK, 0600) != 0)
            return false;
        MDB_txn* txn = nullptr;
        if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0 || mdb_dbi_open(txn, "keys", 0, &keys) != 0)
            return false;
        mdb_txn_commit(txn);
        offsetsFd = ::open((Dir() + "/sname_docidoffsets.dat").c_str(), O_RDONLY | O_CLOEXEC);
        idsFd = ::open((Dir() + "/sname_docids.dat").c_str(), O_RDONLY | O_CLOEXEC);
        block.resize(512);
        return offsetsFd >= 0 && idsFd >= 0;
    }
    ~BareReader() {
        if (env != nullptr)
            mdb_env_close(env);
        if (offsetsFd >= 0)
            ::close(offsetsFd);
        if (idsFd >= 0)
            ::close(idsFd);
        (void)Utils::safeRemove(Dir() + "/bare_terms.idx");
    }

    // The ids of the key whose record is at `at`: the record, then each
    // block of the chain, decoded as the format says.
    bool ReadIds(uint64_t at, ResultSet& result) {
        char record[24];
        if (::pread(offsetsFd, record, sizeof(record), static_cast<off_t>(at)) != 24)
            return false;
        std::vector<uint64_t> ids;
        for (uint64_t current = GetBE64(record + 8); current != 0;) {
            ssize_t got = ::pread(idsFd, block.data(), block.size(), static_cast<off_t>(current));
            if (got < 24)
                return false;
            const uint32_t payload = GetBE32(block.data() + 4);
            if (24 + payload > static_cast<uint64_t>(got)) {
                block.resize(24 + payload);
                if (::pread(idsFd, block.data(), block.size(), static_cast<off_t>(current)) !=
                    static_cast<ssize_t>(block.size()))
                    return false;
            }
            uint64_t value = 0;
            for (const char *p = block.data() + 24, *end = p + payload; p < end;) {
                uint64_t delta = 0;
                p += GetVarint(p, &delta);
                value = delta == 0 ? 0 : value + delta;
                if (delta != 0)
                    ids.push_back(value);
            }
            current = GetBE64(block.data() + 8);
        }
        result.AddMany(ids.data(), ids.size());
        return true;
    }
};

// The walk of a pattern search done bare: the whole index, or for a literal
// prefix the keys from it up to the next prefix.
void BM_BareScan(benchmark::State& state, const char* pattern) {
    BareReader bare;
    if (!bare.Open()) {
        state.SkipWithError("bare open failed");
        return;
    }
    char begin[25] = {};
    size_t prefix = 0;
    for (; pattern[prefix] != 0 && !IsRegExChar(pattern[prefix]); ++prefix)
        begin[prefix] = pattern[prefix];
    char end[25] = {};
    std::memcpy(end, begin, prefix);
    if (prefix > 0)
        ++end[prefix - 1];
    TPathMatch matcher;
    matcher.caseInsensitive();
    matcher.setDelimiter('/');
    (void)matcher.initialize(pattern, true, false);
    uint64_t ids = 0;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        ResultSet result;
        MDB_txn* txn = nullptr;
        MDB_cursor* cursor = nullptr;
        if (mdb_txn_begin(bare.env, nullptr, MDB_RDONLY, &txn) != 0 || mdb_cursor_open(txn, bare.keys, &cursor) != 0) {
            state.SkipWithError("cursor failed");
            return;
        }
        std::vector<uint64_t> records;
        MDB_val k{24, begin}, v;
        char text[25] = {};
        for (int rc = mdb_cursor_get(cursor, &k, &v, prefix > 0 ? MDB_SET_RANGE : MDB_FIRST); rc == 0;
             rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
            std::memcpy(text, k.mv_data, 24);
            if (prefix > 0 && std::strncmp(text, end, 24) > 0)
                break;
            if (matcher.match(text)) {
                uint32_t low, high;
                std::memcpy(&low, v.mv_data, 4);
                std::memcpy(&high, static_cast<char*>(v.mv_data) + 4, 4);
                records.push_back((uint64_t{high} << 32) | low);
            }
        }
        mdb_cursor_close(cursor);
        mdb_txn_abort(txn);
        for (uint64_t at : records) {
            if (!bare.ReadIds(at, result)) {
                state.SkipWithError("bare read failed");
                return;
            }
        }
        ids += result.Size();
    }
    Rate((std::string("bare ") + pattern).c_str(), state, start);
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

// Name accelerators in 50 directories, each with a fiftieth of the keys of
// the main one; searches go round robin over the first `n` of them.
constexpr int kDatabases = 50;

std::vector<std::unique_ptr<SearchAccelerator>>& Databases() {
    static std::vector<std::unique_ptr<SearchAccelerator>> dbs;
    return dbs;
}

std::string DbDir(int db) {
    return Dir() + "/db" + std::to_string(db);
}

bool BuildDatabases() {
    const auto& tokens = Tokens();
    const uint64_t perDb = tokens.size() / kDatabases;
    for (int db = 0; db < kDatabases; ++db) {
        (void)Utils::safeRmDir(DbDir(db), true, false);
        if (CKoDirectory::Create(DbDir(db), true).IsError())
            return false;
        Databases().push_back(std::make_unique<SearchAccelerator>("sname", ACCEL_TEXT_TOKENS, 24, 0xFFFF));
        SearchAccelerator& accel = *Databases().back();
        if (accel.Create(DbDir(db)).IsError())
            return false;
        for (uint64_t p = 0; p < perDb * kIdsPerKey; ++p) {
            if (accel.AddToken(tokens[db * perDb + p % perDb], p + 1).IsError())
                return false;
        }
        if (accel.Flush().IsError())
            return false;
    }
    return true;
}

void BM_ExactSearchDbs(benchmark::State& state) {
    const auto& tokens = Tokens();
    const uint64_t perDb = tokens.size() / kDatabases;
    const auto databases = static_cast<uint64_t>(state.range(0));
    std::mt19937_64 rng(17);
    uint64_t ids = 0;
    uint64_t i = 0;
    for (auto _ : state) {
        const uint64_t db = i++ % databases;
        ResultSet result;
        if (Databases()[db]->Search(tokens[db * perDb + rng() % perDb], result).IsError()) {
            state.SkipWithError("search failed");
            return;
        }
        ids += result.Size();
    }
    state.counters["us"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    Count(state, ids);
}

BENCHMARK(BM_ExactSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExactSearchDbs)->Arg(1)->Arg(kDatabases)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PatternSearch, contains_report, "*report*")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareScan, contains_report, "*report*")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PatternSearch, prefix_a, "a*")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareScan, prefix_a, "a*")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeSearch10Percent)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(kCacheLimit));
    const auto start = Clock::now();
    if (!Build() || !BuildDatabases()) {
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
            {"BM_ExactSearchDbs/50", "us", "accel_exact_search_50_dbs", "us", 1e6},
            {"BM_ExactSearchDbs/1", "us", "accel_exact_search_1_db", "us", 1e6},
        });
    const auto ratio = [](const char* name, const std::string& slow, const std::string& fast) {
        if (g_perSecond.count(slow) != 0 && g_perSecond.count(fast) != 0 && g_perSecond[slow] > 0)
            std::printf("%s: %.2fx\n", name, g_perSecond[fast] / g_perSecond[slow]);
    };
    ratio("accel_exact_search_vs_bare_lookup", "exact", "bare_lookup");
    ratio("accel_pattern_walk_vs_cursor_scan", "*report*", "bare *report*");
    ratio("accel_prefix_walk_vs_bounded_scan", "a*", "bare a*");
    std::fflush(stdout);
    delete g_names;
    delete g_numbers;
    RemoveFiles("sname");
    RemoveFiles("snum");
    Databases().clear();
    for (int db = 0; db < kDatabases; ++db)
        (void)Utils::safeRmDir(DbDir(db), true, false);
    return status;
}
