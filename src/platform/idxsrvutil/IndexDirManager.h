#pragma once
// Directories for index work: the index temporary directory, the client the
// host works for, and the name of a view's run-time sub-directory.
#include <string>

#include "platform/base/CKoError.h"
#include "platform/base/Mutex.h"
#include "platform/base/ProcessLocal.h"

namespace I2 {

// Name of the run-time sub-directory of a view directory (directory-tree
// cache file, extent bitmaps).
inline constexpr char RUNTIME_DIR[] = "runtime";

// The client the host works for. The host sets it; until then it is empty.
class OXPI_Focus {
public:
    // The name as the host set it. The flag is kept for callers; both forms
    // give the same name.
    static std::string getFocusClientName(bool qualified);
    static void setFocusClientName(const std::string& name);
};

class IndexDirManager {
public:
    static IndexDirManager& Instance();

    // The host names the base of the index temporary directory; an empty
    // name returns to the default, a private directory (mode 0700) that the
    // process makes on first use under TMPDIR (when it names a directory, else
    // under the system temporary directory) and removes at exit when it is
    // empty. A child process keeps the name the host set; its default is one
    // of its own, so that its exit never removes its parent's.
    void SetIndexTempDir(const std::string& directory);

    // directory receives the index temporary directory of a client: the base
    // joined with the client name (the base itself for an empty name). A
    // client name must be one plain path component, else EINVAL. With create,
    // missing directories are made with mode 0700; without it, a missing one
    // is ENOENT. A name that exists but is not a directory is ENOTDIR.
    // The engine type does not change the directory.
    CKoError GetIndexTempDir(const std::string& clientName, int engineType, std::string& directory, bool create);

    IndexDirManager(const IndexDirManager&) = delete;
    IndexDirManager& operator=(const IndexDirManager&) = delete;

private:
    IndexDirManager();
    ~IndexDirManager();

    static IndexDirManager s_instance;

    // Held by fork() around its copy (ForkGuard.h), so that a child keeps the
    // host's name whole; a leaf: nothing under it takes another lock.
    ProcessMutex m_mutex;
    std::string m_hostDir GUARDED_BY(m_mutex);  // empty: the default
    // Made on first use, by each process for itself.
    ProcessLocal<std::string> m_defaultDir GUARDED_BY(m_mutex);
};

}  // namespace I2
