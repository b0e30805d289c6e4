// File-system view maintenance: full and fast compaction against the bare
// bulk loads and engine compactions they are made of and a plain copy of
// the files, split, the consistency check, the copy-children command against
// a bare backward scan, and object-GUID recomputation.
//
// Workload (I2_BENCH_SCALE=N multiplies it): N x 20,000 versions, two per
// file node, in 100 folders; ten archive files of which four are dropped
// (40% of the versions); every fifth version with two location records,
// every tenth with an extent; all nine accelerators filled.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/BulkCopy.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitMappedValue.h"
#include "Utils/DirectoryHash.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"
#include "platform/idxutil/ConfigLoader.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"

namespace {

namespace fs = std::filesystem;
using namespace I2;
using Clock = std::chrono::steady_clock;
using Bench::Seconds;

constexpr uint32_t kAfiles = 10;
constexpr uint32_t kKeptAfiles = 6;  // archive files 7 to 10 are dropped
constexpr uint32_t kFolders = 100;

uint64_t Versions() { return 20000 * Bench::Scale(); }
std::string DbDir() { return Bench::Dir() + "/fscompact_db"; }
std::string ViewDir() { return DbDir() + "/fs"; }

using Bench::Fail;

uint64_t DirBytes(const std::string& dir) {
    uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
}

std::string GuidBytes(const std::string& path) {
    std::string text;
    GetObjectGuid(path, false, '/', text);
    std::string bytes(16, '\0');
    (void)Utils::md5_str_to_bytes(text, bytes.data());
    return bytes;
}

Utils::BitMappedValue Valid() {
    Utils::BitMappedValue valid;
    valid.reset(kAfiles);
    for (uint32_t a = 1; a <= kKeptAfiles; ++a) valid.setId(a);
    return valid;
}

// Version n: file node 1000 + n / 2 ("/d<p>/f<n/2>.txt", p = (n / 2) % 100
// + 1), own copy in archive file n % 10 + 1.
struct Fixture {
    Fixture() {
        (void)CKoDirectory::Remove(DbDir(), true, false);
        DbViewProps settings;
        if (jobs.Create(DbDir() + "/common", settings).IsError()) Fail("job view");
        const char guid[16] = {};
        jobs.GetImageTable()->GetWriter()->SetValues(0x2, 0x4, 1, 1, 1600000000, 1600000100, guid, 7);
        if (jobs.GetImageTable()->AddRecord() != 0) Fail("image");
        for (uint32_t a = 1; a <= kAfiles; ++a) {
            jobs.GetArchiveFileTable()->GetWriter()->SetValues(0, a, 1000 + a, ~uint64_t(0), 0, 0, 7, 1, 0);
            if (jobs.GetArchiveFileTable()->AddRecord() != 0) Fail("afile");
        }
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
        if (view.GetTableRef("FSExtentTable", &extentTable).IsError()) Fail("extent table");
        auto& extents = *static_cast<FSExtentTable*>(extentTable);
        if (versions.SuspendIndexing() != 0 || locations.SuspendIndexing() != 0 || extents.SuspendIndexing() != 0) {
            Fail("suspend");
        }
        for (uint64_t n = 1; n <= Versions(); ++n) {
            const uint64_t file = n / 2;
            const uint32_t parent = static_cast<uint32_t>(file % kFolders + 1);
            const std::string name = "f" + std::to_string(file) + ".txt";
            uint32_t nameId = 0;
            if (view.GenerateBaseNameId(name, nameId, true).IsError()) Fail("name");
            const uint32_t node = static_cast<uint32_t>(1000 + file);
            if (n % 2 == 0 || n == 1) {
                const std::string path = "/d" + std::to_string(parent) + "/" + name;
                view.GetNodeTable().GetWriter()->SetValues(0, node, GuidBytes(path).data());
                if (view.GetNodeTable().AddRecord() != 0) Fail("node");
            }
            char vguid[16] = {};
            memcpy(vguid, &n, sizeof n);
            const bool moved = n % 5 == 0;
            const uint16_t idx = moved ? (1u << VersionIdxFlag::HAS_LOCATIONS) : 0;
            const uint32_t afile = static_cast<uint32_t>(n % kAfiles + 1);
            versions.GetWriter()->SetValues(idx, nameId, 1, 0, node, parent, n, n, n * 100, n * 100,
                                            1600000000 + n * 60, 0, 0, afile, n, vguid);
            if (versions.AddRecord() != 0) Fail("version");
            for (uint32_t l = 0; moved && l < 2; ++l) {
                locations.GetWriter()->SetValues(0, static_cast<uint32_t>((n + l) % kAfiles + 1), n, l);
                if (locations.AddRecord() != 0) Fail("location");
            }
            if (n % 10 == 0) {
                extents.GetWriter()->SetValues(0, afile, n, 0, n, 0);
                if (extents.AddRecord() != 0) Fail("extent");
            }
        }
        if (versions.ResumeIndexingAndRebuild() != 0 || locations.ResumeIndexingAndRebuild() != 0 ||
            extents.ResumeIndexingAndRebuild() != 0) {
            Fail("index");
        }
        CKoError err = view.RebuildAllAccelerators();
        if (err.IsError()) Fail("rebuild", err);
    }
    ~Fixture() {
        (void)view.Close(true);
        (void)jobs.Close(true);
        (void)CKoDirectory::Remove(DbDir(), true, false);
    }
    CommonView jobs;
    FSView view;
};
Fixture& Fix() {
    static Fixture fixture;
    return fixture;
}

std::string FreshDir(const std::string& name) {
    const std::string dir = DbDir() + "/" + name;
    (void)CKoDirectory::Remove(dir, true, false);
    fs::create_directories(dir);
    return dir;
}

// The bare bulk load of the kept rows of one table: scan, test, add.
template <class Table, class Keep> void BareCopy(Table& source, const std::string& file, Keep keep) {
    Table target;
    BulkCopy copy(target);
    if (copy.Start(file, "bare", &source).IsError()) Fail("bare start");
    auto c = source.Scan(TCursorForward);
    for (; c.IsOK(); c++) {
        if (keep(c) && copy.Add() != 0) Fail("bare add");
    }
    if (copy.Finish(file).IsError()) Fail("bare finish");
}

void BM_Consistency(benchmark::State& state) {
    FSView& view = Fix().view;
    for (auto _ : state) {
        const auto start = Clock::now();
        CKoError err = view.IsConsistent(false);
        if (err.IsError()) Fail("consistency", err);
        const double s = Seconds(start);
        state.SetIterationTime(s);
        state.counters["records/s"] = static_cast<double>(Versions()) / s;
    }
}
BENCHMARK(BM_Consistency)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CompactFast(benchmark::State& state) {
    FSView& view = Fix().view;
    Utils::BitMappedValue valid = Valid(), none;
    none.reset(1);
    const uint64_t rows = view.GetLocationTable().GetRecordCount() + Versions() / 10;
    for (auto _ : state) {
        const std::string dest = FreshDir("fast");
        bool removed = false;
        auto start = Clock::now();
        CKoError err = view.Compact(dest, valid, none, {}, removed, false);
        if (err.IsError()) Fail("fast", err);
        const double fast = Seconds(start);
        const std::string bare = FreshDir("fast_bare");
        CTreeTableBase* extents = nullptr;
        (void)view.GetTableRef("FSExtentTable", &extents);
        start = Clock::now();
        BareCopy(view.GetLocationTable(), bare + "/LocationTable",
                 [&](LocationTableCursor& c) { return valid.isIdSet(c.GetAfileId()); });
        BareCopy(*static_cast<FSExtentTable*>(extents), bare + "/FSExtentTable",
                 [&](FSExtentTableCursor& c) { return valid.isIdSet(c.GetAfileId()); });
        const double raw = Seconds(start);
        state.SetIterationTime(fast);
        state.counters["rows/s"] = static_cast<double>(rows) / fast;
        state.counters["vs_bulk"] = fast / raw;
    }
}
BENCHMARK(BM_CompactFast)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CompactFull(benchmark::State& state) {
    FSView& view = Fix().view;
    Utils::BitMappedValue valid = Valid(), none;
    none.reset(1);
    for (auto _ : state) {
        const std::string dest = FreshDir("full");
        bool removed = false;
        auto start = Clock::now();
        CKoError err = view.Compact(dest, valid, none, {}, removed, true);
        if (err.IsError()) Fail("full", err);
        const double full = Seconds(start);

        // Bare: the kept rows bulk-loaded and the engine compactions of the
        // same accelerators, with the dropped set known beforehand.
        ResultSet dropped;
        VersionTableCursor v = view.GetVersionTable().Scan(TCursorForward);
        for (; v.IsOK(); v++)
            if (!valid.isIdSet(v.GetAfileId()) && (v.GetIdxFlags() & 2) == 0) dropped.Add(v.GetVersionId());
        const std::string bare = FreshDir("full_bare");
        fs::create_directories(bare + "/Accelerators");
        CTreeTableBase* extents = nullptr;
        (void)view.GetTableRef("FSExtentTable", &extents);
        FSViewCache& c = *view.GetCache();
        SearchAccelerator* sources[] = {&c.GetFileNameAccelerator(), &c.GetModifiedTimeAccelerator(),
                                        &c.GetSizeAccelerator(), &c.GetArchiveFileAccelerator(),
                                        &c.GetParentAccelerator(), &c.GetExtensionAccelerator(),
                                        &c.GetPrefixNumKeyAccelerator(), &c.GetPrefixImageIdNumKeyFileTypeAccelerator(),
                                        &c.GetDeletedTimeAccelerator()};
        start = Clock::now();
        BareCopy(view.GetLocationTable(), bare + "/LocationTable",
                 [&](LocationTableCursor& l) { return valid.isIdSet(l.GetAfileId()); });
        BareCopy(*static_cast<FSExtentTable*>(extents), bare + "/FSExtentTable",
                 [&](FSExtentTableCursor& x) { return valid.isIdSet(x.GetAfileId()); });
        BareCopy(view.GetVersionTable(), bare + "/VersionTable",
                 [&](VersionTableCursor& r) { return !dropped.IsPresent(r.GetVersionId()); });
        for (SearchAccelerator* source : sources) {
            PrefixNumKeySearchAccelerator target(source->getName());
            if (target.Create(bare + "/Accelerators").IsError()) Fail("bare create");
            if (source->Compact(dropped, bare + "/Accelerators", nullptr).IsError()) Fail("bare compact");
        }
        const double raw = Seconds(start);
        const std::string copy = FreshDir("full_copy");
        start = Clock::now();
        fs::copy(ViewDir(), copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const double copied = Seconds(start);

        state.SetIterationTime(full);
        state.counters["versions/s"] = static_cast<double>(Versions()) / full;
        state.counters["vs_raw"] = full / raw;
        state.counters["vs_copy"] = full / copied;
        state.counters["output_vs_input"] = static_cast<double>(DirBytes(dest)) / static_cast<double>(DirBytes(ViewDir()));
    }
}
BENCHMARK(BM_CompactFull)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Split(benchmark::State& state) {
    FSView& view = Fix().view;
    Utils::BitMappedValue selected;
    selected.reset(kAfiles);
    for (uint32_t a = 1; a <= 5; ++a) selected.setId(a);
    for (auto _ : state) {
        const std::string dest = FreshDir("split");
        bool empty = false;
        const auto start = Clock::now();
        CKoError err = view.SplitTables(dest, selected, empty);
        if (err.IsError()) Fail("split", err);
        const double s = Seconds(start);
        state.SetIterationTime(s);
        state.counters["versions/s"] = static_cast<double>(Versions()) / s;
    }
}
BENCHMARK(BM_Split)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CopyChildren(benchmark::State& state) {
    FSView& view = Fix().view;
    // The target's number is looked up in the job's realm set.
    IndexingJobInfo job;
    job.SetRealmSetNumber(7);
    view.SetJobInfo(&job);
    for (auto _ : state) {
        auto start = Clock::now();
        uint64_t seen = 0;
        VersionTableCursor c = view.GetVersionTable().ScanByNodeOrderBy(TCursorBackward);
        for (; c.IsOK(); c++) seen += c.GetNodeId() != 0;
        const double scan = Seconds(start);
        benchmark::DoNotOptimize(seen);
        std::vector<unsigned int> sources;
        std::vector<Indexing::IdxCommandCopyChildren> selections(1);
        selections[0].set_path("/");
        selections[0].set_target_afile_number(1000 + kAfiles);
        start = Clock::now();
        CKoError err = view.CopySelectedChildren(sources, 99, false, &selections);
        if (err.IsError()) Fail("copy children", err);
        const double s = Seconds(start);
        state.SetIterationTime(s);
        state.counters["versions/s"] = static_cast<double>(Versions()) / s;
        state.counters["vs_scan"] = s / scan;
    }
    view.SetJobInfo(nullptr);
}
BENCHMARK(BM_CopyChildren)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Recompute(benchmark::State& state) {
    FSView& view = Fix().view;
    for (auto _ : state) {
        const auto start = Clock::now();
        CKoError err = view.ReComputeObjectGuids('/', true);
        if (err.IsError()) Fail("recompute", err);
        const double s = Seconds(start);
        state.SetIterationTime(s);
        state.counters["versions/s"] = static_cast<double>(Versions()) / s;
    }
}
BENCHMARK(BM_Recompute)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    std::printf("versions: %llu\n", static_cast<unsigned long long>(Versions()));
    (void)Fix();
    const char* consistency = "BM_Consistency/iterations:1/manual_time";
    const char* fast = "BM_CompactFast/iterations:1/manual_time";
    const char* full = "BM_CompactFull/iterations:1/manual_time";
    const char* split = "BM_Split/iterations:1/manual_time";
    const char* children = "BM_CopyChildren/iterations:1/manual_time";
    const char* recompute = "BM_Recompute/iterations:1/manual_time";
    const std::vector<Bench::Figure> figures = {
        {full, "versions/s", "fs_compact_full_versions_per_s", "versions/s", 1},
        {full, "vs_raw", "fs_compact_full_vs_raw", "x", 1},
        {full, "vs_copy", "fs_compact_full_vs_copy", "x", 1},
        {full, "output_vs_input", "fs_compact_output_vs_input", "x", 1},
        {fast, "rows/s", "fs_compact_fast_rows_per_s", "rows/s", 1},
        {fast, "vs_bulk", "fs_compact_fast_vs_bulk_load", "x", 1},
        {split, "versions/s", "fs_split_versions_per_s", "versions/s", 1},
        {consistency, "records/s", "fs_consistency_records_per_s", "records/s", 1},
        {recompute, "versions/s", "fs_recompute_versions_per_s", "versions/s", 1},
        {children, "versions/s", "fs_copy_children_versions_per_s", "versions/s", 1},
        {children, "vs_scan", "fs_copy_children_vs_scan", "x", 1},
    };
    return Bench::RunWithFigures(argc, argv, figures);
}
