/*
 * Creates private files exclusively and replaces or moves files by rename, syncing data and
 * directory entries so a finished change survives a crash. ReplaceFileDurably gets a temporary
 * beside the target from CreateTemporary, which uses CreateNewFile, lets the caller write into it,
 * then flushes, closes and renames it over the target and syncs the parent directory.
 * MoveFileDurably runs the same flush, rename and sync steps on a file that already exists. Errors
 * are CKoError values with the errno, and the first failure stops each sequence.
 */
#include "platform/file/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file/CKoFile.h"

namespace I2::Utils {

namespace {

// Temporary names tried before a replace gives up; only leftovers of
// crashed writers of the same process id can take one.
constexpr int kTempNameAttempts = 100;

// Shared by all threads; fetch_add gives each attempt its own number, so two threads of one
// process never build the same temporary name.
std::atomic<uint64_t> g_tempCounter{0};

CKoError SystemError(const FXCodeLocation& location, int code, const char* what, const std::string& path) {
    return FXErrorUtil::ErrorErrNo(location, code, "%s [%s]: %s", what, path.c_str(), std::strerror(code));
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "a/b/c" gives "a/b", "/x" gives "/", and a bare name gives ".", the current directory that
    // holds it.
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates a temporary file next to `path` under a name no other writer uses,
// so concurrent replaces of one file never share (or remove) a temporary.
CKoError CreateTemporary(const std::string& path, CKoFile& file) {
    CKoError err;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        const std::string temp =
            path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(g_tempCounter.fetch_add(1));
        err = CreateNewFile(temp, O_WRONLY, file);
        // Only EEXIST, a name left by an earlier writer, is worth another number; success or any
        // other error ends the search at once.
        if (err.GetErrNo() != EEXIST) return err.Push(FX_LOC);
    }
    return err.Push(FX_LOC);
}

// rename(2) with the library's error form.
CKoError Rename(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return CKoError::Success();
    const int code = errno;
    return FXErrorUtil::ErrorErrNo(FX_LOC, code, "Cannot rename [%s] to [%s]: %s", from.c_str(), to.c_str(),
                                   std::strerror(code));
}

}  // namespace

CKoError CreateNewFile(const std::string& path, int flags, int& fd) {
    fd = -1;
    int opened;
    do {
        opened = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) return SystemError(FX_LOC, errno, "Cannot create file", path);
    // The umask may have taken owner bits too; the mode is set exactly.
    if (::fchmod(opened, kPrivateFileMode) != 0) {
        const int code = errno;
        ::close(opened);
        ::unlink(path.c_str());
        return SystemError(FX_LOC, code, "Cannot set the mode of file", path);
    }
    fd = opened;
    return CKoError::Success();
}

CKoError CreateNewFile(const std::string& path, int flags, CKoFile& file) {
    int fd = -1;
    CKoError err = CreateNewFile(path, flags, fd);
    if (err.IsError()) return err.Push(FX_LOC);
    file.Adopt(fd, path);
    return err;
}

CKoError ReplaceFileDurably(const std::string& path, const std::string& bytes) {
    return ReplaceFileDurably(path, [&bytes](CKoFile& file) { return file.Write(bytes.data(), bytes.size(), nullptr); });
}

CKoError ReplaceFileDurably(const std::string& path, const std::function<CKoError(CKoFile&)>& write) {
    CKoFile file;
    CKoError err = CreateTemporary(path, file);
    if (err.IsError()) return err.Push(FX_LOC);
    const std::string temp = file.GetName();
    err = write(file);
    // Each step runs only if those before it succeeded, so err keeps the first failure.
    if (!err.IsError()) err = file.Flush();
    // Close reports what a deferred write-back failed on.
    CKoError closeErr = file.Close();
    if (!err.IsError()) err = closeErr;
    if (!err.IsError()) err = Rename(temp, path);
    if (err.IsError()) {
        // The old file, if any, stays whole.
        ::unlink(temp.c_str());
        return err.Push(FX_LOC, "while replacing [%s]", path.c_str());
    }
    // The rename has already taken effect, so a failed directory sync is returned while the target
    // already holds the new content.
    err = SyncParentDirectory(path);
    return err.Push(FX_LOC);
}

CKoError MoveFileDurably(const std::string& from, const std::string& path) {
    CKoFile file;
    CKoError err = file.Open(from, O_RDONLY | O_NOFOLLOW, 0);
    // fdatasync on the read-only descriptor still writes the file's data out, so the renamed file
    // is complete after a crash.
    if (!err.IsError()) err = file.Flush();
    if (!err.IsError()) err = file.Close();
    if (!err.IsError()) err = Rename(from, path);
    if (!err.IsError()) err = SyncParentDirectory(path);
    // When the two names lie in different directories, the old one's directory is synced too,
    // making the old name's disappearance durable.
    if (!err.IsError() && ParentOf(from) != ParentOf(path)) err = SyncParentDirectory(from);
    return err.Push(FX_LOC);
}

CKoError SyncDirectory(const std::string& directory) {
    int fd;
    do {
        fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return SystemError(FX_LOC, errno, "Cannot open directory", directory);
    const int rc = ::fsync(fd);
    // errno is taken before close, which could overwrite it.
    const int code = errno;
    ::close(fd);
    if (rc != 0) return SystemError(FX_LOC, code, "Cannot sync directory", directory);
    return CKoError::Success();
}

CKoError SyncParentDirectory(const std::string& path) {
    CKoError err = SyncDirectory(ParentOf(path));
    return err.Push(FX_LOC);
}

CKoError RemoveFileDurably(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        const int code = errno;
        // Nothing was removed, so there is nothing to sync.
        if (code == ENOENT) return CKoError::Success();
        return SystemError(FX_LOC, code, "Cannot remove file", path);
    }
    CKoError err = SyncParentDirectory(path);
    return err.Push(FX_LOC);
}

}  // namespace I2::Utils
