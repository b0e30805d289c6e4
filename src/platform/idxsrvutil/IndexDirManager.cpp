#include "platform/idxsrvutil/IndexDirManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/ErrorCodes.h"
#include "platform/base/ForkGuard.h"

namespace I2 {

namespace {

// A setting fork() copies whole (ForkGuard.h); a leaf.
constinit ProcessMutex g_focusMutex;
std::string g_focusClient GUARDED_BY(g_focusMutex);
[[maybe_unused]] const bool g_focusHeldAcrossFork = HoldAcrossFork(g_focusMutex);

bool isPlainComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Makes the directory when asked and missing; checks that what is there is a directory.
CKoError ensureDirectory(const std::string& path, bool create, bool followLinks) {
    struct stat st {};
    int rc = followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    if (rc != 0 && errno == ENOENT && create) {
        if (mkdir(path.c_str(), 0700) == 0) return CKoError::Success();
        if (errno != EEXIST) {
            int e = errno;
            return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot create directory [%s]: %s", path.c_str(), strerror(e));
        }
        rc = followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    }
    if (rc != 0) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot use directory [%s]: %s", path.c_str(), strerror(e));
    }
    if (!S_ISDIR(st.st_mode)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ENOTDIR, "Not a directory [%s]", path.c_str());
    }
    return CKoError::Success();
}

// Where the default index temporary directory goes: TMPDIR when it names a
// directory, else the system's temporary directory, as the C library's own
// temporary files choose (and, like them, not TMPDIR in a set-id process).
std::string systemTempBase() {
    const char* fromEnv = secure_getenv("TMPDIR");
    struct stat st {};
    if (fromEnv != nullptr && fromEnv[0] != '\0' && stat(fromEnv, &st) == 0 && S_ISDIR(st.st_mode)) {
        return fromEnv;
    }
    return P_tmpdir;
}

}  // namespace

std::string OXPI_Focus::getFocusClientName(bool /*qualified*/) {
    MutexLock guard(g_focusMutex);
    return g_focusClient;
}

void OXPI_Focus::setFocusClientName(const std::string& name) {
    MutexLock guard(g_focusMutex);
    g_focusClient = name;
}

// Made when the library loads, not at a first call that another thread may
// be in the middle of when a child is made.
IndexDirManager IndexDirManager::s_instance;

IndexDirManager& IndexDirManager::Instance() { return s_instance; }

IndexDirManager::IndexDirManager() { (void)HoldAcrossFork(m_mutex); }

// Runs at the exit of every process, a child's too: each removes the default
// directory it made itself, never one it inherited.
IndexDirManager::~IndexDirManager() NO_THREAD_SAFETY_ANALYSIS {
    const std::string& dir = m_defaultDir.Get();
    if (dir.empty()) return;
    // Only empty directories go: spill files of live sets are not ours to remove.
    std::string client = OXPI_Focus::getFocusClientName(false);
    if (isPlainComponent(client)) (void)rmdir((dir + "/" + client).c_str());
    (void)rmdir(dir.c_str());
}

void IndexDirManager::SetIndexTempDir(const std::string& directory) {
    MutexLock guard(m_mutex);
    m_hostDir = directory;
}

CKoError IndexDirManager::GetIndexTempDir(const std::string& clientName, int /*engineType*/, std::string& directory,
                                          bool create) {
    if (!clientName.empty() && !isPlainComponent(clientName)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                       "Client name [%s] is not a plain directory name", clientName.c_str());
    }
    std::string base;
    {
        MutexLock guard(m_mutex);
        if (!m_hostDir.empty()) {
            base = m_hostDir;
            CKoError err = ensureDirectory(base, create, true);
            if (err.IsError()) return err.Push(FX_LOC);
        } else {
            std::string& defaultDir = m_defaultDir.Get();
            if (defaultDir.empty()) {
                if (!create) {
                    return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kNotFound,
                                                   "Index temporary directory not made yet");
                }
                std::string tmpl = systemTempBase() + "/i2index-XXXXXX";
                if (mkdtemp(tmpl.data()) == nullptr) {
                    int e = errno;
                    return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot create directory [%s]: %s", tmpl.c_str(),
                                                   strerror(e));
                }
                defaultDir = tmpl;
            }
            base = defaultDir;
        }
    }
    std::string path = clientName.empty() ? base : base + "/" + clientName;
    if (!clientName.empty()) {
        CKoError err = ensureDirectory(path, create, false);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    directory = path;
    return CKoError::Success();
}

}  // namespace I2
