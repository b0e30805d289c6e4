#pragma once
// The process-wide registry of LMDB environments behind the record store.
//
// LMDB must never open one file twice in a process, so every table and key
// index object on a file shares one LmdbEnv, found by the file's (device,
// inode) and counted by reference.
//
// Readers and the writer. LMDB lets the one write transaction and its
// commit run beside any number of reads, each on the snapshot it began on;
// its reader table (kept in a lock file) tells the writer which pages an
// older snapshot still reads, so that it does not reuse them.
//   - An environment only read (no writer in this process; flock keeps the
//     writers of other processes out) needs no reader table: it is opened
//     with MDB_NOLOCK and writes nothing at all, no lock file either.
//   - A writable environment keeps LMDB's reader table in a lock file of its
//     own, outside the table's directory and nameless once the file is open
//     (OpeningDirectory.h).
//     A handle keeps its read snapshot between calls while no commit came
//     since it began, so that a run of reads costs one transaction; but one
//     kept by a handle that then stays idle would keep every page freed
//     after it from reuse, and the file would grow. So a read that ends
//     after a commit lets go of its snapshot, and the writer, every few
//     commits, lets go of the snapshots idle handles keep (ReadGate.h).
//     The writer so never waits for a read: one that waited for the reads
//     whose pages it would reuse would wait a whole time slice whenever such
//     a reader's thread was preempted, which with more busy threads than
//     processors is most of the time. The price is room: while a read
//     stalls, pages freed after its snapshot are not reused.
//   - writeMutex keeps one write transaction at a time in this process;
//     writes queue for it and share transactions (Write).
//   - `gate` (ReadGate.h) keeps reads out of the map while it is re-mapped,
//     without a lock that every read would take.
//   - Each commit moves the generation on twice, before and after LMDB
//     publishes its snapshot; a re-map, a new sub-database and damage move
//     it on as well. State read at one generation (a read transaction kept
//     between calls, a read-ahead batch) is served again only while the
//     generation is the same and even: once a commit may have published a
//     newer snapshot, nothing older is served (a thread that saw a commit
//     through one handle never reads what was before it through another).
//   - flock on the data file (through a descriptor of our own) keeps other
//     processes out: shared while every handle here reads, exclusive once
//     one writes, none while the environment is idle (no handle).
//   - A forked child inherits the environments, their reader tables and
//     flocks as its parent's: it uses none of them (Inherited), and what
//     the child closes touches nothing the parent uses. It is told from its
//     parent however it was made, fork() or not (ThisProcess.h). The
//     registry and its lock are the process's own: a child starts with an
//     empty one, so its first open waits on no parent thread and its opens
//     never meet its parent's environments (ProcessLocal.h).
// Lock order: the registry's EnvRegistry::s_mutex, then an environment's
// m_dbiMutex, then writeMutex, then m_queueMutex. A thread inside a read of
// an environment never begins a write on it. What each guards is written at
// its members and checked by clang's lock analysis.
//
// An environment only read is opened read only (MDB_RDONLY): it never
// writes, grows or reserves anything. One that a handle writes through uses
// a write map, and its file is kept ahead of the data (see LmdbEnv.cpp). A
// writer arriving while readers hold a read-only environment opens a
// writable one beside it, and every read moves over to that one at its next
// transaction; the read-only one stays open, unread, until the environment
// is dropped. Both number their sub-databases alike.
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/base/ThisProcess.h"
#include "platform/recstore/ReadGate.h"

namespace I2::RecStore {

class LmdbEnv;

struct EnvResult {
    int code = 0;          // TTableError value
    int engine = 0;        // errno or LMDB code behind it
    std::string message;   // for the caller's error text
};

class EnvRegistry {
public:
    // The shared environment of an existing file, opened for writing or
    // reading. The file is checked against its own header first: one cut
    // short of its last used page is refused as damaged. Fails with
    // TTableFileMissing, TTableFileDamaged, TTableInUse or TTableIoError.
    static std::shared_ptr<LmdbEnv> Acquire(const std::string& file, bool write, EnvResult& result)
        EXCLUDES(s_mutex);
    // The environment of a file just created empty through `fd`, which it
    // takes over (and keeps for its lock): LMDB writes the first pages.
    static std::shared_ptr<LmdbEnv> AcquireNew(const std::string& file, int fd, EnvResult& result)
        EXCLUDES(s_mutex);
    // Drops one reference; the last one syncs the environment and leaves it
    // idle: unlocked, open for a quick reuse while the file stays unchanged.
    static void Release(std::shared_ptr<LmdbEnv>& env, bool writer) EXCLUDES(s_mutex);
    // Whether a handle of this process has the file open.
    static bool IsOpen(const std::string& file) EXCLUDES(s_mutex);
    // Closes the idle environment of a file that is about to be removed or
    // replaced.
    static void Forget(const std::string& file) EXCLUDES(s_mutex);

private:
    friend class LmdbEnv;
    struct Entries;
    static Entries& TheEntries();
    static std::shared_ptr<LmdbEnv> AcquireLocked(const std::string& file, int fd, bool write, bool created,
                                                  EnvResult& result, std::vector<std::shared_ptr<LmdbEnv>>& toClose)
        REQUIRES(s_mutex);

    // Guards the registry's entries and, in every environment, what ties it
    // to its handles: reference counts, flock state, idleness. The first lock
    // of the order written at the top of this file. Constant-initialised and
    // trivially destructible, so usable by tables that close during exit. A
    // child takes one of its own, over a registry of its own (Mutex.h), so
    // that its first open never waits on a parent thread's open or close.
    static ProcessMutex s_mutex;
    // Never destroyed: tables may close at exit.
    static ProcessLocal<Entries> s_entries;
};

class LmdbEnv {
public:
    ~LmdbEnv();

    // The environment new transactions begin on.
    MDB_env* env() const { return m_env.load(std::memory_order_acquire); }
    // Whether the environment was opened by another process: this is a
    // forked child's copy of its parent's. The reader table, the flock and
    // the file's pages are shared with the parent, and LMDB's rule for a
    // child is to use none of them: every read, write and sync through it
    // fails with kOpenedElsewhere, and a handle's close only lets go of its
    // reference, touching nothing the parent uses.
    bool Inherited() const { return m_maker.Inherited(); }
    const std::string& path() const { return m_path; }

    // Opens (creating when asked) a named sub-database, in its own write
    // transaction when it must be created.
    int OpenDbi(const std::string& name, unsigned flags, MDB_dbi& dbi) EXCLUDES(m_dbiMutex, writeMutex, gate);

    // Runs body(txn) in a write transaction and commits it when body gives
    // 0; any other value aborts and is returned. `room`, the bytes the body
    // is about to write, lets the file grow before rather than during the
    // transaction. A transaction that runs out of file is grown and the
    // whole body run again, so body must not keep state across attempts.
    //
    // Writes of several threads share a transaction (group commit): each
    // joins a queue, the first in line runs the bodies queued behind it in
    // one transaction and commits once, and each caller returns once the
    // commit that holds its body is done, with its own result. A body may
    // so run on another thread, while its own waits. When a body of a group
    // fails (a unique key taken, a record gone), the transaction is dropped
    // and each body of the group runs again in one of its own, so that every
    // caller sees the result it would have seen alone.
    template <typename Body>
    int Write(Body&& body, size_t room = 0) EXCLUDES(writeMutex, gate, m_queueMutex) {
        WriteOp op;
        op.run = [](void* b, MDB_txn* txn) { return (*static_cast<std::remove_reference_t<Body>*>(b))(txn); };
        op.body = &body;
        op.room = room;
        return Submit(op);
    }
    // Inside a body run by Write, where writeMutex is held. The lock analysis
    // checks a lambda on its own, without the locks of the function that runs
    // it, so a body that touches what writeMutex guards states it with this
    // (checked in debug builds).
    void AssertWriting() const ASSERT_CAPABILITY(writeMutex) {
        assert(m_writingThread.load(std::memory_order_relaxed) == std::this_thread::get_id());
    }
    // Commits; the transaction is gone after.
    int Commit(MDB_txn* txn) REQUIRES(writeMutex) EXCLUDES(gate);
    // Returns once everything committed before the call is on the disk:
    // through a sync of its own, or another thread's that began after those
    // commits. A failed sync fails every later one (the kernel may have
    // dropped the pages it could not write, and reports that only once), until
    // the file is opened again.
    int Sync() EXCLUDES(gate, m_syncMutex);
    // Whether `txn` is read under a reader table (a transaction of a
    // writable environment), where a snapshot kept between reads keeps pages
    // from reuse: one that a commit made stale is let go of when its read
    // ends, and one kept is handed to the gate (ReadGate::Hold), for the
    // writer to let go of.
    bool ReadUnderReaderTable(MDB_txn* txn) const {
        return m_lockedReads.load(std::memory_order_acquire) && mdb_txn_env(txn) == env();
    }
    // What a handle does with its read transaction when a read ends: keeps
    // it while no commit came since it began (at `gen`), else lets go of it;
    // `underReaderTable` is ReadUnderReaderTable(txn) as it was at the
    // transaction's begin. Returns whether it is still live. Outside the
    // gate: a reset touches no page of the map.
    bool EndRead(MDB_txn* txn, bool underReaderTable, uint64_t gen, ReadSlot& slot, bool& held) {
        if (!underReaderTable) return true;  // nothing is freed under it
        if (Unchanged(gen)) {
            gate.Hold(slot, txn);
            held = true;
            return true;
        }
        // A forked child that met its parent's transaction in the middle of
        // a read leaves it alone: its slot is the parent's.
        if (Inherited()) return true;
        mdb_txn_reset(txn);
        return false;
    }
    // Whether `txn` was begun on the environment new transactions begin on
    // (not on a read-only one that a writable one took over from).
    bool Current(MDB_txn* txn) const { return mdb_txn_env(txn) == env(); }

    // Whether a value (key or data) returned in `txn` lies inside the file as
    // mapped: a damaged page can give any size, and nothing is copied or
    // allocated from a size that this has not passed. Inside a read or under
    // writeMutex (write transactions), which the analysis cannot state as one
    // rule.
    bool Holds(MDB_txn* txn, const MDB_val& value) const;
    // Whether a re-map failed half-way and left the environment without a
    // map: every later use fails, until the file is opened again.
    bool Broken() const { return m_broken.load(std::memory_order_relaxed); }
    // Whether a handle found the file's pages damaged (LMDB said so, or a
    // stored value lay outside its page). LMDB keeps no checksums, and a walk
    // that meets a damaged page may abort inside LMDB, so from then on no
    // handle of this process reads or writes the pages: begun transactions
    // fail with MDB_CORRUPTED, which the handles answer as TTableFileDamaged,
    // and no new handle is given the environment. When the last handle
    // closes, the environment is dropped rather than kept idle, so that the
    // next open starts afresh.
    bool Damaged() const { return m_damaged.load(std::memory_order_acquire); }
    // Safe from any thread; reads in flight finish, and every cached read
    // transaction and read-ahead batch is given up (the generation moves).
    void MarkDamaged();

    // See the top of this file.
    uint64_t Generation() const { return m_generation.load(std::memory_order_seq_cst); }
    // Whether what was read at generation `gen` is still the latest.
    bool Unchanged(uint64_t gen) const { return (gen & 1) == 0 && Generation() == gen; }
    // A generation at which no commit was under way (a walk that finds the
    // same one before and after read one committed state). Waits while a
    // commit publishes its snapshot, which takes microseconds.
    uint64_t SettledGeneration() const;

    Mutex writeMutex ACQUIRED_AFTER(m_dbiMutex);
    ReadGate gate;
    // The next record id of a table file; 0 until read from the file.
    uint64_t nextRecordId GUARDED_BY(writeMutex) = 0;

private:
    friend class EnvRegistry;
    // The part of a map that lies inside the file.
    struct View {
        std::atomic<const char*> base{nullptr};
        std::atomic<size_t> length{0};
    };

    // A body queued for the writer.
    struct WriteOp {
        enum : uint32_t { kQueued, kLead, kDone };
        int (*run)(void* body, MDB_txn* txn) = nullptr;
        void* body = nullptr;
        size_t room = 0;
        int result = 0;
        std::atomic<uint32_t> state{kQueued};
        WriteOp* next = nullptr;
    };
    // Every few commits: lets go of the snapshots idle handles keep.
    void LetGoOfIdleReads();
    // Queues `op` and returns its result once it is committed or failed.
    int Submit(WriteOp& op) EXCLUDES(writeMutex, gate, m_queueMutex);
    // Runs groups from the head of the queue, `op` first, and hands the
    // lead on or gives it up.
    void Lead(WriteOp& op) EXCLUDES(writeMutex, gate, m_queueMutex);
    // Runs `group` in one transaction, or each alone when one fails or the
    // file cannot grow by what all of them may need.
    void RunGroupLocked(WriteOp** group, size_t count) REQUIRES(writeMutex) EXCLUDES(gate);
    // The bodies of `ops` in one transaction, committed when all succeed;
    // the map grows and they run again while it is full. `failure` tells a
    // body's failure and a file that could not grow for them from the
    // store's other failures.
    enum class Failure { kNone, kBody, kRoom, kStore };
    int TransactLocked(WriteOp* const* ops, size_t count, size_t room, Failure& failure) REQUIRES(writeMutex)
        EXCLUDES(gate);
    int EnsureRoomLocked(size_t room) REQUIRES(writeMutex) EXCLUDES(gate);
    int GrowAfterFullLocked(size_t room) REQUIRES(writeMutex) EXCLUDES(gate);
    int GrowLocked(size_t wanted) REQUIRES(writeMutex) EXCLUDES(gate);
    // With the read gate paused.
    int Remap(MDB_env* env, size_t size, bool writeMap) REQUIRES(writeMutex);
    // Moves the generation on by two, keeping its parity (odd while a commit
    // is under way).
    void MoveGeneration() { m_generation.fetch_add(2, std::memory_order_seq_cst); }
    size_t UsedBytes() const REQUIRES(writeMutex);
    // Points LMDB's page limit of the writable environment at the end of the
    // file, and the view at the map.
    void Fit() REQUIRES(writeMutex);
    void SetView(View& view, MDB_env* env, size_t length);
    // Opens a writable environment beside the read-only one readers hold.
    int OpenWritableBeside(EnvResult& result) REQUIRES(EnvRegistry::s_mutex)
        EXCLUDES(m_dbiMutex, writeMutex, gate);

    std::atomic<MDB_env*> m_env{nullptr};
    // Kept behind by a writable m_env (see above). Set once, with m_dbiMutex
    // and writeMutex held and the read gate paused, so whoever holds either
    // lock or is inside a read sees it safely; the analysis names a single
    // lock per member, hence no GUARDED_BY.
    MDB_env* m_readOnlyEnv = nullptr;
    bool m_writable GUARDED_BY(EnvRegistry::s_mutex) = false;  // m_env writes
    // Whether m_env keeps a reader table (it writes).
    std::atomic<bool> m_lockedReads{false};
    View m_view;                       // of m_env
    View m_readOnlyView;               // of m_readOnlyEnv
    // Fixed before the environment is published in the registry, and never
    // changed after: read without a lock.
    std::string m_path;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    const MakerProcess m_maker;  // the process that opened it
    int m_lockFd = -1;      // holds the flock of this process
    size_t m_pageSize = 4096;
    int m_refs GUARDED_BY(EnvRegistry::s_mutex) = 0;
    int m_writers GUARDED_BY(EnvRegistry::s_mutex) = 0;
    bool m_exclusive GUARDED_BY(EnvRegistry::s_mutex) = false;  // flock mode held
    // Of m_env (writable: address space reserved ahead of the file).
    size_t m_mapSize GUARDED_BY(writeMutex) = 0;
    // Writable: the file's size, every block of it reserved.
    size_t m_fileSize GUARDED_BY(writeMutex) = 0;
    // Whether LMDB's page limit can be held at the end of the file (see
    // LmdbEnv.cpp); else the map is the file and grows by re-mapping.
    bool m_limited GUARDED_BY(writeMutex) = false;
    std::atomic<uint64_t> m_generation{2};
    // Commits made (counted once each is done), and how many of them the
    // last sync covered; syncs run one at a time.
    std::atomic<uint64_t> m_commits{0};
    std::atomic<uint64_t> m_letGoAt{0};  // m_commits when idle reads were last let go of
    // Pages the commits freed (as counted before each commit), and how many
    // of them when idle reads were last let go of.
    std::atomic<uint64_t> m_freedPages{0};
    std::atomic<uint64_t> m_letGoFreed{0};
    Mutex m_syncMutex;
    uint64_t m_synced GUARDED_BY(m_syncMutex) = 0;
    int m_syncFailure GUARDED_BY(m_syncMutex) = 0;
    std::atomic<bool> m_broken{false};
    std::atomic<bool> m_damaged{false};
    bool m_idle GUARDED_BY(EnvRegistry::s_mutex) = false;  // no handle; flock released
    struct stat m_idleStat GUARDED_BY(EnvRegistry::s_mutex) {};  // the file when it went idle
    // The thread inside Write, for AssertWriting.
    std::atomic<std::thread::id> m_writingThread{};
    // The queue of bodies waiting for the writer (Submit), and whether a
    // thread leads it. Taken for a few pointer moves, with writeMutex or
    // alone.
    Mutex m_queueMutex ACQUIRED_AFTER(writeMutex);
    WriteOp* m_queueHead GUARDED_BY(m_queueMutex) = nullptr;
    WriteOp* m_queueTail GUARDED_BY(m_queueMutex) = nullptr;
    bool m_leading GUARDED_BY(m_queueMutex) = false;
    // Moves on whenever ops are done or the lead is handed on: what queued
    // threads sleep on (an op itself may be gone once it is done).
    std::atomic<uint32_t> m_writeEpoch{0};
    Mutex m_dbiMutex;
    // Every sub-database opened, by name, with its flags; opened in the same
    // order in both environments, so that their handles agree.
    struct Dbi {
        MDB_dbi dbi;
        unsigned flags;
    };
    std::map<std::string, Dbi> m_dbis GUARDED_BY(m_dbiMutex);
};

// What an operation through an inherited environment (LmdbEnv::Inherited)
// answers: an engine code of the store's own, beside LMDB's and errno's,
// which the handles report as TTableInUse.
inline constexpr int kOpenedElsewhere = -30600;

// Text of an LMDB or errno code, or of kOpenedElsewhere.
std::string EngineText(int rc);

// For tests only: a function the store calls at a few points, to widen a
// window there, stop the process there, or fail the step (kSync: a result
// other than 0 is taken for the sync's). Unset, each point costs a load.
namespace Testing {
enum class Point {
    kReadsResumed,  // a re-map let reads back in
    kOpening,       // the names of a writable open exist, LMDB has not opened them
    kCommit,        // a commit is about to run: a result other than 0 is taken for LMDB's
                    // commit's (which aborts the transaction)
    kCommitted,     // LMDB published a commit, the writer has not returned
    kSync,          // a sync is about to write the map to the disk
    kLetGo,         // the writer is about to let go of the snapshots idle handles keep
};
using Hook = int (*)(Point);
void SetHook(Hook hook);
// The address space a writable file reserves at least; 0 restores the
// default (1 GiB). Taken by environments opened after the call.
void SetMinReservation(size_t bytes);
}  // namespace Testing

// Whether an LMDB result is LMDB's own finding of a damaged page: a page
// number past the file's end (MDB_PAGE_NOTFOUND), a page of another kind
// where a tree's leaf should be (MDB_CORRUPTED), or a tree deeper than
// LMDB's cursor stack (MDB_CURSOR_FULL: 32 levels, which a sound file could
// only reach with billions of pages, a damaged one with a loop of branch
// pages). MDB_PAGE_FULL, the other "internal error", is left out: it comes
// only from writes, which then change nothing, and LMDB's own faults have
// given it on sound files.
inline bool IsDamage(int rc) { return rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND || rc == MDB_CURSOR_FULL; }
// The same for a result in a read transaction. A call that fails on a page
// marks its transaction failed, and every later call in it answers
// MDB_BAD_TXN. In a read transaction (the store never uses one that is
// reset) nothing but the findings above fails a call that way, so
// MDB_BAD_TXN there is damage met earlier in the transaction. A write
// transaction is also marked failed by a full map or a failed allocation,
// so there MDB_BAD_TXN is not damage (the store's writes stop at their
// first failure and never meet it).
inline bool IsReadDamage(int rc) { return IsDamage(rc) || rc == MDB_BAD_TXN; }

}  // namespace I2::RecStore
