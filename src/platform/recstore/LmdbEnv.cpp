#include "platform/recstore/LmdbEnv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/recstore/CTreeRecordBase.h"

namespace I2::RecStore {

namespace {

// The map of a new environment: twice the file, at least 64 MiB. The map is
// address space only (no write map), so the file keeps the size of its data.
constexpr size_t kMinMapSize = size_t(64) << 20;
constexpr size_t kMaxGrowStep = size_t(1) << 30;
constexpr unsigned kEnvFlags = MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC | MDB_NOTLS;

struct Registry {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<LmdbEnv>> envs;  // guarded by mutex
};

Registry& TheRegistry() {
    static Registry* registry = new Registry();  // never destroyed: tables may close at exit
    return *registry;
}

size_t RoundUpMiB(size_t n) { return (n + (size_t(1) << 20) - 1) & ~((size_t(1) << 20) - 1); }

}  // namespace

LmdbEnv::~LmdbEnv() {
    if (m_env != nullptr) mdb_env_close(m_env);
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

int LmdbEnv::GrowLocked() {
    std::unique_lock<std::shared_mutex> pages(pageLock);
    size_t step = m_mapSize < kMaxGrowStep ? m_mapSize : kMaxGrowStep;
    int rc = mdb_env_set_mapsize(m_env, m_mapSize + step);
    if (rc == 0) m_mapSize += step;
    generation.fetch_add(1, std::memory_order_release);
    return rc;
}

int LmdbEnv::Sync() {
    if (!m_dirty.exchange(false)) return 0;
    int rc = mdb_env_sync(m_env, 1);
    if (rc != 0) m_dirty.store(true);
    return rc;
}

std::shared_ptr<LmdbEnv> EnvRegistry::Acquire(const std::string& file, bool write, EnvResult& result) {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        result = {errno == ENOENT ? int(TTableFileMissing) : int(TTableIoError), errno,
                  "cannot stat [" + file + "]: " + EngineText(errno)};
        return nullptr;
    }
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = reg.envs.find(key);
    if (it != reg.envs.end() && it->second->m_pid != ::getpid()) {
        // Inherited through fork: the parent's environment is not ours to use
        // or to close (closing would unmap memory the parent's copy describes).
        new std::shared_ptr<LmdbEnv>(std::move(it->second));
        reg.envs.erase(it);
        it = reg.envs.end();
    }
    if (it != reg.envs.end()) {
        LmdbEnv& env = *it->second;
        if (write && !env.m_exclusive) {
            int fd = -1;
            mdb_env_get_fd(env.m_env, &fd);
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                result = {TTableInUse, errno, "table [" + file + "] is open in another process"};
                return nullptr;
            }
            env.m_exclusive = true;
        }
        ++env.m_refs;
        if (write) ++env.m_writers;
        return it->second;
    }

    auto env = std::make_shared<LmdbEnv>();
    env->m_path = file;
    env->m_dev = st.st_dev;
    env->m_ino = st.st_ino;
    env->m_pid = ::getpid();
    env->m_mapSize = RoundUpMiB(std::max(kMinMapSize, size_t(st.st_size) * 2));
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
    int fd = -1;
    mdb_env_get_fd(env->m_env, &fd);
    if (::flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        result = {TTableInUse, errno, "table [" + file + "] is open in another process"};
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
    std::shared_ptr<LmdbEnv> last;
    {
        std::lock_guard<std::mutex> guard(reg.mutex);
        --env->m_refs;
        if (writer) --env->m_writers;
        if (env->m_refs == 0) {
            auto it = reg.envs.find(std::make_pair(env->m_dev, env->m_ino));
            if (it != reg.envs.end() && it->second == env) reg.envs.erase(it);
            last = env;
        }
    }
    env.reset();
    if (last) {
        // Closing is one of the points where everything becomes durable.
        last->Sync();
    }
}

bool EnvRegistry::IsOpen(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    auto it = reg.envs.find(std::make_pair(st.st_dev, st.st_ino));
    return it != reg.envs.end() && it->second->m_pid == ::getpid();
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
