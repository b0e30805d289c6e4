/*
 * Removes and renames files without syncing, and removes directories only when something is there.
 * safeRemove counts an already missing file as removed, safeRename refuses to overwrite an
 * existing target, and safeRmDir checks with CKoPath::Exists before handing the path to
 * CKoDirectory::Remove.
 */
#include "platform/file/SafeFileOps.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoPath.h"

namespace I2::Utils {

CKoError safeRemove(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return CKoError::Success();
    int e = errno;
    if (e == ENOENT) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot remove file [%s]: %s", path.c_str(), strerror(e));
}

CKoError safeRename(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the kernel fail with EEXIST instead of replacing an existing target.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return CKoError::Success();
    }
    int e = errno;
    // Only EINVAL and ENOSYS lead to the fallback; other errors, EEXIST included, are returned as
    // they came.
    if (e == EINVAL || e == ENOSYS) {
        // File systems without the no-replace form: check, then rename.
        if (CKoPath::Exists(to)) {
            e = EEXIST;
        } else if (::rename(from.c_str(), to.c_str()) == 0) {
            return CKoError::Success();
        } else {
            e = errno;
        }
    }
    return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot rename [%s] to [%s]: %s", from.c_str(), to.c_str(),
                                   strerror(e));
}

CKoError safeRmDir(const std::string& path, bool recursive, bool contentsOnly) {
    bool exists = false;
    CKoError err = CKoPath::Exists(path, exists);
    if (err.IsError()) return err.Push(FX_LOC);
    // A missing path is success, so a second removal is harmless; Exists uses lstat, so a dangling
    // link is passed on and Remove refuses it as not a directory.
    if (!exists) return CKoError::Success();
    err = CKoDirectory::Remove(path, recursive, contentsOnly);
    if (err.IsError()) return err.Push(FX_LOC);
    return err;
}

}  // namespace I2::Utils
