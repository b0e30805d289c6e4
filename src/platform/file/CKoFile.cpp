/*
 * Wraps one POSIX descriptor, m_fd, where -1 means no file is open, together with the name used in
 * error messages. Open and Adopt install a descriptor, closing any previous one. Read, ReadAt and
 * Write loop over the system calls in pieces of at most 1 GiB and retry on EINTR, while Seek,
 * Tell, Size and IsEOF go through lseek and fstat. Each method that needs a descriptor returns
 * EBADF through NotOpen when none is held. Copy joins these to ReplaceFileDurably, streaming a
 * source file into a temporary that then replaces the target.
 */
#include "platform/file/CKoFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/ErrorCodes.h"
#include "platform/file/DurableFile.h"

namespace I2 {

CKoFile::~CKoFile() {
    if (m_fd >= 0) ::close(m_fd);
}

CKoError CKoFile::NotOpen(const FXCodeLocation& location) const {
    return FXErrorUtil::ErrorErrNo(location, EBADF, "File [%s] is not open", m_name.c_str());
}

// The old descriptor is closed before the new open is tried, so a failed open leaves the object
// with no file.
CKoError CKoFile::Open(const std::string& name, int flags, int mode) {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // The name is set even when the open fails, so later NotOpen errors name the file that was
    // tried.
    m_name = name;
    int fd;
    do {
        // The mode is masked with 0600: 0644 and 0755 become 0600, 0444 becomes 0400; the umask
        // can still clear bits when the file is created.
        fd = ::open(name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode & Utils::kPrivateFileMode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot open file [%s] (flags 0x%x): %s", name.c_str(), flags,
                                       strerror(e));
    }
    m_fd = fd;
    return CKoError::Success();
}

void CKoFile::Adopt(int fd, const std::string& name) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
    m_name = name;
}

CKoError CKoFile::Open(const std::string& name, int flags, int mode, int options) {
    // Any nonzero options value is rejected before anything is closed or opened.
    if (options != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Unknown open options 0x%x for file [%s]",
                                       options, name.c_str());
    }
    return Open(name, flags, mode);
}

namespace {

// Repeats one read(2)-like call, `call(done, step)` for at most `step` bytes
// `done` bytes into the request, until n bytes came or the file ended; one
// call moves at most about 2 GiB on Linux. Returns 0 or the errno.
template <typename Call>
int ReadLoop(uint64_t n, uint64_t& done, Call&& call) {
    done = 0;
    while (done < n) {
        // Each call is capped at 1 GiB, so the count fits size_t and one call's limit: a 3 GiB
        // request takes at least three calls.
        size_t step = static_cast<size_t>(std::min<uint64_t>(n - done, 1u << 30));
        ssize_t r = call(done, step);
        if (r < 0) {
            if (errno == EINTR) continue;
            // The errno is returned while done still holds the bytes read before the failure,
            // which the callers pass out through got.
            return errno;
        }
        // A zero return is end of file: the loop stops and the short count is a success, not an
        // error.
        if (r == 0) break;
        done += static_cast<uint64_t>(r);
    }
    return 0;
}

}  // namespace

CKoError CKoFile::Read(void* buffer, uint64_t n, uint64_t* got) {
    if (got) *got = 0;
    if (m_fd < 0) return NotOpen(FX_LOC);
    char* out = static_cast<char*>(buffer);
    uint64_t done = 0;
    int e = ReadLoop(n, done, [&](uint64_t at, size_t step) { return ::read(m_fd, out + at, step); });
    if (got) *got = done;
    if (e != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot read %llu bytes from file [%s]: %s",
                                       static_cast<unsigned long long>(n), m_name.c_str(), strerror(e));
    }
    return CKoError::Success();
}

CKoError CKoFile::ReadAt(offset at, void* buffer, uint64_t n, uint64_t* got) {
    if (got) *got = 0;
    if (m_fd < 0) return NotOpen(FX_LOC);
    char* out = static_cast<char*>(buffer);
    uint64_t done = 0;
    int e = ReadLoop(n, done, [&](uint64_t from, size_t step) {
        // Each piece is read at at + from, so the descriptor's position never moves: with at 100
        // and a first piece of 1 GiB, the second starts at 100 + 2^30.
        return ::pread(m_fd, out + from, step, static_cast<off_t>(at + static_cast<offset>(from)));
    });
    if (got) *got = done;
    if (e != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot read %llu bytes at %lld from file [%s]: %s",
                                       static_cast<unsigned long long>(n), static_cast<long long>(at),
                                       m_name.c_str(), strerror(e));
    }
    return CKoError::Success();
}

CKoError CKoFile::Write(const void* data, uint64_t n, uint64_t* written) {
    uint64_t done = 0;
    if (written) *written = 0;
    if (m_fd < 0) return NotOpen(FX_LOC);
    const char* in = static_cast<const char*>(data);
    while (done < n) {
        size_t step = static_cast<size_t>(std::min<uint64_t>(n - done, 1u << 30));
        ssize_t r = ::write(m_fd, in + done, step);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            // On failure, written still reports the bytes already written, so a caller can tell
            // how far the file got.
            if (written) *written = done;
            return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot write %llu bytes to file [%s]: %s",
                                           static_cast<unsigned long long>(n), m_name.c_str(), strerror(e));
        }
        done += static_cast<uint64_t>(r);
    }
    if (written) *written = done;
    return CKoError::Success();
}

CKoError CKoFile::Seek(offset off, int whence, offset* newPosition) {
    if (m_fd < 0) return NotOpen(FX_LOC);
    // An unknown origin is refused here with kInvalidArgument and never reaches lseek.
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Bad seek origin %d for file [%s]", whence,
                                       m_name.c_str());
    }
    off_t r = ::lseek(m_fd, static_cast<off_t>(off), whence);
    if (r < 0) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot seek to %lld (origin %d) in file [%s]: %s",
                                       static_cast<long long>(off), whence, m_name.c_str(), strerror(e));
    }
    if (newPosition) *newPosition = static_cast<offset>(r);
    return CKoError::Success();
}

CKoError CKoFile::Tell(offset* position) {
    // An offset of 0 from SEEK_CUR moves nothing and yields the current position.
    CKoError err = Seek(0, SEEK_CUR, position);
    if (err.IsError()) return err.Push(FX_LOC);
    return err;
}

CKoError CKoFile::Size(offset* size) {
    if (m_fd < 0) return NotOpen(FX_LOC);
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot get the size of file [%s]: %s", m_name.c_str(),
                                       strerror(e));
    }
    if (size) *size = static_cast<offset>(st.st_size);
    return CKoError::Success();
}

CKoError CKoFile::IsEOF(bool* flag) {
    offset position = 0;
    offset size = 0;
    CKoError err = Tell(&position);
    // Size is asked only when Tell worked, so the first error is the one returned.
    if (!err.IsError()) err = Size(&size);
    if (err.IsError()) return err.Push(FX_LOC);
    // A position past the end, after a seek beyond it, also counts as end of file.
    if (flag) *flag = position >= size;
    return err;
}

CKoError CKoFile::Flush() {
    if (m_fd < 0) return NotOpen(FX_LOC);
    // fdatasync writes the data and only the metadata needed to read it back, such as the size.
    if (::fdatasync(m_fd) != 0) {
        int e = errno;
        // Descriptors that cannot be synced (pipes, some special files) hold nothing to make durable.
        if (e == EINVAL || e == EROFS) return CKoError::Success();
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot flush file [%s]: %s", m_name.c_str(), strerror(e));
    }
    return CKoError::Success();
}

CKoError CKoFile::Close() {
    if (m_fd < 0) return CKoError::Success();
    int fd = m_fd;
    // m_fd is cleared before close, so a second Close returns success and the destructor does not
    // close the number again.
    m_fd = -1;
    // The descriptor is gone after close(2) whatever it answers, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot close file [%s]: %s", m_name.c_str(), strerror(e));
    }
    return CKoError::Success();
}

CKoError CKoFile::Copy(const std::string& source, const std::string& target) {
    CKoFile in;
    CKoError err = in.Open(source, O_RDONLY, 0);
    if (err.IsError()) return err.Push(FX_LOC);
    struct stat st;
    if (::fstat(in.m_fd, &st) != 0) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot stat file [%s]: %s", source.c_str(), strerror(e));
    }
    struct stat existing;
    // stat follows links, so a target that is a link to the source, or another hard link to the
    // same file, is refused as well.
    if (::stat(target.c_str(), &existing) == 0 && existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Cannot copy [%s] onto itself [%s]",
                                       source.c_str(), target.c_str());
    }
    err = Utils::ReplaceFileDurably(target, [&in](CKoFile& out) {
        // With a 1 MiB buffer, Read returns fewer bytes only at end of file; got 0 ends the copy
        // with that Read's own result.
        std::vector<char> buffer(1 << 20);
        for (;;) {
            uint64_t got = 0;
            CKoError step = in.Read(buffer.data(), buffer.size(), &got);
            if (step.IsError() || got == 0) return step;
            step = out.Write(buffer.data(), got, nullptr);
            if (step.IsError()) return step;
        }
    });
    return err.Push(FX_LOC, "while copying [%s] to [%s]", source.c_str(), target.c_str());
}

}  // namespace I2
