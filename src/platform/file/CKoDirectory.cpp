/*
 * Makes and removes directories with POSIX calls and std::filesystem, returning CKoError values
 * that carry the errno. Create walks the path's prefixes through MakeOne, which calls mkdir and
 * then forces the private mode through SetPrivateMode; an existing directory is accepted. Remove
 * checks the path without following links, optionally lists and deletes its entries, and ends with
 * rmdir unless only the contents were to go.
 */
#include "platform/file/CKoDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/base/ErrorCodes.h"
#include "platform/file/DurableFile.h"

namespace I2 {

namespace {

// stat follows links, so a symbolic link to a directory also counts as a directory here.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets the mode of a directory just made exactly, through a descriptor, so
// that a link put in its place meanwhile is not followed.
CKoError SetPrivateMode(const std::string& path) {
    int fd;
    do {
        // O_NOFOLLOW makes the open fail on a link at that name, so fchmod never changes a link's
        // target; EINTR only restarts the open.
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    int rc = fd < 0 ? -1 : ::fchmod(fd, Utils::kPrivateDirectoryMode);
    int e = errno;
    if (fd >= 0) ::close(fd);
    if (rc == 0) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot set the mode of directory [%s]: %s", path.c_str(), strerror(e));
}

CKoError MakeOne(const std::string& path) {
    if (::mkdir(path.c_str(), Utils::kPrivateDirectoryMode) == 0) {
        // The umask may have taken owner bits as well.
        CKoError err = SetPrivateMode(path);
        return err.Push(FX_LOC);
    }
    int e = errno;
    // EEXIST on a directory, whether already there or made meanwhile by another caller, is success
    // and leaves its mode alone; on anything else EEXIST is returned.
    if (e == EEXIST && IsDirectory(path)) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot create directory [%s]: %s", path.c_str(), strerror(e));
}

CKoError FromErrorCode(const FXCodeLocation& location, const std::error_code& ec, const char* what,
                       const std::string& path) {
    return FXErrorUtil::ErrorErrNo(location, ec.value(), "Cannot %s [%s]: %s", what, path.c_str(),
                                   ec.message().c_str());
}

}  // namespace

CKoError CKoDirectory::Create(const std::string& path, bool recursive) {
    if (path.empty()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Cannot create a directory with no name");
    }
    if (!recursive) {
        CKoError err = MakeOne(path);
        return err.Push(FX_LOC);
    }
    // Each prefix ending before a '/' is a parent to make first.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        // A doubled slash would only repeat the previous prefix, so "a//b" makes "a" once.
        if (path[pos - 1] == '/') continue;
        CKoError err = MakeOne(path.substr(0, pos));
        if (err.IsError()) return err.Push(FX_LOC);
    }
    CKoError err = MakeOne(path);
    return err.Push(FX_LOC);
}

CKoError CKoDirectory::Remove(const std::string& path, bool recursive, bool contentsOnly) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // symlink_status does not follow a link, so a link to a directory is refused with ENOTDIR
    // instead of having its target's contents removed.
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return FromErrorCode(FX_LOC, ec, "look up directory", path);
    if (!fs::is_directory(status)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ENOTDIR, "Cannot remove [%s]: not a directory", path.c_str());
    }
    if (contentsOnly && !recursive) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                       "Emptying directory [%s] needs a recursive removal", path.c_str());
    }
    if (recursive) {
        // Listed first, removed after: the listing does not change under the walk.
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        if (ec) return FromErrorCode(FX_LOC, ec, "list directory", path);
        for (const fs::path& entry : entries) {
            // remove_all deletes links themselves, not what they point to; the first failing entry
            // stops the walk and leaves the later entries in place.
            fs::remove_all(entry, ec);
            if (ec) return FromErrorCode(FX_LOC, ec, "remove", entry.string());
        }
        if (contentsOnly) return CKoError::Success();
    }
    // Without recursive, rmdir fails with ENOTEMPTY when the directory still holds entries.
    if (::rmdir(path.c_str()) != 0) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot remove directory [%s]: %s", path.c_str(), strerror(e));
    }
    return CKoError::Success();
}

}  // namespace I2
