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
//     exclusive by every commit and map growth. A commit can reuse pages that
//     an older snapshot still reads, so no read may run across a commit.
//     Each commit bumps `generation`; a reader keeps its transaction across
//     calls and renews it only when the generation moved.
//   - flock on the data file (through a descriptor of our own) keeps other
//     processes out: shared while every handle here reads, exclusive once
//     one writes, none while the environment is idle (no handle).
// Lock order: writeMutex, then pageLock. The registry mutex is taken alone.
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace I2::RecStore {

class LmdbEnv {
public:
    ~LmdbEnv();

    MDB_env* env() const { return m_env; }
    pid_t Pid() const { return m_pid; }
    const std::string& path() const { return m_path; }

    // Opens (creating when asked) a named sub-database in its own write
    // transaction. Callers must not hold writeMutex.
    int OpenDbi(const std::string& name, unsigned flags, MDB_dbi& dbi);

    // Runs body(txn) in one write transaction and commits it when body gives
    // 0; any other value aborts and is returned. A full map is grown and the
    // whole body run again, so body must not keep state across attempts.
    template <typename Body>
    int Write(Body&& body, size_t room = 0) {
        std::lock_guard<std::mutex> writer(writeMutex);
        if (room > 0) {
            int rc = EnsureRoomLocked(room);
            if (rc != 0) return rc;
        }
        return WriteLocked(body);
    }
    // The same with writeMutex already held by the caller.
    template <typename Body>
    int WriteLocked(Body&& body) {
        for (int attempt = 0;; ++attempt) {
            MDB_txn* txn = nullptr;
            int rc = mdb_txn_begin(m_env, nullptr, 0, &txn);
            if (rc == 0) {
                rc = body(txn);
                if (rc == 0) {
                    rc = Commit(txn);
                } else {
                    mdb_txn_abort(txn);
                }
            }
            if (rc != MDB_MAP_FULL || attempt >= 8) return rc;
            rc = GrowLocked();
            if (rc != 0) return rc;
        }
    }
    // Commits under the exclusive page lock; the transaction is gone after.
    int Commit(MDB_txn* txn);
    // Grows the map by half, and by `room` bytes past the used pages (see
    // LmdbEnv.cpp); writeMutex held, no transaction open.
    int GrowLocked(size_t room = 0);
    // Grows the map ahead of a transaction that will write about `room`
    // bytes, so that it does not run full half-way; writeMutex held.
    int EnsureRoomLocked(size_t room);
    // Writes everything committed to the disk, when anything is unsynced.
    int Sync();

    std::mutex writeMutex;
    std::shared_mutex pageLock;
    std::atomic<uint64_t> generation{1};
    // The next record id of a table file; 0 until read from the file.
    uint64_t nextRecordId = 0;  // guarded by writeMutex

private:
    friend class EnvRegistry;
    MDB_env* m_env = nullptr;
    std::string m_path;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    pid_t m_pid = 0;
    int m_lockFd = -1;      // holds the flock of this process
    int m_refs = 0;         // guarded by the registry mutex
    int m_writers = 0;      // guarded by the registry mutex
    bool m_exclusive = false;  // flock mode held; guarded by the registry mutex
    size_t m_mapSize = 0;   // guarded by writeMutex
    std::atomic<bool> m_dirty{false};
    bool m_idle = false;     // no handle; flock released; guarded by the registry mutex
    struct stat m_idleStat {};  // the file when it went idle; guarded by the registry mutex
    std::mutex m_dbiMutex;  // guards m_dbis; taken before writeMutex
    std::map<std::string, MDB_dbi> m_dbis;
};

struct EnvResult {
    int code = 0;          // TTableError value
    int engine = 0;        // errno or LMDB code behind it
    std::string message;   // for the caller's error text
};

class EnvRegistry {
public:
    // The shared environment of an existing file, opened for writing or
    // reading. Fails with TTableFileMissing, TTableInUse or TTableIoError.
    static std::shared_ptr<LmdbEnv> Acquire(const std::string& file, bool write, EnvResult& result);
    // Drops one reference; the last one syncs the environment and leaves it
    // idle: unlocked, open for a quick reuse while the file stays unchanged.
    static void Release(std::shared_ptr<LmdbEnv>& env, bool writer);
    // Whether a handle of this process has the file open.
    static bool IsOpen(const std::string& file);
    // Closes the idle environment of a file that is about to be removed or
    // replaced.
    static void Forget(const std::string& file);

private:
    static std::shared_ptr<LmdbEnv> AcquireLocked(const std::string& file, bool write, EnvResult& result,
                                                  std::vector<std::shared_ptr<LmdbEnv>>& toClose);
};

// Text of an LMDB or errno code.
std::string EngineText(int rc);
// fsync of the directory that holds `file`, so that renames and creations last.
int SyncParentDir(const std::string& file);

}  // namespace I2::RecStore
