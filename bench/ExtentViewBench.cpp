// Extent view: ingestion (one thread, four connections sharing one cache,
// against the bare record-store and accelerator adds and against SQLite),
// compaction (against a bulk load of the kept rows and against a plain copy),
// the distinct-extent count of folder sizes, and live flag updates.
//
//   I2_BENCH_SCALE=N  N x 20,000 extents added, N x 100,000 rows compacted
//                     and counted (N=100 gives the 10-million-row source),
//                     N x 10,000 extent ids of 10 rows each updated live
//   I2_BENCH_DIR      where the views go (default: the current directory)
//
// Rows: extent ids spread over 32 bits, archive files 0..99 (every tenth
// row's archive file is one of the three dropped by compaction: 30%), the
// type bits in turn, metadata on every fourth row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <roaring/roaring.hh>

#include "BenchFigures.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/ExtentView/ExtentView.h"
#include "Utils/BitMappedValue.h"
#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoFile.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/ConfigLoader.h"
#include "platform/idxutil/RSetWrapper.h"
#include "platform/msg/XRMessageBase.h"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;

// Archive file ids run from 0 to 99, and Spec gives row n the id n % 100, so each id holds one row
// in every hundred; a change here also changes which ids Dropped and BM_Unique pick.
constexpr uint32_t kAfiles = 100;
// The same realm set number goes into the image record, into each archive file record and into the
// job info, so all three agree.
constexpr uint32_t kRealmSet = 7;
// BM_Add splits its items into this many equal rounds; at scale 1 that is 20,000 / 10 = 2,000 adds
// per round, and any remainder of the division is never added.
constexpr int kRounds = 10;

uint64_t AddCount() { return 20000 * Bench::Scale(); }
uint64_t SourceRows() { return 100000 * Bench::Scale(); }
uint64_t LiveIds() { return 10000 * Bench::Scale(); }

// The variable is used as given when set, and "." only when it is unset; every view lives under
// DbDir, which main removes before it returns.
std::string Dir() {
    const char* dir = std::getenv("I2_BENCH_DIR");
    return dir != nullptr ? dir : ".";
}
std::string DbDir() { return Dir() + "/extent_db"; }

// Elapsed wall time on the steady clock, in seconds, so a change of the system clock cannot skew a
// timing.
double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

using Bench::Fail;

// The output depends only on n, so every workload and every repeat sees the same extent id for row
// n, and consecutive n land far apart once truncated to 32 bits.
uint64_t Mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Row n of every workload.
struct RowSpec {
    uint32_t extentId;
    uint32_t afileId;
    uint64_t backupTime;
    uint16_t typeBits;
    bool metadata;
};
// Worked rows: n = 4 gives archive file 4, backup time 1600000004, type bits 0 and metadata; n = 7
// gives archive file 7 and type bits 3 (both accelerator terms) with no metadata.
RowSpec Spec(uint64_t n) {
    return RowSpec{static_cast<uint32_t>(Mix(n)), static_cast<uint32_t>(n % kAfiles), 1600000000 + n,
                   static_cast<uint16_t>(n % 4), n % 4 == 0};
}
// True for archive files whose last digit is 0, 1 or 2 (0, 1, 2, 10, 11, 12 ...), which is 30 of
// the 100 ids; row 12, for example, lands in archive file 12 and is dropped.
bool Dropped(uint32_t afileId) { return afileId % 10 < 3; }

// Serialized once, on first use, from the same 64-character text that Items puts on its items, so
// the bare and SQLite adds write the same bytes without paying for a serialization on each add.
const std::string& MetadataBytes() {
    static const std::string bytes = [] {
        IdxMetadata::IdxMetaData m;
        m.mutable_extent_metadata()->set_metadata_text(std::string(64, 'm'));
        return m.SerializeAsString();
    }();
    return bytes;
}

// The job view every workload's extent views point at: archive files 0..99,
// numbered 1000 + id.
struct JobView {
    // Construction removes the whole DbDir first, so views left by an earlier run are gone before
    // any benchmark creates its own under it.
    JobView() {
        (void)CKoDirectory::Remove(DbDir(), true, false);
        DbViewProps settings;
        if (view.Create(DbDir() + "/common", settings).IsError()) Fail("job view");
        const char guid[16] = {};
        view.GetImageTable()->GetWriter()->SetValues(0x2, 0x4, 1, 1, 0, 0, guid, kRealmSet);
        // The table calls here return 0 on success, and any other value ends the run.
        if (view.GetImageTable()->AddRecord() != 0) Fail("image");
        for (uint32_t a = 0; a < kAfiles; ++a) {
            // Archive file a gets number 1000 + a; Items writes that number on each extent, and
            // RawAdds subtracts 1000 again to get back the id.
            view.GetArchiveFileTable()->GetWriter()->SetValues(0, a, 1000 + a, ~uint64_t(0), 0, 0, kRealmSet, 1, 0);
            if (view.GetArchiveFileTable()->AddRecord() != 0) Fail("afile");
        }
        job.SetRealmSetNumber(kRealmSet);
    }
    CommonView view;
    BackupJobInfo job;
};
// Built on the first call only; because construction removes DbDir, main makes that call before
// any benchmark writes there.
JobView& Jobs() {
    static JobView jobs;
    return jobs;
}

// Row n of the add workloads; its values come from Spec(n), so the compaction source built by
// BulkLoad holds the same rows.
std::vector<Indexing::IdxItem> Items(uint64_t count) {
    std::vector<Indexing::IdxItem> items(count);
    for (uint64_t n = 0; n < count; ++n) {
        const RowSpec s = Spec(n);
        Indexing::ExtentItem* e = items[n].mutable_extent();
        e->set_extent_id(s.extentId);
        // 4 << 20 is 4,194,304 bytes, and the offset n << 22 is n times that, so extent n starts
        // where extent n - 1 ends (n = 3 starts at 12,582,912).
        e->set_extent_size(4 << 20);
        e->set_afile_number(1000 + s.afileId);
        e->set_offset(n << 22);
        e->set_backup_time(s.backupTime);
        e->set_crc(static_cast<uint32_t>(n));
        e->set_digest("00112233445566778899aabbccddeeff");
        e->set_type_bits(s.typeBits);
        if (s.metadata) {
            items[n].mutable_metadata()->mutable_extent_metadata()->set_metadata_text(std::string(64, 'm'));
        }
    }
    return items;
}

// A fresh extent view at `path`, open for writing, with the job view linked.
std::unique_ptr<ExtentView> NewView(const std::string& path) {
    (void)CKoDirectory::Remove(path, true, false);
    // The path is removed first, so each call starts with an empty view; the job info and the
    // common view are set here before Create.
    auto view = std::make_unique<ExtentView>();
    view->SetJobInfo(&Jobs().job);
    view->SetCommonView(&Jobs().view);
    DbViewProps settings;
    CKoError err = view->Create(path, settings);
    if (err.IsError()) Fail("create", err);
    return view;
}

// The same adds as AddExtentNode, straight into the record store and the
// accelerator, the metadata serialized beforehand.
struct RawAdds {
    // Makes the two tables and the accelerator in a freshly emptied directory, so each BM_Add
    // iteration starts from empty stores like the view it is timed against.
    explicit RawAdds(const std::string& dir) {
        (void)CKoDirectory::Remove(dir, true, false);
        if (CKoDirectory::Create(dir, true).IsError()) Fail("raw dir");
        if (extents.Create(dir + "/ExtentTable", TTableAccessWrite) != 0 ||
            metadata.Create(dir + "/MetaDataTable", TTableAccessWrite) != 0 || accelerator.Create(dir).IsError()) {
            Fail("raw create");
        }
    }
    // Flags hold the two type bits, plus 0x8000 when metadata is written; type bits 3 with
    // metadata, for example, gives 0x8003 and adds the id under accelerator terms 1 and 2.
    bool Add(const Indexing::IdxItem& item, uint64_t id) {
        const Indexing::ExtentItem& e = item.extent();
        uint16_t flags = static_cast<uint16_t>(e.type_bits() & 3);
        if (item.has_metadata()) {
            const std::string& bytes = MetadataBytes();
            if (metadata.GetWriter()->SetValues(id, bytes.data(), bytes.size()).IsError()) return false;
            if (metadata.AddRecord() != 0) return false;
            flags |= 0x8000;
        }
        static const char digest[16] = {};
        // The backup time is stored as its bitwise complement, so an ascending order on that
        // column visits newer backups first.
        extents.GetWriter()->SetValues(flags, e.extent_id(), ~e.backup_time(), e.extent_size(),
                                       static_cast<uint32_t>(e.afile_number() - 1000), e.offset(), id, e.crc(), digest);
        if (extents.AddRecord() != 0) return false;
        if ((flags & 1) != 0 && accelerator.Add(1, id).IsError()) return false;
        if ((flags & 2) != 0 && accelerator.Add(2, id).IsError()) return false;
        return true;
    }
    ExtentTable extents;
    MetaDataTable metadata;
    ExtentTypeAccelerator accelerator;
};

// SQLite with the same two tables and indexes, every row in one transaction.
struct SqliteAdds {
    // Removes any old database file, then creates the two tables and the index on (extentid,
    // backuptime) with write-ahead logging and syncing off; both insert statements are prepared
    // once and reused for every row.
    explicit SqliteAdds(const std::string& path) {
        std::remove(path.c_str());
        const char* schema =
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
            "CREATE TABLE extent(id INTEGER PRIMARY KEY, flags INTEGER, extentid INTEGER, backuptime INTEGER,"
            " size INTEGER, afile INTEGER, offset INTEGER, crc INTEGER, digest BLOB);"
            "CREATE INDEX extent_order ON extent(extentid, backuptime);"
            "CREATE TABLE metadata(id INTEGER PRIMARY KEY, value BLOB);";
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT INTO extent VALUES(?,?,?,?,?,?,?,?,?)", -1, &extent, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES(?,?)", -1, &meta, nullptr) != SQLITE_OK) {
            Fail("sqlite");
        }
    }
    // The prepared statements are finalized before the connection is closed.
    ~SqliteAdds() {
        sqlite3_finalize(extent);
        sqlite3_finalize(meta);
        sqlite3_close(db);
    }
    // One transaction wraps all rows, and row ids n + 1 match the ids RawAdds gives the same
    // items; the metadata row goes in before its extent row, as in RawAdds.
    double Time(const std::vector<Indexing::IdxItem>& items) {
        static const char digest[16] = {};
        const auto start = Clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (size_t n = 0; n < items.size(); ++n) {
            const Indexing::ExtentItem& e = items[n].extent();
            uint16_t flags = static_cast<uint16_t>(e.type_bits() & 3);
            const int64_t id = static_cast<int64_t>(n + 1);
            if (items[n].has_metadata()) {
                sqlite3_bind_int64(meta, 1, id);
                // SQLITE_STATIC makes SQLite use the bytes without copying them, which holds here
                // because MetadataBytes returns a static string that outlives the statement.
                sqlite3_bind_blob(meta, 2, MetadataBytes().data(), int(MetadataBytes().size()), SQLITE_STATIC);
                if (sqlite3_step(meta) != SQLITE_DONE) Fail("sqlite metadata");
                sqlite3_reset(meta);
                flags |= 0x8000;
            }
            // The eight integer columns in table order; the digest, column 9, is bound apart as a
            // blob.
            const int64_t values[] = {id,
                                      flags,
                                      e.extent_id(),
                                      static_cast<int64_t>(~e.backup_time()),
                                      e.extent_size(),
                                      static_cast<int64_t>(e.afile_number() - 1000),
                                      static_cast<int64_t>(e.offset()),
                                      e.crc()};
            for (int i = 0; i < 8; ++i) sqlite3_bind_int64(extent, i + 1, values[i]);
            sqlite3_bind_blob(extent, 9, digest, 16, SQLITE_STATIC);
            if (sqlite3_step(extent) != SQLITE_DONE) Fail("sqlite extent");
            // Resetting after each step lets the statement be bound and run again for the next
            // row.
            sqlite3_reset(extent);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return Seconds(start);
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* extent = nullptr;
    sqlite3_stmt* meta = nullptr;
};

// One thread: the view's adds and the bare adds take turns in rounds, each
// keeping its best round, as the machine is shared.
void BM_Add(benchmark::State& state) {
    // Not const: AddExtentNode takes the host's item by pointer, and a copy
    // per add would be timed against bare adds that make none.
    std::vector<Indexing::IdxItem> items = Items(AddCount());
    // Rounds are taken in turn: round r of the view's adds, then the same round of bare adds, so
    // both meet the same machine load.
    const size_t perRound = items.size() / kRounds;
    double viewBest = 0, rawBest = 0, viewTotal = 0;
    for (auto _ : state) {
        std::unique_ptr<ExtentView> view = NewView(DbDir() + "/1_add");
        RawAdds raw(DbDir() + "/raw_add");
        // Cleared on each iteration so a second iteration would not keep the first one's results;
        // the benchmark is registered with one iteration.
        viewBest = rawBest = viewTotal = 0;
        for (int r = 0; r < kRounds; ++r) {
            auto start = Clock::now();
            for (size_t n = r * perRound; n < (r + 1) * perRound; ++n) {
                CKoError err = view->AddExtentNode(&items[n]);
                if (err.IsError()) Fail("add", err);
            }
            const double viewSeconds = Seconds(start);
            start = Clock::now();
            for (size_t n = r * perRound; n < (r + 1) * perRound; ++n) {
                // Bare ids are n + 1, the ids the SQLite side also uses.
                if (!raw.Add(items[n], n + 1)) Fail("raw add");
            }
            const double rawSeconds = Seconds(start);
            viewTotal += viewSeconds;
            // The best round is kept for each side; for the view, its total is kept as well.
            if (r == 0 || viewSeconds < viewBest) viewBest = viewSeconds;
            if (r == 0 || rawSeconds < rawBest) rawBest = rawSeconds;
        }
        // The reported time is the sum of the view's rounds only; bare adds and view creation are
        // left out.
        state.SetIterationTime(viewTotal);
        (void)view->Close(true);
    }
    // SQLite is timed once, on all the items, after the loop.
    SqliteAdds sqlite(DbDir() + "/extent.sqlite");
    const double sqliteSeconds = sqlite.Time(items);
    // Items per second in the view's best round: 2,000 adds in 0.01 s, for example, gives 200,000.
    state.counters["extents/s"] = double(perRound) / viewBest;
    // Above 1 means the view's best round was slower than the bare adds' best round.
    state.counters["vs_raw"] = viewBest / rawBest;
    // Both sides are totals over every item, not best rounds.
    state.counters["vs_sqlite"] = viewTotal / sqliteSeconds;
}
BENCHMARK(BM_Add)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Four connections, each with its own view objects over the shared caches.
void BM_Add4Threads(benchmark::State& state) {
    constexpr int kThreads = 4;
    std::vector<Indexing::IdxItem> items = Items(AddCount());  // each thread takes its own
    for (auto _ : state) {
        // This view creates the cache that the four threads share; it stays open until they have
        // joined and is closed after the timing.
        std::unique_ptr<ExtentView> first = NewView(DbDir() + "/1_add4");
        // The clock starts before the threads are made, so thread start-up and each thread's opens
        // are timed along with the adds.
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Thread t adds items t, t + 4, t + 8 and so on, so together the four threads add each
            // item once.
            threads.emplace_back([&, t] {
                DbViewProps settings;
                CommonView common;
                ExtentView view;
                // Each thread opens its own handles over the shared caches: the job view's and the
                // one that `first` created.
                if (common.Open(DbDir() + "/common", settings, DBMODE_WRITE, Jobs().view.GetCache()).IsError() ||
                    view.Open(DbDir() + "/1_add4", settings, DBMODE_WRITE, first->GetCache()).IsError()) {
                    Fail("open");
                }
                view.SetJobInfo(&Jobs().job);
                view.SetCommonView(&common);
                for (size_t n = t; n < items.size(); n += kThreads) {
                    CKoError err = view.AddExtentNode(&items[n]);
                    if (err.IsError()) Fail("add", err);
                }
                (void)view.Close(false);
                (void)common.Close(false);
            });
        }
        // Every thread is joined before the time is read.
        for (std::thread& t : threads) t.join();
        state.SetIterationTime(Seconds(start));
        (void)first->Close(true);
    }
    // With this flag, the item count is divided by the manual iteration time to give extents per
    // second.
    state.counters["extents/s"] =
        benchmark::Counter(double(items.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Add4Threads)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Bulk-loads rows 0..count-1 (those `keep` admits) with their metadata into
// the two tables at `dir`, and rebuilds the accelerator from them when
// `accelerator` is given: the compaction's work without its source.
void BulkLoad(const std::string& dir, uint64_t count, bool (*keep)(uint32_t), bool accelerator) {
    // Indexing is suspended during the adds and rebuilt once at the end; type ids are gathered in
    // memory and handed to the accelerator one term at a time after the tables are closed.
    ExtentTable extents;
    MetaDataTable metadata;
    if (extents.Create(dir + "/ExtentTable", TTableAccessWrite) != 0 ||
        metadata.Create(dir + "/MetaDataTable", TTableAccessWrite) != 0 || extents.SuspendIndexing() != 0 ||
        metadata.SuspendIndexing() != 0) {
        Fail("bulk create");
    }
    RSetWrapper type1, type2;
    static const char digest[16] = {};
    for (uint64_t n = 0; n < count; ++n) {
        const RowSpec s = Spec(n);
        if (!keep(s.afileId)) continue;
        // Ids are n + 1 counted over all rows, so a skipped row leaves a gap and kept rows keep
        // the ids they have in the source.
        const uint64_t id = n + 1;
        uint16_t flags = s.typeBits;
        if (s.metadata) {
            if (metadata.GetWriter()->SetValues(id, MetadataBytes().data(), MetadataBytes().size()).IsError() ||
                metadata.AddRecord() != 0) {
                Fail("bulk metadata");
            }
            flags |= 0x8000;
        }
        // The offset and size follow Items, but the crc written here is 0.
        extents.GetWriter()->SetValues(flags, s.extentId, ~s.backupTime, 4 << 20, s.afileId, n << 22, id, 0, digest);
        if (extents.AddRecord() != 0) Fail("bulk extent");
        if (s.typeBits & 1) type1.Add(id);
        if (s.typeBits & 2) type2.Add(id);
    }
    if (extents.ResumeIndexingAndRebuild() != 0 || metadata.ResumeIndexingAndRebuild() != 0 ||
        extents.Close() != 0 || metadata.Close() != 0) {
        Fail("bulk rebuild");
    }
    // Source passes false and gets tables only; BM_Compact passes true so the bulk side also
    // builds the accelerator that compaction writes.
    if (!accelerator) return;
    (void)CKoDirectory::Create(dir + "/Accelerators", true);
    ExtentTypeAccelerator accel;
    if (accel.Create(dir + "/Accelerators").IsError()) Fail("bulk accelerator");
    // Term 1 takes the ids whose type bit 1 is set, term 2 those whose type bit 2 is set, as in
    // RawAdds.
    for (auto [term, ids] : {std::pair{uint64_t(1), &type1}, std::pair{uint64_t(2), &type2}}) {
        std::vector<uint64_t> list;
        for (RSetWrapperIterator it = ids->begin(); it != ids->end(); ++it) list.push_back(*it);
        if (accel.AddDocIds(term, list).IsError()) Fail("bulk accelerator add");
    }
    if (accel.Flush().IsError()) Fail("bulk accelerator flush");
}

bool KeepAll(uint32_t) { return true; }
bool KeepUndropped(uint32_t afileId) { return !Dropped(afileId); }

// The compaction source: an extent view whose tables were bulk-loaded.
const std::string& Source() {
    // Built once per process: a view is created and closed, its two tables are removed and
    // replaced by bulk-loaded tables of every source row, and no accelerator is built; the later
    // benchmarks open this path.
    static const std::string path = [] {
        const std::string p = DbDir() + "/1_source";
        std::unique_ptr<ExtentView> view = NewView(p);
        (void)view->Close(true);
        for (const char* table : {"/ExtentTable", "/MetaDataTable"}) {
            if (CTreeTableBase::RemoveTable(p + table).IsError()) Fail("source tables");
        }
        BulkLoad(p, SourceRows(), KeepAll, false);
        return p;
    }();
    return path;
}

// Sums the sizes of the four table files; a file that stat cannot read adds 0.
uint64_t SourceBytes() {
    uint64_t bytes = 0;
    for (const char* file : {"/ExtentTable.dat", "/ExtentTable.idx", "/MetaDataTable.dat", "/MetaDataTable.idx"}) {
        struct stat st {};
        if (::stat((Source() + file).c_str(), &st) == 0) bytes += uint64_t(st.st_size);
    }
    return bytes;
}

void BM_Compact(benchmark::State& state) {
    const std::string source = Source();
    const std::string dest = DbDir() + "/1_compacted";
    const std::string bulk = DbDir() + "/bulk";
    const std::string copy = DbDir() + "/copy";
    // keep gets every archive file that Dropped rejects, 70 of the 100; exclude stays empty.
    Utils::BitMappedValue keep(kAfiles - 1), exclude;
    for (uint32_t a = 0; a < kAfiles; ++a) {
        if (!Dropped(a)) keep.setId(a);
    }
    ExtentView view;
    DbViewProps settings;
    // The source is opened once and compacted in every round.
    if (view.Open(source, settings, DBMODE_WRITE, nullptr).IsError()) Fail("open source");
    // The three take turns, each keeping its best round, as the machine is shared.
    constexpr int kCompactRounds = 3;
    double compactSeconds = 0, bulkSeconds = 0, copySeconds = 0;
    // A kept value of 0 means no round yet, so the first round stores its time and later rounds
    // keep the minimum.
    auto best = [](double& kept, double seconds) { kept = kept == 0 ? seconds : std::min(kept, seconds); };
    for (auto _ : state) {
        double total = 0;
        for (int round = 0; round < kCompactRounds; ++round) {
            // All three output directories are emptied and recreated in every round so that no
            // side writes over the files of an earlier round.
            for (const std::string& d : {dest, bulk, copy}) {
                (void)CKoDirectory::Remove(d, true, false);
                (void)CKoDirectory::Create(d, true);
            }
            auto start = Clock::now();
            bool changed = false;
            CKoError err = view.Compact(dest, keep, exclude, {}, changed, false);
            if (err.IsError()) Fail("compact", err);
            const double seconds = Seconds(start);
            // Only the compaction times are summed for the iteration time; the counters use best
            // rounds.
            total += seconds;
            best(compactSeconds, seconds);
            start = Clock::now();
            // The bulk side loads the same 70% of rows and also builds the accelerator, which is
            // the work of the compaction without reading the source.
            BulkLoad(bulk, SourceRows(), KeepUndropped, true);
            best(bulkSeconds, Seconds(start));
            start = Clock::now();
            for (const char* file :
                 {"/ExtentTable.dat", "/ExtentTable.idx", "/MetaDataTable.dat", "/MetaDataTable.idx"}) {
                if (CKoFile::Copy(source + file, copy + file).IsError()) Fail("copy");
            }
            best(copySeconds, Seconds(start));
        }
        // The reported time is the mean of the compaction rounds.
        state.SetIterationTime(total / kCompactRounds);
    }
    (void)view.Close(true);
    // Source rows, kept or dropped, per second of the best compaction.
    state.counters["rows/s"] = double(SourceRows()) / compactSeconds;
    // Above 1 means the best compaction was slower than the best bulk load.
    state.counters["vs_raw"] = compactSeconds / bulkSeconds;
    // Rates in source bytes per second: the compaction's over the copy's.
    state.counters["vs_copy"] = (double(SourceBytes()) / compactSeconds) / (double(SourceBytes()) / copySeconds);
}
BENCHMARK(BM_Compact)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Unique(benchmark::State& state) {
    ExtentView view;
    DbViewProps settings;
    // Opened read-only; the count does not change the source.
    if (view.Open(Source(), settings, DBMODE_READ, nullptr).IsError()) Fail("open source");
    std::set<uint32_t> afiles;
    // Even archive files 0, 2, ..., 98: 50 of the 100.
    for (uint32_t a = 0; a < kAfiles; a += 2) afiles.insert(a);
    uint64_t count = 0;
    for (auto _ : state) {
        CKoError err = view.GetUniqueExtents(afiles, count);
        if (err.IsError()) Fail("unique", err);
        benchmark::DoNotOptimize(count);
    }
    (void)view.Close(true);
    // Source rows per second of the iteration time, counted as if each call covered the whole
    // table.
    state.counters["rows/s"] = benchmark::Counter(double(SourceRows()), benchmark::Counter::kIsIterationInvariantRate);
    // The count's set (as GetUniqueExtents builds it) of 10 million distinct
    // extent ids spread over 32 bits.
    static const double setBytes = [] {
        // Multiplying by an odd number permutes the 32-bit ids.
        Roaring set;
        // The multiplication wraps modulo 2^32.
        for (uint32_t i = 0; i < 10000000; ++i) set.add(i * 2654435761u);
        return double(set.getSizeInBytes());
    }();
    // Computed once per process by the static initializer and reported on each run.
    state.counters["set_bytes"] = setBytes;
}
BENCHMARK(BM_Unique)->Unit(benchmark::kMillisecond);

// Extent ids 1..n with 10 rows each (backup times 1 to 10): each request
// sets a bit on the newest row at or below time 5 of 1,000 extent ids.
void BM_LiveUpdate(benchmark::State& state) {
    // At scale 1 this is 10,000 extent ids, so 100,000 rows.
    const uint64_t ids = LiveIds();
    const std::string path = DbDir() + "/1_live";
    {
        std::unique_ptr<ExtentView> view = NewView(path);
        ExtentTable* table = view->GetExtentTable();
        static const char digest[16] = {};
        // Extent id k gets rows 10(k - 1) + 1 to 10k, one per backup time 1 to 10, stored
        // complemented as in the other tables.
        for (uint64_t id = 1, row = 1; id <= ids; ++id) {
            for (uint64_t time = 1; time <= 10; ++time, ++row) {
                table->GetWriter()->SetValues(0, uint32_t(id), ~time, 4 << 20, 1, 0, row, 0, digest);
                if (table->AddRecord() != 0) Fail("live rows");
            }
        }
        (void)view->Close(true);
    }
    // The view is closed after loading and reopened for writing, so the updates run against a view
    // opened from disk.
    ExtentView view;
    DbViewProps settings;
    if (view.Open(path, settings, DBMODE_WRITE, nullptr).IsError()) Fail("open live");
    uint32_t bit = 0;
    for (auto _ : state) {
        // Batches of 1,000 ids, the last one cut short by the id <= ids test; 10,000 ids give 10
        // requests per iteration.
        for (uint64_t first = 1; first <= ids; first += 1000) {
            Indexing::IdxLiveUpdateReq request;
            request.set_kind(Indexing::LIVE_UPDATE_EXTENT_FLAGS);
            Indexing::IdxLiveUpdateExtent* entry = request.add_extents();
            for (uint64_t id = first; id < first + 1000 && id <= ids; ++id) entry->add_extent_ids(uint32_t(id));
            // The bit cycles through 2 to 13 across iterations: iteration 13 (bit = 12) is back to
            // 2.
            entry->set_flag_bit(2 + bit % 12);
            entry->set_window_start(0);
            // The window 0 to 5 covers backup times 1 to 5 of each extent id.
            entry->set_window_end(5);
            CKoError err = view.DoLiveUpdate(&request);
            if (err.IsError()) Fail("live update", err);
        }
        ++bit;
    }
    (void)view.Close(true);
    // Extent ids per second of the iteration time.
    state.counters["ids/s"] = benchmark::Counter(double(ids), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LiveUpdate)->Unit(benchmark::kMillisecond);

}  // namespace

// The job view is built before any benchmark, so the time to build it falls in none of them.
int main(int argc, char** argv) {
    // A production-like write cache: accelerator adds stay in memory until a flush.
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    // The workload sizes are printed before the run so the figures can be read against them.
    std::printf("extents added: %llu, rows compacted: %llu, live-update extent ids: %llu\n",
                static_cast<unsigned long long>(AddCount()), static_cast<unsigned long long>(SourceRows()),
                static_cast<unsigned long long>(LiveIds()));
    (void)Jobs();
    // The run names carry the "/iterations:1/manual_time" suffix that Google Benchmark adds for
    // Iterations(1) and UseManualTime(); BM_Unique and BM_LiveUpdate use neither and keep their
    // bare names.
    const int status = Bench::RunWithFigures(
        argc, argv,
        {
            {"BM_Add/iterations:1/manual_time", "extents/s", "extent_add", "extents/s", 1},
            {"BM_Add4Threads/iterations:1/manual_time", "extents/s", "extent_add_4threads", "extents/s", 1},
            {"BM_Add/iterations:1/manual_time", "vs_raw", "extent_add_vs_raw", "x", 1},
            {"BM_Add/iterations:1/manual_time", "vs_sqlite", "extent_add_vs_sqlite", "x", 1},
            {"BM_Compact/iterations:1/manual_time", "rows/s", "extent_compact", "rows/s", 1},
            {"BM_Compact/iterations:1/manual_time", "vs_raw", "extent_compact_vs_raw", "x", 1},
            {"BM_Compact/iterations:1/manual_time", "vs_copy", "extent_compact_vs_copy", "x", 1},
            {"BM_Unique", "rows/s", "extent_unique", "rows/s", 1},
            {"BM_Unique", "set_bytes", "extent_unique_bytes", "bytes", 1},
            {"BM_LiveUpdate", "ids/s", "extent_live_update", "ids/s", 1},
        });
    (void)CKoDirectory::Remove(DbDir(), true, false);
    // The views are removed before the status is returned.
    return status;
}
