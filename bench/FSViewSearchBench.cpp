// File-system search: selective name searches (exact, prefix, infix) against
// the bare engine searches of the same keys, the dictionary-scan path and
// SQLite's trigram index; match-all with an extension; the directory terms
// and the directory pattern search against a plain scan; the memory of a
// large result.
//
// Workload (I2_BENCH_SCALE=N multiplies it): N x 20,000 file versions with
// N x 100 distinct names of eight letters and an extension (about 200
// versions a name), in 10,204 folders: /big, four folders below it, 50 below
// each of those and 50 below each of those. Filled as ingestion leaves a view
// (records and accelerator keys), then flushed.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/FSSearchHistory.h"
#include "BenchFigures.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewSearch.h"
#include "CTreeDatabase/QueryParser.h"
#include "pathmatch/TPathMatch.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxutil/ConfigLoader.h"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;
using Bench::Seconds;

constexpr int kQueries = 40;      // selective queries of each kind
constexpr int kScanQueries = 3;   // of them through the dictionary scan
constexpr uint32_t kTop = 4;
constexpr uint32_t kMiddle = 50;
constexpr uint32_t kLeaves = 50;
const char* const kExtensions[] = {"pdf", "txt", "doc", "jpg", "c"};

uint64_t Files() { return 20000 * Bench::Scale(); }
uint64_t Names() { return 100 * Bench::Scale(); }
std::string DbDir() { return Bench::Dir() + "/fssearch_db"; }

using Bench::Fail;

// Eight letters, a fixed spread function of k.
std::string Word(uint64_t k) {
    uint64_t x = Bench::Mix(k);
    std::string word;
    for (int i = 0; i < 8; ++i, x /= 26) word.push_back(static_cast<char>('a' + x % 26));
    return word;
}
std::string FileName(uint64_t n) { return Word(n % Names()) + "." + kExtensions[n % std::size(kExtensions)]; }

struct Fixture {
    Fixture() {
        (void)CKoDirectory::Remove(DbDir(), true, false);
        DbViewProps settings;
        if (jobs.Create(DbDir() + "/common", settings).IsError()) Fail("job view");
        view.SetCommonView(&jobs);
        if (view.Create(DbDir() + "/fs", settings).IsError()) Fail("create");
        if (view.GetNodeTable().SuspendIndexing() != 0 || view.GetVersionTable().SuspendIndexing() != 0)
            Fail("suspend");
        Test::SearchViewWriter writer(view);
        uint32_t node = 0;
        uint64_t version = 0;
        auto add = [&](uint32_t parent, const std::string& path, const std::string& name, bool folder) {
            Test::SearchItem item;
            item.nodeId = ++node;
            item.parentNode = parent;
            item.path = path;
            item.name = name;
            item.folder = folder;
            CKoError err = writer.AddItem(item);
            Test::SearchVersionRow row;
            row.versionId = ++version;
            row.nodeId = item.nodeId;
            row.parentNode = parent;
            row.name = name;
            row.flags = folder ? Test::SearchHistory::kFolderBit : 0;
            if (!err.IsError()) err = writer.AddVersion(row);
            if (err.IsError()) Fail("add", err);
            return item.nodeId;
        };
        (void)add(0, "/", "", true);
        const uint32_t big = add(1, "/big", "big", true);
        for (uint32_t t = 0; t < kTop; ++t) {
            const std::string top = "/big/d" + std::to_string(t);
            const uint32_t topNode = add(big, top, "d" + std::to_string(t), true);
            for (uint32_t m = 0; m < kMiddle; ++m) {
                const std::string middle = top + "/s" + std::to_string(m);
                const uint32_t middleNode = add(topNode, middle, "s" + std::to_string(m), true);
                for (uint32_t l = 0; l < kLeaves; ++l) {
                    const std::string leaf = middle + "/x" + std::to_string(l);
                    leaves.push_back({add(middleNode, leaf, "x" + std::to_string(l), true), leaf});
                }
            }
        }
        for (uint64_t n = 0; n < Files(); ++n) {
            const auto& [parent, path] = leaves[Bench::Mix(n) % leaves.size()];
            const std::string name = FileName(n);
            names.push_back({version + 1, name});
            (void)add(parent, path + "/" + name + "_" + std::to_string(n), name, false);
        }
        if (view.GetNodeTable().ResumeIndexingAndRebuild() != 0 ||
            view.GetVersionTable().ResumeIndexingAndRebuild() != 0)
            Fail("index");
        if (view.FlushAccelerators().IsError()) Fail("flush");
    }
    ~Fixture() {
        (void)view.Close(true);
        (void)jobs.Close(true);
        (void)CKoDirectory::Remove(DbDir(), true, false);
    }
    CommonView jobs;
    FSView view;
    std::vector<std::pair<uint32_t, std::string>> leaves;      // node, path
    std::vector<std::pair<uint64_t, std::string>> names;       // version id, base name of the files
};
Fixture& Fix() {
    static Fixture fixture;
    return fixture;
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Seconds of one evaluation of the query; its answer's size into `hits`.
double TimeQuery(FSViewSearch& search, const std::string& query, uint64_t* hits = nullptr) {
    QueryParser parser(query);
    std::unique_ptr<QExpression> tree = parser.QParse(0);
    ResultSet result;
    const auto start = Clock::now();
    CKoError err = search.Evaluate(tree.get(), result, nullptr);
    const double s = Seconds(start);
    if (err.IsError()) Fail(query.c_str(), err);
    if (hits != nullptr) *hits = result.Size();
    return s;
}
template <class F> double Time(F run) {
    const auto start = Clock::now();
    run();
    return Seconds(start);
}

// The values of one kind of selective name query.
enum class Kind { Exact, Prefix, Infix };
std::string Value(Kind kind, int i) {
    const std::string word = Word(Bench::Mix(static_cast<uint64_t>(i) + 77) % Names());
    switch (kind) {
        case Kind::Exact: return word + "." + kExtensions[i % std::size(kExtensions)];
        case Kind::Prefix: return word.substr(0, 3) + "*";
        default: return "*" + word.substr(3, 4) + "*";
    }
}

// Peak resident memory of the process, in bytes.
uint64_t PeakBytes() {
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    uint64_t kb = 0;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtoull(line + 6, nullptr, 10);
    }
    if (status != nullptr) std::fclose(status);
    return kb * 1024;
}

// Runs before the fixture is built, so that the peak it raises is its own:
// ten million ids as a search leaves them (every third version of thirty
// million), then walked.
void BM_LargeResult(benchmark::State& state) {
    for (auto _ : state) {
        const uint64_t before = PeakBytes();
        const auto start = Clock::now();
        uint64_t sink = 0;
        {
            ResultSet result;
            for (uint64_t id = 3; id <= 30000000; id += 3) result.Add(id);
            for (auto it = result.begin(); it != result.end(); ++it) sink += *it;
        }
        benchmark::DoNotOptimize(sink);
        state.SetIterationTime(Seconds(start));
        state.counters["mb"] = static_cast<double>(PeakBytes() - before) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_LargeResult)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NameSearch(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    FSView& view = Fix().view;
    FnameSearchAccelerator& fname = view.GetCache()->GetFileNameAccelerator();
    FSViewSearch search(&view);
    // Warm: the accelerator's kept read files and the name cache.
    for (int i = 0; i < kQueries; ++i) (void)TimeQuery(search, "filename:" + Value(kind, i));
    for (auto _ : state) {
        std::vector<double> term;
        double termTotal = 0;
        double engineTotal = 0;
        uint64_t maxHits = 0;
        for (int i = 0; i < kQueries; ++i) {
            const std::string value = Value(kind, i);
            uint64_t hits = 0;
            term.push_back(TimeQuery(search, "filename:" + value, &hits));
            termTotal += term.back();
            maxHits = std::max(maxHits, hits);
            // The engine alone: the same tokens, or the same pattern.
            engineTotal += Time([&] {
                ResultSet ids;
                if (kind != Kind::Exact) {
                    if (fname.PatternSearch(value, '/', ids).IsError()) Fail("pattern");
                    return;
                }
                std::vector<std::string> tokens;
                fname.Tokenize(value.c_str(), tokens);
                for (size_t t = 0; t < tokens.size(); ++t) {
                    ResultSet one;
                    if (fname.SearchAccelerator::Search(tokens[t], one).IsError()) Fail("search");
                    if (t == 0) ids = one; else (void)ids.Intersect(one);
                }
            });
        }
        double scanTotal = 0;
        for (int i = 0; i < kScanQueries; ++i) {
            QTermExpression scanTerm("filename");
            scanTerm.SetValue(std::make_unique<QSimpleValue>(Value(kind, i)));
            scanTotal += Time([&] {
                ResultSet ids;
                (void)search.SearchByFileNameUsingSIMeta(&scanTerm, ids);
            });
        }
        state.SetIterationTime(termTotal);
        state.counters["p50_ms"] = Percentile(term, 0.5) * 1000;
        state.counters["p99_ms"] = Percentile(term, 0.99) * 1000;
        state.counters["vs_engine"] = termTotal / engineTotal;
        state.counters["vs_scan"] = (scanTotal / kScanQueries) / (termTotal / kQueries);
        state.counters["max_hits"] = static_cast<double>(maxHits);
        if (kind != Kind::Infix) continue;

        // SQLite's trigram index answering name LIKE '%abc%' on the same names.
        sqlite3* db = nullptr;
        const std::string path = DbDir() + "/trigram.db";
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "CREATE VIRTUAL TABLE names USING fts5(name, tokenize='trigram');BEGIN", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            Fail(sqlite3_errmsg(db));
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO names(rowid, name) VALUES(?, ?)", -1, &insert, nullptr);
        for (const auto& [id, name] : Fix().names) {
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(id));
            sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) Fail(sqlite3_errmsg(db));
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
        sqlite3_stmt* query = nullptr;
        sqlite3_prepare_v2(db, "SELECT rowid FROM names WHERE name LIKE ?", -1, &query, nullptr);
        double sqliteTotal = 0;
        for (int i = 0; i < kQueries; ++i) {
            std::string like = Value(kind, i);
            std::replace(like.begin(), like.end(), '*', '%');
            sqliteTotal += Time([&] {
                sqlite3_bind_text(query, 1, like.c_str(), -1, SQLITE_TRANSIENT);
                uint64_t sink = 0;
                while (sqlite3_step(query) == SQLITE_ROW) sink += static_cast<uint64_t>(sqlite3_column_int64(query, 0));
                sqlite3_reset(query);
                benchmark::DoNotOptimize(sink);
            });
        }
        sqlite3_finalize(query);
        sqlite3_close(db);
        state.counters["vs_sqlite_trigram"] = termTotal / sqliteTotal;
    }
}
BENCHMARK(BM_NameSearch)->DenseRange(0, 2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MatchAllAndExtension(benchmark::State& state) {
    FSViewSearch search(&Fix().view);
    for (auto _ : state) {
        double best = 0;
        for (int r = 0; r < 3; ++r) {
            const double s = TimeQuery(search, "filename:* AND ext:pdf");
            if (r == 0 || s < best) best = s;
        }
        state.SetIterationTime(best);
        state.counters["ms"] = best * 1000;
    }
}
BENCHMARK(BM_MatchAllAndExtension)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Directories(benchmark::State& state) {
    FSView& view = Fix().view;
    FSViewSearch search(&view);
    const std::string pattern = "/big/d1/s2*/x3*";
    for (auto _ : state) {
        double ancestor = 0;
        double path = 0;
        double term = 0;
        double scan = 0;
        for (int r = 0; r < 3; ++r) {
            const double a = TimeQuery(search, "ancestor:/big");
            const double p = TimeQuery(search, "path:/big/d1/s1*/*.pdf");
            std::vector<uint32_t> ids;
            const double t = Time([&] { (void)search.FindMatchingDirectories(pattern, ids); });
            // The plain way: every stored path through the same matcher.
            uint64_t matched = 0;
            const double s = Time([&] {
                TPathMatch matcher;
                matcher.caseSensitive();
                (void)matcher.initialize(pattern.c_str(), true, false);
                for (DirectoryTableCursor c = view.GetDirectoryTable().Scan(TCursorForward); c.IsOK(); c++) {
                    matched += matcher.match(c.GetDirectory()) ? 1 : 0;
                }
            });
            if (matched != ids.size()) Fail("directory scan disagrees");
            if (r == 0 || a < ancestor) ancestor = a;
            if (r == 0 || p < path) path = p;
            if (r == 0 || t < term) term = t;
            if (r == 0 || s < scan) scan = s;
        }
        state.SetIterationTime(ancestor);
        state.counters["ancestor_ms"] = ancestor * 1000;
        state.counters["path_ms"] = path * 1000;
        state.counters["dirs_vs_scan"] = scan / term;
    }
}
BENCHMARK(BM_Directories)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    std::printf("file versions: %llu, names: %llu\n", static_cast<unsigned long long>(Files()),
                static_cast<unsigned long long>(Names()));
    std::vector<Bench::Figure> figures;
    const char* kinds[] = {"exact", "prefix", "infix"};
    for (int k = 0; k < 3; ++k) {
        const std::string run = "BM_NameSearch/" + std::to_string(k) + "/iterations:1/manual_time";
        const std::string name = std::string("search_name_") + kinds[k];
        figures.push_back({run, "p50_ms", name + "_p50", "ms", 1});
        figures.push_back({run, "p99_ms", name + "_p99", "ms", 1});
        figures.push_back({run, "vs_engine", name + "_vs_engine", "x", 1});
        figures.push_back({run, "vs_scan", name + "_vs_scan", "x", 1});
        figures.push_back({run, "max_hits", name + "_max_hits", "ids", 1});
    }
    figures.push_back({"BM_NameSearch/2/iterations:1/manual_time", "vs_sqlite_trigram",
                       "search_infix_vs_sqlite_trigram", "x", 1});
    const char* all = "BM_MatchAllAndExtension/iterations:1/manual_time";
    const char* dirs = "BM_Directories/iterations:1/manual_time";
    figures.insert(figures.end(), {{all, "ms", "search_match_all_and_ext", "ms", 1},
                                   {dirs, "ancestor_ms", "search_ancestor_10k_dirs", "ms", 1},
                                   {dirs, "path_ms", "search_path_wildcard", "ms", 1},
                                   {dirs, "dirs_vs_scan", "search_dirs_vs_scan", "x", 1},
                                   {"BM_LargeResult/iterations:1/manual_time", "mb", "search_result_10m_ids_mb",
                                    "MB", 1}});
    return Bench::RunWithFigures(argc, argv, figures);
}
