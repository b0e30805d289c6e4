// File-system view maintenance: full and fast compaction against the bare
// bulk loads and engine compactions they are made of and a plain copy of
// the files, split, the consistency check, the copy-children command against
// a bare backward scan, and object-GUID recomputation.
//
// Workload (I2_BENCH_SCALE=N multiplies it): N x 20,000 versions, two per
// file node, in 100 folders; ten archive files of which four are dropped
// (40% of the versions); every fifth version with two location records,
// every tenth with an extent; all nine accelerators filled. The savings
// estimate is timed on two views holding only "image" keys, of N x 20,000
// and ten times as many version ids.
//
// Each bare baseline does the same engine work as the call it stands beside
// (scans, look-ups, GUID digests, bulk loads, accelerator adds and flushes)
// without the view's machinery; names and folder paths it needs are read
// into memory before its clock starts.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/BulkCopy.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitMappedValue.h"
#include "Utils/BitOps.h"
#include "Utils/DirectoryHash.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"
#include "platform/idxutil/ConfigLoader.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/RSetWrapper.h"

namespace {

namespace fs = std::filesystem;
using namespace I2;
using Clock = std::chrono::steady_clock;
using Bench::Seconds;

// Archive file ids 1 to 10, numbered 1001 to 1010 in the job view.
constexpr uint32_t kAfiles = 10;
constexpr uint32_t kKeptAfiles = 6;  // archive files 7 to 10 are dropped
// Folder nodes 1 to 100, with paths "/d1" to "/d100".
constexpr uint32_t kFolders = 100;

uint64_t Versions() { return 20000 * Bench::Scale(); }
std::string DbDir() { return Bench::Dir() + "/fscompact_db"; }
// The view's own directory; BM_CompactFull copies it and compares its size with the compacted
// output.
std::string ViewDir() { return DbDir() + "/fs"; }

using Bench::Fail;

// Writes back what earlier work left dirty in the page cache (the fixture,
// the run before), so that no measured call pays for it.
void Settle() { ::sync(); }

// Sums the sizes of the regular files under dir, its subdirectories included; std::filesystem
// throws if dir does not exist.
uint64_t DirBytes(const std::string& dir) {
    uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
}

// The object GUID text of a path turned into its 16 bytes; the node records, the bare consistency
// check and the bare recomputation all derive GUIDs this way, so the three agree.
std::string GuidBytes(const std::string& path) {
    std::string text;
    GetObjectGuid(path, false, '/', text);
    std::string bytes(16, '\0');
    (void)Utils::md5_str_to_bytes(text, bytes.data());
    return bytes;
}

// Archive files 1 to 6 set out of 10; versions in 7 to 10 are the ones compaction drops.
Utils::BitMappedValue Valid() {
    Utils::BitMappedValue valid;
    valid.reset(kAfiles);
    for (uint32_t a = 1; a <= kKeptAfiles; ++a) valid.setId(a);
    return valid;
}

// Version n: file node 1000 + n / 2 ("/d<p>/f<n/2>.txt", p = (n / 2) % 100
// + 1), own copy in archive file n % 10 + 1.
struct Fixture {
    // Builds, in this order: the job view, the 100 folder nodes and directory entries, then all
    // versions with their location and extent rows under suspended indexing, then the indexes and
    // every accelerator rebuilt from the tables.
    Fixture() {
        (void)CKoDirectory::Remove(DbDir(), true, false);
        DbViewProps settings;
        if (jobs.Create(DbDir() + "/common", settings).IsError()) Fail("job view");
        const char guid[16] = {};
        jobs.GetImageTable()->GetWriter()->SetValues(0x2, 0x4, 1, 1, 1600000000, 1600000100, guid, 7);
        if (jobs.GetImageTable()->AddRecord() != 0) Fail("image");
        // Archive file a gets number 1000 + a, so CopyChildren's target number 1000 + kAfiles is
        // archive file 10.
        for (uint32_t a = 1; a <= kAfiles; ++a) {
            jobs.GetArchiveFileTable()->GetWriter()->SetValues(0, a, 1000 + a, ~uint64_t(0), 0, 0, 7, 1, 0);
            if (jobs.GetArchiveFileTable()->AddRecord() != 0) Fail("afile");
        }
        // The common view is set before the view is created, as the estimate views do too.
        view.SetCommonView(&jobs);
        if (view.Create(ViewDir(), settings).IsError()) Fail("create");
        for (uint32_t p = 1; p <= kFolders; ++p) {
            const std::string path = "/d" + std::to_string(p);
            view.GetNodeTable().GetWriter()->SetValues(0, p, GuidBytes(path).data());
            if (view.GetNodeTable().AddRecord() != 0) Fail("folder node");
            if (view.GetDirectoryTable()
                    .GetWriter()
                    ->SetValues(p, 0, Utils::GetHashForDirectory(path, true), path.c_str(), path.size())
                    .IsError() ||
                view.GetDirectoryTable().AddRecord() != 0) {
                Fail("directory");
            }
        }
        VersionTable& versions = view.GetVersionTable();
        LocationTable& locations = view.GetLocationTable();
        CTreeTableBase* extentTable = nullptr;
        // The extent table is fetched by name and cast to its concrete type for the writer and
        // indexing calls.
        if (view.GetTableRef("FSExtentTable", &extentTable).IsError()) Fail("extent table");
        auto& extents = *static_cast<FSExtentTable*>(extentTable);
        // Indexing is suspended during the adds and rebuilt once after them, rather than updated
        // on each add.
        if (versions.SuspendIndexing() != 0 || locations.SuspendIndexing() != 0 || extents.SuspendIndexing() != 0) {
            Fail("suspend");
        }
        for (uint64_t n = 1; n <= Versions(); ++n) {
            // file = n / 2: version 1 alone is file 0, and versions 2 and 3 are file 1 (node 1001,
            // folder 2, "f1.txt").
            const uint64_t file = n / 2;
            const uint32_t parent = static_cast<uint32_t>(file % kFolders + 1);
            const std::string name = "f" + std::to_string(file) + ".txt";
            uint32_t nameId = 0;
            if (view.GenerateBaseNameId(name, nameId, true).IsError()) Fail("name");
            const uint32_t node = static_cast<uint32_t>(1000 + file);
            // The node record is added once per file: at the even version, or at version 1, which
            // is file 0's only version.
            if (n % 2 == 0 || n == 1) {
                const std::string path = "/d" + std::to_string(parent) + "/" + name;
                view.GetNodeTable().GetWriter()->SetValues(0, node, GuidBytes(path).data());
                if (view.GetNodeTable().AddRecord() != 0) Fail("node");
            }
            char vguid[16] = {};
            // The version GUID is n's bytes followed by zeros, so it differs per version, as the
            // UNIQUE index on the SQLite side needs.
            memcpy(vguid, &n, sizeof n);
            // Every fifth version is flagged with HAS_LOCATIONS and gets two location records, in
            // archive files (n % 10) + 1 and ((n + 1) % 10) + 1.
            const bool moved = n % 5 == 0;
            const uint16_t idx = moved ? (1u << VersionIdxFlag::HAS_LOCATIONS) : 0;
            // Version n lives in archive file n % 10 + 1; version 7, for example, is in file 8,
            // which Valid does not keep.
            const uint32_t afile = static_cast<uint32_t>(n % kAfiles + 1);
            versions.GetWriter()->SetValues(idx, nameId, 1, 0, node, parent, n, n, n * 100, n * 100,
                                            1600000000 + n * 60, 0, 0, afile, n, vguid);
            if (versions.AddRecord() != 0) Fail("version");
            for (uint32_t l = 0; moved && l < 2; ++l) {
                locations.GetWriter()->SetValues(0, static_cast<uint32_t>((n + l) % kAfiles + 1), n, l);
                if (locations.AddRecord() != 0) Fail("location");
            }
            // n % 10 == 0 puts each extent in archive file 1, which Valid keeps, so no extent row
            // is dropped by compaction.
            if (n % 10 == 0) {
                extents.GetWriter()->SetValues(0, afile, n, 0, n, 0);
                if (extents.AddRecord() != 0) Fail("extent");
            }
        }
        if (versions.ResumeIndexingAndRebuild() != 0 || locations.ResumeIndexingAndRebuild() != 0 ||
            extents.ResumeIndexingAndRebuild() != 0) {
            Fail("index");
        }
        // Every accelerator is filled by a rebuild from the finished tables.
        CKoError err = view.RebuildAllAccelerators();
        if (err.IsError()) Fail("rebuild", err);
        // The pages written while building are flushed before any timing starts.
        Settle();
    }
    // Runs only at process exit, since the fixture is a function-local static; it closes both
    // views and removes the database directory.
    ~Fixture() {
        (void)view.Close(true);
        (void)jobs.Close(true);
        (void)CKoDirectory::Remove(DbDir(), true, false);
    }
    CommonView jobs;
    FSView view;
};
// Built on first call; main calls it before the benchmarks so that none of them times the fixture.
Fixture& Fix() {
    static Fixture fixture;
    return fixture;
}

// Returns an empty directory under DbDir, removing whatever a previous round left there.
std::string FreshDir(const std::string& name) {
    const std::string dir = DbDir() + "/" + name;
    (void)CKoDirectory::Remove(dir, true, false);
    fs::create_directories(dir);
    return dir;
}

// The bare bulk load of the kept rows of one table: scan, test, add.
template <class Table, class Keep> void BareCopy(Table& source, const std::string& file, Keep keep) {
    // A fresh table of the source's type, bulk-loaded through BulkCopy with the source passed to
    // Start.
    Table target;
    BulkCopy copy(target);
    if (copy.Start(file, "bare", &source).IsError()) Fail("bare start");
    auto c = source.Scan(TCursorForward);
    // keep is called on every source row, and copy.Add runs only where it returns true.
    for (; c.IsOK(); c++) {
        if (keep(c) && copy.Add() != 0) Fail("bare add");
    }
    if (copy.Finish(file).IsError()) Fail("bare finish");
}

// What the bare baselines read from memory instead of the job view and the
// directory table: each name id's text, each folder's path, each archive
// file's image.
struct Lookups {
    // Name text by name id, from the job view's metadata table.
    std::unordered_map<uint32_t, std::string> names;
    // Folder path by folder node id, from the directory table.
    std::unordered_map<uint32_t, std::string> folders;
    // Image id by archive file id, from the job view's archive file table.
    std::unordered_map<uint32_t, uint32_t> images;
};
// Each non-zero name id is looked up once, however many versions share it; a name id that cannot
// be found ends the run.
Lookups ReadLookups(FSView& view, CommonView& jobs) {
    Lookups l;
    VersionTableCursor v = view.GetVersionTable().Scan(TCursorForward);
    for (; v.IsOK(); v++) {
        const uint32_t id = v.GetNameId();
        if (id == 0 || l.names.count(id) != 0) continue;
        SIMetaDataTableCursor name = jobs.GetSIMetaDataTable()->SearchById(id, TTableEqual);
        if (!name.IsOK()) Fail("name lookup");
        l.names[id] = name.GetValue();
    }
    DirectoryTableCursor d = view.GetDirectoryTable().Scan(TCursorForward);
    for (; d.IsOK(); d++) l.folders[d.GetNodeId()] = d.GetDirectory();
    ArchiveFileTableCursor a = jobs.GetArchiveFileTable()->Scan(TCursorForward);
    for (; a.IsOK(); a++) l.images[a.GetAfileId()] = a.GetImageId();
    return l;
}

// A version's path as the view builds it: a folder's own entry, else its
// parent folder's path and its name.
std::string PathOf(const Lookups& l, VersionTableCursor& v) {
    // A folder takes its own directory entry; anything else takes its parent's path joined by "/"
    // to its name, or the name alone when the parent id is 0.
    if (FSView::IsFolder(v)) return l.folders.at(v.GetNodeId());
    const std::string& name = l.names.at(v.GetNameId());
    return v.GetParentId() == 0 ? name : l.folders.at(v.GetParentId()) + "/" + name;
}

// The nine accelerators of a bare directory, filled with the keys a rebuild
// files for each version and location record, then flushed.
struct BareAccelerators {
    // Creates all nine accelerators in dir, making the directory first.
    explicit BareAccelerators(const std::string& dir) {
        fs::create_directories(dir);
        for (SearchAccelerator* a : All())
            if (a->Create(dir).IsError()) Fail("bare accelerator");
    }
    // The nine accelerators in a fixed order; creation and flushing both go through this list.
    std::vector<SearchAccelerator*> All() {
        return {&fname, &mtime, &size, &afile, &parent, &extn, &keys, &fileType, &delTime};
    }
    // Each add runs only while the ones before it succeeded, and the first failure ends the run.
    void Version(const Lookups& l, VersionTableCursor& v) {
        const uint64_t id = v.GetVersionId();
        const uint32_t flags = v.GetFlags();
        const bool folder = FSView::IsFolder(v);
        CKoError err;
        if (v.GetNameId() != 0) {
            const std::string& name = l.names.at(v.GetNameId());
            err = fname.Add(name, id);
            const size_t dot = name.rfind('.');
            // The extension is the text after the last dot, for files only: "f12.txt" is filed
            // under "txt".
            if (!err.IsError() && !folder && dot != std::string::npos) err = extn.Add(name.substr(dot + 1), id);
        }
        if (!err.IsError()) err = afile.Add(uint64_t{v.GetAfileId()}, id);
        if (!err.IsError()) err = mtime.Add(static_cast<uint32_t>(v.GetModTime()), id);
        // Folders get no size key.
        if (!err.IsError() && !folder) err = size.Add(v.GetAppSize(), id);
        if (!err.IsError()) err = parent.Add(uint64_t{v.GetParentId()}, id);
        if (!err.IsError() && Utils::TestBit(flags, Indexing::FSITEM_MOUNT_POINT)) {
            err = keys.Add(KEY_PREFIX::MOUNT_POINT, MOUNT_POINT_KEY, id);
        }
        // The file-type key is made from the image of the version's archive file and its flags.
        if (!err.IsError() && FileTypeAccelerator::CanAddToFileTypeAccelerator(flags)) {
            err = fileType.Add(l.images.at(v.GetAfileId()), flags, id);
        }
        // No version of the workload is deleted: "deltime" is only made
        // and flushed, as in the rebuild.
        if (err.IsError()) Fail("bare add", err);
    }
    // A location record's flags are mapped to version flags, then its version id is filed under
    // the location's archive file and, where allowed, under the file-type key of that file's
    // image.
    void Location(const Lookups& l, LocationTableCursor& c) {
        const uint32_t flags = MapLocationToVersionFlags(c.GetFlags());
        CKoError err = afile.Add(uint64_t{c.GetAfileId()}, c.GetVersionId());
        if (!err.IsError() && FileTypeAccelerator::CanAddToFileTypeAccelerator(flags)) {
            err = fileType.Add(l.images.at(c.GetAfileId()), flags, c.GetVersionId());
        }
        if (err.IsError()) Fail("bare add", err);
    }
    // Flushes all nine accelerators in the same fixed order.
    void Flush() {
        for (SearchAccelerator* a : All())
            if (a->Flush().IsError()) Fail("bare flush");
    }
    FnameSearchAccelerator fname;
    ModTimeSearchAccelerator mtime;
    SizeSearchAccelerator size;
    AfileSearchAccelerator afile;
    ParentSearchAccelerator parent;
    ExtnSearchAccelerator extn;
    PrefixNumKeySearchAccelerator keys;
    FileTypeAccelerator fileType;
    DelTimeSearchAccelerator delTime;
};

// Process memory from /proc/self/status, in bytes: "VmRSS:" now, "VmHWM:"
// the peak since the last ResetPeak.
uint64_t StatusBytes(const char* field) {
    // The first line starting with field is parsed; its value is in kB and multiplied by 1024, so
    // "VmRSS:  1000 kB" gives 1,024,000, and a missing field gives 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::strtoull(line.c_str() + length, nullptr, 10) * 1024;
    return 0;
}
// Writing "5" to clear_refs resets the process's peak resident size (VmHWM) to its current
// resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// SQLite with the kept version, location and extent rows and the indexes
// the record store keeps for them, every row in one transaction.
struct SqliteTables {
    // Up to eight integer columns and an optional GUID blob; each table's insert uses as many
    // integers as it has integer columns.
    struct Row {
        int64_t v[8];
        std::string guid;
    };
    // Removes any old file, then creates the three tables and their indexes with write-ahead
    // logging and syncing off; each insert statement is prepared once.
    explicit SqliteTables(const std::string& path) {
        std::remove(path.c_str());
        const char* schema =
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
            "CREATE TABLE version(id INTEGER PRIMARY KEY, node INTEGER, parent INTEGER, orderby INTEGER,"
            " afile INTEGER, offset INTEGER, flags INTEGER, idxflags INTEGER, guid BLOB);"
            "CREATE INDEX version_node ON version(node, orderby);"
            "CREATE UNIQUE INDEX version_guid ON version(guid);"
            "CREATE TABLE location(version INTEGER, afile INTEGER, offset INTEGER, flags INTEGER);"
            "CREATE UNIQUE INDEX location_key ON location(version, afile, offset);"
            "CREATE TABLE extent(version INTEGER, backuptime INTEGER, afile INTEGER, offset INTEGER, size INTEGER,"
            " flags INTEGER);"
            "CREATE INDEX extent_key ON extent(version, backuptime);";
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT INTO version VALUES(?,?,?,?,?,?,?,?,?)", -1, &version, nullptr) !=
                SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT INTO location VALUES(?,?,?,?)", -1, &location, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT INTO extent VALUES(?,?,?,?,?,?)", -1, &extent, nullptr) != SQLITE_OK) {
            Fail("sqlite");
        }
    }
    ~SqliteTables() {
        // The statements are finalized before the connection is closed.
        for (sqlite3_stmt* s : {version, location, extent}) sqlite3_finalize(s);
        sqlite3_close(db);
    }
    // Binds the first `columns` integers, and the GUID only when non-empty, at the column after
    // them: versions use 8 plus the GUID, locations 4, extents 6.
    static void Insert(sqlite3_stmt* s, const Row& row, int columns) {
        for (int i = 0; i < columns; ++i) sqlite3_bind_int64(s, i + 1, row.v[i]);
        if (!row.guid.empty()) sqlite3_bind_blob(s, columns + 1, row.guid.data(), int(row.guid.size()), SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_DONE) Fail("sqlite insert");
        sqlite3_reset(s);
    }
    // Locations, then extents, then versions, all in one transaction.
    double Time(const std::vector<Row>& versions, const std::vector<Row>& locations, const std::vector<Row>& extents) {
        const auto start = Clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const Row& r : locations) Insert(location, r, 4);
        for (const Row& r : extents) Insert(extent, r, 6);
        for (const Row& r : versions) Insert(version, r, 8);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return Seconds(start);
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* version = nullptr;
    sqlite3_stmt* location = nullptr;
    sqlite3_stmt* extent = nullptr;
};

void BM_Consistency(benchmark::State& state) {
    FSView& view = Fix().view;
    CommonView& jobs = Fix().jobs;
    for (auto _ : state) {
        // Dirty pages are flushed before each timed call so none is left for the call to pay for.
        Settle();
        auto start = Clock::now();
        // The view's own check is timed first, then the bare walk over the same versions.
        CKoError err = view.IsConsistent(false);
        if (err.IsError()) Fail("consistency", err);
        const double s = Seconds(start);

        // Bare: the scan, the name and directory look-ups that build each
        // path, the node look-up and GUID digest, and the location, stub and
        // metadata look-ups the flags ask for.
        uint64_t mismatches = 0;
        // The bare side looks everything up in the view's tables, not in Lookups, as the check
        // does.
        start = Clock::now();
        VersionTableCursor v = view.GetVersionTable().Scan(TCursorForward);
        for (; v.IsOK(); v++) {
            const uint64_t id = v.GetVersionId();
            std::string path;
            if (FSView::IsFolder(v)) {
                DirectoryTableCursor d = view.GetDirectoryTable().SearchByNodeId(v.GetNodeId(), TTableEqual);
                if (d.IsOK()) path = d.GetDirectory();
            } else {
                SIMetaDataTableCursor name = jobs.GetSIMetaDataTable()->SearchById(v.GetNameId(), TTableEqual);
                DirectoryTableCursor d = view.GetDirectoryTable().SearchByNodeId(v.GetParentId(), TTableEqual);
                // The path stays empty unless both the name and the parent folder's entry are
                // found.
                if (name.IsOK() && d.IsOK()) path = std::string(d.GetDirectory()) + "/" + name.GetValue();
            }
            NodeTableCursor node = view.GetNodeTable().SearchByNodeId(v.GetNodeId(), TTableEqual);
            if (node.IsOK()) {
                std::string text;
                GetObjectGuid(path, false, '/', text);
                char guid[16] = {};
                (void)Utils::md5_str_to_bytes(text, guid);
                uint64_t length = 0;
                // A GUID that differs from the node record's counts as one mismatch.
                mismatches += std::memcmp(guid, node.GetObjectGuid(length), sizeof guid) != 0;
            }
            if (Utils::TestBit(v.GetIdxFlags(), VersionIdxFlag::HAS_LOCATIONS)) {
                // The search starts at (id, 0, 0) and takes the first record at or after it; a
                // mismatch is counted when there is none or it belongs to another version.
                LocationTableCursor l = view.GetLocationTable().SearchByVersionAfileOffset(id, 0, 0, TTableGreaterOrEqual);
                mismatches += !l.IsOK() || l.GetVersionId() != id;
            }
            if (Utils::TestBit(v.GetFlags(), Indexing::FSITEM_STUB)) {
                mismatches += !view.GetStubTable().SearchByVersionId(id, TTableEqual).IsOK();
            }
            if (Utils::TestBit(v.GetIdxFlags(), VersionIdxFlag::HAS_METADATA)) {
                mismatches += !view.GetMetaDataTable().SearchByVersionId(id, TTableEqual).IsOK();
            }
        }
        const double raw = Seconds(start);
        // The fixture is built consistent, so any mismatch means the bare walk does not match what
        // the fixture wrote.
        if (mismatches != 0) Fail("bare consistency found faults in a clean view");
        // Only the view's check is reported as the iteration time.
        state.SetIterationTime(s);
        state.counters["records/s"] = static_cast<double>(Versions()) / s;
        // Above 1 means the view's check was slower than the bare walk.
        state.counters["vs_raw"] = s / raw;
    }
}
BENCHMARK(BM_Consistency)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The estimate reads one frequency per "image" key, so its time should not
// grow with the number of versions: two views of N and 10 x N version ids
// over the same ten archive files, each estimate the best of several calls.
void BM_SavingsEstimate(benchmark::State& state) {
    CommonView& jobs = Fix().jobs;
    // Builds a fresh view whose archive-file accelerator alone is filled, id in archive file id %
    // 10 + 1 (id 10 in file 1), and returns the best of 20 estimates.
    auto timed = [&](const std::string& name, uint64_t ids) {
        FSView view;
        view.SetCommonView(&jobs);
        DbViewProps settings;
        const std::string dir = FreshDir(name) + "/fs";
        if (view.Create(dir, settings).IsError()) Fail("estimate view");
        AfileSearchAccelerator& image = view.GetCache()->GetArchiveFileAccelerator();
        for (uint64_t id = 1; id <= ids; ++id)
            if (image.Add(id % kAfiles + 1, id).IsError()) Fail("estimate add");
        if (image.Flush().IsError()) Fail("estimate flush");
        const Utils::BitMappedValue valid = Valid();
        Utils::BitMappedValue none;
        // 1e9 seconds stands above any real call, so the first round always replaces it.
        double best = 1e9;
        for (int round = 0; round < 20; ++round) {
            uint64_t removable = 0, total = 0;
            const auto start = Clock::now();
            if (view.EstimateSavingsOnCompaction(valid, removable, total, none).IsError()) Fail("estimate");
            best = std::min(best, Seconds(start));
            // The estimate's total must equal the number of ids added.
            if (total != ids) Fail("estimate total");
        }
        (void)view.Close(true);
        return best;
    };
    for (auto _ : state) {
        Settle();
        const double small = timed("estimate_1", Versions());
        const double large = timed("estimate_10", 10 * Versions());
        // The larger view's best estimate is the reported time; a ratio near 1 means the estimate
        // did not grow with the version count.
        state.SetIterationTime(large);
        state.counters["us_small"] = small * 1e6;
        state.counters["us_large"] = large * 1e6;
        state.counters["10x_vs_1x"] = large / small;
    }
}
BENCHMARK(BM_SavingsEstimate)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_CompactFast(benchmark::State& state) {
    FSView& view = Fix().view;
    Utils::BitMappedValue valid = Valid(), none;
    // An empty set reset to size 1, passed as the last set of each Compact call.
    none.reset(1);
    // Location records plus one extent per ten versions; at scale 1, 4,000 flagged versions times
    // 2 gives 8,000 locations and 2,000 extents, so 10,000 rows.
    const uint64_t rows = view.GetLocationTable().GetRecordCount() + Versions() / 10;
    CTreeTableBase* extents = nullptr;
    (void)view.GetTableRef("FSExtentTable", &extents);
    for (auto _ : state) {
        Settle();
        // Each side the best of three rounds, taken in turn, so that neither
        // gains from the page cache the other warmed or loses to a moment of
        // load on a shared machine.
        double fast = 1e9, raw = 1e9;
        for (int round = 0; round < 3; ++round) {
            const std::string bare = FreshDir("fast_bare");
            auto start = Clock::now();
            // The bare side runs first in each round and the view's compaction second, and each
            // side keeps its best time.
            BareCopy(view.GetLocationTable(), bare + "/LocationTable",
                     [&](LocationTableCursor& c) { return valid.isIdSet(c.GetAfileId()); });
            BareCopy(*static_cast<FSExtentTable*>(extents), bare + "/FSExtentTable",
                     [&](FSExtentTableCursor& c) { return valid.isIdSet(c.GetAfileId()); });
            raw = std::min(raw, Seconds(start));
            const std::string dest = FreshDir("fast");
            bool removed = false;
            start = Clock::now();
            // The last argument is false here and true in BM_CompactFull.
            CKoError err = view.Compact(dest, valid, none, {}, removed, false);
            if (err.IsError()) Fail("fast", err);
            fast = std::min(fast, Seconds(start));
        }
        state.SetIterationTime(fast);
        state.counters["rows/s"] = static_cast<double>(rows) / fast;
        // Above 1 means the view's fast compaction was slower than the bare bulk loads.
        state.counters["vs_bulk"] = fast / raw;
    }
}
BENCHMARK(BM_CompactFast)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CompactFull(benchmark::State& state) {
    FSView& view = Fix().view;
    Utils::BitMappedValue valid = Valid(), none;
    none.reset(1);
    // The bare side knows the dropped set beforehand.
    ResultSet dropped;
    // A version is dropped when its archive file is not kept and its index flags lack the bit of
    // value 2; version 27, in archive file 8 with no flags, is dropped.
    VersionTableCursor v = view.GetVersionTable().Scan(TCursorForward);
    for (; v.IsOK(); v++)
        if (!valid.isIdSet(v.GetAfileId()) && (v.GetIdxFlags() & 2) == 0) dropped.Add(v.GetVersionId());
    CTreeTableBase* extents = nullptr;
    (void)view.GetTableRef("FSExtentTable", &extents);
    FSViewCache& c = *view.GetCache();
    // The nine accelerators of the view's cache, each compacted on its own on the bare side.
    SearchAccelerator* sources[] = {&c.GetFileNameAccelerator(), &c.GetModifiedTimeAccelerator(),
                                    &c.GetSizeAccelerator(), &c.GetArchiveFileAccelerator(),
                                    &c.GetParentAccelerator(), &c.GetExtensionAccelerator(),
                                    &c.GetPrefixNumKeyAccelerator(), &c.GetPrefixImageIdNumKeyFileTypeAccelerator(),
                                    &c.GetDeletedTimeAccelerator()};
    for (auto _ : state) {
        Settle();
        // Best of two rounds each, taken in turn. The peak memory is the
        // first round's growth of resident memory: the heap and the table
        // and accelerator pages mapped in.
        double full = 1e9, raw = 1e9;
        uint64_t resident = 0, peak = 0;
        std::string dest;
        for (int round = 0; round < 2; ++round) {
            dest = FreshDir("full");
            bool removed = false;
            // Memory is measured in the first round only: resident size before the call, then the
            // peak after it.
            if (round == 0) {
                resident = StatusBytes("VmRSS:");
                ResetPeak();
            }
            auto start = Clock::now();
            CKoError err = view.Compact(dest, valid, none, {}, removed, true);
            if (err.IsError()) Fail("full", err);
            full = std::min(full, Seconds(start));
            if (round == 0) peak = StatusBytes("VmHWM:");

            // Bare: the kept rows bulk-loaded and the engine compactions of
            // the same accelerators.
            const std::string bare = FreshDir("full_bare");
            // The bare accelerators need their directory in place before any of them is created.
            fs::create_directories(bare + "/Accelerators");
            start = Clock::now();
            BareCopy(view.GetLocationTable(), bare + "/LocationTable",
                     [&](LocationTableCursor& l) { return valid.isIdSet(l.GetAfileId()); });
            BareCopy(*static_cast<FSExtentTable*>(extents), bare + "/FSExtentTable",
                     [&](FSExtentTableCursor& x) { return valid.isIdSet(x.GetAfileId()); });
            BareCopy(view.GetVersionTable(), bare + "/VersionTable",
                     [&](VersionTableCursor& r) { return !dropped.IsPresent(r.GetVersionId()); });
            for (SearchAccelerator* source : sources) {
                // Each target is created under the source's name in the bare directory, then the
                // source is compacted with the dropped set into that directory.
                PrefixNumKeySearchAccelerator target(source->getName());
                if (target.Create(bare + "/Accelerators").IsError()) Fail("bare create");
                if (source->Compact(dropped, bare + "/Accelerators", nullptr).IsError()) Fail("bare compact");
            }
            raw = std::min(raw, Seconds(start));
        }
        // The plain copy is timed once, after both rounds.
        const std::string copy = FreshDir("full_copy");
        const auto start = Clock::now();
        fs::copy(ViewDir(), copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const double copied = Seconds(start);

        state.SetIterationTime(full);
        state.counters["versions/s"] = static_cast<double>(Versions()) / full;
        state.counters["vs_raw"] = full / raw;
        state.counters["vs_copy"] = full / copied;
        // Sizes of the last round's output over the view's files, so a value below 1 means the
        // compaction shrank the files.
        state.counters["output_vs_input"] = static_cast<double>(DirBytes(dest)) / static_cast<double>(DirBytes(ViewDir()));
        // Growth of the peak over the resident size before the call, or 0 when the peak did not
        // rise above it.
        state.counters["peak_mb"] = static_cast<double>(peak > resident ? peak - resident : 0) / (1024.0 * 1024.0);

        // The three id sets the compaction holds (kept locations' versions,
        // dropped versions, kept nodes and parents), in the ordered form
        // they take, measured apart.
        RSetWrapper keptLocations, droppedSet, keptNodes;
        // The three sets are built outside any timing, from the same rules the compaction uses.
        LocationTableCursor l = view.GetLocationTable().Scan(TCursorForward);
        for (; l.IsOK(); l++)
            if (valid.isIdSet(l.GetAfileId())) keptLocations.Add(l.GetVersionId());
        VersionTableCursor k = view.GetVersionTable().Scan(TCursorForward);
        for (; k.IsOK(); k++) {
            if (dropped.IsPresent(k.GetVersionId())) {
                droppedSet.Add(k.GetVersionId());
            } else {
                keptNodes.Add(k.GetNodeId());
                keptNodes.Add(k.GetParentId());
            }
        }
        // An empty set gives 0 rather than a division by zero.
        auto perId = [](const RSetWrapper& set) {
            return set.Size() == 0 ? 0.0 : static_cast<double>(set.GetSizeInBytes()) / static_cast<double>(set.Size());
        };
        state.counters["locations_bytes_per_id"] = perId(keptLocations);
        state.counters["dropped_bytes_per_id"] = perId(droppedSet);
        state.counters["nodes_bytes_per_id"] = perId(keptNodes);
    }
}
BENCHMARK(BM_CompactFull)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The table part of a full compaction (the location, extent and version
// copiers) against SQLite writing the same kept rows.
void BM_CompactTables(benchmark::State& state) {
    FSView& view = Fix().view;
    Utils::BitMappedValue valid = Valid(), none;
    none.reset(1);
    CTreeTableBase* extentTable = nullptr;
    (void)view.GetTableRef("FSExtentTable", &extentTable);
    for (auto _ : state) {
        Settle();
        const std::string dest = FreshDir("tables");
        Indexing::DbViewProps props;
        ResultSet keptLocations, dropped, keptNodes;
        uint64_t kept = 0;
        auto start = Clock::now();
        // The copiers run in this order because keptLocations, filled by the location copier, is
        // passed to the version copier; each runs only if the one before it succeeded.
        CKoError err = view.copyValidLocations(dest, valid, keptLocations, props, none);
        if (!err.IsError()) err = view.copyValidExtents(dest, valid, props, none);
        // The version copier fills dropped, which then decides below which version rows SQLite
        // writes.
        if (!err.IsError()) err = view.copyValidVersions(dest, valid, keptLocations, dropped, keptNodes, none, kept);
        if (err.IsError()) Fail("copiers", err);
        const double ours = Seconds(start);

        // The SQLite rows are gathered from the view's tables outside any timing; only the inserts
        // are timed.
        std::vector<SqliteTables::Row> versions, locations, extents;
        LocationTableCursor l = view.GetLocationTable().Scan(TCursorForward);
        for (; l.IsOK(); l++) {
            if (!valid.isIdSet(l.GetAfileId())) continue;
            locations.push_back({{int64_t(l.GetVersionId()), l.GetAfileId(), int64_t(l.GetOffset()), l.GetFlags()}, {}});
        }
        FSExtentTableCursor x = static_cast<FSExtentTable*>(extentTable)->Scan(TCursorForward);
        for (; x.IsOK(); x++) {
            if (!valid.isIdSet(x.GetAfileId())) continue;
            // Six integer columns in the extent table's order: version, backup time, archive file,
            // offset, size, flags.
            extents.push_back({{int64_t(x.GetVersionId()), int64_t(x.GetBackupTime()), x.GetAfileId(),
                                int64_t(x.GetOffset()), int64_t(x.GetExtentId()), x.GetFlags()},
                               {}});
        }
        VersionTableCursor v = view.GetVersionTable().Scan(TCursorForward);
        for (; v.IsOK(); v++) {
            if (dropped.IsPresent(v.GetVersionId())) continue;
            uint64_t length = 0;
            const char* guid = v.GetVersionGuid(length);
            versions.push_back({{int64_t(v.GetVersionId()), v.GetNodeId(), v.GetParentId(), int64_t(v.GetOrderBy()),
                                 v.GetAfileId(), int64_t(v.GetOffset()), v.GetFlags(), v.GetIdxFlags()},
                                std::string(guid, length)});
        }
        SqliteTables sqlite(DbDir() + "/tables.sqlite");
        const double theirs = sqlite.Time(versions, locations, extents);
        state.SetIterationTime(ours);
        // Above 1 means the three copiers took longer than SQLite writing the same kept rows.
        state.counters["vs_sqlite"] = ours / theirs;
    }
}
BENCHMARK(BM_CompactTables)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Split(benchmark::State& state) {
    FSView& view = Fix().view;
    Utils::BitMappedValue selected;
    selected.reset(kAfiles);
    // Archive files 1 to 5 are selected: half of the ten.
    for (uint32_t a = 1; a <= 5; ++a) selected.setId(a);
    // Names, folder paths and images are read once, before any round, so no bare round pays for
    // them.
    const Lookups lookups = ReadLookups(view, Fix().jobs);
    CTreeTableBase* extents = nullptr;
    (void)view.GetTableRef("FSExtentTable", &extents);
    for (auto _ : state) {
        Settle();
        // Best of two rounds each, taken in turn: both sides wait on the disk,
        // which a shared machine makes uneven.
        double s = 1e9, raw = 1e9;
        for (int round = 0; round < 2; ++round) {
            const std::string dest = FreshDir("split");
            bool empty = false;
            auto start = Clock::now();
            CKoError err = view.SplitTables(dest, selected, empty);
            if (err.IsError()) Fail("split", err);
            s = std::min(s, Seconds(start));

            // Bare: the kept rows bulk-loaded, then one scan of each table
            // feeding the nine accelerators of a bare directory.
            const std::string bare = FreshDir("split_bare");
            start = Clock::now();
            ResultSet keptLocations;
            // The location copy also records the versions it keeps, so that a version outside the
            // selected archive files is still kept when one of its locations is.
            BareCopy(view.GetLocationTable(), bare + "/LocationTable", [&](LocationTableCursor& c) {
                if (!selected.isIdSet(c.GetAfileId())) return false;
                keptLocations.Add(c.GetVersionId());
                return true;
            });
            BareCopy(*static_cast<FSExtentTable*>(extents), bare + "/FSExtentTable",
                     [&](FSExtentTableCursor& c) { return selected.isIdSet(c.GetAfileId()); });
            auto keep = [&](VersionTableCursor& v) {
                return selected.isIdSet(v.GetAfileId()) || keptLocations.IsPresent(v.GetVersionId());
            };
            BareCopy(view.GetVersionTable(), bare + "/VersionTable", keep);
            // The bare accelerators are filled after the tables, from one more scan of each, as
            // the comment above describes.
            BareAccelerators accelerators(bare + "/Accelerators");
            VersionTableCursor v = view.GetVersionTable().Scan(TCursorForward);
            for (; v.IsOK(); v++)
                if (keep(v)) accelerators.Version(lookups, v);
            LocationTableCursor l = view.GetLocationTable().Scan(TCursorForward);
            for (; l.IsOK(); l++)
                if (selected.isIdSet(l.GetAfileId())) accelerators.Location(lookups, l);
            accelerators.Flush();
            raw = std::min(raw, Seconds(start));
        }
        // Only the view's best split is reported as the iteration time.
        state.SetIterationTime(s);
        state.counters["versions/s"] = static_cast<double>(Versions()) / s;
        state.counters["vs_raw"] = s / raw;
    }
}
BENCHMARK(BM_Split)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CopyChildren(benchmark::State& state) {
    FSView& view = Fix().view;
    // The target's number is looked up in the job's realm set.
    IndexingJobInfo job;
    // The fixture's image and archive files carry realm set 7.
    job.SetRealmSetNumber(7);
    // The job info is a local, so it is detached after the loop.
    view.SetJobInfo(&job);
    for (auto _ : state) {
        Settle();
        auto start = Clock::now();
        uint64_t seen = 0;
        // The baseline is one backward scan of the version table in node order, counting non-zero
        // node ids.
        VersionTableCursor c = view.GetVersionTable().ScanByNodeOrderBy(TCursorBackward);
        for (; c.IsOK(); c++) seen += c.GetNodeId() != 0;
        const double scan = Seconds(start);
        benchmark::DoNotOptimize(seen);
        std::vector<unsigned int> sources;
        std::vector<Indexing::IdxCommandCopyChildren> selections(1);
        selections[0].set_path("/");
        // Target number 1000 + kAfiles is 1010, archive file 10 of the job view.
        selections[0].set_target_afile_number(1000 + kAfiles);
        start = Clock::now();
        CKoError err = view.CopySelectedChildren(sources, 99, false, &selections);
        if (err.IsError()) Fail("copy children", err);
        const double s = Seconds(start);
        state.SetIterationTime(s);
        state.counters["versions/s"] = static_cast<double>(Versions()) / s;
        // Above 1 means the command took longer than the bare backward scan.
        state.counters["vs_scan"] = s / scan;
    }
    view.SetJobInfo(nullptr);
}
BENCHMARK(BM_CopyChildren)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Bare recomputation: the scan, a GUID digest and node look-up (and add
// when new) for each item and its parent folder, the folder entries, the
// version table bulk-loaded with the new ids, and "parent" filled afresh.
double BareRecompute(FSView& view, const Lookups& lookups) {
    // The output directory is emptied before the clock starts, so its removal is not timed.
    const std::string bare = FreshDir("recompute_bare");
    const auto start = Clock::now();
    NodeTable nodes;
    DirectoryTable dirs;
    if (nodes.Create(bare + "/NodeTable", TTableAccessWrite) != 0 ||
        dirs.Create(bare + "/DirectoryTable", TTableAccessWrite) != 0) {
        Fail("bare tables");
    }
    VersionTable versions;
    BulkCopy copy(versions);
    if (copy.Start(bare + "/VersionTable", "bare", &view.GetVersionTable()).IsError()) Fail("bare start");
    // New node ids count from 1 in the order paths are first seen.
    uint32_t counter = 0;
    // Looks a path's GUID up among the nodes already added and adds a node only when it is new, so
    // the two versions of a file, which share a path, share one node.
    auto nodeOf = [&](const std::string& path) {
        std::string text;
        GetObjectGuid(path, false, '/', text);
        char guid[16] = {};
        (void)Utils::md5_str_to_bytes(text, guid);
        NodeTableCursor found = nodes.SearchByObjectGuid(guid, sizeof guid, TTableEqual);
        if (found.IsOK()) return found.GetNodeId();
        nodes.GetWriter()->SetValues(0, ++counter, guid);
        if (nodes.AddRecord() != 0) Fail("bare node");
        return counter;
    };
    VersionTableCursor v = view.GetVersionTable().Scan(TCursorForward);
    for (; v.IsOK(); v++) {
        const std::string path = PathOf(lookups, v);
        const uint32_t node = nodeOf(path);
        // A parent id of 0 stays 0; otherwise the parent folder's path is looked up and given its
        // own new node.
        const uint32_t parent = v.GetParentId() == 0 ? 0 : nodeOf(lookups.folders.at(v.GetParentId()));
        if (FSView::IsFolder(v)) {
            if (dirs.GetWriter()
                    ->SetValues(node, parent, Utils::GetHashForDirectory(path, true), path.c_str(), path.size())
                    .IsError()) {
                Fail("bare directory");
            }
            const int added = dirs.AddRecord();
            // A duplicate key is accepted, so a folder path added before does not fail.
            if (added != 0 && added != TTableDuplicateKey) Fail("bare directory");
        }
        // The new node and parent ids are set on the cursor before copy.Add runs.
        v.SetNodeId(node);
        v.SetParentId(parent);
        if (copy.Add() != 0) Fail("bare version");
    }
    if (copy.Finish(bare + "/VersionTable").IsError()) Fail("bare finish");
    if (nodes.Close() != 0 || dirs.Close() != 0) Fail("bare close");
    // "parent" from a scan of the new version table, as its rebuild does.
    ParentSearchAccelerator parent;
    fs::create_directories(bare + "/Accelerators");
    if (parent.Create(bare + "/Accelerators").IsError()) Fail("bare parent");
    // The version table is reopened for reading after Finish so that "parent" can be filled from a
    // scan of it.
    if (versions.Open(bare + "/VersionTable", TTableAccessRead) != 0) Fail("bare reopen");
    VersionTableCursor n = versions.Scan(TCursorForward);
    for (; n.IsOK(); n++)
        if (parent.Add(uint64_t{n.GetParentId()}, n.GetVersionId()).IsError()) Fail("bare parent add");
    if (parent.Flush().IsError()) Fail("bare parent flush");
    (void)versions.Close();
    return Seconds(start);
}

void BM_Recompute(benchmark::State& state) {
    FSView& view = Fix().view;
    for (auto _ : state) {
        Settle();
        // ReadLookups runs before BareRecompute starts its clock, and the bare side runs before
        // the view's recomputation.
        const double raw = BareRecompute(view, ReadLookups(view, Fix().jobs));
        const auto start = Clock::now();
        CKoError err = view.ReComputeObjectGuids('/', true);
        if (err.IsError()) Fail("recompute", err);
        const double s = Seconds(start);
        state.SetIterationTime(s);
        state.counters["versions/s"] = static_cast<double>(Versions()) / s;
        // Above 1 means the view's recomputation was slower than the bare one.
        state.counters["vs_raw"] = s / raw;
    }
}
BENCHMARK(BM_Recompute)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Accelerator adds may keep up to 64 << 20 bytes (67,108,864) in memory before a flush.
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    std::printf("versions: %llu\n", static_cast<unsigned long long>(Versions()));
    (void)Fix();
    // The run names carry the "/iterations:1/manual_time" suffix that Google Benchmark adds for
    // Iterations(1) and UseManualTime().
    const char* consistency = "BM_Consistency/iterations:1/manual_time";
    const char* fast = "BM_CompactFast/iterations:1/manual_time";
    const char* full = "BM_CompactFull/iterations:1/manual_time";
    const char* split = "BM_Split/iterations:1/manual_time";
    const char* children = "BM_CopyChildren/iterations:1/manual_time";
    const char* recompute = "BM_Recompute/iterations:1/manual_time";
    const char* estimate = "BM_SavingsEstimate/iterations:1/manual_time";
    const char* tables = "BM_CompactTables/iterations:1/manual_time";
    const std::vector<Bench::Figure> figures = {
        {full, "versions/s", "fs_compact_full_versions_per_s", "versions/s", 1},
        {full, "vs_raw", "fs_compact_full_vs_raw", "x", 1},
        {full, "vs_copy", "fs_compact_full_vs_copy", "x", 1},
        {full, "output_vs_input", "fs_compact_output_vs_input", "x", 1},
        {full, "peak_mb", "fs_compact_full_peak_memory", "MB", 1},
        {full, "locations_bytes_per_id", "fs_compact_kept_locations_bytes_per_id", "bytes/id", 1},
        {full, "dropped_bytes_per_id", "fs_compact_dropped_versions_bytes_per_id", "bytes/id", 1},
        {full, "nodes_bytes_per_id", "fs_compact_kept_nodes_bytes_per_id", "bytes/id", 1},
        {tables, "vs_sqlite", "fs_compact_tables_vs_sqlite", "x", 1},
        {estimate, "us_small", "fs_savings_estimate_1m_us", "us", 1},
        {estimate, "us_large", "fs_savings_estimate_10m_us", "us", 1},
        {estimate, "10x_vs_1x", "fs_savings_estimate_10m_vs_1m", "x", 1},
        {fast, "rows/s", "fs_compact_fast_rows_per_s", "rows/s", 1},
        {fast, "vs_bulk", "fs_compact_fast_vs_bulk_load", "x", 1},
        {split, "versions/s", "fs_split_versions_per_s", "versions/s", 1},
        {split, "vs_raw", "fs_split_vs_raw", "x", 1},
        {consistency, "records/s", "fs_consistency_records_per_s", "records/s", 1},
        {consistency, "vs_raw", "fs_consistency_vs_raw", "x", 1},
        {recompute, "versions/s", "fs_recompute_versions_per_s", "versions/s", 1},
        {recompute, "vs_raw", "fs_recompute_vs_raw", "x", 1},
        {children, "versions/s", "fs_copy_children_versions_per_s", "versions/s", 1},
        {children, "vs_scan", "fs_copy_children_vs_scan", "x", 1},
    };
    // The exit status is returned from the shared runner, which is given every figure listed
    // above.
    return Bench::RunWithFigures(argc, argv, figures);
}
