#include "platform/recstore/OpeningDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace I2::RecStore {

namespace {

constexpr char kOpeningPrefix[] = "i2index-opening.";
constexpr int64_t kSweepSeconds = 600;
constexpr int64_t kBareSeconds = 60;
// Tries at making an opening directory that a sweep removed under a new
// opener (possible only in the moment before it holds its lock).
constexpr int kOpeningTries = 4;
constexpr char kLinkName[] = "table";
constexpr char kLockName[] = "table-lock";  // LMDB's name for the link's lock file

// The directory `name` in the root open as `rootFd`, open as `fd` and found
// to be this user's: removed when its lock file is a regular file nobody
// holds, or when it has none and is empty and old.
void SweepOne(int rootFd, const char* name, int fd, const struct stat& st) {
    struct stat lockStat {};
    if (::fstatat(fd, kLockName, &lockStat, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && int64_t(::time(nullptr)) - int64_t(st.st_ctime) >= kBareSeconds) {
            (void)::unlinkat(rootFd, name, AT_REMOVEDIR);  // fails unless empty
        }
        return;
    }
    // Anything but a regular file is no opener's: left alone. Opening a FIFO
    // would wait for a writer, and a device may do anything when opened.
    if (!S_ISREG(lockStat.st_mode)) return;
    // Should the name have been put to something else since, the open still
    // does not wait (O_NONBLOCK), and what it opened is told by its inode.
    const int lockFd = ::openat(fd, kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (lockFd < 0) return;
    struct stat opened {};
    // Held, no opener can take it up again: its names go.
    if (::fstat(lockFd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == lockStat.st_dev &&
        opened.st_ino == lockStat.st_ino && ::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
        (void)::unlinkat(fd, kLinkName, 0);
        (void)::unlinkat(fd, kLockName, 0);
        (void)::unlinkat(rootFd, name, AT_REMOVEDIR);
    }
    ::close(lockFd);
}

}  // namespace

void SweepOpeningDirectories(const char* root) {
    DIR* dir = ::opendir(root);
    if (dir == nullptr) return;
    const size_t prefix = sizeof kOpeningPrefix - 1;
    while (const struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, kOpeningPrefix, prefix) != 0) continue;
        // O_DIRECTORY refuses anything else before opening it.
        const int fd = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) SweepOne(::dirfd(dir), name, fd, st);
        ::close(fd);
    }
    ::closedir(dir);
}

void SweepOpeningDirectoriesWhenDue() {
    static std::atomic<int64_t> lastSweep{INT64_MIN};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t last = lastSweep.load(std::memory_order_relaxed);
    if ((last == INT64_MIN || now - last >= kSweepSeconds) &&
        lastSweep.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        for (const char* root : kOpeningRoots) SweepOpeningDirectories(root);
    }
}

int OpeningDirectory::Make(const char* root, int fd) {
    int rc = 0;
    for (int attempt = 0; attempt < kOpeningTries; ++attempt) {
        rc = TryMake(root, fd);
        if (rc == 0) return 0;
        const bool made = !m_path.empty();
        Remove();
        // A sweep took the directory for a dead opener's in the moment
        // before this one held its lock: made again.
        if (!made || (rc != ENOENT && rc != ESTALE)) break;
    }
    return rc;
}

std::string OpeningDirectory::LinkPath() const { return m_path + "/" + kLinkName; }

void OpeningDirectory::Remove() {
    if (!m_path.empty() && !m_maker.Inherited()) {
        (void)::unlink((m_path + "/" + kLinkName).c_str());
        (void)::unlink((m_path + "/" + kLockName).c_str());
        (void)::rmdir(m_path.c_str());
    }
    m_path.clear();
    // Closing a copy of the descriptor lets go of no lock: the lock belongs
    // to what every copy shares.
    if (m_lockFd >= 0) ::close(m_lockFd);
    m_lockFd = -1;
}

int OpeningDirectory::TryMake(const char* root, int fd) {
    std::string pattern = std::string(root) + "/" + kOpeningPrefix + std::to_string(::getpid()) + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return errno;
    m_path = pattern;
    m_lockFd = ::open((m_path + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_lockFd < 0) return errno;
    // A sweep holds its exclusive lock for a few calls: waited for.
    int rc;
    do {
        rc = ::flock(m_lockFd, LOCK_SH) == 0 ? 0 : errno;
    } while (rc == EINTR);
    if (rc != 0) return rc;
    struct stat st {};
    if (::fstat(m_lockFd, &st) != 0) return errno;
    if (st.st_nlink == 0) return ESTALE;  // removed before it was locked
    rc = ::posix_fallocate(m_lockFd, 0, off_t(kLockFileBytes));
    if (rc != 0) return rc;
    const std::string target = "/proc/self/fd/" + std::to_string(fd);
    return ::symlink(target.c_str(), LinkPath().c_str()) == 0 ? 0 : errno;
}

bool LockFileReserved(int lockFd) {
    struct stat st {};
    return lockFd < 0 || (::fstat(lockFd, &st) == 0 && size_t(st.st_size) == kLockFileBytes &&
                          size_t(st.st_blocks) * 512 >= kLockFileBytes);
}

}  // namespace I2::RecStore
