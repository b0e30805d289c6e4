// File-system ingestion at scale: one generated backup history ingested at
// several sizes in one run, to show whether the cost of an item grows with
// the size of the view. The history is a full job and seven incrementals,
// each incremental a new version of a tenth of the files (drawn anew per
// job) with the metadata of that revision. Per item the host's two entries
// (FSView::AddNode, FSView::AddVersionWithNodeLock) with a real item
// message, every index and accelerator maintained; after each job its
// commit (UpdateParentPropertiesOnJobCommit) and a flush of the view's cache,
// which is what the host's DbCache::Flush does. The closing of the views
// (which syncs every table) is timed apart.
//
// Against it, at each size: the same rows loaded into SQLite as a batch, one
// transaction per job (the loader of FSIngestBench).
//
// Items are generated in batches outside the timed part, so a history is
// never held whole (ten million versions would not fit in memory).
//
// Sizes: I2_INGEST_SCALES, a comma-separated list of file-version counts with
// an optional k or m suffix (e.g. "1m,4m,10m"); by default "20k,80k". A size
// of S versions is a full job of S / 1.72 files in one folder per 50 files,
// plus the incrementals. Each size is built in a new directory under
// I2_BENCH_DIR and removed after. I2_INGEST_SQLITE=0 leaves SQLite out;
// I2_INGEST_LAYOUT=1 prints, per table file and sub-database (records and
// each index), its entries, depth, pages and how full its leaves are.
//
// Per size (suffix _<size>, e.g. _1m): items per second (all jobs, the full
// job alone, the last tenth of the full job, the incrementals); write
// transactions of the record store per item and the time spent inside them;
// CPU time per item in the program and in the kernel (getrusage); page faults (getrusage: minor and major) and bytes written (/proc/self/io:
// write_bytes, what the process sent towards the disk, mapped pages counted
// when dirtied) per item; the time of the job commits and flushes (part of
// the items' time); peak resident set with the mapped table files
// (VmHWM) and the peak of the process's own memory (RssAnon); bytes on disk
// (allocated blocks) per version, SQLite's beside them. Then the cost growth
// of the last size against the first: time per item at the last size over
// time per item at the first, for the view and for SQLite.
#include <dlfcn.h>
#include <lmdb.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "FSIngestCommon.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSViewCache.h"
#include "platform/idxutil/ConfigLoader.h"
#include "platform/idxutil/GuidGenerator.h"

// ---- Write transactions of the record store ---------------------------------

// The record store's write transactions, counted and timed from
// mdb_txn_begin to their commit or abort: this program interposes the three
// calls and forwards to LMDB's own.
namespace txncount {

uint64_t g_commits = 0;
uint64_t g_ns = 0;
thread_local MDB_txn* tl_txn = nullptr;
thread_local std::chrono::steady_clock::time_point tl_start;

template <class Fn> Fn Next(const char* symbol) {
    void* next = dlsym(RTLD_NEXT, symbol);
    if (next == nullptr) {
        std::fprintf(stderr, "no symbol %s\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Fn>(next);
}

void End(MDB_txn* txn, bool committed) {
    if (txn == nullptr || txn != tl_txn) return;
    tl_txn = nullptr;
    g_commits += committed ? 1 : 0;
    g_ns += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - tl_start).count());
}

}  // namespace txncount

extern "C" {

int mdb_txn_begin(MDB_env* env, MDB_txn* parent, unsigned int flags, MDB_txn** txn) {
    using Fn = int (*)(MDB_env*, MDB_txn*, unsigned int, MDB_txn**);
    static const Fn next = txncount::Next<Fn>("mdb_txn_begin");
    const auto start = std::chrono::steady_clock::now();
    const int rc = next(env, parent, flags, txn);
    if (rc == 0 && parent == nullptr && (flags & MDB_RDONLY) == 0) {
        txncount::tl_txn = *txn;
        txncount::tl_start = start;
    }
    return rc;
}

int mdb_txn_commit(MDB_txn* txn) {
    using Fn = int (*)(MDB_txn*);
    static const Fn next = txncount::Next<Fn>("mdb_txn_commit");
    const int rc = next(txn);
    txncount::End(txn, rc == 0);
    return rc;
}

void mdb_txn_abort(MDB_txn* txn) {
    using Fn = void (*)(MDB_txn*);
    static const Fn next = txncount::Next<Fn>("mdb_txn_abort");
    next(txn);
    txncount::End(txn, false);
}

}  // extern "C"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;
using Bench::Fail;
using Bench::Seconds;
namespace FSIngest = Bench::FSIngest;

constexpr uint32_t kIncrementals = 7;
constexpr uint32_t kJobs = 1 + kIncrementals;
constexpr uint32_t kDay = 86400;
constexpr size_t kBatch = 1024;
// A history of S versions: F files and F / 50 folders in the full job, and
// a tenth of the files in each incremental.
constexpr double kVersionsPerFile = 1.0 + 1.0 / 50 + kIncrementals / 10.0;

struct Scale {
    std::string label;  // as given: "1m"
    uint64_t versions = 0;
};

std::vector<Scale> Scales() {
    const char* text = std::getenv("I2_INGEST_SCALES");
    std::string list = text != nullptr && *text != '\0' ? text : "20k,80k";
    std::vector<Scale> out;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        std::string label = list.substr(at, comma - at);
        at = comma + 1;
        if (label.empty()) continue;
        char* end = nullptr;
        const double value = std::strtod(label.c_str(), &end);
        const std::string suffix = end;
        const double factor = suffix == "k" ? 1e3 : suffix == "m" ? 1e6 : suffix.empty() ? 1 : 0;
        if (value <= 0 || factor == 0) {
            std::fprintf(stderr, "I2_INGEST_SCALES: cannot read [%s]\n", label.c_str());
            std::exit(2);
        }
        out.push_back({label, static_cast<uint64_t>(value * factor)});
    }
    return out;
}

Test::FSJobOptions Options(const Scale& scale) {
    const uint64_t files = std::max<uint64_t>(100, static_cast<uint64_t>(scale.versions / kVersionsPerFile));
    Test::FSJobOptions options;
    options.files = files;
    options.folders = static_cast<uint32_t>(std::max<uint64_t>(2, files / 50));
    options.maxDepth = 8;
    options.appGuid = FSIngest::kAppGuid;
    options.metadata = true;
    return options;
}

// ---- The history, in batches ----------------------------------------------

// Whether incremental k (1..7) changes file number f (files counted in the
// order the full job reports them).
bool Changed(uint64_t f, uint32_t k) { return Bench::Mix(f * 16 + k) % 10 == 0; }

// Plays job `job` (0 the full job, k incremental k) batch by batch: fills up
// to kBatch items and hands them to `consume`, until the job is done.
class History {
public:
    explicit History(const Test::FSJobOptions& options) : m_generator(options), m_batch(kBatch) {}

    void Play(uint32_t job, const std::function<void(std::vector<Test::FSJobItem>&, size_t)>& consume) {
        m_generator.Rewind();
        uint64_t file = 0;
        size_t n = 0;
        Test::FSJobItem& scratch = m_scratch;
        for (;;) {
            Test::FSJobItem& item = job == 0 ? m_batch[n] : scratch;
            if (!m_generator.NextPlace(item)) break;
            if (job == 0) {
                m_generator.Complete(item);
            } else {
                const bool take = !item.isDirectory && Changed(file, job);
                file += item.isDirectory ? 0 : 1;
                if (!take) continue;
                std::swap(m_batch[n], scratch);
                Revise(m_batch[n], job);
            }
            if (++n == kBatch) {
                consume(m_batch, n);
                n = 0;
            }
        }
        if (n > 0) consume(m_batch, n);
    }

private:
    // A new version of a file in incremental k: later order-by and
    // modification time, its GUID computed from them as the host does, the
    // metadata of that revision.
    void Revise(Test::FSJobItem& file, uint32_t k) {
        m_generator.Complete(file);
        const uint32_t modTime = file.modTime + k * 100;
        Indexing::FSItem& fs = *file.item.mutable_fs_item();
        fs.set_order_by(m_generator.Options().backupTime + k * kDay);
        fs.set_mtime(modTime);
        fs.set_ctime(modTime);
        std::string guid;
        GetVersionGuid(file.path, FSIngest::kAppGuid, modTime, modTime, file.size, 0, false, '/', guid, 0);
        fs.set_version_guid(guid);
        file.item.clear_metadata();
        Test::FSJobGenerator::PutMetadata(
            m_generator.MetadataFor(file.path, false, file.baseName, modTime, k), file.item);
    }

    Test::FSJobGenerator m_generator;
    std::vector<Test::FSJobItem> m_batch;
    Test::FSJobItem m_scratch;
};

// ---- Measuring -------------------------------------------------------------

struct Usage {
    double seconds = 0;
    double userSeconds = 0, systemSeconds = 0;  // of the process's CPU time
    uint64_t minorFaults = 0, majorFaults = 0;
    uint64_t commits = 0, storeNs = 0;

    static Usage Now() {
        rusage ru {};
        getrusage(RUSAGE_SELF, &ru);
        Usage u;
        u.seconds = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        u.userSeconds = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
        u.systemSeconds = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
        u.minorFaults = static_cast<uint64_t>(ru.ru_minflt);
        u.majorFaults = static_cast<uint64_t>(ru.ru_majflt);
        u.commits = txncount::g_commits;
        u.storeNs = txncount::g_ns;
        return u;
    }
    // Adds what happened between `from` and `to`.
    void Add(const Usage& from, const Usage& to) {
        seconds += to.seconds - from.seconds;
        userSeconds += to.userSeconds - from.userSeconds;
        systemSeconds += to.systemSeconds - from.systemSeconds;
        minorFaults += to.minorFaults - from.minorFaults;
        majorFaults += to.majorFaults - from.majorFaults;
        commits += to.commits - from.commits;
        storeNs += to.storeNs - from.storeNs;
    }
};

// A field of /proc/self/io or /proc/self/status, as a number (status fields
// in kB are turned into bytes).
uint64_t ProcField(const char* file, const char* field) {
    std::ifstream in(file);
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) {
            const uint64_t value = std::stoull(line.substr(n));
            return line.find("kB") != std::string::npos ? value * 1024 : value;
        }
    }
    return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Bytes on disk (allocated blocks) of a file, or of the files under a
// directory: per file (on disk, length) when `files`.
uint64_t DiskBytes(const std::string& dir, std::map<std::string, std::pair<uint64_t, uint64_t>>* files = nullptr) {
    struct stat top {};
    if (::stat(dir.c_str(), &top) != 0) return 0;
    if (!S_ISDIR(top.st_mode)) return static_cast<uint64_t>(top.st_blocks) * 512;
    uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &st) != 0) continue;
        const uint64_t blocks = static_cast<uint64_t>(st.st_blocks) * 512;
        total += blocks;
        if (files != nullptr) {
            (*files)[std::filesystem::relative(entry.path(), dir).string()] = {blocks,
                                                                               static_cast<uint64_t>(st.st_size)};
        }
    }
    return total;
}

// The layout of each sub-database of the record-store files under `dir`
// (records "rec", indexes "i<n>", the store's own "meta"): entries, tree
// depth, pages and how full the leaf pages are, read with LMDB itself from
// the closed files.
void PrintLayouts(const std::string& label, const std::string& dir) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".dat") continue;
        if (entry.file_size() < (uint64_t(1) << 20)) continue;
        MDB_env* env = nullptr;
        MDB_txn* txn = nullptr;
        MDB_dbi main = 0;
        MDB_cursor* names = nullptr;
        if (mdb_env_create(&env) != 0 || mdb_env_set_maxdbs(env, 64) != 0 ||
            mdb_env_set_mapsize(env, entry.file_size()) != 0 ||
            mdb_env_open(env, entry.path().c_str(), MDB_RDONLY | MDB_NOLOCK | MDB_NOSUBDIR, 0600) != 0 ||
            mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &main) != 0 ||
            mdb_cursor_open(txn, main, &names) != 0) {
            if (env != nullptr) mdb_env_close(env);
            continue;  // not a record-store file
        }
        MDB_stat st {};
        mdb_env_stat(env, &st);
        MDB_envinfo info {};
        mdb_env_info(env, &info);
        std::printf("# %s: %s: %zu pages used of %llu\n", label.c_str(),
                    std::filesystem::relative(entry.path(), dir).c_str(), info.me_last_pgno + 1,
                    static_cast<unsigned long long>(entry.file_size() / st.ms_psize));
        MDB_val key, data;
        for (int rc = mdb_cursor_get(names, &key, &data, MDB_FIRST); rc == 0;
             rc = mdb_cursor_get(names, &key, &data, MDB_NEXT)) {
            const std::string name(static_cast<const char*>(key.mv_data), key.mv_size);
            MDB_dbi dbi = 0;
            if (mdb_dbi_open(txn, name.c_str(), 0, &dbi) != 0 || mdb_stat(txn, dbi, &st) != 0) continue;
            // Bytes of the leaf entries: each node's 8-byte header and key,
            // its data (or overflow page number), 2 bytes of pointer.
            uint64_t bytes = 0;
            MDB_cursor* c = nullptr;
            if (mdb_cursor_open(txn, dbi, &c) == 0) {
                MDB_val k, v;
                for (int r = mdb_cursor_get(c, &k, &v, MDB_FIRST); r == 0; r = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
                    bytes += 10 + k.mv_size + std::min<size_t>(v.mv_size, st.ms_psize / 2);
                }
                mdb_cursor_close(c);
            }
            std::printf("#   %-5s %10zu entries, depth %u, %8zu branch %9zu leaf %8zu overflow pages, leaves %.0f%% full\n",
                        name.c_str(), st.ms_entries, st.ms_depth, st.ms_branch_pages, st.ms_leaf_pages,
                        st.ms_overflow_pages,
                        st.ms_leaf_pages == 0 ? 0.0 : 100.0 * static_cast<double>(bytes) /
                                                          static_cast<double>(st.ms_leaf_pages * (st.ms_psize - 16)));
        }
        mdb_cursor_close(names);
        mdb_txn_abort(txn);
        mdb_env_close(env);
    }
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

// I2_INGEST_SQLITE=0 leaves SQLite out (a shorter run for the view alone).
bool WithSqlite() {
    const char* text = std::getenv("I2_INGEST_SQLITE");
    return text == nullptr || std::string(text) != "0";
}

// I2_INGEST_LAYOUT=1 prints the layout of every sub-database of the table
// files after each size (a walk over every entry: seconds at 10 M).
bool WithLayouts() {
    const char* text = std::getenv("I2_INGEST_LAYOUT");
    return text != nullptr && std::string(text) == "1";
}

// What each size gave, for the growth figures of the last one.
struct Result {
    double usPerItem = 0;
    double sqliteUsPerItem = 0;
};
std::vector<Result> g_results;

void BM_IngestAtScale(benchmark::State& state, Scale scale, size_t index) {
    const Test::FSJobOptions options = Options(scale);
    History history(options);
    const std::string root = Bench::Dir() + "/fsingest_scale_" + scale.label;
    for (auto _ : state) {
        std::printf("# %s: %llu files in %u folders, load average %s\n", scale.label.c_str(),
                    static_cast<unsigned long long>(options.files), options.folders, LoadAverage().c_str());
        std::fflush(stdout);
        Usage all, full, fullTail, incrementals, commits;
        uint64_t items = 0, fullItems = 0, tailItems = 0;
        uint64_t peakAnon = 0, diskBytes = 0, accelBytes = 0;
        uint64_t writeBytes = 0, peakRss = 0;
        double closeSeconds = 0;
        std::map<std::string, std::pair<uint64_t, uint64_t>> files;
        {
            FSIngest::Views views(root, kJobs);
            FSView& view = views.view;
            ResetPeak();
            const uint64_t writeBefore = ProcField("/proc/self/io", "write_bytes:");
            const uint64_t fullTotal = options.files + options.folders;
            uint64_t batches = 0;
            for (uint32_t job = 0; job < kJobs; ++job) {
                const uint32_t image = job + 1;
                Usage jobUsage;
                history.Play(job, [&](std::vector<Test::FSJobItem>& batch, size_t n) {
                    const Usage before = Usage::Now();
                    for (size_t i = 0; i < n; ++i) FSIngest::IngestItem(view, batch[i], batch[i].item, image);
                    const Usage after = Usage::Now();
                    jobUsage.Add(before, after);
                    items += n;
                    if (job == 0 && fullItems * 10 >= fullTotal * 9) {
                        fullTail.Add(before, after);
                        tailItems += n;
                    }
                    if (job == 0) fullItems += n;
                    if (++batches % 32 == 0) peakAnon = std::max(peakAnon, ProcField("/proc/self/status", "RssAnon:"));
                });
                const Usage before = Usage::Now();
                FSIngest::CommitJob(view, image);
                CKoError err = view.GetCache()->Flush();
                if (err.IsError()) Fail("flush", err);
                const Usage after = Usage::Now();
                jobUsage.Add(before, after);
                commits.Add(before, after);
                all.Add(Usage(), jobUsage);
                (job == 0 ? full : incrementals).Add(Usage(), jobUsage);
            }
            writeBytes = ProcField("/proc/self/io", "write_bytes:") - writeBefore;
            peakRss = ProcField("/proc/self/status", "VmHWM:");
            peakAnon = std::max(peakAnon, ProcField("/proc/self/status", "RssAnon:"));
            const auto closing = Clock::now();
            if (view.Close(false).IsError() || views.jobs.Close(false).IsError()) Fail("close");
            closeSeconds = Seconds(closing);
            diskBytes = DiskBytes(root, &files);
            if (WithLayouts()) PrintLayouts(scale.label, root);
            accelBytes = DiskBytes(root + "/fs/Accelerators");
        }
        Usage sql;
        uint64_t sqlBytes = 0;
        if (WithSqlite()) {
            auto loader = std::make_unique<FSIngest::Sqlite>(root + ".sqlite");
            for (uint32_t job = 0; job < kJobs; ++job) {
                const uint32_t image = job + 1;
                Usage begin = Usage::Now();
                loader->Begin();
                sql.Add(begin, Usage::Now());
                history.Play(job, [&](std::vector<Test::FSJobItem>& batch, size_t n) {
                    const Usage before = Usage::Now();
                    for (size_t i = 0; i < n; ++i) loader->Add(batch[i], batch[i].item, image);
                    sql.Add(before, Usage::Now());
                });
                begin = Usage::Now();
                loader->Commit();
                sql.Add(begin, Usage::Now());
            }
            sqlBytes = DiskBytes(root + ".sqlite") + DiskBytes(root + ".sqlite-wal");
        }
        state.SetIterationTime(all.seconds);

        const double n = static_cast<double>(items);
        Result result{all.seconds * 1e6 / n, sql.seconds * 1e6 / n};
        if (g_results.size() <= index) g_results.resize(index + 1);
        g_results[index] = result;
        auto& c = state.counters;
        c["items"] = n;
        c["items/s"] = n / all.seconds;
        c["full/s"] = static_cast<double>(fullItems) / full.seconds;
        c["tail/s"] = static_cast<double>(tailItems) / fullTail.seconds;
        c["incr/s"] = static_cast<double>(items - fullItems) / incrementals.seconds;
        c["commits"] = static_cast<double>(all.commits) / n;
        c["store_us"] = static_cast<double>(all.storeNs) / 1e3 / n;
        c["user_us"] = all.userSeconds * 1e6 / n;
        c["system_us"] = all.systemSeconds * 1e6 / n;
        c["faults"] = static_cast<double>(all.minorFaults + all.majorFaults) / n;
        c["major"] = static_cast<double>(all.majorFaults) / n;
        c["written"] = static_cast<double>(writeBytes) / n;
        c["rss_mib"] = static_cast<double>(peakRss) / (1 << 20);
        c["anon_mib"] = static_cast<double>(peakAnon) / (1 << 20);
        c["commit_s"] = commits.seconds;
        c["close_s"] = closeSeconds;
        c["bytes"] = static_cast<double>(diskBytes) / n;
        c["accel_bytes"] = static_cast<double>(accelBytes) / n;
        if (sql.seconds > 0) {
            c["sqlite/s"] = n / sql.seconds;
            c["sqlite_bytes"] = static_cast<double>(sqlBytes) / n;
            c["vs_sqlite"] = sql.seconds / all.seconds;
        }
        if (index > 0 && g_results[0].usPerItem > 0) {
            c["growth"] = result.usPerItem / g_results[0].usPerItem;
            if (g_results[0].sqliteUsPerItem > 0 && result.sqliteUsPerItem > 0) {
                c["sqlite_growth"] = result.sqliteUsPerItem / g_results[0].sqliteUsPerItem;
            }
        }
        for (const auto& [name, size] : files) {
            if (size.first < (uint64_t(1) << 20)) continue;
            std::printf("# %s: %s %.1f MiB on disk, %.1f MiB long\n", scale.label.c_str(), name.c_str(),
                        static_cast<double>(size.first) / (1 << 20), static_cast<double>(size.second) / (1 << 20));
        }
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    const std::vector<Scale> scales = Scales();
    std::vector<Bench::Figure> figures;
    for (size_t i = 0; i < scales.size(); ++i) {
        const Scale& s = scales[i];
        const std::string run = "BM_IngestAtScale/" + s.label + "/iterations:1/manual_time";
        benchmark::RegisterBenchmark(("BM_IngestAtScale/" + s.label).c_str(), BM_IngestAtScale, s, i)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
        auto add = [&](const char* counter, const std::string& name, const char* unit) {
            figures.push_back({run, counter, name + "_" + s.label, unit, 1});
        };
        add("items", "fs_ingest_items", "versions");
        add("items/s", "fs_ingest_items_per_s", "items/s");
        add("full/s", "fs_ingest_full_job_items_per_s", "items/s");
        add("tail/s", "fs_ingest_full_job_last_tenth_items_per_s", "items/s");
        add("incr/s", "fs_ingest_incremental_items_per_s", "items/s");
        add("commits", "fs_ingest_store_commits_per_item", "commits");
        add("store_us", "fs_ingest_store_commits_us_per_item", "us");
        add("user_us", "fs_ingest_user_cpu_us_per_item", "us");
        add("system_us", "fs_ingest_system_cpu_us_per_item", "us");
        add("faults", "fs_ingest_page_faults_per_item", "faults");
        add("major", "fs_ingest_major_page_faults_per_item", "faults");
        add("written", "fs_ingest_bytes_written_per_item", "bytes");
        add("rss_mib", "fs_ingest_peak_rss_with_mapped_tables", "MiB");
        add("anon_mib", "fs_ingest_peak_own_memory", "MiB");
        add("commit_s", "fs_ingest_job_commits_and_flushes_seconds", "s");
        add("close_s", "fs_ingest_close_seconds", "s");
        add("bytes", "fs_ingest_bytes_per_version", "bytes");
        add("accel_bytes", "fs_ingest_accel_bytes_per_version", "bytes");
        add("sqlite/s", "fs_ingest_sqlite_batch_items_per_s", "items/s");
        add("sqlite_bytes", "fs_ingest_sqlite_bytes_per_version", "bytes");
        add("vs_sqlite", "fs_ingest_vs_sqlite_batch", "x");
        if (i > 0 && i + 1 == scales.size()) {
            const std::string pair = s.label + "_vs_" + scales[0].label;
            figures.push_back({run, "growth", "fs_ingest_cost_growth_" + pair, "x", 1});
            figures.push_back({run, "sqlite_growth", "fs_ingest_sqlite_cost_growth_" + pair, "x", 1});
        }
    }
    return Bench::RunWithFigures(argc, argv, figures);
}
