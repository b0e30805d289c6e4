// File-system view: open of a clean view against one ten times larger,
// accelerator feeding against the engine's bare adds, the rebuild against a
// bare scan with bare adds and against SQLite, the directory cache against
// the directory table, and the accelerator bytes per version.
//
// Workload (I2_BENCH_SCALE=N multiplies it):
//   N x 20,000 versions fed and rebuilt (a fifth of them with a location),
//   N x 20,000 and N x 200,000 versions in the two views opened.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/DirectoryHash.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxutil/ConfigLoader.h"
#include "platform/idxutil/MatchString.h"

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;
using Bench::Mix;
using Bench::Seconds;

// Each timed figure keeps the best of three rounds.
constexpr int kRounds = 3;
// Archive file ids run from 1 to 16. Both the job view and ShapeOf use this range.
constexpr uint32_t kAfiles = 16;

// At scale 1 this gives 20,000 versions for feeding and rebuilding, and also bounds the name ranks
// and parent range in ShapeOf.
uint64_t FeedCount() { return 20000 * Bench::Scale(); }
// The small opened view. The big one holds ten times as many: 20,000 and 200,000 at scale 1.
uint64_t OpenSmall() { return 20000 * Bench::Scale(); }
// Every view and the SQLite file live under this directory. The job view empties it first and main
// removes it at the end.
std::string DbDir() { return Bench::Dir() + "/fsview_db"; }

using Bench::Fail;

// Eight extensions, chosen by (r >> 20) % 8.
const char* const kExtensions[] = {"txt", "pdf", "doc", "jpg", "c", "h", "log", "dat"};

// Version n: a Zipf-like name (a few names very common, most rare), real
// looking attributes.
struct Shape {
    std::string name;
    uint32_t parent;
    uint32_t mtime;
    uint64_t size;
    uint32_t afile;
    uint32_t flags;
};
// Deterministic in n: every field comes from separate bits of Mix(n). The feed, the rebuild and
// the bare paths can therefore regenerate the same version independently.
Shape ShapeOf(uint64_t n) {
    const uint64_t r = Mix(n);
    // u lies in [0, 1), taken from r modulo a fixed divisor.
    const double u = double(r % 1000003) / 1000003.0;
    // Raising u to the fourth power bunches ranks near 0. For example, u = 0.1 gives rank 2 at
    // 20,000 versions, and u = 0.5 gives rank 1,250. So the 10% of draws below 0.1 share ranks
    // 0..2.
    const uint64_t rank = static_cast<uint64_t>(std::pow(u, 4.0) * double(FeedCount()));
    Shape s;
    s.name = "name" + std::to_string(rank) + "." + kExtensions[(r >> 20) % 8];
    // There are FeedCount()/20 + 1 parents, which is 1,001 at scale 1. That puts about 20 versions
    // under each parent.
    s.parent = static_cast<uint32_t>(1 + (r >> 24) % (FeedCount() / 20 + 1));
    // Modification times fall within one year of seconds after 1600000000.
    s.mtime = 1600000000u + static_cast<uint32_t>((r >> 32) % (86400u * 365));
    // Sizes are below 1 << 22, which is 4,194,304 bytes.
    s.size = (r >> 8) % (1u << 22);
    s.afile = 1 + static_cast<uint32_t>((r >> 40) % kAfiles);
    // Every 50th version is a directory, and otherwise every 97th is a failed object. The
    // directory test comes first, so n = 4,850 is a directory.
    s.flags = n % 50 == 0 ? (1u << Indexing::FSITEM_DIRECTORY) : n % 97 == 0 ? (1u << Indexing::FSITEM_FAILED_OBJECT) : 0;
    return s;
}

// The job view every view points at: one image, kAfiles archive files.
struct JobView {
    // Removing DbDir here clears every earlier view, because all views are created beneath it.
    JobView() {
        (void)CKoDirectory::Remove(DbDir(), true, false);
        DbViewProps settings;
        if (view.Create(DbDir() + "/common", settings).IsError()) Fail("job view");
        const char guid[16] = {};
        view.GetImageTable()->GetWriter()->SetValues(0x2, 0x4, 1, 1, 1600000000, 1600000100, guid, 7);
        if (view.GetImageTable()->AddRecord() != 0) Fail("image");
        // Registers archive files 1..kAfiles, so that every afile ShapeOf can produce, and every
        // location afile, exists in the job view.
        for (uint32_t a = 1; a <= kAfiles; ++a) {
            view.GetArchiveFileTable()->GetWriter()->SetValues(0, a, 1000 + a, ~uint64_t(0), 0, 0, 7, 1, 0);
            if (view.GetArchiveFileTable()->AddRecord() != 0) Fail("afile");
        }
    }
    CommonView view;
};
// Built once on first use. main calls it before running benchmarks so its set-up stays out of
// every timing.
JobView& Jobs() {
    static JobView jobs;
    return jobs;
}

// Each call creates a fresh view in its own subdirectory, pointed at the shared job view. A failed
// Create aborts.
std::unique_ptr<FSView> NewView(const std::string& name) {
    auto view = std::make_unique<FSView>();
    view->SetCommonView(&Jobs().view);
    DbViewProps settings;
    CKoError err = view->Create(DbDir() + "/" + name, settings);
    if (err.IsError()) Fail("create", err);
    return view;
}

// Writes version records 1..count (and a location for every fifth) straight
// into the view's tables.
void WriteRecords(FSView& view, uint64_t count, std::vector<uint32_t>* nameIds = nullptr) {
    // Version n gets node n, version id n and order n. When nameIds is given, it is filled in
    // order, so nameIds[n - 1] is version n's name id.
    for (uint64_t n = 1; n <= count; ++n) {
        const Shape s = ShapeOf(n);
        uint32_t nameId = 0;
        if (view.GenerateBaseNameId(s.name, nameId, true).IsError()) Fail("name");
        if (nameIds) nameIds->push_back(nameId);
        char guid[16] = {};
        memcpy(guid, &n, sizeof n);
        // Every fifth version is flagged with HAS_LOCATIONS and gets one location record.
        const uint16_t idx = n % 5 == 0 ? (1u << VersionIdxFlag::HAS_LOCATIONS) : 0;
        view.GetVersionTable().GetWriter()->SetValues(idx, nameId, 1, 0, static_cast<uint32_t>(n), s.parent, n, n,
                                                      s.size, s.size, s.mtime, 0, s.flags, s.afile, 0, guid);
        if (view.GetVersionTable().AddRecord() != 0) Fail("version");
        if (idx != 0) {
            // The location's archive file is 1 + afile % 16, which differs from the version's own.
            // For example, afile 3 gives 4 and afile 16 gives 1.
            view.GetLocationTable().GetWriter()->SetValues(1u << LocationFlag::FAILED_OBJECT, 1 + s.afile % kAfiles, n,
                                                           4096);
            if (view.GetLocationTable().AddRecord() != 0) Fail("location");
        }
    }
}

// The bare adds of version n's keys into a cache's accelerators.
void BareAdds(FSViewCache& c, uint64_t n, const Shape& s) {
    // Bit 0 of the flags marks a folder here. Folders get no extension key and no size key.
    const bool folder = s.flags & 1;
    CKoError err;
    const size_t dot = s.name.rfind('.');
    // The extension is the text after the last dot, so "name7.txt" gives "txt". A name without a
    // dot gets no extension key.
    if (!folder && dot != std::string::npos) err = c.GetExtensionAccelerator().Add(s.name.substr(dot + 1), n);
    if (!err.IsError()) err = c.GetFileNameAccelerator().Add(s.name, n);
    if (!err.IsError()) err = c.GetArchiveFileAccelerator().Add(uint64_t{s.afile}, n);
    if (!err.IsError()) err = c.GetModifiedTimeAccelerator().Add(s.mtime, n);
    if (!err.IsError() && !folder) err = c.GetSizeAccelerator().Add(s.size, n);
    if (!err.IsError()) err = c.GetParentAccelerator().Add(uint64_t{s.parent}, n);
    // Image 1 plus the version's flags form this key.
    if (!err.IsError()) err = c.GetPrefixImageIdNumKeyFileTypeAccelerator().Add(1u, s.flags, n);
    // The adds stop at the first error, and any error aborts the benchmark.
    if (err.IsError()) Fail("bare add", err);
}

// Sums the sizes of the entries directly inside dir, without descending into subdirectories.
uint64_t DirectoryBytes(const std::string& dir) {
    uint64_t bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) bytes += e.file_size();
    return bytes;
}

// ---- Open ------------------------------------------------------------------------

// Drops the view's files from the page cache, as after a restart.
void Evict(const std::string& dir) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        // Files that cannot be opened are skipped. Each file is synced before its pages are
        // advised away, so no dirty page stays cached. A length of 0 covers the whole file.
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::fdatasync(fd);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Opens read-only kRounds times and keeps the fastest open. Close is not timed. With cold set, the
// files are evicted before every round, not just the first.
double OpenSeconds(const std::string& path, bool cold) {
    double best = 0;
    for (int r = 0; r < kRounds; ++r) {
        if (cold) Evict(path);
        FSView view;
        view.SetCommonView(&Jobs().view);
        DbViewProps settings;
        const auto start = Clock::now();
        CKoError err = view.Open(path, settings, DBMODE_READ, nullptr);
        const double s = Seconds(start);
        if (err.IsError()) Fail("open", err);
        if (view.Close(true).IsError()) Fail("close");
        if (r == 0 || s < best) best = s;
    }
    return best;
}

void BM_Open(benchmark::State& state) {
    for (auto _ : state) {
        // Builds the two views and closes them, so the timed opens below start from views on disk.
        for (auto [name, count] : {std::pair<const char*, uint64_t>{"open_small", OpenSmall()},
                                   {"open_big", 10 * OpenSmall()}}) {
            std::unique_ptr<FSView> view = NewView(name);
            WriteRecords(*view, count);
            (void)view->Close(true);
        }
        const double smallWarm = OpenSeconds(DbDir() + "/open_small", false);
        const double bigWarm = OpenSeconds(DbDir() + "/open_big", false);
        const double smallCold = OpenSeconds(DbDir() + "/open_small", true);
        const double bigCold = OpenSeconds(DbDir() + "/open_big", true);
        // The reported time is warm opens only. big_vs_small near 1 means opening does not grow
        // with the view's size, and near 10 means it grows linearly.
        state.SetIterationTime(smallWarm + bigWarm);
        state.counters["small_warm_ms"] = smallWarm * 1000;
        state.counters["big_warm_ms"] = bigWarm * 1000;
        state.counters["small_cold_ms"] = smallCold * 1000;
        state.counters["big_cold_ms"] = bigCold * 1000;
        state.counters["big_vs_small"] = bigWarm / smallWarm;
    }
}
BENCHMARK(BM_Open)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Feeding ---------------------------------------------------------------------

void BM_Feed(benchmark::State& state) {
    const uint64_t count = FeedCount();
    std::vector<Shape> shapes;
    // The shapes are computed once before timing, so ShapeOf's cost stays out of both the fed and
    // the bare loops.
    for (uint64_t n = 1; n <= count; ++n) shapes.push_back(ShapeOf(n));
    for (auto _ : state) {
        double feedBest = 0, bareBest = 0;
        uint64_t bytes = 0;
        for (int r = 0; r < kRounds; ++r) {
            // Every round uses two new views named after the round, so no round adds into
            // accelerators an earlier round filled.
            std::unique_ptr<FSView> fed = NewView("feed" + std::to_string(r));
            std::unique_ptr<FSView> bare = NewView("bare" + std::to_string(r));
            auto start = Clock::now();
            for (uint64_t n = 1; n <= count; ++n) {
                const Shape& s = shapes[n - 1];
                CKoError err =
                    fed->AddInAccelerators(n, s.name, s.afile, s.parent, s.mtime, 0, s.size, 1, s.flags, false);
                if (err.IsError()) Fail("feed", err);
            }
            const double feedSeconds = Seconds(start);
            FSViewCache& c = *bare->GetCache();
            start = Clock::now();
            for (uint64_t n = 1; n <= count; ++n) BareAdds(c, n, shapes[n - 1]);
            const double bareSeconds = Seconds(start);
            if (r == 0 || feedSeconds < feedBest) feedBest = feedSeconds;
            if (r == 0 || bareSeconds < bareBest) bareBest = bareSeconds;
            // The flush happens after both timings. The byte count is read from the fed view's
            // Accelerators directory after it, and the last round's value is kept.
            if (fed->FlushAccelerators().IsError()) Fail("flush");
            bytes = DirectoryBytes(DbDir() + "/feed" + std::to_string(r) + "/Accelerators");
            (void)fed->Close(true);
            (void)bare->Close(true);
        }
        state.SetIterationTime(feedBest);
        state.counters["versions/s"] = double(count) / feedBest;
        state.counters["vs_bare"] = feedBest / bareBest;
        // On-disk accelerator bytes divided by the number of versions fed.
        state.counters["bytes_per_version"] = double(bytes) / double(count);
    }
}
BENCHMARK(BM_Feed)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Deterministic metadata for version n: 50 users, 10 groups, times cycling by whole days, and five
// ACL entries. The first four are allow entries and the fifth is a deny entry, with SIDs cycling
// over 200 values.
IdxMetadata::IdxMetaData MetadataOf(uint64_t n) {
    IdxMetadata::IdxMetaData m;
    m.mutable_attributes()->set_change_time(1600000000 + static_cast<int64_t>(n % 1000) * 86400);
    IdxMetadata::OwnerAndTimes* o = m.mutable_owner()->mutable_owner_and_times();
    o->set_user_name("user" + std::to_string(n % 50));
    o->set_group_name("group" + std::to_string(n % 10));
    o->set_creation_time(1500000000 + static_cast<int64_t>(n % 700) * 86400);
    o->set_access_time(1650000000 + static_cast<int64_t>(n % 300) * 86400);
    std::string sd;
    for (int e = 0; e < 5; ++e) sd += (e == 4 ? "D<S-1-5-21-" : "A<S-1-5-21-") + std::to_string((n + e) % 200) + "|2032127>";
    m.mutable_security()->set_descriptor_text(sd);
    return m;
}

void BM_FeedMetadata(benchmark::State& state) {
    const uint64_t count = FeedCount();
    for (auto _ : state) {
        double feedBest = 0, bareBest = 0;
        for (int r = 0; r < kRounds; ++r) {
            std::vector<IdxMetadata::IdxMetaData> messages;
            // The messages are built before the timer starts in every round, so building them is
            // never timed.
            for (uint64_t n = 1; n <= count; ++n) messages.push_back(MetadataOf(n));
            std::unique_ptr<FSView> fed = NewView("meta" + std::to_string(r));
            auto start = Clock::now();
            for (uint64_t n = 1; n <= count; ++n) {
                CKoError err = fed->AddInMetadataAccelerators(n, &messages[n - 1], false);
                if (err.IsError()) Fail("metadata feed", err);
            }
            const double feedSeconds = Seconds(start);
            messages.clear();
            // The messages are built again outside any timing, and the bare loop uses this second
            // set.
            for (uint64_t n = 1; n <= count; ++n) messages.push_back(MetadataOf(n));
            std::unique_ptr<FSView> bare = NewView("metabare" + std::to_string(r));
            PrefixNumKeySearchAccelerator& keys = bare->GetCache()->GetPrefixNumKeyAccelerator();
            CommonView& dict = Jobs().view;
            start = Clock::now();
            for (uint64_t n = 1; n <= count; ++n) {
                const IdxMetadata::IdxMetaData& m = messages[n - 1];
                const auto& o = m.owner().owner_and_times();
                uint32_t user = 0, group = 0;
                // The bare path keeps the same order: dictionary ids for the user and group from
                // the job view, five numeric keys, then one dictionary id and one key for each of
                // the five SIDs.
                CKoError err = dict.GenerateUniqueId(SI_KEY_USER_NAME, o.user_name(), false, user, true);
                if (!err.IsError()) err = dict.GenerateUniqueId(SI_KEY_GROUP_NAME, o.group_name(), false, group, true);
                if (!err.IsError()) err = keys.Add(KEY_PREFIX::CHANGE_TIME, m.attributes().change_time(), n);
                if (!err.IsError()) err = keys.Add(KEY_PREFIX::USER_ID, user, n);
                if (!err.IsError()) err = keys.Add(KEY_PREFIX::GROUP_ID, group, n);
                if (!err.IsError()) err = keys.Add(KEY_PREFIX::CREATE_TIME, o.creation_time(), n);
                if (!err.IsError()) err = keys.Add(KEY_PREFIX::ACCESS_TIME, o.access_time(), n);
                for (int e = 0; e < 5 && !err.IsError(); ++e) {
                    uint32_t sid = 0;
                    // The SID text is the same one MetadataOf puts in entry e, so both paths look
                    // up the same dictionary keys.
                    err = dict.GenerateUniqueId(SI_KEY_ACE_SID, "S-1-5-21-" + std::to_string((n + e) % 200), true, sid,
                                                true);
                    if (!err.IsError()) err = keys.Add(e == 4 ? KEY_PREFIX::ACL_DENIED : KEY_PREFIX::ACL_ALLOWED, sid, n);
                }
                if (err.IsError()) Fail("bare metadata", err);
            }
            const double bareSeconds = Seconds(start);
            if (r == 0 || feedSeconds < feedBest) feedBest = feedSeconds;
            if (r == 0 || bareSeconds < bareBest) bareBest = bareSeconds;
            (void)fed->Close(true);
            (void)bare->Close(true);
        }
        state.SetIterationTime(feedBest);
        state.counters["versions/s"] = double(count) / feedBest;
        state.counters["vs_bare"] = feedBest / bareBest;
    }
}
BENCHMARK(BM_FeedMetadata)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Rebuild ---------------------------------------------------------------------

struct SqlitePairs {
    // Starts from an empty file each time. Table k stores (key, id) pairs, and an index on both
    // columns makes each insert also update a B-tree. The insert statement is prepared once.
    explicit SqlitePairs(const std::string& path) {
        std::filesystem::remove(path);
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "CREATE TABLE k(key BLOB, id INTEGER); CREATE INDEX ki ON k(key, id);", nullptr,
                         nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT INTO k VALUES(?,?)", -1, &insert, nullptr) != SQLITE_OK) {
            Fail("sqlite");
        }
    }
    ~SqlitePairs() {
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    void Add(const std::string& key, uint64_t id) {
        // SQLITE_STATIC binds the key's bytes without a copy. Every Add rebinds before it steps,
        // and it resets the statement afterwards so the statement can be reused.
        sqlite3_bind_blob(insert, 1, key.data(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(id));
        if (sqlite3_step(insert) != SQLITE_DONE) Fail("sqlite insert");
        sqlite3_reset(insert);
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
};

// A prefix letter followed by the decimal value: Key("i", 3) gives "i3".
std::string Key(const char* accel, uint64_t value) { return std::string(accel) + std::to_string(value); }

void BM_Rebuild(benchmark::State& state) {
    const uint64_t count = FeedCount();
    for (auto _ : state) {
        std::unique_ptr<FSView> view = NewView("rebuild");
        std::vector<uint32_t> nameIds;
        // The records are written once. All three rounds then rebuild from the same tables.
        WriteRecords(*view, count, &nameIds);
        std::vector<std::string> byId;  // name id -> text, the bare rebuild's dictionary
        for (uint64_t n = 1; n <= count; ++n) {
            const uint32_t id = nameIds[n - 1];
            // Grows the table to fit the largest name id seen, so a name id maps to its text.
            if (byId.size() <= id) byId.resize(id + 1);
            byId[id] = ShapeOf(n).name;
        }
        double rebuildBest = 0, scanBest = 0, bareBest = 0;
        for (int r = 0; r < kRounds; ++r) {
            auto start = Clock::now();
            CKoError err = view->RebuildAllAccelerators();
            const double rebuildSeconds = Seconds(start);
            if (err.IsError()) Fail("rebuild", err);

            start = Clock::now();
            uint64_t sum = 0;
            for (VersionTableCursor v = view->GetVersionTable().Scan(TCursorForward); v.IsOK(); v++) {
                // The sum reads every field the bare rebuild needs. DoNotOptimize keeps this scan
                // from being optimized away.
                sum += v.GetNameId() + v.GetParentId() + v.GetModTime() + v.GetAppSize() + v.GetAfileId() + v.GetFlags();
            }
            for (LocationTableCursor l = view->GetLocationTable().Scan(TCursorForward); l.IsOK(); l++) {
                sum += l.GetAfileId();
            }
            const double scanSeconds = Seconds(start);
            benchmark::DoNotOptimize(sum);

            std::unique_ptr<FSView> bare = NewView("rebuildbare" + std::to_string(r));
            FSViewCache& c = *bare->GetCache();
            start = Clock::now();
            // The bare rebuild scans the same tables and feeds BareAdds through a Shape rebuilt
            // from the record. Its timing includes the flush at the end.
            for (VersionTableCursor v = view->GetVersionTable().Scan(TCursorForward); v.IsOK(); v++) {
                Shape s{byId[v.GetNameId()], v.GetParentId(), static_cast<uint32_t>(v.GetModTime()), v.GetAppSize(),
                       v.GetAfileId(), v.GetFlags()};
                BareAdds(c, v.GetVersionId(), s);
            }
            // Each location adds its archive file key under the version it belongs to.
            for (LocationTableCursor l = view->GetLocationTable().Scan(TCursorForward); l.IsOK(); l++) {
                if (c.GetArchiveFileAccelerator().Add(uint64_t{l.GetAfileId()}, l.GetVersionId()).IsError()) Fail("add");
            }
            if (bare->FlushAccelerators().IsError()) Fail("flush");
            const double bareSeconds = Seconds(start);
            (void)bare->Close(true);
            if (r == 0 || rebuildSeconds < rebuildBest) rebuildBest = rebuildSeconds;
            if (r == 0 || scanSeconds < scanBest) scanBest = scanSeconds;
            if (r == 0 || bareSeconds < bareBest) bareBest = bareSeconds;
        }
        // SQLite: the same (key, version id) pairs into one indexed table, one transaction.
        double sqliteSeconds = 0;
        {
            SqlitePairs sqlite(DbDir() + "/pairs.sqlite");
            const auto start = Clock::now();
            sqlite3_exec(sqlite.db, "BEGIN", nullptr, nullptr, nullptr);
            for (VersionTableCursor v = view->GetVersionTable().Scan(TCursorForward); v.IsOK(); v++) {
                const uint64_t id = v.GetVersionId();
                const std::string& name = byId[v.GetNameId()];
                sqlite.Add("f" + name, id);
                const size_t dot = name.rfind('.');
                if (!(v.GetFlags() & 1) && dot != std::string::npos) sqlite.Add("e" + name.substr(dot + 1), id);
                sqlite.Add(Key("i", v.GetAfileId()), id);
                // The time key is whole days (modtime / 86400), and the size key is 128 KiB
                // buckets: a size of 300,000 gives 300,000 >> 17 = 2, so the key is "s2".
                sqlite.Add(Key("m", v.GetModTime() / 86400), id);
                if (!(v.GetFlags() & 1)) sqlite.Add(Key("s", v.GetAppSize() >> 17), id);
                sqlite.Add(Key("p", v.GetParentId()), id);
            }
            for (LocationTableCursor l = view->GetLocationTable().Scan(TCursorForward); l.IsOK(); l++) {
                sqlite.Add(Key("i", l.GetAfileId()), l.GetVersionId());
            }
            // Every insert happens in a single transaction, which is committed once.
            sqlite3_exec(sqlite.db, "COMMIT", nullptr, nullptr, nullptr);
            sqliteSeconds = Seconds(start);
        }
        (void)view->Close(true);
        state.SetIterationTime(rebuildBest);
        state.counters["versions/s"] = double(count) / rebuildBest;
        state.counters["scan_versions/s"] = double(count) / scanBest;
        // The bare path has to scan the tables as well, so the rebuild is compared with the scan
        // time plus the bare adds.
        state.counters["vs_bare"] = rebuildBest / (scanBest + bareBest);
        state.counters["vs_sqlite"] = rebuildBest / sqliteSeconds;
    }
}
BENCHMARK(BM_Rebuild)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Directory cache -------------------------------------------------------------

void BM_DirectoryCache(benchmark::State& state) {
    // There are 10,000 directories, with node ids 1..10,000, spread over 100 project folders and
    // each hashed by its path.
    constexpr int kDirs = 10000;
    for (auto _ : state) {
        std::unique_ptr<FSView> view = NewView("dirs");
        std::vector<std::string> paths;
        for (int d = 0; d < kDirs; ++d) {
            paths.push_back("/data/projects/p" + std::to_string(d % 100) + "/dir" + std::to_string(d));
            const std::string& p = paths.back();
            if (view->GetDirectoryTable()
                    .GetWriter()
                    ->SetValues(d + 1, 0, Utils::GetHashForDirectory(p, true), p.c_str(), p.size())
                    .IsError() ||
                view->GetDirectoryTable().AddRecord() != 0) {
                Fail("directory");
            }
        }
        FSViewCache& c = *view->GetCache();
        DirectoryTable& table = view->GetDirectoryTable();
        NODETYPE node = 0;
        // One pass first loads every path into the cache, so the timed passes that follow are hits
        // only.
        for (const std::string& p : paths) (void)c.CheckDirectoryInCache(node, p, table);  // all cached
        double hitBest = 0, missBest = 0;
        uint64_t found = 0;
        for (int r = 0; r < kRounds; ++r) {
            auto start = Clock::now();
            for (int i = 0; i < 10; ++i)
                for (const std::string& p : paths) found += c.CheckDirectoryInCache(node, p, table);
            // Ten passes over all paths divided by 100,000 lookups gives the time of one hit.
            const double hit = Seconds(start) / (10.0 * kDirs);
            // What a miss costs: the table search of the same path.
            start = Clock::now();
            for (const std::string& p : paths) {
                const uint32_t hash = Utils::GetHashForDirectory(p, true);
                // Positions on the hash and walks forward while the hash still matches, comparing
                // the path text, because different paths can share a hash.
                for (DirectoryTableCursor t = table.SearchByDirectoryHash(hash, TTableLessOrEqual);
                     t.IsOK() && t.GetDirectoryHash() == hash; t++) {
                    if (Utils::MatchString(t.GetDirectory(), p, true)) {
                        ++found;
                        break;
                    }
                }
            }
            const double miss = Seconds(start) / kDirs;
            if (r == 0 || hit < hitBest) hitBest = hit;
            if (r == 0 || miss < missBest) missBest = miss;
        }
        benchmark::DoNotOptimize(found);
        (void)view->Close(true);
        // The reported time is one full pass of hits. miss_vs_hit says how much a table search
        // costs compared with a cached hit.
        state.SetIterationTime(hitBest * kDirs);
        state.counters["hit_ns"] = hitBest * 1e9;
        state.counters["miss_ns"] = missBest * 1e9;
        state.counters["miss_vs_hit"] = missBest / hitBest;
    }
}
BENCHMARK(BM_DirectoryCache)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The production write cache: adds stay in memory until a flush or 64 MiB.
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    // Prints the scaled workload sizes so the figures can be read against them.
    std::printf("versions fed and rebuilt: %llu; views opened: %llu and %llu versions\n",
                static_cast<unsigned long long>(FeedCount()), static_cast<unsigned long long>(OpenSmall()),
                static_cast<unsigned long long>(10 * OpenSmall()));
    (void)Jobs();
    const char* open = "BM_Open/iterations:1/manual_time";
    const char* feed = "BM_Feed/iterations:1/manual_time";
    const char* meta = "BM_FeedMetadata/iterations:1/manual_time";
    const char* rebuild = "BM_Rebuild/iterations:1/manual_time";
    const char* dirs = "BM_DirectoryCache/iterations:1/manual_time";
    // The status is kept so that DbDir can be removed after every benchmark has run and before
    // main returns.
    const int status = Bench::RunWithFigures(
        argc, argv,
        {
            {open, "small_warm_ms", "fs_open_small_warm", "ms", 1},
            {open, "small_cold_ms", "fs_open_small_cold", "ms", 1},
            {open, "big_warm_ms", "fs_open_big_warm", "ms", 1},
            {open, "big_cold_ms", "fs_open_big_cold", "ms", 1},
            {open, "big_vs_small", "fs_open_10m_vs_1m", "x", 1},
            {feed, "versions/s", "fs_feed", "versions/s", 1},
            {feed, "vs_bare", "fs_feed_vs_bare", "x", 1},
            {feed, "bytes_per_version", "fs_accel_bytes_per_version", "bytes", 1},
            {meta, "versions/s", "fs_feed_metadata", "versions/s", 1},
            {meta, "vs_bare", "fs_feed_metadata_vs_bare", "x", 1},
            {rebuild, "versions/s", "fs_rebuild", "versions/s", 1},
            {rebuild, "scan_versions/s", "fs_rebuild_scan_only", "versions/s", 1},
            {rebuild, "vs_bare", "fs_rebuild_vs_bare", "x", 1},
            {rebuild, "vs_sqlite", "fs_rebuild_vs_sqlite", "x", 1},
            {dirs, "hit_ns", "fs_dircache_hit", "ns", 1},
            {dirs, "miss_ns", "fs_dircache_miss", "ns", 1},
            {dirs, "miss_vs_hit", "fs_dircache_miss_vs_hit", "x", 1},
        });
    (void)CKoDirectory::Remove(DbDir(), true, false);
    return status;
}
