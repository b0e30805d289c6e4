// File-system ingestion end to end on one thread: every item of a backup job
// resolved to its node (FSView::AddNode, the host's form) and added as a
// version (FSView::AddVersionWithNodeLock), each job committed
// (UpdateParentPropertiesOnJobCommit), the accelerators flushed at the end;
// a full job, then 6 incrementals. Against, in the same run:
//
//   raw       the same job sequence as bare operations on another new view:
//             per item the node look-up by GUID, the parent's directory entry,
//             the node and directory adds of a new item, the base-name look-up
//             in the dictionary, the version add, the metadata add, the engine
//             adds of the accelerator keys a version and its metadata get
//             (owner, group and SIDs through the dictionary); per job one
//             update of each folder version the job touched; one accelerator
//             flush
//   sqlite    the same rows (node, directory, version, metadata, location)
//             with the same unique and ordering indexes, per item the same
//             look-ups and adds; one transaction per version, and one per job
//
// The cost split times the three kinds of work where the library calls them:
// the record store's write transactions (mdb_txn_begin of a write
// transaction to its commit or abort), the dictionary
// (CommonView::GenerateUniqueId) and the accelerator engine
// (SearchAccelerator::Add, AddPrefixKeyToken and AddPrefixKeyTokens). This
// program interposes those symbols and forwards to the library's; each part
// counts the time spent inside it less that of the other parts nested in it.
// The raw runs go through the same wrappers, so their per-operation costs
// carry the same timing overhead.
//
// Also: the growth of the process's own memory (and of the resident set with
// the mapped table files) during a full job at two sizes; a job of 310 items
// without ACCEL_MAX_MEM (every accelerator add writes through); the full job
// played again unchanged (the duplicate path); an out-of-order job with 10%
// late items against one without; two, four and eight threads, each with its
// own view over one shared cache, against one; one thread while eight others
// search the view it fills (names, parents, time and size ranges), against
// it alone.
//
// Workload (I2_BENCH_SCALE=N multiplies it): the shared job generator's job
// of N x 10,000 files in N x 200 folders with its item metadata (user, group,
// five access-control entries, times, MIME class), then 6 incrementals of
// N x 1,000 changed files each, each with the metadata of its revision (N = 100: 1 million files in 20,000 folders, 6 x
// 100,000). ACCEL_MAX_MEM is 64 MiB.
#include <dlfcn.h>
#include <lmdb.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "FSIngestCommon.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewCache.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewCache.h"
#include "CTreeDatabase/FSView/FSViewSearch.h"
#include "CTreeDatabase/QueryParser.h"
#include "Utils/DirectoryHash.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/ConfigLoader.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "support/FSJobGenerator.h"

// ---- Cost split ------------------------------------------------------------

namespace costsplit {

enum Part { kStore, kDictionary, kAccel, kParts };

struct Totals {
    uint64_t ns[kParts] = {};
    uint64_t calls[kParts] = {};
};

// Only the thread that switched counting on counts: the eight-thread run goes
// through the same wrappers.
std::atomic<bool> g_on{false};
pthread_t g_owner;
Totals g_totals;

thread_local uint64_t tl_nested = 0;  // time of counted calls inside the current one
thread_local MDB_txn* tl_writeTxn = nullptr;
thread_local uint64_t tl_txnStart = 0;
thread_local uint64_t tl_txnOuterNested = 0;

uint64_t Now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool Counting() {
    return g_on.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), g_owner);
}

void Start() {
    g_totals = Totals();
    g_owner = pthread_self();
    g_on.store(true);
}

Totals Stop() {
    g_on.store(false);
    return g_totals;
}

uint64_t Begin(uint64_t& outerNested) {
    outerNested = tl_nested;
    tl_nested = 0;
    return Now();
}

void End(Part part, uint64_t start, uint64_t outerNested) {
    const uint64_t elapsed = Now() - start;
    g_totals.ns[part] += elapsed - std::min(elapsed, tl_nested);
    ++g_totals.calls[part];
    tl_nested = outerNested + elapsed;
}

// Runs call(), timed as `part` when this thread counts.
template <class Call> I2::CKoError Measure(Part part, Call call) {
    if (!Counting()) return call();
    uint64_t outer = 0;
    const uint64_t start = Begin(outer);
    I2::CKoError err = call();
    End(part, start, outer);
    return err;
}

template <class Fn> Fn Next(const char* symbol) {
    void* next = dlsym(RTLD_NEXT, symbol);
    if (next == nullptr) {
        std::fprintf(stderr, "cost split: no symbol %s\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Fn>(next);
}

}  // namespace costsplit

extern "C" {

int mdb_txn_begin(MDB_env* env, MDB_txn* parent, unsigned int flags, MDB_txn** txn) {
    using Fn = int (*)(MDB_env*, MDB_txn*, unsigned int, MDB_txn**);
    static const Fn next = costsplit::Next<Fn>("mdb_txn_begin");
    const bool write = parent == nullptr && (flags & MDB_RDONLY) == 0 && costsplit::Counting();
    uint64_t outer = 0;
    const uint64_t start = write ? costsplit::Begin(outer) : 0;
    const int rc = next(env, parent, flags, txn);
    if (write && rc == 0) {
        costsplit::tl_writeTxn = *txn;
        costsplit::tl_txnStart = start;
        costsplit::tl_txnOuterNested = outer;
    } else if (write) {
        costsplit::tl_nested = outer;
    }
    return rc;
}

int mdb_txn_commit(MDB_txn* txn) {
    using Fn = int (*)(MDB_txn*);
    static const Fn next = costsplit::Next<Fn>("mdb_txn_commit");
    const bool mine = txn != nullptr && txn == costsplit::tl_writeTxn;
    const int rc = next(txn);
    if (mine) {
        costsplit::tl_writeTxn = nullptr;
        costsplit::End(costsplit::kStore, costsplit::tl_txnStart, costsplit::tl_txnOuterNested);
    }
    return rc;
}

void mdb_txn_abort(MDB_txn* txn) {
    using Fn = void (*)(MDB_txn*);
    static const Fn next = costsplit::Next<Fn>("mdb_txn_abort");
    const bool mine = txn != nullptr && txn == costsplit::tl_writeTxn;
    next(txn);
    if (mine) {
        costsplit::tl_writeTxn = nullptr;
        costsplit::End(costsplit::kStore, costsplit::tl_txnStart, costsplit::tl_txnOuterNested);
    }
}

}  // extern "C"

namespace I2 {

// The wrappers below stand in for the library's members of the same name
// (the executable's definition wins at dynamic link time) and call the
// library's own through dlsym; `this` travels as the first argument.

CKoError CommonView::GenerateUniqueId(SIMetaKeyType kind, const std::string& text, bool caseSensitive,
                                      uint32_t& outId, bool create) {
    using Fn = CKoError (*)(CommonView*, SIMetaKeyType, const std::string&, bool, uint32_t&, bool);
    static const Fn next = costsplit::Next<Fn>(
        "_ZN2I210CommonView16GenerateUniqueIdENS_13SIMetaKeyTypeERKNSt7__cxx1112basic_stringIcSt11char_"
        "traitsIcESaIcEEEbRjb");
    return costsplit::Measure(costsplit::kDictionary,
                              [&] { return next(this, kind, text, caseSensitive, outId, create); });
}

CKoError SearchAccelerator::Add(const std::string& text, uint64_t docId) {
    using Fn = CKoError (*)(SearchAccelerator*, const std::string&, uint64_t);
    static const Fn next = costsplit::Next<Fn>(
        "_ZN2I217SearchAccelerator3AddERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEm");
    return costsplit::Measure(costsplit::kAccel, [&] { return next(this, text, docId); });
}

CKoError SearchAccelerator::Add(uint64_t key, uint64_t docId) {
    using Fn = CKoError (*)(SearchAccelerator*, uint64_t, uint64_t);
    static const Fn next = costsplit::Next<Fn>("_ZN2I217SearchAccelerator3AddEmm");
    return costsplit::Measure(costsplit::kAccel, [&] { return next(this, key, docId); });
}

CKoError SearchAccelerator::AddPrefixKeyToken(const char* key, uint64_t docId) {
    using Fn = CKoError (*)(SearchAccelerator*, const char*, uint64_t);
    static const Fn next = costsplit::Next<Fn>("_ZN2I217SearchAccelerator17AddPrefixKeyTokenEPKcm");
    return costsplit::Measure(costsplit::kAccel, [&] { return next(this, key, docId); });
}

CKoError SearchAccelerator::AddPrefixKeyTokens(const char* keys, size_t count, uint64_t docId) {
    using Fn = CKoError (*)(SearchAccelerator*, const char*, size_t, uint64_t);
    static const Fn next = costsplit::Next<Fn>("_ZN2I217SearchAccelerator18AddPrefixKeyTokensEPKcmm");
    return costsplit::Measure(costsplit::kAccel, [&] { return next(this, keys, count, docId); });
}

}  // namespace I2

namespace {

using namespace I2;
using Clock = std::chrono::steady_clock;
using Bench::Fail;
using Bench::Seconds;
namespace FSIngest = Bench::FSIngest;
using FSIngest::AfileOf;
using FSIngest::CommitJob;
using FSIngest::IngestItem;
using FSIngest::kAppGuid;
constexpr uint32_t kImages = 12;
constexpr uint32_t kIncrementals = 6;
constexpr uint32_t kDay = 86400;
constexpr uint32_t kFullImage = 1;
constexpr uint32_t kReplayImage = 8;
constexpr uint32_t kInOrderImage = 9;
constexpr uint32_t kLateImage = 10;
constexpr uint32_t kThreadsImage = 11;
constexpr int kThreads = 8;

std::string Root() { return Bench::Dir() + "/fsingest_db"; }

// ---- The jobs --------------------------------------------------------------

Test::FSJobOptions Options(uint32_t folders, uint64_t files) {
    Test::FSJobOptions options;
    options.folders = folders;
    options.files = files;
    options.maxDepth = 8;
    options.appGuid = kAppGuid;
    options.metadata = true;
    return options;
}

// A full job as the generator reports it, kept unchanged: every job below
// works on copies of its item messages (ingestion rewrites them).
struct Base {
    Base(uint32_t folderCount, uint64_t fileCount) : generator(Options(folderCount, fileCount)) {
        items.reserve(generator.ItemCount());
        Test::FSJobItem item;
        while (generator.Next(item)) {
            if (!item.isDirectory) files.push_back(static_cast<uint32_t>(items.size()));
            items.push_back(item);
        }
        backupTime = generator.Options().backupTime;
    }
    Test::FSJobGenerator generator;
    std::vector<Test::FSJobItem> items;
    std::vector<uint32_t> files;  // indexes of the files
    uint32_t backupTime = 0;
};

const Base& MainJob() {
    static const Base base(static_cast<uint32_t>(200 * Bench::Scale()), 10000 * Bench::Scale());
    return base;
}
// The job of the default size, for memory at a second size.
const Base& SmallJob() {
    static const Base base(200, 10000);
    return base;
}
// Small enough to write every accelerator add through.
const Base& WriteThroughJob() {
    static const Base base(10, 300);
    return base;
}

struct Job {
    uint32_t image = 0;
    std::vector<uint32_t> source;  // index into the base job, per item
    std::vector<Indexing::IdxItem> items;
    std::vector<Test::FSJobMetadata> metadata;  // per item, what its metadata message says
    uint64_t late = 0;
};

Job FullJob(const Base& base, uint32_t image) {
    Job job;
    job.image = image;
    job.items.reserve(base.items.size());
    for (uint32_t n = 0; n < base.items.size(); ++n) {
        job.source.push_back(n);
        job.items.push_back(base.items[n].item);
        job.metadata.push_back(base.items[n].metadata);
    }
    return job;
}

// A new version of a file: later order-by and modification time, its GUID
// computed from them as the host does, the metadata of that revision.
void AddChanged(const Base& base, uint32_t at, uint32_t orderBy, uint32_t modTime, uint32_t revision, Job& job) {
    const Test::FSJobItem& file = base.items[at];
    Indexing::IdxItem item = file.item;
    Indexing::FSItem& fs = *item.mutable_fs_item();
    fs.set_order_by(orderBy);
    fs.set_mtime(modTime);
    fs.set_ctime(modTime);
    std::string guid;
    GetVersionGuid(file.path, kAppGuid, modTime, modTime, file.size, 0, false, '/', guid, 0);
    fs.set_version_guid(guid);
    const Test::FSJobMetadata metadata = base.generator.MetadataFor(file.path, false, file.baseName, modTime, revision);
    item.clear_metadata();
    Test::FSJobGenerator::PutMetadata(metadata, item);
    job.source.push_back(at);
    job.items.push_back(std::move(item));
    job.metadata.push_back(metadata);
}

// The files incremental k (1..6) changes: a tenth of them, spread over the tree.
std::vector<uint32_t> ChangedFiles(const Base& base, uint32_t k) {
    std::vector<uint32_t> out;
    for (uint32_t f : base.files) {
        if (Bench::Mix(f * 16 + k) % 10 == 0) out.push_back(f);
    }
    return out;
}

Job Incremental(const Base& base, uint32_t k) {
    Job job;
    job.image = 1 + k;
    const uint32_t orderBy = base.backupTime + k * kDay;
    for (uint32_t f : ChangedFiles(base, k)) AddChanged(base, f, orderBy, base.items[f].modTime + k * 100, k, job);
    return job;
}

// Files of incremental 1 again, one day after the last incremental; with
// `lateShare` of them ordered right after the full job, before the versions
// the incrementals left on some of those nodes.
Job OutOfOrder(const Base& base, uint32_t image, uint32_t from, double lateShare) {
    Job job;
    job.image = image;
    const std::vector<uint32_t> files = ChangedFiles(base, from);
    const uint32_t late = base.backupTime + 1;
    const uint32_t onTime = base.backupTime + (kIncrementals + 1) * kDay;
    for (uint32_t n = 0; n < files.size(); ++n) {
        const bool isLate = Bench::Mix(n + 77) % 1000 < static_cast<uint64_t>(lateShare * 1000);
        job.late += isLate ? 1 : 0;
        AddChanged(base, files[n], isLate ? late : onTime, base.items[files[n]].modTime + image * 1000, image, job);
    }
    return job;
}

// ---- The views -------------------------------------------------------------

// A job view with the images and archive files of every job below, and a
// file-system view linked to it, in a directory of its own.
struct Views : FSIngest::Views {
    explicit Views(const std::string& dir) : FSIngest::Views(dir, kImages) {}
};

void Ingest(FSView& view, const Base& base, Job& job) {
    for (size_t n = 0; n < job.items.size(); ++n) IngestItem(view, base.items[job.source[n]], job.items[n], job.image);
    CommitJob(view, job.image);
}

// ---- Raw operations --------------------------------------------------------

// The bare operations of the same job sequence, on a view of their own.
struct Raw {
    explicit Raw(FSView& v, const Base& b) : view(v), base(b), nodes(b.items.size(), 0) {}

    void Run(const Job& job) {
        NodeTable& nodeTable = view.GetNodeTable();
        DirectoryTable& dirs = view.GetDirectoryTable();
        VersionTable& versions = view.GetVersionTable();
        FSViewCache& cache = *view.GetCache();
        std::set<uint32_t> touched;
        for (size_t n = 0; n < job.items.size(); ++n) {
            const uint32_t at = job.source[n];
            const Test::FSJobItem& b = base.items[at];
            const Indexing::FSItem& fs = job.items[n].fs_item();
            char guid[16];
            if (!Utils::md5_str_to_bytes(b.objectGuid, guid)) Fail("raw: guid");
            NodeTableCursor found = nodeTable.SearchByObjectGuid(guid, 16, TTableEqual);
            const uint32_t parent = b.parentPath.empty() ? 0 : nodes[Parent(at)];
            if (parent != 0 && !dirs.SearchByNodeId(parent, TTableEqual).IsOK()) Fail("raw: parent entry");
            if (!found.IsOK()) {
                nodes[at] = ++lastNode;
                nodeTable.GetWriter()->SetValues(0, nodes[at], guid);
                if (nodeTable.AddRecord() != 0) Fail("raw: node add");
                if (b.isDirectory) {
                    if (dirs.GetWriter()
                            ->SetValues(nodes[at], parent, Utils::GetHashForDirectory(b.path, true), b.path.c_str(),
                                        b.path.size())
                            .IsError() ||
                        dirs.AddRecord() != 0) {
                        Fail("raw: dir add");
                    }
                }
            }
            uint32_t nameId = 0;
            if (view.GetCommonView()->GenerateUniqueId(SI_KEY_BASE_NAME, b.baseName, true, nameId, true).IsError()) {
                Fail("raw: name");
            }
            char versionGuid[16];
            if (!Utils::md5_str_to_bytes(fs.version_guid(), versionGuid)) Fail("raw: version guid");
            const uint64_t id = ++lastVersion;
            versions.GetWriter()->SetValues(0, nameId, job.image, 0, nodes[at], parent, id,
                                            static_cast<uint64_t>(fs.order_by()), static_cast<uint64_t>(fs.app_size()),
                                            static_cast<uint64_t>(fs.size_on_disk()), static_cast<uint64_t>(fs.mtime()),
                                            static_cast<uint64_t>(fs.ctime()), fs.flags(), AfileOf(job.image),
                                            static_cast<uint64_t>(fs.data_offset()), versionGuid);
            if (versions.AddRecord() != 0) Fail("raw: version add");
            if (b.isDirectory) folderVersion[nodes[at]] = id;
            if (job.items[n].has_metadata()) {
                const std::string bytes = job.items[n].metadata().SerializeAsString();
                if (view.GetMetaDataTable().GetWriter()->SetValues(id, bytes.data(), bytes.size()).IsError() ||
                    view.GetMetaDataTable().AddRecord() != 0) {
                    Fail("raw: metadata add");
                }
                MetadataKeys(job.metadata[n], id);
            }
            // The keys a version gets: extension and name, archive file,
            // modification time, size (files), parent, file type.
            const size_t dot = b.baseName.rfind('.');
            if (!b.isDirectory && dot != std::string::npos && dot + 1 < b.baseName.size()) {
                if (cache.GetExtensionAccelerator().Add(b.baseName.substr(dot + 1), id).IsError()) Fail("raw: ext");
            }
            if (cache.GetFileNameAccelerator().Add(b.baseName, id).IsError() ||
                cache.GetArchiveFileAccelerator().Add(AfileOf(job.image), id).IsError() ||
                cache.GetModifiedTimeAccelerator().Add(static_cast<uint32_t>(fs.mtime()), id).IsError() ||
                (!b.isDirectory && cache.GetSizeAccelerator().Add(static_cast<uint64_t>(fs.app_size()), id).IsError()) ||
                cache.GetParentAccelerator().Add(parent, id).IsError() ||
                cache.GetPrefixImageIdNumKeyFileTypeAccelerator().Add(job.image, fs.flags(), id).IsError()) {
                Fail("raw: accelerator");
            }
            for (size_t p = at; !base.items[p].parentPath.empty(); p = Parent(p)) {
                if (!touched.insert(nodes[Parent(p)]).second) break;
            }
        }
        // The commit: each folder version the job touched, rewritten once.
        for (uint32_t folder : touched) {
            VersionTableCursor v = versions.SearchByVersionId(folderVersion[folder], TTableEqual);
            if (!v.IsOK()) Fail("raw: folder version");
            v.SetAppSize(v.GetAppSize() + 1);
            if (v.UpdateRecord() != 0) Fail("raw: folder update");
        }
    }

    // The prefixed keys of a version's metadata, the user, group and SID
    // names through the dictionary.
    void MetadataKeys(const Test::FSJobMetadata& m, uint64_t id) {
        PrefixNumKeySearchAccelerator& keys = view.GetCache()->GetPrefixNumKeyAccelerator();
        CommonView& names = *view.GetCommonView();
        uint32_t user = 0, group = 0;
        if (names.GenerateUniqueId(SI_KEY_USER_NAME, m.user, false, user, true).IsError() ||
            names.GenerateUniqueId(SI_KEY_GROUP_NAME, m.group, false, group, true).IsError()) {
            Fail("raw: owner names");
        }
        bool failed = keys.Add(KEY_PREFIX::CHANGE_TIME, m.changeTime, id).IsError() ||
                      (m.mimeClass != 0 &&
                       keys.Add(KEY_PREFIX::MIME_CLASSIFICATION, static_cast<uint64_t>(m.mimeClass), id).IsError()) ||
                      keys.Add(KEY_PREFIX::USER_ID, user, id).IsError() ||
                      keys.Add(KEY_PREFIX::GROUP_ID, group, id).IsError() ||
                      keys.Add(KEY_PREFIX::CREATE_TIME, m.creationTime, id).IsError() ||
                      keys.Add(KEY_PREFIX::ACCESS_TIME, m.accessTime, id).IsError();
        for (const Test::FSJobAclEntry& entry : m.acl) {
            uint32_t sid = 0;
            failed = failed || names.GenerateUniqueId(SI_KEY_ACE_SID, entry.sid, true, sid, true).IsError() ||
                     keys.Add(entry.type == 'A' ? KEY_PREFIX::ACL_ALLOWED : KEY_PREFIX::ACL_DENIED, sid, id).IsError();
        }
        if (failed) Fail("raw: metadata keys");
    }

    size_t Parent(size_t at) {
        if (parents.empty()) {
            std::map<std::string, size_t> folders;
            for (size_t n = 0; n < base.items.size(); ++n) {
                if (base.items[n].isDirectory) folders[base.items[n].path] = n;
            }
            parents.resize(base.items.size(), 0);
            for (size_t n = 0; n < base.items.size(); ++n) {
                if (base.items[n].parentPath.empty()) continue;
                auto it = folders.find(base.items[n].parentPath);
                if (it == folders.end()) Fail("raw: parent folder");
                parents[n] = it->second;
            }
        }
        return parents[at];
    }

    FSView& view;
    const Base& base;
    std::vector<uint32_t> nodes;  // per base item
    std::vector<size_t> parents;  // per base item, its folder's item
    std::map<uint32_t, uint64_t> folderVersion;
    uint32_t lastNode = 0;
    uint64_t lastVersion = 0;
};

// ---- SQLite ----------------------------------------------------------------

// The job sequence's rows in SQLite: one transaction per version, or one per job.
void SqliteRun(FSIngest::Sqlite& sql, const Base& base, const Job& job, bool transactionPerVersion) {
    if (!transactionPerVersion) sql.Begin();
    for (size_t n = 0; n < job.items.size(); ++n) {
        if (transactionPerVersion) sql.Begin();
        sql.Add(base.items[job.source[n]], job.items[n], job.image);
        if (transactionPerVersion) sql.Commit();
    }
    if (!transactionPerVersion) sql.Commit();
}

// ---- Measuring -------------------------------------------------------------

template <class F> double Timed(F run) {
    const auto start = Clock::now();
    run();
    return Seconds(start);
}

// Resident set in bytes: the current one, or the peak since the last reset.
uint64_t Resident(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
    }
    return 0;
}
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Bytes on disk (blocks allocated, not the length a file is grown to ahead of
// its use) under a view directory: the accelerator files (their own folder)
// apart from the record-store files.
void DiskBytes(const std::string& dir, uint64_t& tables, uint64_t& accel) {
    tables = accel = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &st) != 0) continue;
        const uint64_t size = static_cast<uint64_t>(st.st_blocks) * 512;
        if (entry.path().parent_path().filename() == "Accelerators") {
            accel += size;
        } else {
            tables += size;
        }
    }
}

// The bytes of the records the sequence writes, as rows: version, node and
// directory rows at their field widths, metadata as its serialised value
// plus the version id.
uint64_t RawRowBytes(const Base& base, const std::vector<Job>& jobs) {
    constexpr uint64_t kVersionRow = 102;  // 2 + 5 x 4 + 6 x 8 + 2 x 4 + 8 + 16
    constexpr uint64_t kNodeRow = 22;      // 2 + 4 + 16
    uint64_t bytes = 0;
    for (const Test::FSJobItem& b : base.items) bytes += kNodeRow + (b.isDirectory ? 12 + b.path.size() : 0);
    for (const Job& job : jobs) {
        for (const Indexing::IdxItem& item : job.items) {
            bytes += kVersionRow;
            if (item.has_metadata()) bytes += 8 + item.metadata().ByteSizeLong();
        }
    }
    return bytes;
}

// What one threaded run measured.
struct ThreadedRun {
    double seconds = 0;     // from the start of ingestion to the job's commit
    uint64_t searches = 0;  // evaluations the readers completed meanwhile
};

// The searches a reader runs in a loop, over what the job holds: names
// (exact and prefix), parents, and modification-time and size ranges.
std::vector<std::string> ReaderQueries(const Base& base) {
    std::vector<std::string> queries;
    for (uint64_t i = 0; i < 64; ++i) {
        const Test::FSJobItem& f = base.items[base.files[Bench::Mix(i + 991) % base.files.size()]];
        switch (i % 5) {
            case 0: queries.push_back("exact_name:" + f.baseName); break;
            case 1: queries.push_back("filename:" + f.baseName.substr(0, 3) + "*"); break;
            case 2: queries.push_back("parent:" + f.parentPath); break;
            case 3:
                queries.push_back("mtime:[" + std::to_string(f.modTime - 3600) + " TO " +
                                  std::to_string(f.modTime + 3600) + "]");
                break;
            default:
                queries.push_back("size:[" + std::to_string(f.size) + " TO " + std::to_string(f.size + 4096) + "]");
                break;
        }
    }
    return queries;
}

// `threads` threads, each with a connection of its own (job and file-system
// views over the first ones' caches), each ingesting the subtrees under the
// top folder whose first-level folder falls to it (the top folder to the
// first): they meet in shared parent folders. Meanwhile `readers` threads,
// each with a read-only connection of its own, search in a loop until the
// last item is in; or, with `spinOnly`, only keep a processor busy (how fast
// the writers can be while every processor is shared, whatever the library
// does).
ThreadedRun Threaded(Views& v, const Base& base, int threads, int readers = 0, bool spinOnly = false) {
    std::vector<std::vector<uint32_t>> parts(static_cast<size_t>(threads));
    std::map<std::string, int> owner;
    for (uint32_t n = 0; n < base.items.size(); ++n) {
        const Test::FSJobItem& b = base.items[n];
        int part = 0;
        if (b.depth >= 1) {
            // The first-level folder this item lies in.
            const std::string& top = base.items[0].path;
            const size_t end = b.path.find('/', top.size() + 1);
            const std::string first = b.path.substr(0, end);
            auto it = owner.find(first);
            if (it == owner.end()) it = owner.emplace(first, static_cast<int>(owner.size()) % threads).first;
            part = it->second;
        }
        parts[static_cast<size_t>(part)].push_back(n);
    }
    // A connection of its own per thread, as a host keeps one: a job view
    // and a file-system view over the first ones' caches.
    struct Connection {
        CommonView jobs;
        FSView view;
    };
    auto open = [&](DBMODE mode) {
        auto c = std::make_unique<Connection>();
        DbViewProps settings;
        if (c->jobs.Open(v.path + "/common", settings, mode, v.jobs.GetCache()).IsError()) Fail("open jobs");
        c->view.SetCommonView(&c->jobs);
        c->view.SetJobInfo(&v.job);
        if (c->view.Open(v.path + "/fs", settings, mode, v.view.GetCache()).IsError()) Fail("open");
        return c;
    };
    std::vector<std::unique_ptr<Connection>> views;
    for (int t = 0; t < threads; ++t) views.push_back(t == 0 ? nullptr : open(DBMODE_WRITE));
    std::vector<std::unique_ptr<Connection>> readerViews;
    for (int r = 0; r < readers; ++r) readerViews.push_back(open(DBMODE_READ));
    std::vector<std::vector<Indexing::IdxItem>> items(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        for (uint32_t n : parts[static_cast<size_t>(t)]) items[static_cast<size_t>(t)].push_back(base.items[n].item);
    }
    const std::vector<std::string> queries = ReaderQueries(base);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> searches{0};
    std::vector<std::thread> workers;
    std::vector<std::thread> searchers;
    for (int r = 0; r < readers; ++r) {
        searchers.emplace_back([&, r] {
            FSViewSearch search(&readerViews[static_cast<size_t>(r)]->view);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            uint64_t mine = 0;
            if (spinOnly) {
                uint64_t x = static_cast<uint64_t>(r) + 1;
                while (!done.load(std::memory_order_relaxed)) {
                    for (int i = 0; i < 4096; ++i) x = Bench::Mix(x);
                }
                benchmark::DoNotOptimize(x);
                return;
            }
            for (size_t q = static_cast<size_t>(r) * 7; !done.load(); ++q, ++mine) {
                const std::string& query = queries[q % queries.size()];
                QueryParser parser(query);
                std::unique_ptr<QExpression> tree = parser.QParse(0);
                ResultSet result;
                CKoError err = search.Evaluate(tree.get(), result, nullptr);
                if (err.IsError()) Fail(query.c_str(), err);
            }
            searches.fetch_add(mine);
        });
    }
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            FSView& view = t == 0 ? v.view : views[static_cast<size_t>(t)]->view;
            const auto& mine = parts[static_cast<size_t>(t)];
            auto& work = items[static_cast<size_t>(t)];
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (size_t n = 0; n < mine.size(); ++n) IngestItem(view, base.items[mine[n]], work[n], kThreadsImage);
        });
    }
    while (ready.load() < threads + readers) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true);
    for (auto& w : workers) w.join();
    done.store(true);
    for (auto& s : searchers) s.join();
    CommitJob(v.view, kThreadsImage);
    ThreadedRun run;
    run.seconds = Seconds(start);
    run.searches = searches.load();
    for (auto* group : {&views, &readerViews}) {
        for (auto& c : *group) {
            if (!c) continue;
            (void)c->view.Close(false);
            (void)c->jobs.Close(false);
        }
    }
    return run;
}

void BM_Ingest(benchmark::State& state) {
    const Base& base = MainJob();
    std::vector<Job> jobs;
    jobs.push_back(FullJob(base, kFullImage));
    for (uint32_t k = 1; k <= kIncrementals; ++k) jobs.push_back(Incremental(base, k));
    uint64_t versions = 0;
    for (const Job& job : jobs) versions += job.items.size();
    const double v = static_cast<double>(versions);

    // Each round builds everything anew; the best round of each counts (the
    // machine is shared: one slow phase would skew a ratio).
    const int rounds = Bench::Scale() >= 20 ? 1 : 3;
    for (auto _ : state) {
        double ingest = 0, raw = 0, sqlVersion = 0, sqlJob = 0;
        costsplit::Totals split, rawSplit;
        uint64_t tables = 0, accel = 0;
        auto best = [](double& slot, double seconds) {
            const bool better = slot == 0 || seconds < slot;
            if (better) slot = seconds;
            return better;
        };
        for (int r = 0; r < rounds; ++r) {
            {
                std::vector<Job> work = jobs;
                Views views(Root());
                costsplit::Start();
                const double seconds = Timed([&] {
                    for (Job& job : work) Ingest(views.view, base, job);
                    if (views.view.FlushAccelerators().IsError()) Fail("flush");
                });
                const costsplit::Totals totals = costsplit::Stop();
                if (best(ingest, seconds)) split = totals;
                DiskBytes(views.path + "/fs", tables, accel);
            }
            {
                Views views(Root());
                Raw bare(views.view, base);
                bare.Parent(0);  // the parent map is set-up, not measured
                costsplit::Start();
                const double seconds = Timed([&] {
                    for (const Job& job : jobs) bare.Run(job);
                    if (views.view.FlushAccelerators().IsError()) Fail("raw flush");
                });
                const costsplit::Totals totals = costsplit::Stop();
                if (best(raw, seconds)) rawSplit = totals;
            }
            {
                FSIngest::Sqlite sql(Root() + ".sqlite");
                best(sqlVersion, Timed([&] {
                         for (const Job& job : jobs) SqliteRun(sql, base, job, true);
                     }));
            }
            {
                FSIngest::Sqlite sql(Root() + ".sqlite");
                best(sqlJob, Timed([&] {
                         for (const Job& job : jobs) SqliteRun(sql, base, job, false);
                     }));
            }
        }
        state.SetIterationTime(ingest);

        auto us = [&](const costsplit::Totals& t, costsplit::Part p) { return t.ns[p] / 1000.0 / v; };
        auto perCall = [](const costsplit::Totals& t, costsplit::Part p) {
            return t.calls[p] == 0 ? 0.0 : static_cast<double>(t.ns[p]) / static_cast<double>(t.calls[p]);
        };
        auto ratio = [&](costsplit::Part p) {
            const double bare = perCall(rawSplit, p);
            return bare == 0 ? 0.0 : perCall(split, p) / bare;
        };
        state.counters["versions/s"] = v / ingest;
        state.counters["store_us"] = us(split, costsplit::kStore);
        state.counters["store_n"] = static_cast<double>(split.calls[costsplit::kStore]) / v;
        state.counters["dict_us"] = us(split, costsplit::kDictionary);
        state.counters["dict_n"] = static_cast<double>(split.calls[costsplit::kDictionary]) / v;
        state.counters["accel_us"] = us(split, costsplit::kAccel);
        state.counters["accel_n"] = static_cast<double>(split.calls[costsplit::kAccel]) / v;
        state.counters["other_us"] = ingest * 1e6 / v - us(split, costsplit::kStore) -
                                     us(split, costsplit::kDictionary) - us(split, costsplit::kAccel);
        state.counters["vs_raw"] = ingest / raw;
        state.counters["store_vs_raw"] = ratio(costsplit::kStore);
        state.counters["dict_vs_raw"] = ratio(costsplit::kDictionary);
        state.counters["accel_vs_raw"] = ratio(costsplit::kAccel);
        state.counters["raw_store_n"] = static_cast<double>(rawSplit.calls[costsplit::kStore]) / v;
        state.counters["bytes_tables"] = static_cast<double>(tables) / v;
        state.counters["bytes_accel"] = static_cast<double>(accel) / v;
        state.counters["bytes_vs_rows"] =
            static_cast<double>(tables + accel) / static_cast<double>(RawRowBytes(base, jobs));
        state.counters["sqlite_version/s"] = v / sqlVersion;
        state.counters["sqlite_job/s"] = v / sqlJob;
        state.counters["vs_sqlite_version"] = ingest / sqlVersion;
        state.counters["vs_sqlite_job"] = ingest / sqlJob;
    }
}
BENCHMARK(BM_Ingest)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A full job on a new view: seconds, and how far memory grew while it ran:
// the process's own (anonymous) memory, sampled, and the whole resident set
// with the pages of the mapped table files.
double FullJobAlone(const Base& base, uint64_t& anonGrowth, uint64_t& rssGrowth) {
    Job job = FullJob(base, kFullImage);
    Views views(Root());
    const uint64_t anonBefore = Resident("RssAnon:");
    const uint64_t rssBefore = Resident("VmRSS:");
    ResetPeak();
    std::atomic<bool> done{false};
    uint64_t anonPeak = anonBefore;
    std::thread sampler([&] {
        while (!done.load()) {
            anonPeak = std::max(anonPeak, Resident("RssAnon:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const double seconds = Timed([&] {
        Ingest(views.view, base, job);
        if (views.view.FlushAccelerators().IsError()) Fail("flush");
    });
    done.store(true);
    sampler.join();
    anonPeak = std::max(anonPeak, Resident("RssAnon:"));
    const uint64_t rssPeak = Resident("VmHWM:");
    anonGrowth = anonPeak - anonBefore;
    rssGrowth = rssPeak > rssBefore ? rssPeak - rssBefore : 0;
    return seconds;
}

void BM_MemoryAndWriteThrough(benchmark::State& state) {
    for (auto _ : state) {
        uint64_t small = 0, large = 0, largeRss = 0, unused = 0;
        (void)FullJobAlone(SmallJob(), small, unused);
        (void)FullJobAlone(MainJob(), large, largeRss);
        const double withCache = FullJobAlone(WriteThroughJob(), unused, unused);
        Utils::ConfigLoader::RemoveProperty(CONFIGID_ACCEL_MAX_MEM);
        const double writeThrough = FullJobAlone(WriteThroughJob(), unused, unused);
        Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
        state.SetIterationTime(withCache);
        const double items = static_cast<double>(WriteThroughJob().items.size());
        state.counters["peak_small_mib"] = static_cast<double>(small) / (1 << 20);
        state.counters["peak_mib"] = static_cast<double>(large) / (1 << 20);
        state.counters["peak_ratio"] = small == 0 ? 0.0 : static_cast<double>(large) / static_cast<double>(small);
        state.counters["peak_rss_mib"] = static_cast<double>(largeRss) / (1 << 20);
        state.counters["write_through/s"] = items / writeThrough;
        state.counters["write_through_vs_default"] = writeThrough / withCache;
    }
}
BENCHMARK(BM_MemoryAndWriteThrough)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// On a view holding the full job: the full job again as a new job, then a
// job with no late items and one with a tenth of them late, both played as
// out-of-order jobs.
void BM_DuplicatesAndLateItems(benchmark::State& state) {
    const Base& base = MainJob();
    for (auto _ : state) {
        Views views(Root());
        std::vector<Job> earlier;
        earlier.push_back(FullJob(base, kFullImage));
        for (uint32_t k = 1; k <= kIncrementals; ++k) earlier.push_back(Incremental(base, k));
        for (Job& job : earlier) Ingest(views.view, base, job);
        Job replay = FullJob(base, kReplayImage);
        for (Indexing::IdxItem& item : replay.items) {
            item.mutable_fs_item()->set_order_by(base.backupTime + (kIncrementals + 1) * kDay);
        }
        const double duplicate = Timed([&] { Ingest(views.view, base, replay); });
        Job inOrder = OutOfOrder(base, kInOrderImage, 2, 0.0);
        Job late = OutOfOrder(base, kLateImage, 1, 0.1);
        views.job.SetPlaybackOrder(1);
        const double inOrderSeconds = Timed([&] { Ingest(views.view, base, inOrder); });
        const double lateSeconds = Timed([&] { Ingest(views.view, base, late); });
        views.job.SetPlaybackOrder(0);
        state.SetIterationTime(duplicate);
        state.counters["duplicate/s"] = static_cast<double>(replay.items.size()) / duplicate;
        const double perItem = inOrderSeconds / static_cast<double>(inOrder.items.size());
        const double expected = perItem * static_cast<double>(late.items.size());
        state.counters["late_extra_us"] =
            late.late == 0 ? 0.0 : (lateSeconds - expected) * 1e6 / static_cast<double>(late.late);
        state.counters["late_items"] = static_cast<double>(late.late);
    }
}
BENCHMARK(BM_DuplicatesAndLateItems)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Threads(benchmark::State& state) {
    const Base& base = MainJob();
    const double items = static_cast<double>(base.items.size());
    // Each load on a new view, the best of three rounds (the machine is
    // shared: one slow phase would skew a ratio).
    auto best = [&](int threads, int readers, uint64_t* searches, bool spinOnly = false) {
        ThreadedRun fastest;
        for (int round = 0; round < 3; ++round) {
            Views views(Root());
            const ThreadedRun run = Threaded(views, base, threads, readers, spinOnly);
            if (fastest.seconds == 0 || run.seconds < fastest.seconds) fastest = run;
        }
        if (searches != nullptr) *searches = fastest.searches;
        return fastest.seconds;
    };
    for (auto _ : state) {
        const double one = best(1, 0, nullptr);
        const double two = best(2, 0, nullptr);
        const double four = best(4, 0, nullptr);
        const double eight = best(kThreads, 0, nullptr);
        uint64_t searches = 0;
        const double withReaders = best(1, kThreads, &searches);
        const double withSpinners = best(1, kThreads, nullptr, true);
        state.SetIterationTime(eight);
        state.counters["threads_items/s"] = items / eight;
        state.counters["threads_2_scaling"] = one / two;
        state.counters["threads_4_scaling"] = one / four;
        state.counters["threads_scaling"] = one / eight;
        state.counters["readers_items/s"] = items / withReaders;
        state.counters["readers_vs_alone"] = one / withReaders;
        state.counters["readers_searches/s"] = static_cast<double>(searches) / withReaders;
        state.counters["spinners_vs_alone"] = one / withSpinners;
    }
}
BENCHMARK(BM_Threads)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, std::to_string(64 << 20));
    std::printf("items: %zu in the full job, %u incrementals\n", MainJob().items.size(), kIncrementals);
    const char* run = "BM_Ingest/iterations:1/manual_time";
    const char* memory = "BM_MemoryAndWriteThrough/iterations:1/manual_time";
    const char* dup = "BM_DuplicatesAndLateItems/iterations:1/manual_time";
    const char* threads = "BM_Threads/iterations:1/manual_time";
    return Bench::RunWithFigures(
        argc, argv,
        {
            {run, "versions/s", "fs_ingest_versions_per_s", "versions/s", 1},
            {run, "store_us", "fs_ingest_store_commits_us", "us", 1},
            {run, "store_n", "fs_ingest_store_commits_per_version", "commits", 1},
            {run, "dict_us", "fs_ingest_dictionary_us", "us", 1},
            {run, "dict_n", "fs_ingest_dictionary_lookups_per_version", "lookups", 1},
            {run, "accel_us", "fs_ingest_accel_adds_us", "us", 1},
            {run, "accel_n", "fs_ingest_accel_adds_per_version", "adds", 1},
            {run, "other_us", "fs_ingest_other_us", "us", 1},
            {run, "vs_raw", "fs_ingest_vs_raw", "x", 1},
            {run, "store_vs_raw", "fs_ingest_store_vs_raw", "x", 1},
            {run, "dict_vs_raw", "fs_ingest_dictionary_vs_raw", "x", 1},
            {run, "accel_vs_raw", "fs_ingest_accel_vs_raw", "x", 1},
            {run, "raw_store_n", "fs_ingest_raw_store_commits_per_version", "commits", 1},
            {run, "bytes_tables", "fs_ingest_bytes_per_version_tables", "bytes", 1},
            {run, "bytes_accel", "fs_ingest_bytes_per_version_accel", "bytes", 1},
            {run, "bytes_vs_rows", "fs_ingest_bytes_vs_raw_rows", "x", 1},
            {run, "sqlite_version/s", "fs_ingest_sqlite_txn_per_version_per_s", "versions/s", 1},
            {run, "sqlite_job/s", "fs_ingest_sqlite_one_txn_per_s", "versions/s", 1},
            {run, "vs_sqlite_version", "fs_ingest_vs_sqlite_txn_per_version", "x", 1},
            {run, "vs_sqlite_job", "fs_ingest_vs_sqlite_one_txn", "x", 1},
            {memory, "peak_small_mib", "fs_ingest_peak_mem_small_job_mib", "MiB", 1},
            {memory, "peak_mib", "fs_ingest_peak_mem_mib", "MiB", 1},
            {memory, "peak_ratio", "fs_ingest_peak_mem_ratio", "x", 1},
            {memory, "peak_rss_mib", "fs_ingest_peak_rss_with_mapped_tables_mib", "MiB", 1},
            {memory, "write_through/s", "fs_ingest_no_accel_mem_versions_per_s", "versions/s", 1},
            {memory, "write_through_vs_default", "fs_ingest_no_accel_mem_vs_default", "x", 1},
            {dup, "duplicate/s", "fs_ingest_unchanged_again_items_per_s", "items/s", 1},
            {dup, "late_extra_us", "fs_ingest_late_item_extra_us", "us", 1},
            {dup, "late_items", "fs_ingest_late_items", "items", 1},
            {threads, "threads_items/s", "fs_ingest_8_threads_items_per_s", "items/s", 1},
            {threads, "threads_2_scaling", "fs_ingest_2_threads_vs_1", "x", 1},
            {threads, "threads_4_scaling", "fs_ingest_4_threads_vs_1", "x", 1},
            {threads, "threads_scaling", "fs_ingest_8_threads_vs_1", "x", 1},
            {threads, "readers_items/s", "fs_ingest_with_8_readers_items_per_s", "items/s", 1},
            {threads, "readers_vs_alone", "fs_ingest_with_8_readers_vs_alone", "x", 1},
            {threads, "readers_searches/s", "fs_search_per_s_while_ingesting", "searches/s", 1},
            {threads, "spinners_vs_alone", "fs_ingest_with_8_busy_threads_vs_alone", "x", 1},
        });
}
