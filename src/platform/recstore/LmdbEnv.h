#pragma once
// The process-wide registry of LMDB environments behind the record store.
//
// LMDB must never open one file twice in a process, so every table and key
// index object on a file shares one LmdbEnv, found by the file's (device,
// inode) and counted by reference.
//
// Environments are opened with MDB_NOLOCK (no lock file next to ours), so the
// store does LMDB's locking itself:
//   - writeMutex keeps one write transaction at a time in this process;
//   - pageLock is held shared by every use of a read transaction and
//     exclusive by every commit and re-map. A commit can reuse pages that
//     an older snapshot still reads, so no read may run across a commit.
//     Each commit bumps `generation`; a reader keeps its transaction across
//     calls and renews it only when the generation moved.
//   - flock on the data file (through a descriptor of our own) keeps other
//     processes out: shared while every handle here reads, exclusive once
//     one writes, none while the environment is idle (no handle).
// Lock order: the registry mutex, then an environment's m_dbiMutex, then
// writeMutex, then pageLock.
//
// An environment only read is opened read only (MDB_RDONLY): it never
// writes, grows or reserves anything. One that a handle writes through uses
// a write map, and its file is kept ahead of the data (see LmdbEnv.cpp). A
// writer arriving while readers hold a read-only environment opens a
// writable one beside it; the read-only one stays open, for the read
// transactions begun on it, until the environment is dropped. Both number
// their sub-databases alike, so a handle may use either.
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace I2::RecStore {

struct EnvResult;

class LmdbEnv {
public:
    ~LmdbEnv();

    // The environment new transactions begin on.
    MDB_env* env() const { return m_env.load(std::memory_order_acquire); }
    pid_t Pid() const { return m_pid; }
    const std::string& path() const { return m_path; }

    // Opens (creating when asked) a named sub-database, in its own write
    // transaction when it must be created. Callers must not hold writeMutex.
    int OpenDbi(const std::string& name, unsigned flags, MDB_dbi& dbi);

    // Runs body(txn) in one write transaction and commits it when body gives
    // 0; any other value aborts and is returned. `room`, the bytes the body
    // is about to write, lets the file grow before rather than during the
    // transaction. A transaction that runs out of file is grown and the
    // whole body run again, so body must not keep state across attempts.
    template <typename Body>
    int Write(Body&& body, size_t room = 0) {
        std::lock_guard<std::mutex> writer(writeMutex);
        return WriteLocked(body, room);
    }
    // The same with writeMutex already held by the caller.
    template <typename Body>
    int WriteLocked(Body&& body, size_t room = 0) {
        int rc = Broken() ? EIO : EnsureRoomLocked(room);
        for (int attempt = 0; rc == 0; ++attempt) {
            MDB_txn* txn = nullptr;
            rc = mdb_txn_begin(env(), nullptr, 0, &txn);
            if (rc == 0) {
                rc = body(txn);
                if (rc == 0) {
                    rc = Commit(txn);
                } else {
                    mdb_txn_abort(txn);
                }
            }
            if (rc != MDB_MAP_FULL || attempt >= 16) return rc;
            rc = GrowAfterFullLocked(room);
        }
        return rc;
    }
    // Commits under the exclusive page lock; the transaction is gone after.
    int Commit(MDB_txn* txn);
    // Writes everything committed to the disk, when anything is unsynced.
    int Sync();

    // Whether a value (key or data) returned in `txn` lies inside the file as
    // mapped: a damaged page can give any size, and nothing is copied or
    // allocated from a size that this has not passed. Under the page lock
    // (reads) or writeMutex (write transactions).
    bool Holds(MDB_txn* txn, const MDB_val& value) const;
    // Whether a re-map failed half-way and left the environment without a
    // map: every later use fails, until the file is opened again.
    bool Broken() const { return m_broken.load(std::memory_order_relaxed); }

    std::mutex writeMutex;
    std::shared_mutex pageLock;
    std::atomic<uint64_t> generation{1};
    // The next record id of a table file; 0 until read from the file.
    uint64_t nextRecordId = 0;  // guarded by writeMutex

private:
    friend class EnvRegistry;
    // The part of a map that lies inside the file.
    struct View {
        std::atomic<const char*> base{nullptr};
        std::atomic<size_t> length{0};
    };

    int EnsureRoomLocked(size_t room);
    int GrowAfterFullLocked(size_t room);
    int GrowLocked(size_t wanted);
    int Remap(MDB_env* env, size_t size, bool writeMap);
    size_t UsedBytes() const;
    // Points LMDB's page limit of the writable environment at the end of the
    // file, and the view at the map.
    void Fit();
    void SetView(View& view, MDB_env* env, size_t length);
    // Opens a writable environment beside the read-only one readers hold.
    int OpenWritableBeside(EnvResult& result);

    std::atomic<MDB_env*> m_env{nullptr};
    MDB_env* m_readOnlyEnv = nullptr;  // kept behind by a writable m_env; see above
    bool m_writable = false;           // m_env writes; guarded by the registry mutex
    View m_view;                       // of m_env
    View m_readOnlyView;               // of m_readOnlyEnv
    std::string m_path;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    pid_t m_pid = 0;
    int m_lockFd = -1;      // holds the flock of this process
    int m_refs = 0;         // guarded by the registry mutex
    int m_writers = 0;      // guarded by the registry mutex
    bool m_exclusive = false;  // flock mode held; guarded by the registry mutex
    size_t m_pageSize = 4096;
    size_t m_mapSize = 0;   // of m_env (writable: address space reserved ahead of the file); guarded by writeMutex
    size_t m_fileSize = 0;  // writable: the file's size, every block of it reserved; guarded by writeMutex
    size_t m_readOnlyMapSize = 0;  // guarded by writeMutex
    // Whether LMDB's page limit can be held at the end of the file (see
    // LmdbEnv.cpp); else the map is the file and grows by re-mapping.
    bool m_limited = false;  // guarded by writeMutex
    std::atomic<bool> m_dirty{false};
    std::atomic<bool> m_broken{false};
    bool m_idle = false;     // no handle; flock released; guarded by the registry mutex
    struct stat m_idleStat {};  // the file when it went idle; guarded by the registry mutex
    std::mutex m_dbiMutex;  // guards m_dbis
    // Every sub-database opened, by name, with its flags; opened in the same
    // order in both environments, so that their handles agree.
    struct Dbi {
        MDB_dbi dbi;
        unsigned flags;
    };
    std::map<std::string, Dbi> m_dbis;
};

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
    static std::shared_ptr<LmdbEnv> Acquire(const std::string& file, bool write, EnvResult& result);
    // The environment of a file just created empty through `fd`, which it
    // takes over (and keeps for its lock): LMDB writes the first pages.
    static std::shared_ptr<LmdbEnv> AcquireNew(const std::string& file, int fd, EnvResult& result);
    // Drops one reference; the last one syncs the environment and leaves it
    // idle: unlocked, open for a quick reuse while the file stays unchanged.
    static void Release(std::shared_ptr<LmdbEnv>& env, bool writer);
    // Whether a handle of this process has the file open.
    static bool IsOpen(const std::string& file);
    // Closes the idle environment of a file that is about to be removed or
    // replaced.
    static void Forget(const std::string& file);

private:
    static std::shared_ptr<LmdbEnv> AcquireLocked(const std::string& file, int fd, bool write, bool created,
                                                  EnvResult& result, std::vector<std::shared_ptr<LmdbEnv>>& toClose);
};

// Text of an LMDB or errno code.
std::string EngineText(int rc);

}  // namespace I2::RecStore
