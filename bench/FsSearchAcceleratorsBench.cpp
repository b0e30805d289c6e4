// File-system accelerator kinds, their searches, the tag store, id-list
// files and the security normal form, each against the raw operations it
// is made of, measured in the same run.
//
//   I2_BENCH_SCALE=N  multiplies the workloads. N=100 gives the full sizes:
//                     10 million versions per kind for the adds, 1 million
//                     distinct names with 10 million postings for the
//                     searches, a tag on 100,000 nodes, 10 million list ids
//   I2_BENCH_DIR      where the files go (default: the current directory)
//
// ACCEL_MAX_MEM is 64 MiB throughout.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/Accelerator/DocIdBlock.h"
#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"
#include "CTreeDatabase/Accelerator/FsSearchAcceleratorsIdList.h"
#include "CTreeDatabase/Accelerator/TagHandler.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSViewSecurity.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/Varint.h"
#include "platform/file/CKoDirectory.h"
#include "platform/file/SafeFileOps.h"
#include "platform/idxsrvutil/MemoryPool.h"
#include "platform/idxutil/ConfigLoader.h"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;

// 64 << 20 is 67,108,864 bytes; main turns it into a decimal string and hands it to the config
// loader before any benchmark is registered or run, so every accelerator built during the runs
// sees the same limit.
constexpr uint64_t kCacheLimit = 64ull << 20;

// Each workload grows linearly with Bench::Scale(): at scale 1 this gives 100,000 versions, 10,000
// names, 1,000 tagged nodes and 100,000 list ids, and at scale 100 the sizes quoted at the top of
// the file.
uint64_t Versions() { return 100000 * Bench::Scale(); }
uint64_t Names() { return 10000 * Bench::Scale(); }
uint64_t TaggedNodes() { return 1000 * Bench::Scale(); }
uint64_t ListIds() { return 100000 * Bench::Scale(); }

// The environment is read on every call, so each FreshDir path follows the current value of
// I2_BENCH_DIR; with the variable unset, paths are relative to the working directory.
std::string Dir() {
    const char* dir = std::getenv("I2_BENCH_DIR");
    return dir != nullptr ? dir : ".";
}

// A function-local static, so it exists from first use. It collects each path FreshDir hands out
// so that main can remove them after the runs; a name made again in a later round is pushed again.
std::vector<std::string>& MadeDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

// A fresh sub-directory of the bench directory, removed at the end.
std::string FreshDir(const std::string& name) {
    // The same name always maps to the same path, so making it again wipes what an earlier round
    // or an earlier run left there. The results of the remove and the create are discarded, and a
    // failure only shows up later when the caller's Create fails.
    const std::string path = Dir() + "/fsaccel_" + name;
    (void)Utils::safeRmDir(path, true, false);
    (void)CKoDirectory::Create(path, true);
    MadeDirs().push_back(path);
    return path;
}

// Wall time elapsed on the steady clock since the given point, as a double in seconds.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Any error prints the step name and the error text to stderr and ends the process with status 1.
// std::exit skips main's cleanup loop, so directories made so far stay on disk.
void Check(const CKoError& err, const char* what) {
    if (err.IsError()) {
        std::fprintf(stderr, "%s failed: %s\n", what, err.AsString().c_str());
        std::exit(1);
    }
}

// ---------------------------------------------------------------------------
// Zipf-like words: word r (from 1) is drawn with weight 1 / r.

class Zipf {
public:
    // Builds the running sums of the weights 1/r for r = 1..n, then divides each by the total so
    // the last entry is exactly 1. Example with n = 3: weights 1, 0.5 and 0.333 have sum 1.833, so
    // the table is 0.545, 0.818, 1.0.
    Zipf(size_t n, uint64_t seed) : m_rng(seed) {
        double sum = 0;
        for (size_t r = 1; r <= n; ++r)
            m_cdf.push_back(sum += 1.0 / static_cast<double>(r));
        for (double& c : m_cdf)
            c /= sum;
    }
    // Draws u in [0, 1) and returns the index of the first cumulative weight not below u. Index 0
    // is rank 1, the most frequent. With the three-entry table above, u = 0.6 gives index 1. The
    // last entry is 1 and u stays below 1, so the result is always a valid index.
    size_t Next() {
        const double u = std::uniform_real_distribution<double>(0, 1)(m_rng);
        return static_cast<size_t>(std::lower_bound(m_cdf.begin(), m_cdf.end(), u) - m_cdf.begin());
    }
    // Hands out the generator so callers can draw other values from the same stream. History
    // interleaves its word draws with size, time and flag draws, so changing the order of any draw
    // changes all data after it.
    std::mt19937_64& Rng() { return m_rng; }

private:
    std::vector<double> m_cdf;
    std::mt19937_64 m_rng;
};

// The fifteen fixed words come first and so take the lowest Zipf ranks: "report" is rank 1 and the
// most frequent word. The rest are random lowercase words from a fixed seed. Duplicates among them
// are not removed. The list is built once, on first call.
const std::vector<std::string>& Words() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w = {"report", "the", "final", "copy", "backup", "image", "data", "reports",
                                      "reporting", "repo", "annual", "invoice", "draft", "notes", "photo"};
        std::mt19937_64 rng(3);
        while (w.size() < 20000) {
            std::string word;
            // n is computed once when the loop starts, so each word has 3 to 9 letters.
            for (size_t k = 0, n = 3 + rng() % 7; k < n; ++k)
                word.push_back(static_cast<char>('a' + rng() % 26));
            w.push_back(word);
        }
        return w;
    }();
    return words;
}

// The order fixes each extension's Zipf rank, so "txt" is drawn most often. Some entries are
// multi-part ("tar.gz") or long ("javascript").
const std::vector<std::string> kExtensions = {"txt", "pdf", "docx", "jpg", "log", "xml", "tar.gz", "png",
                                              "xlsx", "javascript", "h", "cpp", "mp4", "zip", "dat"};

// One stored item version; its index in History() serves as its version id in the add benchmarks.
struct Version {
    std::string name;
    std::string extension;
    uint64_t size;
    uint32_t mtime;
    uint32_t deltime;
    uint32_t user;
    uint32_t atime;
    uint32_t flags;
    uint32_t image;
    uint32_t afile;
};

// Versions of a backup history: Zipf words in names, sizes spread over
// orders of magnitude, times over ten years, a few failed or block-level
// items.
const std::vector<Version>& History() {
    // Built once, on first call, from fixed seeds (11 for words, 12 for extensions). Every round
    // and every benchmark therefore sees identical data, held in memory for the life of the
    // process.
    static const std::vector<Version> versions = [] {
        std::vector<Version> v;
        v.reserve(Versions());
        Zipf words(Words().size(), 11);
        Zipf extensions(kExtensions.size(), 12);
        std::mt19937_64& rng = words.Rng();
        for (uint64_t i = 0; i < Versions(); ++i) {
            Version x;
            // A name is one or two Zipf words, an underscore with a number from 0 to 999, then the
            // extension, e.g. "report final_42.pdf".
            x.name = Words()[words.Next()];
            if (rng() % 2 == 0)
                x.name += " " + Words()[words.Next()];
            x.name += "_" + std::to_string(rng() % 1000);
            x.extension = kExtensions[extensions.Next()];
            x.name += "." + x.extension;
            // The size is 2 raised to a uniform exponent in [0, 36), so it runs from 1 byte to
            // under 64 GiB and is spread evenly over orders of magnitude.
            x.size = static_cast<uint64_t>(std::exp2(std::uniform_real_distribution<double>(0, 36)(rng)));
            // Offsets go up to 315,360,000 seconds, which is 3650 days, so modify times cover ten
            // years from 1.3e9.
            x.mtime = static_cast<uint32_t>(1.3e9 + static_cast<double>(rng() % 315360000));
            // The deletion time falls within 10,000,000 seconds after the modify time, and below
            // that the access time within 1,000,000 seconds, so neither comes before mtime.
            x.deltime = x.mtime + static_cast<uint32_t>(rng() % 10000000);
            // Users are numbered 1000 to 1199.
            x.user = static_cast<uint32_t>(1000 + rng() % 200);
            x.atime = x.mtime + static_cast<uint32_t>(rng() % 1000000);
            // One version in twenty gets exactly one flag bit, bit 10 or bit 28 with equal odds;
            // all others have no flags.
            x.flags = rng() % 20 == 0 ? (1u << (rng() % 2 == 0 ? 10 : 28)) : 0;
            // Ids grow by one every 50,000 versions (image) and every 5,000 versions (afile),
            // starting at 1. Versions of one afile are therefore consecutive, which the image
            // benchmark's grouping relies on.
            x.image = static_cast<uint32_t>(1 + i / 50000);
            x.afile = static_cast<uint32_t>(1 + i / 5000);
            v.push_back(std::move(x));
        }
        return v;
    }();
    return versions;
}

// ---------------------------------------------------------------------------
// Adds of each kind against the engine's bare adds of the same keys (keys
// cut beforehand), each into fresh files, the closing flush included.

struct AddRun {
    std::function<CKoError(VERSIONTYPE)> kind;       // one version through the kind
    std::function<void()> prepare;                  // builds the engine's keys, untimed
    std::function<CKoError(VERSIONTYPE)> engine;     // the same keys through the engine
};

// Create runs before the clock starts. The timed span covers adds of every version in History
// order, with ids 0..n-1, plus the closing Flush.
template <class Kind>
double TimeAdds(Kind& accel, const std::string& dir, const std::function<CKoError(VERSIONTYPE)>& add) {
    Check(accel.Create(dir), "create");
    const auto start = Clock::now();
    for (VERSIONTYPE v = 0; v < History().size(); ++v)
        Check(add(v), "add");
    Check(accel.Flush(), "flush");
    return Seconds(start);
}

// Runs both sides, the kind first in even rounds and second in odd ones, so
// that neither side always runs cold.
template <class A, class B>
void Alternate(int round, A&& kind, B&& engine) {
    // With round counts 0, 1, 2, the kind runs first twice and the engine once.
    if (round % 2 == 0) {
        kind();
        engine();
    } else {
        engine();
        kind();
    }
}

// versions/s comes from the kind's best time. vs_engine is a ratio of times, so a value below 1
// means the kind was faster. Example: kind 2 s and engine 4 s give 0.5.
void SetAddCounters(benchmark::State& state, double kind, double engine) {
    state.counters["versions/s"] = static_cast<double>(History().size()) / kind;
    state.counters["vs_engine"] = kind / engine;
}

// Three rounds per side, keeping the minimum time of each. The engine is built from the kind's
// name, type, key length and bucket mask, and makeRun receives the fresh pair each round.
template <class Kind>
void BM_KindAdds(benchmark::State& state, const char* name,
                 std::function<AddRun(Kind& kind, SearchAccelerator& engine)> makeRun) {
    for (auto _ : state) {
        double best = 1e30, bestEngine = 1e30;
        for (int round = 0; round < 3; ++round) {
            // Both objects are rebuilt every round, because the closures in AddRun hold references
            // to the pair passed to makeRun.
            Kind kind;
            SearchAccelerator engine(kind.getName(), kind.GetType(), kind.GetKeyLength(), kind.GetBucketMask());
            AddRun run = makeRun(kind, engine);
            // Key building for the engine side happens here, before either timed span, so the
            // engine is timed only on its bare adds.
            run.prepare();
            Alternate(
                round, [&] { best = std::min(best, TimeAdds(kind, FreshDir(std::string(name) + "_kind"), run.kind)); },
                [&] {
                    bestEngine =
                        std::min(bestEngine, TimeAdds(engine, FreshDir(std::string(name) + "_engine"), run.engine));
                });
        }
        SetAddCounters(state, best, bestEngine);
    }
}

// Engine keys of one version.
struct TextKeys {
    // Indexed by version id. It is held by shared_ptr so the prepare closure that fills it and the
    // engine closure that reads it share one copy.
    std::vector<std::vector<std::string>> perVersion;
};

// The kind side is handed in ready-made. prepare tokenizes each version's text with the engine's
// own Tokenize, and the engine side then adds those tokens one by one. Tokenizing is therefore
// outside the engine's timed span but inside the kind's.
AddRun TokenRun(SearchAccelerator& engine, std::shared_ptr<TextKeys> keys,
                std::function<CKoError(VERSIONTYPE)> kind, std::function<std::string(const Version&)> text) {
    return AddRun{kind,
                  [keys, &engine, text] {
                      keys->perVersion.clear();
                      for (const Version& x : History()) {
                          keys->perVersion.emplace_back();
                          // text(x) returns a temporary; its c_str() stays valid until the end of
                          // this full expression, which covers the Tokenize call.
                          engine.Tokenize(text(x).c_str(), keys->perVersion.back());
                      }
                  },
                  [keys, &engine](VERSIONTYPE v) {
                      // The first failing AddToken ends this version's adds and its error is
                      // returned, which TimeAdds' Check turns into an exit.
                      for (const std::string& token : keys->perVersion[v]) {
                          CKoError err = engine.AddToken(token, v);
                          if (err.IsError())
                              return err;
                      }
                      return CKoError::Success();
                  }};
}

// The key function decides what the engine stores while the kind receives the raw value. The
// callers pass pre-bucketed keys: size >> 17 turns 1,000,000 into 7, and mtime / 86400 turns
// 1,300,000,000 into day 15046.
AddRun NumberRun(SearchAccelerator& engine, std::function<CKoError(VERSIONTYPE)> kind,
                 std::function<uint64_t(const Version&)> key) {
    auto keys = std::make_shared<std::vector<uint64_t>>();
    return AddRun{kind,
                  [keys, key] {
                      keys->clear();
                      for (const Version& x : History())
                          keys->push_back(key(x));
                  },
                  [keys, &engine](VERSIONTYPE v) { return engine.Add((*keys)[v], v); }};
}

// Each (prefix, value) pair becomes one fixed-size key built by the kind's own MakeKey, so both
// sides store keys of the same layout.
AddRun PrefixedRun(SearchAccelerator& engine, std::function<CKoError(VERSIONTYPE)> kind,
                   std::function<std::vector<std::pair<uint16_t, uint64_t>>(const Version&)> entries) {
    auto keys = std::make_shared<std::vector<std::vector<std::string>>>();
    return AddRun{kind,
                  [keys, entries] {
                      keys->clear();
                      for (const Version& x : History()) {
                          keys->emplace_back();
                          for (const auto& [prefix, value] : entries(x)) {
                              char key[PREFIXED_KEY_BYTES];
                              PrefixNumKeySearchAccelerator::MakeKey(prefix, value, key);
                              // The key is kept with its explicit length, so any zero bytes inside
                              // it survive; the engine gets data() back and reads
                              // PREFIXED_KEY_BYTES from it.
                              keys->back().emplace_back(key, sizeof(key));
                          }
                      }
                  },
                  [keys, &engine](VERSIONTYPE v) {
                      for (const std::string& key : (*keys)[v]) {
                          CKoError err = engine.AddPrefixKeyToken(key.data(), v);
                          if (err.IsError())
                              return err;
                      }
                      return CKoError::Success();
                  }};
}

// Each kind is registered as "BM_Adds/<name>" with one iteration and millisecond units; main
// builds its figure names from the same eight names.
void RegisterAdds() {
    auto reg = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark((std::string("BM_Adds/") + name).c_str(), fn)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    };
    // The kind gets the whole name, and the engine gets the tokens its Tokenize makes of that same
    // name.
    reg("fname", [](benchmark::State& s) {
        BM_KindAdds<FnameSearchAccelerator>(s, "fname", [](FnameSearchAccelerator& k, SearchAccelerator& e) {
            return TokenRun(e, std::make_shared<TextKeys>(),
                            [&k](VERSIONTYPE v) { return k.Add(History()[v].name, v); },
                            [](const Version& x) { return x.name; });
        });
    });
    reg("extn", [](benchmark::State& s) {
        BM_KindAdds<ExtnSearchAccelerator>(s, "extn", [](ExtnSearchAccelerator& k, SearchAccelerator& e) {
            return TokenRun(e, std::make_shared<TextKeys>(),
                            [&k](VERSIONTYPE v) { return k.Add(History()[v].extension, v); },
                            [](const Version& x) { return x.extension; });
        });
    });
    // size >> 17 puts sizes into 128 KiB buckets; 131,072 bytes and 262,143 bytes both give 1.
    reg("size", [](benchmark::State& s) {
        BM_KindAdds<SizeSearchAccelerator>(s, "size", [](SizeSearchAccelerator& k, SearchAccelerator& e) {
            return NumberRun(e, [&k](VERSIONTYPE v) { return k.Add(History()[v].size, v); },
                             [](const Version& x) { return x.size >> 17; });
        });
    });
    // Modify times become day numbers for the engine; the kind gets the seconds.
    reg("mtime", [](benchmark::State& s) {
        BM_KindAdds<ModTimeSearchAccelerator>(s, "mtime", [](ModTimeSearchAccelerator& k, SearchAccelerator& e) {
            return NumberRun(e, [&k](VERSIONTYPE v) { return k.Add(History()[v].mtime, v); },
                             [](const Version& x) { return uint64_t{x.mtime / 86400}; });
        });
    });
    // Deletion times become hour numbers for the engine: 1,300,000,000 / 3600 is 361,111.
    reg("deltime", [](benchmark::State& s) {
        BM_KindAdds<DelTimeSearchAccelerator>(s, "deltime", [](DelTimeSearchAccelerator& k, SearchAccelerator& e) {
            return NumberRun(e, [&k](VERSIONTYPE v) { return k.Add(History()[v].deltime, v); },
                             [](const Version& x) { return uint64_t{x.deltime / 3600}; });
        });
    });
    // Two entries per version: the user id and the access time, which the engine side gets in
    // days. The kind's second add is skipped if the first fails.
    reg("prefixnumkeys", [](benchmark::State& s) {
        BM_KindAdds<PrefixNumKeySearchAccelerator>(
            s, "prefixnumkeys", [](PrefixNumKeySearchAccelerator& k, SearchAccelerator& e) {
                return PrefixedRun(
                    e,
                    [&k](VERSIONTYPE v) {
                        CKoError err = k.Add(KEY_PREFIX::USER_ID, History()[v].user, v);
                        if (!err.IsError())
                            err = k.Add(KEY_PREFIX::ACCESS_TIME, History()[v].atime, v);
                        return err;
                    },
                    [](const Version& x) {
                        return std::vector<std::pair<uint16_t, uint64_t>>{
                            {KEY_PREFIX::USER_ID, x.user}, {KEY_PREFIX::ACCESS_TIME, x.atime / 86400}};
                    });
            });
    });
    // The kind receives the image id with the whole flag word. The engine side gets one key per
    // supported flag set in the word, each carrying the image id, so a version with no flags gives
    // it no keys.
    reg("filetype", [](benchmark::State& s) {
        BM_KindAdds<FileTypeAccelerator>(s, "filetype", [](FileTypeAccelerator& k, SearchAccelerator& e) {
            return PrefixedRun(
                e,
                [&k](VERSIONTYPE v) {
                    const Version& x = History()[v];
                    return k.Add(x.image, x.flags, v);
                },
                [](const Version& x) {
                    std::vector<std::pair<uint16_t, uint64_t>> keys;
                    // Tests bit f of the flag word; f is taken straight from the kind's
                    // supported-flag list.
                    for (Indexing::FSItemFlag f : FileTypeAccelerator::m_supportedFlags)
                        if ((x.flags >> f) & 1u)
                            keys.push_back({static_cast<uint16_t>(f), x.image});
                    return keys;
                });
        });
    });
    // The archive-file kind adds lists: one per archive file, its versions in
    // the order a host collects them (shuffled); the engine gets them sorted.
    reg("image", [](benchmark::State& state) {
        // Lists are built once per iteration, outside all timing. Since afile changes every 5,000
        // versions, each list except perhaps the last holds 5,000 consecutive ids before the
        // shuffle with seed 17.
        for (auto _ : state) {
            std::vector<std::pair<uint64_t, std::vector<uint64_t>>> lists;
            std::mt19937_64 rng(17);
            for (VERSIONTYPE v = 0; v < History().size(); ++v) {
                // A new list starts whenever the afile id changes; this groups correctly only
                // because versions of one afile are consecutive.
                if (lists.empty() || lists.back().first != History()[v].afile)
                    lists.push_back({History()[v].afile, {}});
                lists.back().second.push_back(v);
            }
            for (auto& list : lists)
                std::shuffle(list.second.begin(), list.second.end(), rng);
            double best = 1e30, bestEngine = 1e30;
            for (int round = 0; round < 3; ++round) {
                AfileSearchAccelerator kind;
                SearchAccelerator engine("image", ACCEL_NUMERIC_IDS, 8, 0xFF);
                // Each round works on its own copies, so every round starts from the same shuffled
                // input whatever the adds do to their vectors. The engine's copy is sorted here,
                // before any clock starts.
                auto copies = lists;
                auto sorted = lists;
                for (auto& list : sorted)
                    std::sort(list.second.begin(), list.second.end());
                auto timeKind = [&] {
                    Check(kind.Create(FreshDir("image_kind")), "create");
                    const auto start = Clock::now();
                    for (auto& list : copies)
                        Check(kind.AddDocIds(list.first, list.second), "add");
                    Check(kind.Flush(), "flush");
                    best = std::min(best, Seconds(start));
                };
                auto timeEngine = [&] {
                    Check(engine.Create(FreshDir("image_engine")), "create");
                    const auto start = Clock::now();
                    for (auto& list : sorted)
                        Check(engine.AddDocIds(list.first, list.second), "add");
                    Check(engine.Flush(), "flush");
                    bestEngine = std::min(bestEngine, Seconds(start));
                };
                Alternate(round, timeKind, timeEngine);
            }
            SetAddCounters(state, best, bestEngine);
        }
    });
}

// ---------------------------------------------------------------------------
// Name searches over Names() distinct names, each filed for 10 versions.

FnameSearchAccelerator* g_fname = nullptr;

// Names() names of the form "w1 w2 n<i>.txt" with Zipf words from seed 21. The index suffix makes
// each name distinct even when the word pair repeats.
const std::vector<std::string>& DistinctNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        Zipf words(Words().size(), 21);
        for (uint64_t i = 0; i < Names(); ++i)
            n.push_back(Words()[words.Next()] + " " + Words()[words.Next()] + " n" + std::to_string(i) + ".txt");
        return n;
    }();
    return names;
}

// Built on first call and shared by all four name benchmarks, so only the first to run pays for
// the build; main deletes it after all runs.
void BuildNames() {
    if (g_fname != nullptr)
        return;
    g_fname = new FnameSearchAccelerator();
    Check(g_fname->Create(FreshDir("names")), "create");
    const auto& names = DistinctNames();
    // Position p files name p % N under id p + 1, so with N = 10,000 name 0 gets ids 1, 10001,
    // 20001 and so on: ten versions per name, 10 × N ids in all.
    for (uint64_t p = 0; p < names.size() * 10; ++p)
        Check(g_fname->Add(names[p % names.size()], p + 1), "add");
    Check(g_fname->Flush(), "flush");
}

// Takes the vector by value, so the caller's order is kept. For an even count it returns the upper
// middle: of 2000 samples, the one at sorted index 1000.
double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

template <class F>
double TimeOnce(F&& f) {
    const auto start = Clock::now();
    f();
    return Seconds(start);
}

// 2000 single-word queries. Each pair compares the kind's Search with '/' against the qualified
// base-class Search on the same object, which calls SearchAccelerator's own version and not any
// override. Both land in throwaway result sets.
void BM_ExactName(benchmark::State& state) {
    BuildNames();
    for (auto _ : state) {
        std::mt19937_64 rng(23);
        std::vector<double> kind, engine;
        uint64_t ids = 0;
        double kindTotal = 0;
        for (int i = 0; i < 2000; ++i) {
            // A word of a random stored name: frequent words come often.
            const std::string& name = DistinctNames()[rng() % DistinctNames().size()];
            // Every stored name has a space, so this is the first word. If find ever returned
            // npos, substr would give the whole name.
            const std::string token = name.substr(0, name.find(' '));
            ResultSet a, b;
            // The side that runs second finds the token's pages warm: the
            // sides take turns at running first.
            Alternate(
                i % 2, [&] { kind.push_back(TimeOnce([&] { Check(g_fname->Search(token, '/', a), "search"); })); },
                [&] {
                    engine.push_back(
                        TimeOnce([&] { Check(g_fname->SearchAccelerator::Search(token, b), "search"); }));
                });
            // Only the kind's result counts toward ids/s, and it is divided by the kind's total
            // time, not by its median.
            ids += a.Size();
            kindTotal += kind.back();
        }
        state.counters["p50_us"] = Median(kind) * 1e6;
        state.counters["vs_engine"] = Median(kind) / Median(engine);
        state.counters["ids/s"] = static_cast<double>(ids) / kindTotal;
    }
}

// 1000 multi-word queries: one kind search of the whole phrase against the summed time of a base
// search per token. vs_token_sum is the ratio of the two totals.
void BM_ThreeTokenName(benchmark::State& state) {
    BuildNames();
    for (auto _ : state) {
        std::mt19937_64 rng(29);
        double kind = 0, tokens = 0;
        for (int i = 0; i < 1000; ++i) {
            const std::string& name = DistinctNames()[rng() % DistinctNames().size()];
            // rfind('.') cuts at the last dot, so ".txt" is dropped.
            const std::string words = name.substr(0, name.rfind('.'));  // "w1 w2 nN": three tokens
            ResultSet a;
            std::vector<std::string> parts;
            // Tokenizing is done outside both timed spans, so the per-token side is timed on
            // searches alone.
            g_fname->Tokenize(words.c_str(), parts);
            Alternate(
                i % 2, [&] { kind += TimeOnce([&] { Check(g_fname->Search(words, '/', a), "search"); }); },
                [&] {
                    for (const std::string& t : parts) {
                        ResultSet b;
                        tokens += TimeOnce([&] { Check(g_fname->SearchAccelerator::Search(t, b), "search"); });
                    }
                });
        }
        state.counters["vs_token_sum"] = kind / tokens;
    }
}

// The pattern comes from registration ("*report*" or "rep*"). Each side keeps its best of five
// runs: the kind's Search against its PatternSearch on the same object.
void BM_PatternName(benchmark::State& state, const char* pattern) {
    BuildNames();
    for (auto _ : state) {
        double kind = 1e30, engine = 1e30;
        uint64_t ids = 0;
        for (int i = 0; i < 5; ++i) {
            ResultSet a, b;
            Alternate(
                i % 2, [&] { kind = std::min(kind, TimeOnce([&] { Check(g_fname->Search(pattern, '/', a), "search"); })); },
                [&] {
                    engine =
                        std::min(engine, TimeOnce([&] { Check(g_fname->PatternSearch(pattern, '/', b), "search"); }));
                });
            // ids is taken from the last round's kind result; every round asks the same pattern.
            ids = a.Size();
        }
        state.counters["ms"] = kind * 1e3;
        state.counters["vs_engine"] = kind / engine;
        state.counters["ids/s"] = static_cast<double>(ids) / kind;
    }
}

// The same names in an SQLite FTS5 table with the trigram tokenizer, asked
// LIKE '%report%' (one row per name; the accelerator answers ten versions
// per name).
void BM_InfixVsSqlite(benchmark::State& state) {
    // SQLite works on the Names() distinct names, not on the accelerator's ten postings per name.
    // Loading is untimed, and each round times the query run to completion.
    BuildNames();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        const std::string path = FreshDir("sqlite") + "/names.db";
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
            state.SkipWithError("sqlite open failed");
            return;
        }
        // Journaling and syncing are turned off and all inserts go in the one transaction opened
        // after the CREATE, to keep the untimed load short.
        sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE VIRTUAL TABLE names USING fts5(name, tokenize='trigram'); BEGIN;", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO names(rowid, name) VALUES (?, ?)", -1, &insert, nullptr);
        for (size_t i = 0; i < DistinctNames().size(); ++i) {
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
            // SQLITE_STATIC tells SQLite not to copy the text; the names live in a static vector
            // that outlives the statement.
            sqlite3_bind_text(insert, 2, DistinctNames()[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_stmt* query = nullptr;
        // Prepared once and reset after each pass, so every timed pass steps through the whole
        // result again. Within each round SQLite always runs before the kind.
        sqlite3_prepare_v2(db, "SELECT rowid FROM names WHERE name LIKE '%report%'", -1, &query, nullptr);
        double sqlite = 1e30, kind = 1e30;
        for (int i = 0; i < 5; ++i) {
            sqlite = std::min(sqlite, TimeOnce([&] {
                                  std::vector<sqlite3_int64> rows;
                                  while (sqlite3_step(query) == SQLITE_ROW)
                                      rows.push_back(sqlite3_column_int64(query, 0));
                                  sqlite3_reset(query);
                              }));
            ResultSet a;
            kind = std::min(kind, TimeOnce([&] { Check(g_fname->Search("*report*", '/', a), "search"); }));
        }
        sqlite3_finalize(query);
        sqlite3_close(db);
        state.counters["vs_sqlite"] = kind / sqlite;
    }
}

// ---------------------------------------------------------------------------
// Tags: one tag on TaggedNodes() nodes among other tags.

void BM_NodesWithTag(benchmark::State& state) {
    const std::string dir = FreshDir("tags");
    {
        // The writer lives in its own block, so it is destroyed before the accelerator and the
        // bare table open the same directory.
        FSTagHandler writer(dir);
        Check(writer.Create(true), "create");
        std::mt19937_64 rng(31);
        // Nodes 1 to 3 × TaggedNodes() each get one random tag from 1 to 50, and every third node
        // also gets tag 1000, outside that range. Tag 1000 thus marks TaggedNodes() nodes: 1,000
        // of 3,000 at scale 1.
        for (uint32_t node = 1; node <= TaggedNodes() * 3; ++node) {
            Check(writer.AddTag(node, 1 + static_cast<uint32_t>(rng() % 50)), "tag");
            if (node % 3 == 0)
                Check(writer.AddTag(node, 1000), "tag");
        }
    }
    TagsAccelerator accel;
    accel.Initialize(dir);
    TagTable bare;
    if (bare.Open(dir + "/TagTable", TTableAccessRead) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        double kind = 1e30, scan = 1e30;
        size_t found = 0;
        for (int i = 0; i < 7; ++i) {
            std::vector<uint32_t> nodes;
            // The kind's time includes its Open and Close on every pass, while the bare table
            // stays open for all passes.
            kind = std::min(kind, TimeOnce([&] {
                                Check(accel.Open(true), "open");
                                Check(accel.GetNodesWithTag(1000, nodes), "read");
                                Check(accel.Close(), "close");
                            }));
            found = nodes.size();
            std::vector<uint32_t> raw;
            scan = std::min(scan, TimeOnce([&] {
                                // The cursor starts at the first entry with tag id at least 1000
                                // and stops as soon as the tag id changes.
                                for (TagTableCursor c = bare.SearchByTagId(1000, TTableGreaterOrEqual);
                                     c.IsOK() && c.GetTagId() == 1000; c++)
                                    raw.push_back(c.GetNodeId());
                            }));
        }
        state.counters["nodes/s"] = static_cast<double>(found) / kind;
        state.counters["vs_bare_scan"] = kind / scan;
    }
    bare.Close();
}

// ---------------------------------------------------------------------------
// Id-list files.

std::vector<uint64_t> ListStream() {
    // Ids mostly rise by 1 to 40. One step in fifty pushes half the running id instead, e.g. 50
    // when the running id is 100, without lowering the running id, so the stream is not sorted.
    std::vector<uint64_t> ids;
    std::mt19937_64 rng(37);
    uint64_t id = 1;
    for (uint64_t i = 0; i < ListIds(); ++i) {
        id += 1 + rng() % 40;
        ids.push_back(rng() % 50 == 0 ? id / 2 : id);  // now and then a smaller one
    }
    return ids;
}

// Add side: two rounds, each writing a fresh list file at the same path, with every add plus the
// final dump timed. This is compared with in-memory DocIdBlock appends using a MemoryPool.
void BM_IdList(benchmark::State& state) {
    const std::vector<uint64_t> ids = ListStream();
    for (auto _ : state) {
        const std::string path = FreshDir("idlist") + "/list.dat";
        double adds = 1e30, bare = 1e30;
        for (int round = 0; round < 2; ++round) {
            // A new list object each round; Create at the same path starts the second round's file
            // over.
            DocIdListFile list;
            Check(list.Create(path), "create");
            adds = std::min(adds, TimeOnce([&] {
                                for (uint64_t id : ids)
                                    Check(list.Add(path, id), "add");
                                Check(list.dumpDocBlocksToFile(path), "dump");
                            }));
            MemoryPool pool;
            DocIdBlock block;
            bare = std::min(bare, TimeOnce([&] {
                                for (uint64_t id : ids)
                                    block.AddtoDocBlock(id, pool);
                            }));
            // Keeps the compiler from dropping the block's appends as unused work.
            benchmark::DoNotOptimize(block.GetIdCount());
        }
        state.counters["adds/s"] = static_cast<double>(ids.size()) / adds;
        state.counters["vs_docblock"] = adds / bare;

        // Decoding: the list's fetch against a plain LEB128 loop over the
        // same payload bytes in memory (delta sums only, no set).
        MemoryPool pool;
        DocIdBlock block;
        for (uint64_t id : ids)
            block.AddtoDocBlock(id, pool);
        // The payload is the used bytes of every memory block, joined in order, from a separate
        // block filled with the same ids.
        std::vector<char> payload;
        for (const MemBlock& m : block.GetBlocks())
            payload.insert(payload.end(), m.data, m.data + m.Used());
        double fetch = 1e30, loop = 1e30;
        uint64_t fetched = 0;
        for (int round = 0; round < 3; ++round) {
            DocIdListFile reader;
            ResultSet result;
            // Reads the file the last add round left at the path.
            fetch = std::min(fetch, TimeOnce([&] { Check(reader.Fetch(path, 0, 0, result), "fetch"); }));
            fetched = result.Size();
            uint64_t sum = 0;
            loop = std::min(loop, TimeOnce([&] {
                                uint64_t value = 0;
                                for (const char* p = payload.data(), *end = p + payload.size(); p < end;) {
                                    uint64_t delta = 0;
                                    // GetVarint stores the decoded number in delta and returns the
                                    // bytes it used, which moves p forward.
                                    p += GetVarint(p, end, &delta);
                                    // A zero delta restarts the running value at 0 and any other
                                    // delta adds to it: deltas 5, 3, 0, 7 give values 5, 8, 0, 7,
                                    // all summed into sum.
                                    value = delta == 0 ? 0 : value + delta;
                                    sum += value;
                                }
                            }));
            benchmark::DoNotOptimize(sum);
        }
        state.counters["fetch_ids/s"] = static_cast<double>(fetched) / fetch;
        // This ratio is loop time over fetch time, the reverse of the other ratios: above 1 means
        // the fetch was faster.
        state.counters["fetch_vs_leb128"] = loop / fetch;
    }
}

// ---------------------------------------------------------------------------
// Security normal form: 5-entry descriptors over SIDs already stored.

void BM_Security(benchmark::State& state) {
    // Untimed setup: a common view with 1000 SIDs registered up front, then 20,000 descriptors of
    // five entries each drawn from those SIDs.
    const std::string dir = FreshDir("security");
    CommonView view;
    DbViewProps settings;
    Check(view.Create(dir + "/common", settings), "create");
    std::vector<std::string> sids;
    for (int i = 0; i < 1000; ++i) {
        sids.push_back("S-1-5-21-3623811015-3361044348-30300820-" + std::to_string(1000 + i));
        uint32_t id = 0;
        Check(view.GenerateUniqueId(SI_KEY_ACE_SID, sids.back(), true, id, true), "sid");
    }
    std::mt19937_64 rng(41);
    struct Descriptor {
        std::string text;
        std::vector<std::pair<char, std::string>> entries;
    };
    std::vector<Descriptor> descriptors(20000);
    for (Descriptor& d : descriptors) {
        for (int e = 0; e < 5; ++e) {
            // One entry in four is 'D' and the rest 'A'.
            const char type = rng() % 4 == 0 ? 'D' : 'A';
            const std::string& sid = sids[rng() % sids.size()];
            d.entries.push_back({type, sid});
            // Each entry is written as its type letter, then "<", the SID, "|", a number below
            // 2^21 and ">". The entries vector keeps the type and SID for the bare side, which
            // ignores the number.
            d.text += std::string(1, type) + "<" + sid + "|" + std::to_string(rng() % 2097152) + ">";
        }
    }
    for (auto _ : state) {
        double kind = 1e30, bare = 1e30;
        for (int round = 0; round < 3; ++round) {
            // Each side adds into an empty write cache of its own.
            auto freshKeys = [] {
                auto keys = std::make_unique<PrefixNumKeySearchAccelerator>();
                Check(keys->Create(FreshDir("security_keys")), "keys");
                return keys;
            };
            auto keys = freshKeys();
            kind = std::min(kind, TimeOnce([&] {
                                std::string normalized;
                                for (size_t v = 0; v < descriptors.size(); ++v)
                                    Check(FSViewSecurity::NormalizeAndAddSecurityInfo(view, *keys, v,
                                                                                      descriptors[v].text, normalized),
                                          "normalize");
                            }));
            keys = freshKeys();
            // The bare side does, per entry, the SID lookup and the prefixed add that the kind's
            // normalization is compared with: ACL_ALLOWED for 'A' and ACL_DENIED otherwise, with
            // the descriptor's index as the version.
            bare = std::min(bare, TimeOnce([&] {
                                for (size_t v = 0; v < descriptors.size(); ++v) {
                                    for (const auto& [type, sid] : descriptors[v].entries) {
                                        uint32_t id = 0;
                                        Check(view.GenerateUniqueId(SI_KEY_ACE_SID, sid, true, id, true), "sid");
                                        Check(keys->Add(type == 'A' ? KEY_PREFIX::ACL_ALLOWED : KEY_PREFIX::ACL_DENIED,
                                                        id, v),
                                              "add");
                                    }
                                }
                            }));
        }
        // 20,000 descriptors times 5 entries gives 100,000 entries per timed pass. Within each
        // round the kind always runs before the bare side.
        state.counters["entries/s"] = static_cast<double>(descriptors.size() * 5) / kind;
        state.counters["vs_bare"] = kind / bare;
    }
    (void)view.Close(true);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the benchmarks run, so that every accelerator they create reads the 64 MiB
    // limit.
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(kCacheLimit));
    RegisterAdds();
    benchmark::RegisterBenchmark("BM_ExactName", BM_ExactName)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ThreeTokenName", BM_ThreeTokenName)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PatternName/infix_report", BM_PatternName, "*report*")
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PatternName/prefix_rep", BM_PatternName, "rep*")
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_InfixVsSqlite", BM_InfixVsSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_NodesWithTag", BM_NodesWithTag)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_IdList", BM_IdList)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Security", BM_Security)->Iterations(1)->Unit(benchmark::kMillisecond);

    std::vector<Bench::Figure> figures;
    // The same eight names as in RegisterAdds, giving two figures per kind: its add rate and its
    // ratio to the engine.
    for (const char* kind : {"fname", "extn", "size", "mtime", "deltime", "prefixnumkeys", "filetype", "image"}) {
        const std::string run = std::string("BM_Adds/") + kind;
        figures.push_back({run, "versions/s", std::string("fs_accel_") + kind + "_adds", "versions/s", 1});
        figures.push_back({run, "vs_engine", std::string("fs_accel_") + kind + "_vs_engine", "x", 1});
    }
    const std::vector<Bench::Figure> rest = {
        {"BM_ExactName", "p50_us", "fs_fname_exact_search_p50", "us", 1},
        {"BM_ExactName", "vs_engine", "fs_fname_exact_search_vs_engine", "x", 1},
        {"BM_ExactName", "ids/s", "fs_fname_exact_search_ids", "ids/s", 1},
        {"BM_ThreeTokenName", "vs_token_sum", "fs_fname_three_tokens_vs_token_searches", "x", 1},
        {"BM_PatternName/infix_report", "ms", "fs_fname_infix_report", "ms", 1},
        {"BM_PatternName/infix_report", "vs_engine", "fs_fname_infix_vs_engine", "x", 1},
        {"BM_PatternName/infix_report", "ids/s", "fs_fname_infix_ids", "ids/s", 1},
        {"BM_PatternName/prefix_rep", "ms", "fs_fname_prefix_rep", "ms", 1},
        {"BM_PatternName/prefix_rep", "vs_engine", "fs_fname_prefix_vs_engine", "x", 1},
        {"BM_PatternName/prefix_rep", "ids/s", "fs_fname_prefix_ids", "ids/s", 1},
        {"BM_InfixVsSqlite", "vs_sqlite", "fs_fname_infix_vs_sqlite_fts5", "x", 1},
        {"BM_NodesWithTag", "nodes/s", "fs_tag_nodes_with_tag", "nodes/s", 1},
        {"BM_NodesWithTag", "vs_bare_scan", "fs_tag_nodes_vs_bare_scan", "x", 1},
        {"BM_IdList", "adds/s", "fs_idlist_adds", "ids/s", 1},
        {"BM_IdList", "vs_docblock", "fs_idlist_add_vs_docblock", "x", 1},
        {"BM_IdList", "fetch_ids/s", "fs_idlist_fetch", "ids/s", 1},
        {"BM_IdList", "fetch_vs_leb128", "fs_idlist_fetch_vs_leb128", "x", 1},
        {"BM_Security", "entries/s", "fs_security_normalize", "entries/s", 1},
        {"BM_Security", "vs_bare", "fs_security_normalize_vs_bare", "x", 1},
    };
    figures.insert(figures.end(), rest.begin(), rest.end());
    // Google Benchmark adds "/iterations:1" to the name of any benchmark registered with
    // Iterations(1), so figure names must carry the suffix to match the reported names.
    for (Bench::Figure& f : figures)
        f.run += "/iterations:1";  // every run here is one timed iteration
    const int status = Bench::RunWithFigures(argc, argv, figures);
    // Cleanup happens only after all runs have finished; a run ended early through Check's exit
    // leaves the shared accelerator and the directories in place.
    delete g_fname;
    for (const std::string& dir : MadeDirs())
        (void)Utils::safeRmDir(dir, true, false);
    return status;
}
