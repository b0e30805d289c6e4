#include "platform/recstore/LmdbEnv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/CpuRelax.h"
#include "platform/base/FixedWidth.h"
#include "platform/recstore/CTreeRecordBase.h"
#include "platform/recstore/OpeningDirectory.h"

static_assert(sizeof(size_t) == 8, "LMDB's 64-bit header layout is read below");

namespace I2::RecStore {

namespace {

// A writable environment uses a write map: a commit then writes no page
// itself, which made one-record transactions several times faster than
// pwrite-based commits (see the record-store benchmark). Its costs are kept
// in hand here:
//   - LMDB sizes the file to the map whenever it maps, and a re-map (map
//     growth) makes every page of the map fault in again. So the map
//     reserves address space well ahead of the file (kMinReservation, or
//     four times the file) and is rarely re-mapped; the file is cut back to
//     its own size right after LMDB has sized it to the map.
//   - LMDB stops allocating pages at its page limit, which it sets to the
//     end of the map; it is held at the end of the file instead (see
//     EnvLayout), so that a transaction that runs out of file fails with
//     MDB_MAP_FULL and runs again once the file has grown. A write map page
//     past the end of the file would be a SIGBUS.
//   - The file grows by half (kMinGrowStep to kMaxGrowStep) and every byte of
//     it is reserved with posix_fallocate, so that a full disk is an error
//     from the growth instead of a SIGBUS on a page fault.
//   - A growing file keeps kAhead bytes (at most half its data) past its last
//     used page: new pages touched near the end of a file fault in one by
//     one, far from it in large folios.
// A file is thus at most about one and a half times its data plus kAhead and
// what one transaction writes. Where the page limit cannot be held (an LMDB
// whose environment is laid out otherwise), the map is the file, as LMDB
// itself has it, and grows by re-mapping.
constexpr unsigned kReadFlags = MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS | MDB_RDONLY;
// With a reader table (no MDB_NOLOCK): see the header.
constexpr unsigned kWriteFlags = MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS | MDB_WRITEMAP;
constexpr MDB_dbi kMaxDbs = 64;
constexpr size_t kMinFileSize = size_t(256) << 10;
constexpr size_t kMinGrowStep = size_t(256) << 10;
constexpr size_t kMaxGrowStep = size_t(1) << 30;
constexpr size_t kAhead = size_t(16) << 20;
constexpr size_t kMinReservation = size_t(1) << 30;
// What a transaction writes when its writer does not say: a few small puts,
// with the pages they copy.
constexpr size_t kDefaultRoom = size_t(64) << 10;
// Commits after which the writer lets go of the snapshots that idle handles
// keep (ReadGate.h), and the bytes of pages freed after which it does so
// sooner: a snapshot keeps from reuse what every commit after it frees, and
// one commit may free a lot (an index rebuild drops a whole index).
constexpr uint64_t kLetGoEvery = 16;
constexpr size_t kLetGoBytes = size_t(1) << 20;

size_t RoundUp64K(size_t n) { return (n + 0xFFFF) & ~size_t(0xFFFF); }

// LMDB's file header, read before LMDB itself touches the file. LMDB trusts
// its meta pages: a file cut short of the last page they name is read past
// its end (a SIGBUS) or, once LMDB has sized it to its map, as zeros (an
// assertion). Layout (data format 1 of LMDB 0.9, 64-bit, host byte order):
// two meta pages, at offset 0 and at the page size, each
//   offset  width  content
//   10      2      page flags (0x08: meta page)
//   16      4      magic 0xBEEFC0DE
//   20      4      data format version, 1
//   40      4      page size
//   80      8      root page of the free-page tree (all bits set: none)
//   128     8      root page of the main tree (likewise)
//   136     8      last used page
//   144     8      id of the transaction that wrote it
// LMDB reads both and uses the one with the higher transaction id.
struct FileHeader {
    size_t pageSize = 0;
    size_t usedPages = 0;  // up to and including the last used page
};

constexpr size_t kMetaBytes = 152;
constexpr uint16_t kMetaPageFlag = 0x08;
constexpr uint32_t kMetaMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
constexpr uint64_t kNoPage = ~uint64_t(0);

// 0, or TTableFileDamaged / TTableIoError with `why` and `engine` (errno).
int ReadFileHeader(int fd, size_t fileSize, FileHeader& header, std::string& why, int& engine) {
    unsigned char meta[2][kMetaBytes];
    size_t pageSize = 0;
    for (int i = 0; i < 2; ++i) {
        const off_t at = off_t(i == 0 ? 0 : pageSize);
        ssize_t n;
        do {
            n = ::pread(fd, meta[i], kMetaBytes, at);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            engine = errno;
            why = "cannot read its header: " + EngineText(engine);
            return TTableIoError;
        }
        if (size_t(n) != kMetaBytes) {
            why = "it is shorter than its header";
            return TTableFileDamaged;
        }
        const unsigned char* m = meta[i];
        if (!(GetLE16(m + 10) & kMetaPageFlag) || GetLE32(m + 16) != kMetaMagic || GetLE32(m + 20) != kDataVersion) {
            why = "its header is not one of this store's";
            return TTableFileDamaged;
        }
        if (i == 0) {
            pageSize = GetLE32(m + 40);
            if (pageSize < 512 || pageSize > 65536 || !std::has_single_bit(pageSize)) {
                why = "its header names a page size of " + std::to_string(pageSize);
                return TTableFileDamaged;
            }
        }
    }
    const unsigned char* current = GetLE64(meta[1] + 144) > GetLE64(meta[0] + 144) ? meta[1] : meta[0];
    const uint64_t lastPage = GetLE64(current + 136);
    const uint64_t freeRoot = GetLE64(current + 80), mainRoot = GetLE64(current + 128);
    if (GetLE32(current + 40) != pageSize || lastPage < 1 || lastPage >= (uint64_t(1) << 48) ||
        (freeRoot != kNoPage && freeRoot > lastPage) || (mainRoot != kNoPage && mainRoot > lastPage)) {
        why = "its header is inconsistent";
        return TTableFileDamaged;
    }
    if (fileSize / pageSize < lastPage + 1) {
        why = "it is shorter (" + std::to_string(fileSize) + " bytes) than its last used page (" +
              std::to_string((lastPage + 1) * pageSize) + " bytes)";
        return TTableFileDamaged;
    }
    header.pageSize = pageSize;
    header.usedPages = size_t(lastPage + 1);
    return TTableOk;
}

std::atomic<Testing::Hook> g_testHook{nullptr};
std::atomic<size_t> g_minReservation{kMinReservation};

int AtTestPoint(Testing::Point point) {
    const Testing::Hook hook = g_testHook.load(std::memory_order_acquire);
    return hook != nullptr ? hook(point) : 0;
}

int LockFdOf(MDB_env* env);

// One try at opening an environment; for one with a reader table, through an
// opening directory in `root`. `ours` tells a failure to make the names
// there (another root may do) from LMDB's.
int TryOpenEnv(const std::string& file, int fd, unsigned flags, size_t mapSize, const char* root, MDB_env*& out,
               bool& ours) {
    ours = false;
    OpeningDirectory dir;
    if (root != nullptr) {
        const int made = dir.Make(root, fd);
        if (made != 0) {
            ours = true;
            return made;
        }
        (void)AtTestPoint(Testing::Point::kOpening);
    }
    MDB_env* env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc == 0) rc = mdb_env_set_maxdbs(env, kMaxDbs);
    if (rc == 0) rc = mdb_env_set_mapsize(env, mapSize);
    if (rc == 0 && root != nullptr) rc = mdb_env_set_maxreaders(env, kMaxReaders);
    if (rc == 0) {
        rc = mdb_env_open(env, root != nullptr ? dir.LinkPath().c_str() : file.c_str(), flags, 0600);
    }
    // An LMDB that sized its lock file otherwise would have left part of it
    // unreserved: refused rather than risk the signal.
    if (rc == 0 && root != nullptr && !LockFileReserved(LockFdOf(env))) rc = MDB_INCOMPATIBLE;
    dir.Remove();
    if (rc != 0) {
        if (env != nullptr) mdb_env_close(env);
        return rc;
    }
    out = env;
    return 0;
}

// Opens the environment of `file`. Without MDB_NOLOCK, LMDB keeps its
// reader table in a lock file named after the path it is given: it is given
// a link to the data file in an opening directory of our own, which loses
// its names as soon as the environment is open, and LMDB keeps using the
// lock file through its own descriptor. Names that cannot be made in shared
// memory, even once what dead processes left there is removed, are made in
// /tmp.
int OpenEnv(const std::string& file, int fd, unsigned flags, size_t mapSize, MDB_env*& out) {
    bool ours = false;
    if (flags & MDB_NOLOCK) return TryOpenEnv(file, fd, flags, mapSize, nullptr, out, ours);
    // What killed processes left is removed first.
    SweepOpeningDirectoriesWhenDue();
    int rc = 0;
    for (const char* root : kOpeningRoots) {
        rc = TryOpenEnv(file, fd, flags, mapSize, root, out, ours);
        if (rc == ENOSPC && ours) {
            SweepOpeningDirectories(root);
            rc = TryOpenEnv(file, fd, flags, mapSize, root, out, ours);
        }
        if (rc == 0 || !ours) return rc;
    }
    return rc;
}

int EnvFd(MDB_env* env) {
    int fd = -1;
    mdb_env_get_fd(env, &fd);
    return fd;
}

// Whether LMDB opened the very file whose (device, inode) the lock is on,
// and not another one put at its name meanwhile.
bool SameFile(MDB_env* env, const struct stat& st) {
    struct stat now {};
    return ::fstat(EnvFd(env), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

int OpenExistingDbi(ReadGate& gate, MDB_env* env, const std::string& name, unsigned flags, MDB_dbi& dbi) {
    OneOffRead read(gate);
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return rc;
    gate.Observed();
    rc = mdb_dbi_open(txn, name.c_str(), flags & ~unsigned(MDB_CREATE), &dbi);
    if (rc != 0) {
        mdb_txn_abort(txn);
        return rc;
    }
    // The commit of a read transaction keeps the handle and writes nothing.
    return mdb_txn_commit(txn);
}

// LMDB's environment structure (struct MDB_env of mdb.c, LMDB 0.9) up to
// its page limit. LMDB reports neither where it mapped the file (the address
// mdb_env_info gives is that of a fixed map) nor lets its page limit be
// anything but the end of the map. Both are read, and the limit written,
// here, and only once every other field of this prefix has been found to
// hold what LMDB does report: an LMDB laid out otherwise is recognised, and
// the store then keeps to LMDB's own ways.
struct EnvLayout {
    int fd;
    int lockFd;
    int metaFd;
    uint32_t flags;
    unsigned pageSize;
    unsigned osPageSize;
    unsigned maxReaders;
    int closeReaders;
    MDB_dbi dbCount;
    MDB_dbi maxDbs;
    pid_t pid;
    char* path;
    char* map;
    void* readerTable;
    void* metas[2];
    void* pageBuffer;
    void* txn;
    void* firstTxn;
    size_t mapSize;
    off_t fileSize;
    size_t maxPages;  // no page at or past this one is allocated
};
constexpr MDB_dbi kCoreDbs = 2;  // the free-page and main trees

// The prefix of `env`, or false when it is not laid out as above.
bool ReadLayout(MDB_env* env, EnvLayout& layout) {
    std::memcpy(&layout, reinterpret_cast<const char*>(env), sizeof layout);
    const char* path = nullptr;
    MDB_stat stat {};
    MDB_envinfo info {};
    if (mdb_env_get_path(env, &path) != 0 || mdb_env_stat(env, &stat) != 0 || mdb_env_info(env, &info) != 0) {
        return false;
    }
    return layout.fd == EnvFd(env) && layout.path == path && layout.pageSize == stat.ms_psize &&
           layout.maxDbs == kMaxDbs + kCoreDbs && layout.pid == ::getpid() && layout.map != nullptr &&
           layout.mapSize == info.me_mapsize && layout.maxPages <= info.me_mapsize / stat.ms_psize;
}

int LockFdOf(MDB_env* env) {
    EnvLayout layout;
    return ReadLayout(env, layout) ? layout.lockFd : -1;
}

// LMDB's transaction structure (struct MDB_txn of mdb.c, LMDB 0.9) up to the
// list of the pages the transaction freed, which LMDB does not report
// otherwise. Read like EnvLayout: only once the fields before it hold what
// LMDB does report.
struct TxnLayout {
    MDB_txn* parent;
    MDB_txn* child;
    size_t nextPage;
    size_t id;
    MDB_env* env;
    const size_t* freed;  // [-1] its room, [0] how many page numbers follow
};

// The pages a write transaction (not nested) has freed so far; 0 where LMDB
// is laid out otherwise.
size_t FreedPages(MDB_txn* txn) {
    TxnLayout layout;
    std::memcpy(&layout, reinterpret_cast<const char*>(txn), sizeof layout);
    if (layout.parent != nullptr || layout.child != nullptr || layout.env != mdb_txn_env(txn) ||
        layout.id != mdb_txn_id(txn) || layout.freed == nullptr || layout.freed[0] > layout.freed[-1]) {
        return 0;
    }
    return layout.freed[0];
}

// Sets LMDB's page limit. Only LMDB's page allocation (under writeMutex) and
// the start of a read transaction (a check against the last used page, which
// lies below either value) read it.
void SetPageLimit(MDB_env* env, size_t pages) {
    auto* limit = reinterpret_cast<size_t*>(reinterpret_cast<char*>(env) + offsetof(EnvLayout, maxPages));
    std::atomic_ref<size_t>(*limit).store(pages, std::memory_order_relaxed);
}

// A writable environment: its map, whether its page limit is held at the
// end of its file, and that file's size.
struct WriteMap {
    MDB_env* env = nullptr;
    size_t mapSize = 0;
    bool limited = false;
};

// Opens a file (held open through `heldFd`) for writing through a write map and
// sizes it to `fileSize`,
// every block reserved. LMDB sizes the file to the map when it maps: it is
// cut back at once (and put back as it was on failure).
int OpenWriteMap(const std::string& file, int heldFd, const struct stat& st, size_t fileSize, WriteMap& out) {
    const size_t reservation =
        std::max(g_minReservation.load(std::memory_order_relaxed), RoundUp64K(4 * fileSize));
    MDB_env* env = nullptr;
    int rc = OpenEnv(file, heldFd, kWriteFlags, reservation, env);
    if (rc != 0) return rc;
    const int fd = EnvFd(env);
    const size_t before = size_t(st.st_size);
    if (!SameFile(env, st)) {
        mdb_env_close(env);
        return ESTALE;
    }
    EnvLayout layout;
    const bool limited = ReadLayout(env, layout);
    // Without a page limit of its own the map must be the file.
    rc = limited ? (::ftruncate(fd, off_t(fileSize)) == 0 ? 0 : errno) : mdb_env_set_mapsize(env, fileSize);
    // A file whose blocks already cover it was reserved when it grew: only
    // what is new needs reserving, and opening costs the same at any size.
    const bool whole = size_t(st.st_blocks) * 512 >= before;
    if (rc == 0) {
        rc = whole ? (fileSize > before ? ::posix_fallocate(fd, off_t(before), off_t(fileSize - before)) : 0)
                   : ::posix_fallocate(fd, 0, off_t(fileSize));
    }
    if (rc != 0) {
        (void)::ftruncate(fd, off_t(before));
        mdb_env_close(env);
        return rc;
    }
    if (limited) SetPageLimit(env, fileSize / layout.pageSize);
    out = WriteMap{env, limited ? reservation : fileSize, limited};
    return 0;
}

// Environments nobody holds stay open (unlocked) for a while, so that
// opening a file again costs a few system calls instead of a new map. A
// process holds many databases, each with a dozen such files, so as many are
// kept as the descriptor limit allows with room to spare: each takes up to
// three (our lock descriptor, LMDB's, and a writable one's lock file), and at
// most an eighth of the limit goes to them. Read at the first call and kept in
// an atomic rather than behind a static's guard, which a child could find
// held for ever by a parent thread's first call; two first calls read the
// same limit.
size_t IdleEnvLimit() {
    static constinit std::atomic<size_t> limit{0};
    size_t known = limit.load(std::memory_order_relaxed);
    if (known != 0) return known;
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        known = 1024;
    } else {
        known = std::clamp<size_t>(files.rlim_cur / 24, 32, 4096);
    }
    limit.store(known, std::memory_order_relaxed);
    return known;
}

bool SameStat(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

static_assert(std::is_trivially_destructible_v<ProcessMutex>, "tables may close during exit, after static destructors");
constinit ProcessMutex EnvRegistry::s_mutex;

struct EnvRegistry::Entries {
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<LmdbEnv>> envs GUARDED_BY(s_mutex);
    std::list<std::shared_ptr<LmdbEnv>> idle GUARDED_BY(s_mutex);  // most recently released first
};

constinit ProcessLocal<EnvRegistry::Entries> EnvRegistry::s_entries;

EnvRegistry::Entries& EnvRegistry::TheEntries() { return s_entries.Get(); }

LmdbEnv::~LmdbEnv() NO_THREAD_SAFETY_ANALYSIS {
    // A child's copy is the parent's: its map, reader slots, lock and
    // descriptors are not the child's to close or let go of, and a thread of
    // the parent may have been adding to its names at the fork.
    if (Inherited()) {
        Abandon(m_dbis);
        return;
    }
    if (MDB_env* env = m_env.load()) mdb_env_close(env);
    if (m_readOnlyEnv != nullptr) mdb_env_close(m_readOnlyEnv);
    if (m_lockFd >= 0) {
        // The lock belongs to the open file description, which a forked
        // child's copy of the descriptor shares: closing ours alone would
        // leave it held for as long as the child lives.
        ::flock(m_lockFd, LOCK_UN);
        ::close(m_lockFd);
    }
}

int LmdbEnv::OpenDbi(const std::string& name, unsigned flags, MDB_dbi& dbi) {
    if (Inherited()) return kOpenedElsewhere;
    MutexLock guard(m_dbiMutex);
    auto it = m_dbis.find(name);
    if (it != m_dbis.end()) {
        dbi = it->second.dbi;
        return 0;
    }
    MDB_dbi opened = 0;
    int rc;
    if (flags & MDB_CREATE) {
        rc = Write([&](MDB_txn* txn) { return mdb_dbi_open(txn, name.c_str(), flags, &opened); });
    } else {
        rc = OpenExistingDbi(gate, env(), name, flags, opened);
    }
    if (rc != 0) return rc;
    // Transactions begun before this handle existed cannot use it: make
    // every reader renew.
    MoveGeneration();
    m_dbis[name] = Dbi{opened, flags & ~unsigned(MDB_CREATE)};
    dbi = opened;
    return 0;
}

int LmdbEnv::Commit(MDB_txn* txn) {
    // Before the commit: a read that takes the new snapshot begins after
    // the commit has written its meta page, which may be before this
    // thread could say so afterwards.
    gate.Published();
    // Odd from before LMDB publishes the snapshot until after: a read that
    // sees it also sees the generation moved, and one begun meanwhile, on
    // either snapshot, is not taken for the latest.
    //
    // LMDB publishes the snapshot with plain stores, and a reader takes it
    // with plain loads; the increment is an atomic of ours. Ordered on x86
    // as they stand (stores are seen in program order, loads are not passed
    // by later loads), they need fences elsewhere: a store after a release
    // (this increment) may be seen before it, and a load before an acquire
    // (the reader's look at the generation) may be satisfied after it. So
    // a full fence here keeps the odd generation ahead of every store of the
    // commit, and the reader's acquire fence once it has its snapshot
    // (KeptRead::Begin) keeps its later look at the generation behind the
    // loads that found the snapshot: a thread that read the new snapshot
    // through one handle sees the generation moved through any other.
    m_generation.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Counted before the commit (which ends the transaction): what saving
    // the list of free pages frees as it commits is left out, a few pages.
    const size_t freed = FreedPages(txn);
    // A test may fail the commit as LMDB would (which aborts the transaction).
    int rc = AtTestPoint(Testing::Point::kCommit);
    if (rc != 0) {
        mdb_txn_abort(txn);
    } else {
        rc = mdb_txn_commit(txn);
    }
    if (rc == 0) (void)AtTestPoint(Testing::Point::kCommitted);
    if (rc == 0) {
        m_freedPages.fetch_add(freed, std::memory_order_relaxed);
        m_commits.fetch_add(1, std::memory_order_release);
    }
    m_generation.fetch_add(1, std::memory_order_seq_cst);
    return rc;
}

void LmdbEnv::LetGoOfIdleReads() {
    // What a kept snapshot costs is the pages freed after it: a few commits'
    // worth at most, and never more than kLetGoBytes of them once the next
    // transaction begins (the leader that committed lets go before it goes
    // on, so a commit that freed a lot leaves its pages to the next one).
    const uint64_t commits = m_commits.load(std::memory_order_relaxed);
    const uint64_t freed = m_freedPages.load(std::memory_order_relaxed);
    const uint64_t freedSince = freed - m_letGoFreed.load(std::memory_order_relaxed);
    uint64_t last = m_letGoAt.load(std::memory_order_relaxed);
    if ((commits - last < kLetGoEvery && freedSince < kLetGoBytes / m_pageSize) ||
        !m_letGoAt.compare_exchange_strong(last, commits, std::memory_order_relaxed)) {
        return;
    }
    m_letGoFreed.store(freed, std::memory_order_relaxed);
    (void)AtTestPoint(Testing::Point::kLetGo);
    gate.LetGoOfIdle([](void* txn) { mdb_txn_reset(static_cast<MDB_txn*>(txn)); });
}

uint64_t LmdbEnv::SettledGeneration() const {
    for (unsigned round = 0;; ++round) {
        const uint64_t gen = Generation();
        if ((gen & 1) == 0) return gen;
        // A forked child's copy may have been made in the middle of a
        // commit that no thread of the child finishes; nothing it reads
        // through the copy succeeds anyway.
        if (Inherited()) return gen - 1;
        SpinWait(round);
    }
}

namespace {

// Bodies one transaction takes at most: a few threads' worth, so that a
// group's transaction stays short.
constexpr size_t kMaxGroup = 32;
// Groups one thread runs in a row before it hands the lead on.
constexpr unsigned kMaxGroupsPerLead = 8;
// Spins of a queued writer before it sleeps: the groups ahead of it take
// some tens of microseconds, and a sleeper costs its waker a system call.
constexpr unsigned kQueueSpins = 4096;

}  // namespace

int LmdbEnv::Submit(WriteOp& op) {
    if (Inherited()) return kOpenedElsewhere;
    bool lead;
    {
        MutexLock queue(m_queueMutex);
        if (m_queueTail != nullptr) {
            m_queueTail->next = &op;
        } else {
            m_queueHead = &op;
        }
        m_queueTail = &op;
        lead = !m_leading;
        m_leading = true;
    }
    if (!lead) {
        for (unsigned round = 0; op.state.load(std::memory_order_acquire) == WriteOp::kQueued; ++round) {
            if (round < kQueueSpins) {
                CpuRelax();
                continue;
            }
            const uint32_t epoch = m_writeEpoch.load(std::memory_order_acquire);
            if (op.state.load(std::memory_order_acquire) != WriteOp::kQueued) break;
            m_writeEpoch.wait(epoch, std::memory_order_acquire);
        }
        if (op.state.load(std::memory_order_acquire) == WriteOp::kDone) return op.result;
    }
    Lead(op);
    return op.result;
}

void LmdbEnv::Lead(WriteOp& op) {
    // Groups follow each other without a hand-off (which would wait for the
    // next thread to wake) while bodies keep coming, up to a bound, so that
    // the leading thread's own caller is not held long.
    for (unsigned groups = 0;; ++groups) {
        WriteOp* group[kMaxGroup];
        size_t count = 0;
        {
            MutexLock writer(writeMutex);
            {
                // The first group starts with `op`: it was first in line, or
                // was handed the lead.
                MutexLock queue(m_queueMutex);
                for (WriteOp* w = m_queueHead; w != nullptr && count < kMaxGroup; w = w->next) group[count++] = w;
                m_queueHead = group[count - 1]->next;
                if (m_queueHead == nullptr) m_queueTail = nullptr;
            }
            m_writingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
            RunGroupLocked(group, count);
            m_writingThread.store(std::thread::id(), std::memory_order_relaxed);
        }
        LetGoOfIdleReads();
        bool more = false, handedOn = false;
        {
            MutexLock queue(m_queueMutex);
            if (m_queueHead == nullptr) {
                m_leading = false;
            } else if (groups + 1 < kMaxGroupsPerLead) {
                more = true;
            } else {
                m_queueHead->state.store(WriteOp::kLead, std::memory_order_release);
                handedOn = true;
            }
        }
        // Once done, an op may be gone: nothing touches one after this.
        for (size_t i = 0; i < count; ++i) {
            if (group[i] != &op) group[i]->state.store(WriteOp::kDone, std::memory_order_release);
        }
        if (count > 1 || groups > 0 || handedOn) {
            m_writeEpoch.fetch_add(1, std::memory_order_release);
            m_writeEpoch.notify_all();
        }
        if (!more) return;
    }
}

void LmdbEnv::RunGroupLocked(WriteOp** group, size_t count) {
    size_t room = 0;
    for (size_t i = 0; i < count; ++i) room += count == 1 ? group[i]->room : std::max(group[i]->room, kDefaultRoom);
    Failure failure = Failure::kNone;
    const int rc = TransactLocked(group, count, room, failure);
    // A body of a group failed, or the file could not grow by what the
    // whole group may write: each gets the answer it would get alone.
    const bool alone = count > 1 && (failure == Failure::kBody || failure == Failure::kRoom);
    for (size_t i = 0; i < count; ++i) {
        Failure own = Failure::kNone;
        group[i]->result = alone ? TransactLocked(&group[i], 1, group[i]->room, own) : rc;
    }
}

int LmdbEnv::TransactLocked(WriteOp* const* ops, size_t count, size_t room, Failure& failure) {
    failure = Failure::kStore;
    if (Broken()) return EIO;
    if (Damaged()) return MDB_CORRUPTED;
    int rc = EnsureRoomLocked(room);
    for (int attempt = 0; rc == 0; ++attempt) {
        MDB_txn* txn = nullptr;
        rc = mdb_txn_begin(env(), nullptr, 0, &txn);
        if (rc == 0) {
            gate.Observed();
            for (size_t i = 0; rc == 0 && i < count; ++i) rc = ops[i]->run(ops[i]->body, txn);
            if (rc == 0) {
                // The commit itself may run out of file (saving the list of
                // free pages allocates): LMDB then aborts the transaction, and
                // the bodies run again once the file has grown, as for a body
                // that ran out.
                rc = Commit(txn);
                if (rc != MDB_MAP_FULL) {
                    failure = rc == 0 ? Failure::kNone : Failure::kStore;
                    return rc;
                }
            } else {
                mdb_txn_abort(txn);
                if (rc != MDB_MAP_FULL) {
                    failure = Failure::kBody;
                    return rc;
                }
            }
        }
        if (rc != MDB_MAP_FULL) return rc;
        rc = attempt < 16 ? GrowAfterFullLocked(room) : MDB_MAP_FULL;
    }
    failure = Failure::kRoom;
    return rc;
}

size_t LmdbEnv::UsedBytes() const {
    MDB_envinfo info {};
    mdb_env_info(env(), &info);
    return (size_t(info.me_last_pgno) + 1) * m_pageSize;
}

int LmdbEnv::EnsureRoomLocked(size_t room) {
    const size_t used = UsedBytes();
    const size_t needed = used + std::max(room, kDefaultRoom);
    const size_t ahead = std::min(kAhead, used / 2);
    if (needed + ahead <= m_fileSize) return 0;
    int rc = GrowLocked(needed + ahead);
    // What lies ahead only spares page faults: a transaction that fits may
    // still run on a disk too full for it.
    if (rc != 0 && needed <= m_fileSize) return 0;
    return rc;
}

int LmdbEnv::GrowAfterFullLocked(size_t room) {
    // A step like any growth's, however large the file.
    return GrowLocked(UsedBytes() + 2 * std::max(room, kDefaultRoom) + std::min(m_fileSize / 2, kMaxGrowStep));
}

void LmdbEnv::SetView(View& view, MDB_env* env, size_t length) {
    EnvLayout layout;
    const bool known = ReadLayout(env, layout);
    const char* base = known ? layout.map : nullptr;
    const size_t mapped = known ? std::min(length, layout.mapSize) : length;
    view.base.store(base, std::memory_order_relaxed);
    view.length.store(mapped, std::memory_order_relaxed);
    ReadGate::Unwatched(base, mapped, EnvFd(env));
}

int LmdbEnv::GrowLocked(size_t wanted) {
    if (Broken()) return EIO;
    const size_t step = std::clamp(m_fileSize / 2, kMinGrowStep, kMaxGrowStep);
    const size_t grown = RoundUp64K(std::max(wanted, m_fileSize + step));
    MDB_env* env = this->env();
    const int fd = EnvFd(env);
    // The blocks first: a full disk then changes nothing.
    int rc = ::posix_fallocate(fd, off_t(m_fileSize), off_t(grown - m_fileSize));
    if (rc != 0) {
        (void)::ftruncate(fd, off_t(m_fileSize));  // nothing half grown stays
        return rc;
    }
    // The read-only environment beside, if any, is no longer read: only the
    // writable one is re-mapped.
    if (!m_limited || grown > m_mapSize) {
        // No read of the process may run across a re-map, and none may come
        // back in before the view and the page limit describe the new map: a
        // value checked against the old one would look out of place, and the
        // file be taken for damaged.
        gate.Pause();
        const size_t map = m_limited ? RoundUp64K(std::max(2 * m_mapSize, 4 * grown)) : grown;
        rc = Remap(env, map, true);
        if (rc == 0) m_mapSize = map;
        // LMDB sized the file to the map: back to what is reserved.
        if (m_limited && ::ftruncate(fd, off_t(rc == 0 ? grown : m_fileSize)) != 0 && rc == 0) rc = errno;
        if (rc == 0) m_fileSize = grown;
        Fit();
        // Readers of a read-only environment beside must see the whole file.
        MoveGeneration();
        gate.Resume();
        (void)AtTestPoint(Testing::Point::kReadsResumed);
        return rc;
    }
    m_fileSize = grown;
    Fit();
    return 0;
}

int LmdbEnv::Remap(MDB_env* env, size_t size, bool writeMap) {
    // LMDB unmaps first, then sizes the file to the new map (a write map)
    // and maps again: what can fail is tried beforehand, for a failure in
    // between leaves the environment without a map.
    if (writeMap && ::ftruncate(EnvFd(env), off_t(size)) != 0) return errno;
    void* probe = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return ENOMEM;
    ::munmap(probe, size);
    int rc = mdb_env_set_mapsize(env, size);
    if (rc != 0) m_broken.store(true);
    return rc;
}

void LmdbEnv::Fit() {
    MDB_env* env = this->env();
    if (m_limited) SetPageLimit(env, m_fileSize / m_pageSize);
    SetView(m_view, env, m_fileSize);
    if (m_readOnlyEnv != nullptr) SetView(m_readOnlyView, m_readOnlyEnv, m_fileSize);
}

void LmdbEnv::MarkDamaged() {
    if (!m_damaged.exchange(true, std::memory_order_acq_rel)) MoveGeneration();
}

bool LmdbEnv::Holds(MDB_txn* txn, const MDB_val& value) const {
    const View& view = m_readOnlyEnv != nullptr && mdb_txn_env(txn) == m_readOnlyEnv ? m_readOnlyView : m_view;
    const uintptr_t base = reinterpret_cast<uintptr_t>(view.base.load(std::memory_order_relaxed));
    const size_t length = view.length.load(std::memory_order_relaxed);
    // Where the map is unknown, a size past the file at least is caught.
    if (base == 0) return value.mv_size <= length;
    const uintptr_t at = reinterpret_cast<uintptr_t>(value.mv_data);
    return at >= base && at - base <= length && value.mv_size <= length - (at - base);
}

int LmdbEnv::Sync() {
    if (Inherited()) return kOpenedElsewhere;
    const uint64_t wanted = m_commits.load(std::memory_order_acquire);
    MutexLock guard(m_syncMutex);
    if (m_syncFailure != 0) return m_syncFailure;
    // Another thread's sync, begun after these commits, covered them.
    if (m_synced >= wanted) return 0;
    const uint64_t covered = m_commits.load(std::memory_order_acquire);
    int rc = AtTestPoint(Testing::Point::kSync);
    if (rc == 0) {
        // The sync walks the map, which a growth (another handle's write)
        // may move meanwhile: inside the gate it stays in place.
        OneOffRead pin(gate);
        rc = mdb_env_sync(env(), 1);
    }
    if (rc != 0) {
        m_syncFailure = rc;
        return rc;
    }
    m_synced = covered;
    return 0;
}

std::shared_ptr<LmdbEnv> EnvRegistry::Acquire(const std::string& file, bool write, EnvResult& result) {
    std::vector<std::shared_ptr<LmdbEnv>> toClose;  // closed after the registry lock
    std::shared_ptr<LmdbEnv> acquired;
    {
        MutexLock guard(s_mutex);
        acquired = AcquireLocked(file, -1, write, false, result, toClose);
    }
    toClose.clear();
    return acquired;
}

std::shared_ptr<LmdbEnv> EnvRegistry::AcquireNew(const std::string& file, int fd, EnvResult& result) {
    std::vector<std::shared_ptr<LmdbEnv>> toClose;
    std::shared_ptr<LmdbEnv> acquired;
    {
        MutexLock guard(s_mutex);
        acquired = AcquireLocked(file, fd, true, true, result, toClose);
    }
    toClose.clear();
    return acquired;
}

std::shared_ptr<LmdbEnv> EnvRegistry::AcquireLocked(const std::string& file, int fd, bool write, bool created,
                                                    EnvResult& result, std::vector<std::shared_ptr<LmdbEnv>>& toClose) {
    Entries& reg = TheEntries();
    // The lock is taken on a descriptor of our own, before LMDB opens the
    // file: with a write map LMDB sets the file's size at open, which must
    // never happen under another process's feet.
    int lockFd = fd >= 0 ? fd : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (lockFd < 0 || ::fstat(lockFd, &st) != 0) {
        int e = errno;
        if (lockFd >= 0) ::close(lockFd);
        result = {e == ENOENT ? int(TTableFileMissing) : int(TTableIoError), e,
                  "cannot open [" + file + "]: " + EngineText(e)};
        return nullptr;
    }
    auto inUse = [&](int e) {
        result = {TTableInUse, e, "table [" + file + "] is open in another process"};
        return nullptr;
    };
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = reg.envs.find(key);
    if (it != reg.envs.end()) {
        LmdbEnv& env = *it->second;
        struct stat now {};
        // An idle environment is only taken up again while nobody else
        // (another process) has changed the file since it was released, and
        // for writing only when it was opened for writing.
        bool stale = env.m_idle && (::fstat(env.m_lockFd, &now) != 0 || now.st_nlink == 0 ||
                                    !SameStat(now, env.m_idleStat) || (write && !env.m_writable));
        if (stale) {
            reg.idle.remove(it->second);
            toClose.push_back(std::move(it->second));
            reg.envs.erase(it);
            it = reg.envs.end();
        }
    }
    if (it != reg.envs.end()) {
        ::close(lockFd);
        LmdbEnv& env = *it->second;
        if (env.Damaged()) {
            result = {TTableFileDamaged, MDB_CORRUPTED,
                      "[" + file + "] was found damaged; it opens again once every handle on it is closed"};
            return nullptr;
        }
        if (env.m_idle) {
            if (::flock(env.m_lockFd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return inUse(errno);
            env.m_exclusive = write;
            env.m_idle = false;
            reg.idle.remove(it->second);
        } else if (write && !env.m_exclusive) {
            if (::flock(env.m_lockFd, LOCK_EX | LOCK_NB) != 0) return inUse(errno);
            env.m_exclusive = true;
        }
        if (write && !env.m_writable) {
            int code = env.OpenWritableBeside(result);
            if (code != TTableOk) {
                if (env.m_writers == 0) {
                    ::flock(env.m_lockFd, LOCK_SH);
                    env.m_exclusive = false;
                }
                return nullptr;
            }
        }
        ++env.m_refs;
        if (write) ++env.m_writers;
        return it->second;
    }

    if (::flock(lockFd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        int e = errno;
        ::close(lockFd);
        return inUse(e);
    }
    auto env = std::make_shared<LmdbEnv>();
    env->m_lockFd = lockFd;
    env->m_path = file;
    env->m_dev = st.st_dev;
    env->m_ino = st.st_ino;
    FileHeader header;
    if (!created) {
        std::string why;
        int engine = 0;
        int code = ReadFileHeader(lockFd, size_t(st.st_size), header, why, engine);
        if (code != TTableOk) {
            result = {code, engine, "[" + file + "] is damaged: " + why};
            return nullptr;
        }
    }
    const size_t used = header.usedPages * header.pageSize;
    WriteMap map;
    size_t fileSize;
    int rc;
    if (write) {
        fileSize = RoundUp64K(std::max(kMinFileSize, size_t(st.st_size)));
        // A file far larger than its data lost the race between LMDB sizing
        // it to the map and the cut back: no data lies past its used pages.
        if (size_t(st.st_size) > 2 * used + kAhead + kMinFileSize) {
            fileSize = RoundUp64K(std::max(kMinFileSize, used + used / 2));
        }
        rc = OpenWriteMap(file, lockFd, st, fileSize, map);
    } else {
        fileSize = size_t(st.st_size);
        map.mapSize = RoundUp64K(std::max(fileSize, used));
        rc = OpenEnv(file, lockFd, kReadFlags, map.mapSize, map.env);
        if (rc == 0 && !SameFile(map.env, st)) {
            mdb_env_close(map.env);
            rc = ESTALE;
        }
    }
    if (rc != 0) {
        bool damaged = rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED;
        result = {damaged ? int(TTableFileDamaged) : int(TTableIoError), rc,
                  "cannot open [" + file + "]: " + EngineText(rc)};
        return nullptr;
    }
    MDB_stat stat {};
    mdb_env_stat(map.env, &stat);
    env->m_pageSize = stat.ms_psize;
    env->m_env.store(map.env, std::memory_order_release);
    {
        // Nobody else sees the environment yet; its sizes are still set under
        // the lock that guards them from here on, which costs nothing here.
        MutexLock writer(env->writeMutex);
        env->m_fileSize = fileSize;
        env->m_mapSize = map.mapSize;
        env->m_limited = map.limited;
    }
    env->m_lockedReads.store(write, std::memory_order_release);
    env->m_writable = write;
    env->SetView(env->m_view, map.env, fileSize);
    env->m_exclusive = write;
    env->m_refs = 1;
    env->m_writers = write ? 1 : 0;
    reg.envs[key] = env;
    return env;
}

int LmdbEnv::OpenWritableBeside(EnvResult& result) {
    // Readers of this process hold the read-only environment: a writable one
    // opens beside it, with every sub-database they know under the same
    // handle, and takes over for new transactions. The read-only one is not
    // read again (its reads would not be in the writer's reader table), so
    // it is never re-mapped either.
    MutexLock dbis(m_dbiMutex);
    MutexLock writer(writeMutex);
    struct stat st {};
    if (::fstat(m_lockFd, &st) != 0) {
        result = {TTableIoError, errno, "cannot open [" + m_path + "]: " + EngineText(errno)};
        return TTableIoError;
    }
    MDB_env* readOnly = env();
    const size_t fileSize = RoundUp64K(std::max(kMinFileSize, size_t(st.st_size)));
    WriteMap writable;
    int rc = OpenWriteMap(m_path, m_lockFd, st, fileSize, writable);
    std::vector<std::pair<MDB_dbi, const std::pair<const std::string, Dbi>*>> order;
    for (const auto& entry : m_dbis) order.emplace_back(entry.second.dbi, &entry);
    std::sort(order.begin(), order.end());
    for (size_t i = 0; rc == 0 && i < order.size(); ++i) {
        MDB_dbi dbi = 0;
        rc = OpenExistingDbi(gate, writable.env, order[i].second->first, order[i].second->second.flags, dbi);
        if (rc == 0 && dbi != order[i].first) rc = MDB_INCOMPATIBLE;
    }
    if (rc == 0) {
        // Every read moves over at its next transaction (the generation).
        gate.Pause();
        m_readOnlyEnv = readOnly;
        m_env.store(writable.env, std::memory_order_release);
        m_lockedReads.store(true, std::memory_order_release);
        m_mapSize = writable.mapSize;
        m_limited = writable.limited;
        m_fileSize = fileSize;
        m_writable = true;
        Fit();
        MoveGeneration();
        gate.Resume();
    }
    if (rc != 0) {
        if (writable.env != nullptr) {
            (void)::ftruncate(EnvFd(writable.env), st.st_size);
            mdb_env_close(writable.env);
        }
        result = {TTableIoError, rc, "cannot open [" + m_path + "] for writing beside its readers: " + EngineText(rc)};
        return TTableIoError;
    }
    return TTableOk;
}

void EnvRegistry::Release(std::shared_ptr<LmdbEnv>& env, bool writer) {
    if (!env) return;
    if (env->Inherited()) {
        // A child's copy of a handle: the flock, the sync and the count of
        // references are its parent's business, and the environment is not
        // in the child's registry (ProcessLocal.h). The copy stays as it is.
        env.reset();
        return;
    }
    Entries& reg = TheEntries();
    std::shared_ptr<LmdbEnv> held = std::move(env);
    bool last;
    {
        MutexLock guard(s_mutex);
        --held->m_refs;
        if (writer) --held->m_writers;
        last = held->m_refs == 0;
    }
    if (!last) return;
    // Closing is one of the points where everything becomes durable; the
    // sync runs outside the registry lock (an Acquire meanwhile just takes
    // the environment up again).
    const bool syncFailed = held->Sync() != 0;  // then it fails for good
    std::vector<std::shared_ptr<LmdbEnv>> toClose;
    {
        MutexLock guard(s_mutex);
        auto it = reg.envs.find(std::make_pair(held->m_dev, held->m_ino));
        if (held->m_refs == 0 && !held->m_idle && it != reg.envs.end() && it->second == held) {
            struct stat now {};
            // A damaged file, a map lost in a failed re-map, a sync failed:
            // not kept, so that the next open maps the file afresh.
            if (!held->Damaged() && !held->Broken() && !syncFailed &&
                ::fstat(held->m_lockFd, &now) == 0 && now.st_nlink > 0) {
                ::flock(held->m_lockFd, LOCK_UN);
                held->m_idleStat = now;
                held->m_idle = true;
                held->m_exclusive = false;
                MutexLock writer(held->writeMutex);
                held->nextRecordId = 0;  // read again from the file when next used
                reg.idle.push_front(held);
                while (reg.idle.size() > IdleEnvLimit()) {
                    std::shared_ptr<LmdbEnv> old = reg.idle.back();
                    reg.idle.pop_back();
                    reg.envs.erase(std::make_pair(old->m_dev, old->m_ino));
                    toClose.push_back(std::move(old));
                }
            } else {
                reg.envs.erase(it);
                toClose.push_back(held);
            }
        }
    }
    held.reset();
    toClose.clear();
}

bool EnvRegistry::IsOpen(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    Entries& reg = TheEntries();
    MutexLock guard(s_mutex);
    auto it = reg.envs.find(std::make_pair(st.st_dev, st.st_ino));
    return it != reg.envs.end() && it->second->m_refs > 0;
}

void EnvRegistry::Forget(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    Entries& reg = TheEntries();
    std::vector<std::shared_ptr<LmdbEnv>> toClose;
    {
        MutexLock guard(s_mutex);
        auto it = reg.envs.find(std::make_pair(st.st_dev, st.st_ino));
        if (it == reg.envs.end() || it->second->m_refs > 0) return;
        if (it->second->m_idle) reg.idle.remove(it->second);
        toClose.push_back(std::move(it->second));
        reg.envs.erase(it);
    }
}

std::string EngineText(int rc) {
    if (rc == kOpenedElsewhere) {
        return "the file was opened by another process (a forked child uses none of its parent's handles)";
    }
    return mdb_strerror(rc);
}

namespace Testing {

void SetHook(Hook hook) { g_testHook.store(hook, std::memory_order_release); }

void SetMinReservation(size_t bytes) {
    g_minReservation.store(bytes != 0 ? RoundUp64K(bytes) : kMinReservation, std::memory_order_relaxed);
}

}  // namespace Testing

}  // namespace I2::RecStore
