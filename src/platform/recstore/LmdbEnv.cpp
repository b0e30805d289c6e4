#include "platform/recstore/LmdbEnv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <utility>
#include <vector>

#include "platform/recstore/CTreeRecordBase.h"

namespace I2::RecStore {

namespace {

// Environments use a write map: a commit then writes no page itself, which
// made one-record transactions several times faster than pwrite-based
// commits (see the record-store benchmark). A write map makes the file as
// large as the map, so the map is kept close to the data: it starts at the
// file's size (at least kMinMapSize) and grows by half (at least
// kMinGrowStep, at most 1 GiB) when full, or ahead of a large transaction. Every byte of the map is reserved
// with posix_fallocate, so that a full disk is an error from the growth
// instead of a SIGBUS on a page fault.
constexpr size_t kMinMapSize = size_t(256) << 10;
constexpr size_t kMinGrowStep = size_t(1) << 20;
constexpr size_t kMaxGrowStep = size_t(1) << 30;
constexpr unsigned kEnvFlags = MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC | MDB_NOTLS | MDB_WRITEMAP;

size_t RoundUp64K(size_t n) { return (n + 0xFFFF) & ~size_t(0xFFFF); }

// Reserves the whole map in the file; 0 or an errno.
int Reserve(MDB_env* env, size_t size) {
    int fd = -1;
    mdb_env_get_fd(env, &fd);
    return ::posix_fallocate(fd, 0, off_t(size));
}

// Environments nobody holds stay open (unlocked) for a while, so that
// opening a file again costs a few system calls instead of a new map. A
// process holds many databases, each with a dozen such files, so as many are
// kept as the descriptor limit allows with room to spare: each takes two (our
// lock descriptor and LMDB's), and at most an eighth of the limit goes to them.
size_t IdleEnvLimit() {
    static const size_t limit = [] {
        struct rlimit files {};
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return size_t(1024);
        return std::clamp<size_t>(files.rlim_cur / 16, 32, 4096);
    }();
    return limit;
}

struct Registry {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<LmdbEnv>> envs;  // guarded by mutex
    std::list<std::shared_ptr<LmdbEnv>> idle;  // most recently released first; guarded by mutex
};

// Drops an entry the registry no longer keeps. One inherited through fork
// belongs to the parent's memory image: it is left alone, never closed.
void Drop(std::shared_ptr<LmdbEnv> env, std::vector<std::shared_ptr<LmdbEnv>>& toClose) {
    if (env->Pid() != ::getpid()) {
        new std::shared_ptr<LmdbEnv>(std::move(env));
        return;
    }
    toClose.push_back(std::move(env));
}

bool SameStat(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Registry& TheRegistry() {
    static Registry* registry = new Registry();  // never destroyed: tables may close at exit
    return *registry;
}

}  // namespace

LmdbEnv::~LmdbEnv() {
    if (m_env != nullptr) mdb_env_close(m_env);
    if (m_lockFd >= 0) ::close(m_lockFd);
}

int LmdbEnv::OpenDbi(const std::string& name, unsigned flags, MDB_dbi& dbi) {
    std::lock_guard<std::mutex> guard(m_dbiMutex);
    auto it = m_dbis.find(name);
    if (it != m_dbis.end()) {
        dbi = it->second;
        return 0;
    }
    MDB_dbi opened = 0;
    int rc;
    if (flags & MDB_CREATE) {
        rc = Write([&](MDB_txn* txn) { return mdb_dbi_open(txn, name.c_str(), flags, &opened); });
    } else {
        // An existing sub-database opens in a read transaction, whose commit
        // keeps the handle and writes nothing (so Close need not sync).
        std::shared_lock<std::shared_mutex> pages(pageLock);
        MDB_txn* txn = nullptr;
        rc = mdb_txn_begin(m_env, nullptr, MDB_RDONLY, &txn);
        if (rc == 0) {
            rc = mdb_dbi_open(txn, name.c_str(), flags, &opened);
            if (rc == 0) {
                rc = mdb_txn_commit(txn);
            } else {
                mdb_txn_abort(txn);
            }
        }
    }
    if (rc != 0) return rc;
    // Transactions begun before this handle existed cannot use it: make
    // every reader renew.
    generation.fetch_add(1, std::memory_order_release);
    m_dbis[name] = opened;
    dbi = opened;
    return 0;
}

int LmdbEnv::Commit(MDB_txn* txn) {
    std::unique_lock<std::shared_mutex> pages(pageLock);
    int rc = mdb_txn_commit(txn);
    generation.fetch_add(1, std::memory_order_release);
    if (rc == 0) m_dirty.store(true, std::memory_order_relaxed);
    return rc;
}

int LmdbEnv::GrowLocked(size_t room) {
    std::unique_lock<std::shared_mutex> pages(pageLock);
    MDB_envinfo info {};
    MDB_stat st {};
    mdb_env_info(m_env, &info);
    mdb_env_stat(m_env, &st);
    size_t used = (info.me_last_pgno + 1) * size_t(st.ms_psize);
    size_t step = std::min(std::max(m_mapSize / 2, kMinGrowStep), kMaxGrowStep);
    size_t grown = RoundUp64K(std::max(m_mapSize + step, used + room + step));
    int rc = mdb_env_set_mapsize(m_env, grown);
    if (rc == 0) {
        rc = Reserve(m_env, grown);
        if (rc != 0) {
            // Back to the reserved size, so that no page of the map lacks
            // its disk block.
            mdb_env_set_mapsize(m_env, m_mapSize);
        } else {
            m_mapSize = grown;
        }
    }
    generation.fetch_add(1, std::memory_order_release);
    return rc;
}

int LmdbEnv::EnsureRoomLocked(size_t room) {
    MDB_envinfo info {};
    MDB_stat st {};
    mdb_env_info(m_env, &info);
    mdb_env_stat(m_env, &st);
    size_t used = (info.me_last_pgno + 1) * size_t(st.ms_psize);
    if (used + room <= m_mapSize) return 0;
    return GrowLocked(room);
}

int LmdbEnv::Sync() {
    if (!m_dirty.exchange(false)) return 0;
    int rc = mdb_env_sync(m_env, 1);
    if (rc != 0) m_dirty.store(true);
    return rc;
}

std::shared_ptr<LmdbEnv> EnvRegistry::Acquire(const std::string& file, bool write, EnvResult& result) {
    Registry& reg = TheRegistry();
    std::vector<std::shared_ptr<LmdbEnv>> toClose;  // closed after the registry lock
    std::shared_ptr<LmdbEnv> acquired;
    {
        std::lock_guard<std::mutex> guard(reg.mutex);
        acquired = AcquireLocked(file, write, result, toClose);
    }
    toClose.clear();
    return acquired;
}

std::shared_ptr<LmdbEnv> EnvRegistry::AcquireLocked(const std::string& file, bool write, EnvResult& result,
                                                    std::vector<std::shared_ptr<LmdbEnv>>& toClose) {
    Registry& reg = TheRegistry();
    // The lock is taken on a descriptor of our own, before LMDB opens the
    // file: with a write map LMDB sets the file's size at open, which must
    // never happen under another process's feet.
    int lockFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (lockFd < 0 || ::fstat(lockFd, &st) != 0) {
        int e = errno;
        if (lockFd >= 0) ::close(lockFd);
        result = {e == ENOENT ? int(TTableFileMissing) : int(TTableIoError), e,
                  "cannot open [" + file + "]: " + EngineText(e)};
        return nullptr;
    }
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = reg.envs.find(key);
    if (it != reg.envs.end()) {
        LmdbEnv& env = *it->second;
        struct stat now {};
        // An idle environment is only taken up again while nobody else
        // (another process) has changed the file since it was released.
        bool stale = env.m_pid != ::getpid() ||
                     (env.m_idle && (::fstat(env.m_lockFd, &now) != 0 || now.st_nlink == 0 || !SameStat(now, env.m_idleStat)));
        if (stale) {
            if (env.m_idle) reg.idle.remove(it->second);
            Drop(std::move(it->second), toClose);
            reg.envs.erase(it);
            it = reg.envs.end();
        }
    }
    if (it != reg.envs.end()) {
        ::close(lockFd);
        LmdbEnv& env = *it->second;
        if (env.m_idle) {
            if (::flock(env.m_lockFd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
                result = {TTableInUse, errno, "table [" + file + "] is open in another process"};
                return nullptr;
            }
            env.m_exclusive = write;
            env.m_idle = false;
            reg.idle.remove(it->second);
        } else if (write && !env.m_exclusive) {
            if (::flock(env.m_lockFd, LOCK_EX | LOCK_NB) != 0) {
                result = {TTableInUse, errno, "table [" + file + "] is open in another process"};
                return nullptr;
            }
            env.m_exclusive = true;
        }
        ++env.m_refs;
        if (write) ++env.m_writers;
        return it->second;
    }

    if (::flock(lockFd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        int e = errno;
        ::close(lockFd);
        result = {TTableInUse, e, "table [" + file + "] is open in another process"};
        return nullptr;
    }
    auto env = std::make_shared<LmdbEnv>();
    env->m_lockFd = lockFd;
    env->m_path = file;
    env->m_dev = st.st_dev;
    env->m_ino = st.st_ino;
    env->m_pid = ::getpid();
    env->m_mapSize = RoundUp64K(std::max(kMinMapSize, size_t(st.st_size)));
    int rc = mdb_env_create(&env->m_env);
    if (rc == 0) rc = mdb_env_set_maxdbs(env->m_env, 64);
    if (rc == 0) rc = mdb_env_set_mapsize(env->m_env, env->m_mapSize);
    if (rc != 0) {
        result = {TTableIoError, rc, "cannot set up [" + file + "]: " + EngineText(rc)};
        return nullptr;
    }
    rc = mdb_env_open(env->m_env, file.c_str(), kEnvFlags, 0644);
    if (rc != 0) {
        bool damaged = rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED;
        result = {damaged ? int(TTableFileDamaged) : int(TTableIoError), rc,
                  "cannot open [" + file + "]: " + EngineText(rc)};
        return nullptr;
    }
    MDB_envinfo info {};
    mdb_env_info(env->m_env, &info);  // the map may be larger than asked (a file grown elsewhere)
    env->m_mapSize = info.me_mapsize;
    // A file whose blocks already cover its size was reserved when it grew;
    // walking its extents again would make opening cost more with size.
    struct stat now {};
    bool reserved = ::fstat(lockFd, &now) == 0 && size_t(now.st_size) >= env->m_mapSize &&
                    size_t(now.st_blocks) * 512 >= size_t(now.st_size);
    rc = reserved ? 0 : Reserve(env->m_env, env->m_mapSize);
    if (rc != 0) {
        result = {TTableIoError, rc, "cannot reserve space for [" + file + "]: " + EngineText(rc)};
        return nullptr;
    }
    env->m_exclusive = write;
    env->m_refs = 1;
    env->m_writers = write ? 1 : 0;
    reg.envs[key] = env;
    return env;
}

void EnvRegistry::Release(std::shared_ptr<LmdbEnv>& env, bool writer) {
    if (!env) return;
    Registry& reg = TheRegistry();
    std::shared_ptr<LmdbEnv> held = std::move(env);
    bool last;
    {
        std::lock_guard<std::mutex> guard(reg.mutex);
        --held->m_refs;
        if (writer) --held->m_writers;
        last = held->m_refs == 0;
    }
    if (!last) return;
    // Closing is one of the points where everything becomes durable; the
    // sync runs outside the registry lock (an Acquire meanwhile just takes
    // the environment up again).
    held->Sync();
    std::vector<std::shared_ptr<LmdbEnv>> toClose;
    {
        std::lock_guard<std::mutex> guard(reg.mutex);
        auto it = reg.envs.find(std::make_pair(held->m_dev, held->m_ino));
        if (held->m_refs == 0 && !held->m_idle && it != reg.envs.end() && it->second == held) {
            struct stat now {};
            if (::fstat(held->m_lockFd, &now) == 0 && now.st_nlink > 0) {
                ::flock(held->m_lockFd, LOCK_UN);
                held->m_idleStat = now;
                held->m_idle = true;
                held->m_exclusive = false;
                held->nextRecordId = 0;  // read again from the file when next used
                reg.idle.push_front(held);
                while (reg.idle.size() > IdleEnvLimit()) {
                    std::shared_ptr<LmdbEnv> old = reg.idle.back();
                    reg.idle.pop_back();
                    reg.envs.erase(std::make_pair(old->m_dev, old->m_ino));
                    Drop(std::move(old), toClose);
                }
            } else {
                reg.envs.erase(it);
                Drop(held, toClose);
            }
        }
    }
    held.reset();
    toClose.clear();
}

bool EnvRegistry::IsOpen(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    auto it = reg.envs.find(std::make_pair(st.st_dev, st.st_ino));
    return it != reg.envs.end() && it->second->m_pid == ::getpid() && it->second->m_refs > 0;
}

void EnvRegistry::Forget(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    Registry& reg = TheRegistry();
    std::vector<std::shared_ptr<LmdbEnv>> toClose;
    {
        std::lock_guard<std::mutex> guard(reg.mutex);
        auto it = reg.envs.find(std::make_pair(st.st_dev, st.st_ino));
        if (it == reg.envs.end() || it->second->m_refs > 0) return;
        if (it->second->m_idle) reg.idle.remove(it->second);
        Drop(std::move(it->second), toClose);
        reg.envs.erase(it);
    }
}

std::string EngineText(int rc) { return mdb_strerror(rc); }

int SyncParentDir(const std::string& file) {
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

}  // namespace I2::RecStore
