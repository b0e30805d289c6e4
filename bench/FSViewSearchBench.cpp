// File-system search: selective name searches (exact, prefix, infix) against
// the bare engine searches of the same keys, the dictionary-scan path and
// SQLite's trigram index; match-all with an extension; the directory terms
// and the directory pattern search against a plain scan; the memory of a
// large result. Then the attribute terms (times, sizes, archive files,
// owners, access) against plain scans of the tables they stand for, the bare
// engine calls they make, and SQLite.
//
// Workload (I2_BENCH_SCALE=N multiplies it): N x 20,000 file versions with
// N x 100 distinct names of eight letters and an extension (about 200
// versions a name), in 10,204 folders: /big, four folders below it, 50 below
// each of those and 50 below each of those. Each file version has a
// modification time and a change time spread over 1,000 days, a size spread
// over 800 size buckets (100 MiB), one of N x 2,000 archive files (created a
// minute apart), an owner among 200 users (one in twenty named "al..."), and
// access entries allowing one and denying another of 1,000 trustees. Filled
// as ingestion leaves a view (records and accelerator keys), then flushed.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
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
#include "platform/msg/IdxMetadata.pb.h"
#include "platform/msg/XRMessageBase.h"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;
using Bench::Seconds;

// Each selective kind runs 40 different values, and each is timed on its own so that Percentile
// can give p50 and p99 over them.
constexpr int kQueries = 40;      // selective queries of each kind
// Only the first three values of each kind go through the dictionary scan. vs_scan compares the
// average time per query on each side, so the unequal counts cancel.
constexpr int kScanQueries = 3;   // of them through the dictionary scan
// The tree below /big has 4 top folders, 4 x 50 = 200 middle folders and 4 x 50 x 50 = 10,000 leaf
// folders. Files are placed only in the leaves.
constexpr uint32_t kTop = 4;
constexpr uint32_t kMiddle = 50;
constexpr uint32_t kLeaves = 50;
// File n takes extension n % 5. Because Names() is a multiple of 5, the word index n % Names()
// fixes n % 5, so each word always carries the same extension.
const char* const kExtensions[] = {"pdf", "txt", "doc", "jpg", "c"};

// The workload grows linearly with the scale. At scale 1 there are 20,000 file versions over 100
// names, about 200 versions per name.
uint64_t Files() { return 20000 * Bench::Scale(); }
uint64_t Names() { return 100 * Bench::Scale(); }
// The database lives under the bench directory. The fixture removes it before building and again
// on destruction.
std::string DbDir() { return Bench::Dir() + "/fssearch_db"; }

using Bench::Fail;

// Eight letters, a fixed spread function of k.
std::string Word(uint64_t k) {
    // The eight letters are the eight lowest base-26 digits of the mixed value, lowest digit
    // first. For example, x % 26 == 0 gives an 'a' as the first letter. 26^8 is about 2.1e11, so
    // only the low part of the 64-bit mix matters.
    uint64_t x = Bench::Mix(k);
    std::string word;
    for (int i = 0; i < 8; ++i, x /= 26) word.push_back(static_cast<char>('a' + x % 26));
    return word;
}
// File n's name is the word of n % Names() plus its extension. Different n with the same residue
// share a name, which is what gives each name its roughly 200 versions.
std::string FileName(uint64_t n) { return Word(n % Names()) + "." + kExtensions[n % std::size(kExtensions)]; }

// The attributes of file n.
constexpr uint64_t kDay = 86400;
// kEpoch is 19,000 days of 86,400 seconds, 1,641,600,000 seconds. Every time value in the workload
// lies in [kEpoch, kEpoch + 1000 days).
constexpr uint64_t kEpoch = 19000 * kDay;  // the first day of the history
constexpr uint64_t kDays = 1000;
// Sizes fall into 800 buckets of 128 KiB, 102,400 KiB or 100 MiB in all. A size's bucket is size /
// kSizeBucket.
constexpr uint64_t kSizeBucket = 128 * 1024;
constexpr uint64_t kSizeBuckets = 800;
constexpr uint32_t kUsers = 200;
constexpr uint32_t kTrustees = 1000;
// Archive file ids run from 100 to 100 + Afiles() - 1. Afile() and the archive-file table in the
// fixture both use this base, so they agree.
constexpr uint32_t kFirstAfile = 100;
uint64_t Afiles() { return 2000 * Bench::Scale(); }
// Archive file k is created k minutes after kEpoch. For example, k = 2000 gives kEpoch + 120,000.
uint64_t AfileCreated(uint64_t k) { return kEpoch + k * 60; }
// Each attribute mixes n with its own constant, so a file's modification time, change time, size,
// archive file, owner and trustees are separate draws. The modulo spreads them over 86,400,000
// seconds.
uint64_t ModTime(uint64_t n) { return kEpoch + Bench::Mix(n ^ 0x6d74696d65ull) % (kDays * kDay); }
uint64_t ChangeTime(uint64_t n) { return kEpoch + Bench::Mix(n ^ 0x6374696d65ull) % (kDays * kDay); }
// The size is in [0, 800 x 131,072), so every size lies in one of the 800 buckets.
uint64_t Size(uint64_t n) { return Bench::Mix(n ^ 0x73697a65ull) % (kSizeBuckets * kSizeBucket); }
// The archive file id lies in [100, 100 + Afiles()), so it always names a record that the fixture
// writes.
uint32_t Afile(uint64_t n) { return kFirstAfile + static_cast<uint32_t>(Bench::Mix(n ^ 0x6166696c65ull) % Afiles()); }
std::string User(uint64_t n) {
    // k picks one of 200 users. The 10 values with k % 20 == 0 (0, 20, ..., 180) get the "al"
    // prefix and the rest get "u". The owner word is Word(k + 1000).
    const uint64_t k = Bench::Mix(n ^ 0x75736572ull) % kUsers;
    return (k % 20 == 0 ? "al" : "u") + Word(k + 1000);
}
// A trustee is "S" followed by its number, from S0 to S999.
std::string Trustee(uint64_t k) { return "S" + std::to_string(k); }
std::string Descriptor(uint64_t n) {
    // The descriptor text has the form A<Sa|1>D<Sb|1>. The allowed trustee a and the denied
    // trustee b are separate draws, so they can coincide.
    return "A<" + Trustee(Bench::Mix(n ^ 0x616c6c6f77ull) % kTrustees) + "|1>D<" +
           Trustee(Bench::Mix(n ^ 0x64656e79ull) % kTrustees) + "|1>";
}

// File n's metadata, its keys fed and its record stored as ingestion does.
void AddMetadata(FSView& view, uint64_t versionId, uint64_t n) {
    // Only the change time, the owner and group, and the security descriptor go into the message.
    // The modification time, size and archive file are carried by the version row that the
    // fixture's add lambda writes.
    IdxMetadata::IdxMetaData metadata;
    metadata.mutable_attributes()->set_change_time(static_cast<int64_t>(ChangeTime(n)));
    auto* owner = metadata.mutable_owner()->mutable_owner_and_times();
    owner->set_user_name(User(n));
    // The group cycles through 20 names by n % 20.
    owner->set_group_name("g" + std::to_string(n % 20));
    metadata.mutable_security()->set_descriptor_text(Descriptor(n));
    // The accelerator keys are fed from the message before its record is stored. Any error aborts
    // the whole run through Fail.
    if (view.AddInMetadataAccelerators(versionId, &metadata, false).IsError()) Fail("metadata keys");
    BinaryBuffer bytes;
    // The serialized message becomes one record of the metadata table, keyed by the version id.
    // AddRecord returning anything but 0 is treated as a failure.
    if (SerializeBinary(metadata, bytes).IsError() ||
        view.GetMetaDataTable().GetWriter()->SetValues(versionId, bytes.getBuffer(), bytes.getBufferSize()).IsError() ||
        view.GetMetaDataTable().AddRecord() != 0)
        Fail("metadata record");
}

// The fixture builds the whole database once, in this order: the archive files, the folder tree,
// the files, the name dictionary, then the index rebuild and the accelerator flush.
struct Fixture {
    Fixture() {
        (void)CKoDirectory::Remove(DbDir(), true, false);
        DbViewProps settings;
        // The common view holds the archive-file table and the unique-id dictionary. It is
        // attached to the file-system view before that view is created.
        if (jobs.Create(DbDir() + "/common", settings).IsError()) Fail("job view");
        view.SetCommonView(&jobs);
        if (view.Create(DbDir() + "/fs", settings).IsError()) Fail("create");
        // Node and version indexing stay off during the bulk load and are rebuilt once, after
        // every row is in.
        if (view.GetNodeTable().SuspendIndexing() != 0 || view.GetVersionTable().SuspendIndexing() != 0)
            Fail("suspend");
        Test::SearchViewWriter writer(view);
        // Both counters are pre-incremented by add, so the first node and the first version both
        // get id 1.
        uint32_t node = 0;
        uint64_t version = 0;
        // Archive file k gets id 100 + k and creation time AfileCreated(k). AfileTimes and the
        // timerange comparison rely on exactly these values.
        for (uint64_t k = 0; k < Afiles(); ++k) {
            jobs.GetArchiveFileTable()->GetWriter()->SetValues(0, static_cast<uint32_t>(kFirstAfile + k), 5000 + k, 64,
                                                               AfileCreated(k), 0, 7, 1, 0);
            if (jobs.GetArchiveFileTable()->AddRecord() != 0) Fail("archive file");
        }
        // A file's version carries the attributes of file `n`.
        auto add = [&](uint32_t parent, const std::string& path, const std::string& name, bool folder,
                       uint64_t n = 0) {
            // Each call adds one node and one version of it. A folder gets the folder bit and no
            // attributes or metadata. A file gets the modification time, size and archive file of
            // workload file n.
            Test::SearchItem item;
            // Since every add increments both counters once, each item's version id equals its
            // node id. The root is node 1, which is why /big is given parent 1.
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
            if (!folder) {
                row.modTime = ModTime(n);
                row.size = Size(n);
                row.afile = Afile(n);
            }
            // The version is written only if the item was written. Either error aborts the run.
            if (!err.IsError()) err = writer.AddVersion(row);
            if (err.IsError()) Fail("add", err);
            // The metadata is stored after the version so that it carries the same version id.
            if (!folder) AddMetadata(view, row.versionId, n);
            return item.nodeId;
        };
        (void)add(0, "/", "", true);
        // /big is node 2. The later ancestor:/big query covers every folder and file below it.
        const uint32_t big = add(1, "/big", "big", true);
        for (uint32_t t = 0; t < kTop; ++t) {
            const std::string top = "/big/d" + std::to_string(t);
            const uint32_t topNode = add(big, top, "d" + std::to_string(t), true);
            for (uint32_t m = 0; m < kMiddle; ++m) {
                const std::string middle = top + "/s" + std::to_string(m);
                const uint32_t middleNode = add(topNode, middle, "s" + std::to_string(m), true);
                for (uint32_t l = 0; l < kLeaves; ++l) {
                    const std::string leaf = middle + "/x" + std::to_string(l);
                    // All 10,000 leaf folders are collected with their paths, and files are placed
                    // only among them.
                    leaves.push_back({add(middleNode, leaf, "x" + std::to_string(l), true), leaf});
                }
            }
        }
        for (uint64_t n = 0; n < Files(); ++n) {
            // Leaf folder Mix(n) % 10,000 receives file n.
            const auto& [parent, path] = leaves[Bench::Mix(n) % leaves.size()];
            const std::string name = FileName(n);
            // version + 1 is the id that the next add assigns. The names table therefore pairs
            // each file's version id with its base name, and the SQLite tables reuse these ids as
            // rowids.
            names.push_back({version + 1, name});
            (void)add(parent, path + "/" + name + "_" + std::to_string(n), name, false, n);
        }
        // Each distinct name's dictionary id is fetched once. nameById maps the id back to the
        // name so the 3-way scan can test names without reading the dictionary. Ids that never
        // receive a name keep an empty string.
        std::unordered_set<std::string> seen;
        for (const auto& [id, name] : names) {
            if (!seen.insert(name).second) continue;
            uint32_t nameId = 0;
            if (view.GenerateBaseNameId(name, nameId, false).IsError()) Fail("name id");
            // The vector grows to hold the largest id seen so far.
            if (nameId >= nameById.size()) nameById.resize(nameId + 1);
            nameById[nameId] = name;
        }
        // The node and version tables are reindexed in one pass now that the load is complete.
        if (view.GetNodeTable().ResumeIndexingAndRebuild() != 0 ||
            view.GetVersionTable().ResumeIndexingAndRebuild() != 0)
            Fail("index");
        // The accelerator keys are flushed so that the searches in the benchmarks find them.
        if (view.FlushAccelerators().IsError()) Fail("flush");
    }
    // The views are closed before their directory is removed.
    ~Fixture() {
        (void)view.Close(true);
        (void)jobs.Close(true);
        (void)CKoDirectory::Remove(DbDir(), true, false);
    }
    CommonView jobs;
    FSView view;
    // These are the 10,000 leaf folders, each as its node id and full path.
    std::vector<std::pair<uint32_t, std::string>> leaves;      // node, path
    std::vector<std::pair<uint64_t, std::string>> names;       // version id, base name of the files
    std::vector<std::string> nameById;                          // base names of the files by dictionary id
};
// The fixture is a function-local static, so it is built on the first call. BM_LargeResult is
// registered first and never calls Fix(), so its memory peak is measured before the database
// exists.
Fixture& Fix() {
    static Fixture fixture;
    return fixture;
}

// The vector is taken by value and sorted, and the value at index floor(p x n) is returned,
// clamped to n - 1. Callers pass 40 or 15 values. With 40 values, p = 0.5 picks index 20 and p =
// 0.99 picks index 39, the largest. With 15 values, p = 0.5 picks index 7, the middle value.
double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Seconds of one evaluation of the query; its answer's size into `hits`.
double TimeQuery(FSViewSearch& search, const std::string& query, uint64_t* hits = nullptr) {
    // Parsing happens before the clock starts, so only Evaluate is timed.
    QueryParser parser(query);
    std::unique_ptr<QExpression> tree = parser.QParse(0);
    ResultSet result;
    const auto start = Clock::now();
    CKoError err = search.Evaluate(tree.get(), result, nullptr);
    const double s = Seconds(start);
    if (err.IsError()) Fail(query.c_str(), err);
    // The hit count is the size of the result set. Measure sums these counts over its queries.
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
// Query i takes the word of Mix(i + 77) % Names(), so every value is built from a word that names
// files. For a word "abcdefgh", Exact gives "abcdefgh." plus extension i % 5, Prefix gives "abc*"
// and Infix gives "*defg*", letters four to seven.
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
    // VmHWM in /proc/self/status is the process's peak resident size in kB. If the file cannot be
    // opened, the result is 0.
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    uint64_t kb = 0;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        // strtoull skips the spaces after "VmHWM:" and stops at " kB".
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtoull(line + 6, nullptr, 10);
    }
    if (status != nullptr) std::fclose(status);
    return kb * 1024;
}

// Runs before the fixture is built, so that the peak it raises is its own:
// ten million ids as a search leaves them (every third version of thirty
// million), then walked.
void BM_LargeResult(benchmark::State& state) {
    // Ids 3, 6, ..., 30,000,000 are 10,000,000 ascending ids. The counter records how far the peak
    // resident size rose while they were held, which is why this benchmark must run before
    // anything else raises the peak.
    for (auto _ : state) {
        const uint64_t before = PeakBytes();
        const auto start = Clock::now();
        uint64_t sink = 0;
        {
            ResultSet result;
            for (uint64_t id = 3; id <= 30000000; id += 3) result.Add(id);
            // Every id is read back through the iterator, and the sum is kept live by
            // DoNotOptimize so the walk cannot be dropped.
            for (auto it = result.begin(); it != result.end(); ++it) sink += *it;
        }
        benchmark::DoNotOptimize(sink);
        state.SetIterationTime(Seconds(start));
        state.counters["mb"] = static_cast<double>(PeakBytes() - before) / (1024.0 * 1024.0);
    }
}
// With manual time, the reported time is only what SetIterationTime receives. A single iteration
// keeps each benchmark to one pass.
BENCHMARK(BM_LargeResult)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NameSearch(benchmark::State& state) {
    // Arguments 0, 1 and 2 map to Exact, Prefix and Infix in their declared order.
    const Kind kind = static_cast<Kind>(state.range(0));
    FSView& view = Fix().view;
    FnameSearchAccelerator& fname = view.GetCache()->GetFileNameAccelerator();
    FSViewSearch search(&view);
    // Warm: the accelerator's kept read files and the name cache.
    for (int i = 0; i < kQueries; ++i) (void)TimeQuery(search, "filename:" + Value(kind, i));
    for (auto _ : state) {
        // Each of the 40 term times is kept for the percentiles. Their sum becomes the iteration
        // time.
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
                    // The qualified call runs SearchAccelerator's own Search rather than an
                    // override in the derived class.
                    if (fname.SearchAccelerator::Search(tokens[t], one).IsError()) Fail("search");
                    if (t == 0) ids = one; else (void)ids.Intersect(one);
                }
            });
        }
        // The dictionary-scan path gets the term object directly. For example, 3 scans taking 0.3
        // s against 40 terms taking 0.04 s gives vs_scan = 0.1 / 0.001 = 100.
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
        // Both sides are divided by their own query count before the ratio is taken.
        state.counters["vs_scan"] = (scanTotal / kScanQueries) / (termTotal / kQueries);
        state.counters["max_hits"] = static_cast<double>(maxHits);
        // Only the infix kind is compared with SQLite.
        if (kind != Kind::Infix) continue;

        // SQLite's trigram index answering name LIKE '%abc%' on the same names.
        sqlite3* db = nullptr;
        const std::string path = DbDir() + "/trigram.db";
        // FTS5's trigram tokenizer lets LIKE with a pattern of at least three characters use the
        // index. The BEGIN in the same call opens one transaction, so all the inserts commit
        // together at the COMMIT.
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "CREATE VIRTUAL TABLE names USING fts5(name, tokenize='trigram');BEGIN", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            Fail(sqlite3_errmsg(db));
        sqlite3_stmt* insert = nullptr;
        // There is one row per file version, with the version id as its rowid. The index therefore
        // holds Files() rows, not only the distinct names.
        sqlite3_prepare_v2(db, "INSERT INTO names(rowid, name) VALUES(?, ?)", -1, &insert, nullptr);
        for (const auto& [id, name] : Fix().names) {
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(id));
            // SQLITE_STATIC is enough because the name outlives the step that reads it.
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
            // The engine's wildcard becomes LIKE's, so "*defg*" becomes "%defg%".
            std::replace(like.begin(), like.end(), '*', '%');
            sqliteTotal += Time([&] {
                // SQLITE_TRANSIENT makes SQLite copy the text. Binding happens inside the timed
                // call, so its cost counts.
                sqlite3_bind_text(query, 1, like.c_str(), -1, SQLITE_TRANSIENT);
                uint64_t sink = 0;
                while (sqlite3_step(query) == SQLITE_ROW) sink += static_cast<uint64_t>(sqlite3_column_int64(query, 0));
                sqlite3_reset(query);
                benchmark::DoNotOptimize(sink);
            });
        }
        sqlite3_finalize(query);
        sqlite3_close(db);
        // The ratio is the engine's time over SQLite's time, so a value below 1 means the engine
        // was faster.
        state.counters["vs_sqlite_trigram"] = termTotal / sqliteTotal;
    }
}
// DenseRange(0, 2) produces the runs BM_NameSearch/0, /1 and /2. main looks up their counters by
// exactly these names.
BENCHMARK(BM_NameSearch)->DenseRange(0, 2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MatchAllAndExtension(benchmark::State& state) {
    FSViewSearch search(&Fix().view);
    for (auto _ : state) {
        double best = 0;
        for (int r = 0; r < 3; ++r) {
            // Three runs are made and the fastest is kept. The first run seeds best.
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
    // Under /big/d1, the middle names beginning with s2 are s2 and s20 to s29, and the leaf names
    // beginning with x3 are x3 and x30 to x39.
    const std::string pattern = "/big/d1/s2*/x3*";
    for (auto _ : state) {
        double ancestor = 0;
        double path = 0;
        double term = 0;
        double scan = 0;
        // Best of ten: single searches of a fraction of a millisecond.
        for (int r = 0; r < 10; ++r) {
            const double a = TimeQuery(search, "ancestor:/big");
            // This query mixes a wildcard folder with a file pattern: .pdf files in the leaves of
            // the middle folders under /big/d1 whose names begin with s1.
            const double p = TimeQuery(search, "path:/big/d1/s1*/*.pdf");
            std::vector<uint32_t> ids;
            // FindMatchingDirectories fills ids with the matching directories. Only its time and
            // the size of ids are used.
            const double t = Time([&] { (void)search.FindMatchingDirectories(pattern, ids); });
            // The plain way: every stored path through the same matcher.
            uint64_t matched = 0;
            const double s = Time([&] {
                // The matcher is set up the same way for every run and tested on every stored
                // directory path.
                TPathMatch matcher;
                matcher.caseSensitive();
                (void)matcher.initialize(pattern.c_str(), true, false);
                for (DirectoryTableCursor c = view.GetDirectoryTable().Scan(TCursorForward); c.IsOK(); c++) {
                    matched += matcher.match(c.GetDirectory()) ? 1 : 0;
                }
            });
            // Disagreement between the search and the scan aborts the run, so the ratio compares
            // two ways of getting the same answer.
            if (matched != ids.size()) Fail("directory scan disagrees");
            // Each of the four timings keeps its own best over the ten runs. The first run seeds
            // them.
            if (r == 0 || a < ancestor) ancestor = a;
            if (r == 0 || p < path) path = p;
            if (r == 0 || t < term) term = t;
            if (r == 0 || s < scan) scan = s;
        }
        // The benchmark's reported time is the best ancestor search. The other figures are
        // counters.
        state.SetIterationTime(ancestor);
        state.counters["ancestor_ms"] = ancestor * 1000;
        state.counters["path_ms"] = path * 1000;
        // dirs_vs_scan is the scan time over the search time, so above 1 means the search was
        // faster.
        state.counters["dirs_vs_scan"] = scan / term;
    }
}
BENCHMARK(BM_Directories)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The attribute terms. Each latency is the median of kAttributeRuns queries
// of the kind, each with other bounds; each comparison runs the same queries
// both ways and checks that both give the same number of versions.
constexpr int kAttributeRuns = 15;

// Both bounds are included. For example, Range(5, 9) gives "[5 TO 9]", which Bounds reads back as
// {5, 9}.
std::string Range(uint64_t low, uint64_t high) {
    return "[" + std::to_string(low) + " TO " + std::to_string(high) + "]";
}
// A range of `length` values starting `start` into the history, not aligned
// on buckets, so that both boundary buckets are rechecked.
std::string TimeRange(uint64_t start, uint64_t length) {
    // The range starts one hour past a day boundary. For example, TimeRange(0, kDay) is [kEpoch +
    // 3600 TO kEpoch + 89,999], which covers parts of the first two days.
    return Range(kEpoch + start + 3600, kEpoch + start + 3600 + length - 1);
}
std::string SizeRange(uint64_t start, uint64_t length) {
    // The range starts a third of a bucket in: 131,072 / 3 = 43,690. For example, SizeRange(0,
    // kSizeBucket) is [43,690 TO 174,761], which covers parts of buckets 0 and 1.
    return Range(start + kSizeBucket / 3, start + kSizeBucket / 3 + length - 1);
}
// The k-th of the 100 trustees of query i.
std::string ListedTrustee(int i, uint64_t k) { return Trustee((static_cast<uint64_t>(i) * 37 + k) % kTrustees); }
std::string TrusteeList(int i) {
    std::string list = "{";
    // The list has the form {S0,S1,...}, with a comma before every entry but the first.
    for (uint64_t k = 0; k < 100; ++k) list += (k == 0 ? "" : ",") + ListedTrustee(i, k);
    return list + "}";
}
// Ranges of one percent of the versions: 10 days, 8 size buckets.
std::string PercentTimes(int i) { return TimeRange(static_cast<uint64_t>(i) * 61 * kDay, 10 * kDay); }
// 8 of 800 buckets is 1%. Query i starts at bucket 50i, and i = 14 ends at bucket 708, below 800.
std::string PercentSizes(int i) { return SizeRange(static_cast<uint64_t>(i) * 50 * kSizeBucket, 8 * kSizeBucket); }
// The afile creation times that select one percent of the archive files.
std::pair<uint64_t, uint64_t> AfileTimes(int i) {
    // At scale 1, Afiles() is 2000, so i = 3 gives first = 400 and a span of 20 archive files. The
    // bounds are [kEpoch + 24,000, kEpoch + 25,199], which select the files with ids 500 to 519.
    const uint64_t first = static_cast<uint64_t>(i) * Afiles() / kAttributeRuns;
    return {AfileCreated(first), AfileCreated(first + Afiles() / 100) - 1};
}
std::string ThreeWay(int i, std::string* letter = nullptr) {
    // The letter is the first letter of Word(i + 5). The query asks for names with a token
    // starting with it, a 30-day mtime window from day 40i, and sizes outside a 40-bucket range
    // (5%) from bucket 20i.
    const std::string first = Word(static_cast<uint64_t>(i) + 5).substr(0, 1);
    if (letter != nullptr) *letter = first;
    return "filename:" + first + "* AND mtime:" + TimeRange(static_cast<uint64_t>(i) * 40 * kDay, 30 * kDay) +
           " AND_NOTIN size:" + SizeRange(static_cast<uint64_t>(i) * 20 * kSizeBucket, 40 * kSizeBucket);
}
// A one-token pattern "x*" selects the names with a token (a part between
// dots) that starts with x.
bool AnyTokenStartsWith(const std::string& name, char first) {
    // at moves to one past the next dot. The check at the end of the loop stops before find
    // returns npos, because npos + 1 would wrap to 0. With "abcdefgh.pdf": 'p' fails at 0 and
    // matches at 9, while 'z' fails at 0 and 9 and then breaks. An empty name never enters the
    // loop and gives false.
    for (size_t at = 0; at < name.size(); at = name.find('.', at) + 1) {
        if (name[at] == first) return true;
        if (name.find('.', at) == std::string::npos) break;
    }
    return false;
}
// The bounds of a range text.
std::pair<uint64_t, uint64_t> Bounds(const std::string& range) {
    // For "[5 TO 9]", to is 2, so substr(1, 1) is "5" and substr(6) is "9]". stoull stops at the
    // ']'.
    const size_t to = range.find(" TO ");
    return {std::stoull(range.substr(1, to - 1)), std::stoull(range.substr(to + 4))};
}

// Medians of the queries `query(i)`, i < kAttributeRuns, and the sum of their times.
struct Latency {
    // p50 is the median of the 15 times. total is their sum, and hits is the sum of the 15 hit
    // counts, which the scan comparisons match against.
    double p50 = 0;
    double total = 0;
    uint64_t hits = 0;
};
template <class Query> Latency Measure(FSViewSearch& search, Query query) {
    std::vector<double> times;
    Latency latency;
    for (int i = 0; i < kAttributeRuns; ++i) {
        uint64_t hits = 0;
        times.push_back(TimeQuery(search, query(i), &hits));
        latency.total += times.back();
        latency.hits += hits;
    }
    latency.p50 = Percentile(times, 0.5);
    return latency;
}

// Versions of the version table a predicate accepts, read record by record.
template <class Keep> uint64_t ScanVersions(FSView& view, Keep keep) {
    uint64_t hits = 0;
    // Every record of the version table is read, folders included. The predicate sees the cursor
    // at each record.
    for (VersionTableCursor c = view.GetVersionTable().Scan(TCursorForward); c.IsOK(); c++) hits += keep(c) ? 1 : 0;
    return hits;
}

void BM_AttributeTerms(benchmark::State& state) {
    Fixture& fix = Fix();
    FSView& view = fix.view;
    // The cache gives the bare accelerators that the engine comparisons call directly.
    FSViewCache& cache = *view.GetCache();
    FSViewSearch search(&view);
    for (auto _ : state) {
        // Warm the accelerators' kept files and the tables' pages.
        (void)TimeQuery(search, "mtime:" + TimeRange(0, kDays * kDay) + " AND size:" + SizeRange(0, kSizeBucket));
        // Each run measures one day (offset by an hour) starting at day 61i.
        const auto mtimeDay = Measure(search, [](int i) { return "mtime:" + TimeRange(i * 61 * kDay, kDay); });
        // Each run measures a 1000-day window starting only 3i seconds plus an hour into the
        // history, so it covers nearly every file version.
        const auto mtimeAll = Measure(search, [](int i) { return "mtime:" + TimeRange(i * 3, kDays * kDay); });
        const auto size = Measure(search, [](int i) { return "size:" + PercentSizes(i); });
        const auto change = Measure(search, [](int i) { return "changetime:" + TimeRange(i * 61 * kDay, kDay); });
        // timerange selects the versions whose archive file was created within the bounds, which
        // cover 1% of the archive files.
        const auto timerange = Measure(search, [](int i) {
            const auto bounds = AfileTimes(i);
            const auto low = bounds.first;
            const auto high = bounds.second;
            return "timerange:" + Range(low, high);
        });
        const auto acl = Measure(search, [](int i) { return "acl_check:" + TrusteeList(i); });
        // All 15 runs use the same query, so the median is taken over repeats of it.
        const auto user = Measure(search, [](int) { return std::string("username:Al*"); });
        const auto threeWay = Measure(search, [](int i) { return ThreeWay(i); });
        state.counters["mtime_1day_ms"] = mtimeDay.p50 * 1000;
        state.counters["mtime_1000days_ms"] = mtimeAll.p50 * 1000;
        state.counters["size_range_ms"] = size.p50 * 1000;
        state.counters["changetime_ms"] = change.p50 * 1000;
        state.counters["timerange_ms"] = timerange.p50 * 1000;
        state.counters["acl_ms"] = acl.p50 * 1000;
        state.counters["username_ms"] = user.p50 * 1000;
        state.counters["3way_ms"] = threeWay.p50 * 1000;

        // mtime and size ranges of one percent of the versions against a scan
        // testing the same bounds on every record.
        const auto mtime1 = Measure(search, [](int i) { return "mtime:" + PercentTimes(i); });
        uint64_t scanHits = 0;
        const double attrScan = Time([&] {
            for (int i = 0; i < kAttributeRuns; ++i) {
                // Plain variables, not structured bindings: clang 14 cannot capture those
                // in the lambdas below.
                const auto mRange = Bounds(PercentTimes(i));
                const auto mLow = mRange.first;
                const auto mHigh = mRange.second;
                // Each query's bounds are recovered from its own range text, so the scan tests
                // exactly the numbers that the term received.
                scanHits += ScanVersions(view, [&](const VersionTableCursor& c) {
                    return mLow <= c.GetModTime() && c.GetModTime() <= mHigh;
                });
                const auto sRange = Bounds(PercentSizes(i));
                const auto sLow = sRange.first;
                const auto sHigh = sRange.second;
                scanHits += ScanVersions(view, [&](const VersionTableCursor& c) {
                    return sLow <= c.GetAppSize() && c.GetAppSize() <= sHigh;
                });
            }
        });
        // The scan totals must equal the terms' summed hits, or the run aborts.
        if (scanHits != mtime1.hits + size.hits) Fail("attribute scan disagrees");
        // Above 1 means the terms were faster than scanning every record twice per query.
        state.counters["attr_vs_scan"] = attrScan / (mtime1.total + size.total);
        // The versions a 7-day mtime range aligned on days rechecks.
        {
            ResultSet exact;
            ResultSet probable;
            // The accelerator is keyed by day: (kEpoch + 100 days) / kDay = 19,100, so the search
            // asks for days 19,100 to 19,106. The counter reports how many versions came back as
            // probable, needing a recheck.
            const uint64_t low = (kEpoch + 100 * kDay) / kDay;
            if (cache.GetModifiedTimeAccelerator().RangeSearch(low, false, low + 6, false, exact, probable).IsError())
                Fail("mtime range");
            state.counters["recheck_lookups"] = static_cast<double>(probable.Size());
        }

        // Change times against every metadata message decoded.
        scanHits = 0;
        // The change time exists only in the metadata messages, so the plain way is to decode
        // every one of them for each query.
        const double changeScan = Time([&] {
            for (int i = 0; i < kAttributeRuns; ++i) {
                const auto bounds = Bounds(TimeRange(static_cast<uint64_t>(i) * 61 * kDay, kDay));
                const auto low = bounds.first;
                const auto high = bounds.second;
                // This scan reads only the metadata table, which holds one record per file version
                // and none for folders.
                for (auto c = view.GetMetaDataTable().ScanByVersionId(TCursorForward); c.IsOK(); c++) {
                    uint64_t length = 0;
                    const char* bytes = c.GetValue(length);
                    IdxMetadata::IdxMetaData metadata;
                    if (UnserializeBinary(metadata, bytes, length).IsError()) Fail("metadata");
                    const auto t = static_cast<uint64_t>(metadata.attributes().change_time());
                    scanHits += low <= t && t <= high ? 1 : 0;
                }
            }
        });
        // As with the other scans, a mismatch with the term's hit count aborts the run.
        if (scanHits != change.hits) Fail("change-time scan disagrees");
        state.counters["changetime_vs_scan"] = changeScan / change.total;

        // The 3-way query against a scan of the version table (names from
        // memory) and against SQLite with an index on each column.
        scanHits = 0;
        const double threeScan = Time([&] {
            for (int i = 0; i < kAttributeRuns; ++i) {
                std::string letter;
                const std::string query = ThreeWay(i, &letter);
                const auto mRange = Bounds(TimeRange(static_cast<uint64_t>(i) * 40 * kDay, 30 * kDay));
                const auto mLow = mRange.first;
                const auto mHigh = mRange.second;
                const auto sRange =
                    Bounds(SizeRange(static_cast<uint64_t>(i) * 20 * kSizeBucket, 40 * kSizeBucket));
                const auto sLow = sRange.first;
                const auto sHigh = sRange.second;
                scanHits += ScanVersions(view, [&](const VersionTableCursor& c) {
                    const uint32_t nameId = c.GetNameId();
                    // A name id outside nameById, or one with an empty entry, gives false. Folder
                    // versions are rejected this way, since their names were never put into
                    // nameById.
                    return nameId < fix.nameById.size() && AnyTokenStartsWith(fix.nameById[nameId], letter[0]) &&
                           mLow <= c.GetModTime() && c.GetModTime() <= mHigh &&
                           !(sLow <= c.GetAppSize() && c.GetAppSize() <= sHigh);
                });
            }
        });
        if (scanHits != threeWay.hits) Fail("3-way scan disagrees");
        state.counters["3way_vs_scan"] = threeScan / threeWay.total;

        // The table has one row per file version, with the version id as the primary key.
        sqlite3* db = nullptr;
        const std::string path = DbDir() + "/versions.db";
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "CREATE TABLE v(id INTEGER PRIMARY KEY, name TEXT, mtime INTEGER, size INTEGER);BEGIN",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail(sqlite3_errmsg(db));
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?, ?, ?, ?)", -1, &insert, nullptr);
        for (uint64_t n = 0; n < fix.names.size(); ++n) {
            const auto& [id, name] = fix.names[n];
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(id));
            sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_STATIC);
            // names[n] was pushed for file n in order, so ModTime(n) and Size(n) are the same
            // values that the fixture wrote for that version.
            sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(ModTime(n)));
            sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(Size(n)));
            if (sqlite3_step(insert) != SQLITE_DONE) Fail(sqlite3_errmsg(db));
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        // The indexes are built after the load. ANALYZE gathers the statistics SQLite's planner
        // uses to choose among them.
        if (sqlite3_exec(db,
                         "CREATE INDEX v_name ON v(name);CREATE INDEX v_mtime ON v(mtime);"
                         "CREATE INDEX v_size ON v(size);COMMIT;ANALYZE",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail(sqlite3_errmsg(db));
        sqlite3_stmt* query = nullptr;
        // ?1 ("x*") matches a name whose first token starts with the letter, and ?6 ("*.x*")
        // matches a name whose later token does. Together they give the same rule as
        // AnyTokenStartsWith. GLOB compares case-sensitively.
        sqlite3_prepare_v2(db,
                           "SELECT id FROM v WHERE (name GLOB ?1 OR name GLOB ?6) AND mtime BETWEEN ?2 AND ?3 "
                           "AND NOT (size BETWEEN ?4 AND ?5)",
                           -1, &query, nullptr);
        uint64_t sqliteHits = 0;
        const double threeSqlite = Time([&] {
            for (int i = 0; i < kAttributeRuns; ++i) {
                std::string letter;
                (void)ThreeWay(i, &letter);
                const std::string glob = letter + "*";
                const auto mRange = Bounds(TimeRange(static_cast<uint64_t>(i) * 40 * kDay, 30 * kDay));
                const auto mLow = mRange.first;
                const auto mHigh = mRange.second;
                const auto sRange =
                    Bounds(SizeRange(static_cast<uint64_t>(i) * 20 * kSizeBucket, 40 * kSizeBucket));
                const auto sLow = sRange.first;
                const auto sHigh = sRange.second;
                // Parameter 6 is bound after 1 but before 2 to 5. Binding is by number, so the
                // order does not matter.
                const std::string laterToken = "*." + glob;
                sqlite3_bind_text(query, 1, glob.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(query, 6, laterToken.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(query, 2, static_cast<sqlite3_int64>(mLow));
                sqlite3_bind_int64(query, 3, static_cast<sqlite3_int64>(mHigh));
                sqlite3_bind_int64(query, 4, static_cast<sqlite3_int64>(sLow));
                sqlite3_bind_int64(query, 5, static_cast<sqlite3_int64>(sHigh));
                while (sqlite3_step(query) == SQLITE_ROW) ++sqliteHits;
                sqlite3_reset(query);
            }
        });
        sqlite3_finalize(query);
        sqlite3_close(db);
        if (sqliteHits != threeWay.hits) Fail("SQLite 3-way disagrees");
        // The engine's time is divided by SQLite's here, so above 1 means SQLite was faster, the
        // opposite direction from the scan ratios.
        state.counters["3way_vs_sqlite"] = threeWay.total / threeSqlite;

        // "timerange" against the archive-file scan plus one bare search.
        const double timerangeEngine = Time([&] {
            for (int i = 0; i < kAttributeRuns; ++i) {
                const auto bounds = AfileTimes(i);
                const auto low = bounds.first;
                const auto high = bounds.second;
                std::vector<uint64_t> afileIds;
                for (auto a = fix.jobs.GetArchiveFileTable()->Scan(TCursorForward); a.IsOK(); a++) {
                    // Only records with a nonzero valid offset are considered.
                    if (a.GetValidOffset() != 0 && low <= a.GetCreationTime() && a.GetCreationTime() <= high)
                        afileIds.push_back(a.GetAfileId());
                }
                ResultSet ids;
                if (cache.GetArchiveFileAccelerator().Search(afileIds, ids).IsError()) Fail("afile search");
            }
        });
        // The ratio is the term's total time over this bare path, so values near 1 mean the term
        // adds little on top of it.
        state.counters["timerange_vs_engine"] = timerange.total / timerangeEngine;

        // "acl_check" against its dictionary look-ups plus the two bare searches.
        const double aclEngine = Time([&] {
            // Each trustee is looked up in the common view's dictionary. A trustee whose look-up
            // fails is left out, and the found ids are searched once under the allowed prefix and
            // once under the denied prefix.
            for (int i = 0; i < kAttributeRuns; ++i) {
                std::vector<uint64_t> ids;
                for (uint64_t k = 0; k < 100; ++k) {
                    uint32_t id = 0;
                    if (!fix.jobs.GenerateUniqueId(SI_KEY_ACE_SID, ListedTrustee(i, k), true, id, false).IsError())
                        ids.push_back(id);
                }
                ResultSet allowed;
                ResultSet denied;
                PrefixNumKeySearchAccelerator& keys = cache.GetPrefixNumKeyAccelerator();
                if (keys.Search(KEY_PREFIX::ACL_ALLOWED, ids, allowed).IsError() ||
                    keys.Search(KEY_PREFIX::ACL_DENIED, ids, denied).IsError())
                    Fail("acl search");
            }
        });
        state.counters["acl_vs_engine"] = acl.total / aclEngine;
        // The reported time is the 3-way query's total. Every other figure of this benchmark is a
        // counter.
        state.SetIterationTime(threeWay.total);
    }
}
BENCHMARK(BM_AttributeTerms)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The accelerator memory limit is set to 64 MiB, 67,108,864 bytes, before any benchmark runs,
    // so that it applies when the fixture builds its view.
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    std::printf("file versions: %llu, names: %llu\n", static_cast<unsigned long long>(Files()),
                static_cast<unsigned long long>(Names()));
    std::vector<Bench::Figure> figures;
    const char* kinds[] = {"exact", "prefix", "infix"};
    for (int k = 0; k < 3; ++k) {
        // The run name must equal the name Google Benchmark prints: the function, the argument,
        // iterations:1 and manual_time.
        const std::string run = "BM_NameSearch/" + std::to_string(k) + "/iterations:1/manual_time";
        const std::string name = std::string("search_name_") + kinds[k];
        figures.push_back({run, "p50_ms", name + "_p50", "ms", 1});
        figures.push_back({run, "p99_ms", name + "_p99", "ms", 1});
        figures.push_back({run, "vs_engine", name + "_vs_engine", "x", 1});
        figures.push_back({run, "vs_scan", name + "_vs_scan", "x", 1});
        figures.push_back({run, "max_hits", name + "_max_hits", "ids", 1});
    }
    // Only run 2, the infix kind, sets vs_sqlite_trigram.
    figures.push_back({"BM_NameSearch/2/iterations:1/manual_time", "vs_sqlite_trigram",
                       "search_infix_vs_sqlite_trigram", "x", 1});
    const char* all = "BM_MatchAllAndExtension/iterations:1/manual_time";
    const char* dirs = "BM_Directories/iterations:1/manual_time";
    // These figures read the single-run benchmarks, whose names carry no argument.
    figures.insert(figures.end(), {{all, "ms", "search_match_all_and_ext", "ms", 1},
                                   {dirs, "ancestor_ms", "search_ancestor_10k_dirs", "ms", 1},
                                   {dirs, "path_ms", "search_path_wildcard", "ms", 1},
                                   {dirs, "dirs_vs_scan", "search_dirs_vs_scan", "x", 1},
                                   {"BM_LargeResult/iterations:1/manual_time", "mb", "search_result_10m_ids_mb",
                                    "MB", 1}});
    const char* attrs = "BM_AttributeTerms/iterations:1/manual_time";
    for (const char* latency : {"mtime_1day", "mtime_1000days", "size_range", "changetime", "timerange", "acl",
                                "username", "3way"}) {
        // Three latencies get their own printed names. Every other latency prints as "search_"
        // plus its name, so "mtime_1day" reads counter "mtime_1day_ms" and prints as
        // "search_mtime_1day".
        static const std::map<std::string, std::string> printed = {
            {"timerange", "search_timerange_100k_afiles"}, {"acl", "search_acl_100_trustees"},
            {"username", "search_username_wildcard"}};
        const auto p = printed.find(latency);
        figures.push_back({attrs, std::string(latency) + "_ms",
                           p != printed.end() ? p->second : std::string("search_") + latency, "ms", 1});
    }
    // The ratios keep their counter names with a "search_" prefix.
    for (const char* ratio : {"attr_vs_scan", "changetime_vs_scan", "3way_vs_scan", "3way_vs_sqlite",
                              "timerange_vs_engine", "acl_vs_engine"})
        figures.push_back({attrs, ratio, std::string("search_") + ratio, "x", 1});
    figures.push_back({attrs, "recheck_lookups", "search_recheck_lookups", "lookups", 1});
    // The benchmarks run from here, and the listed counters are reported under their printed
    // names.
    return Bench::RunWithFigures(argc, argv, figures);
}
