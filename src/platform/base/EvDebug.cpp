#include "platform/base/EvDebug.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/base/Mutex.h"
#include "platform/file/DurableFile.h"

namespace I2 {

namespace {

std::atomic<int> g_level{0};
// Keeps lines whole. A child takes one of its own (Mutex.h), never its copy
// of one a thread of its parent held at the fork: its lines then go to the
// log that was set when it was made.
constinit ProcessMutex g_outMutex;
int g_outFd GUARDED_BY(g_outMutex) = -1;  // -1 means standard error

// Opens the log for appending: an existing log goes on, a new one is private
// (0600); a link at the name is refused rather than followed.
CKoError OpenLog(const std::string& path, int& fd) {
    CKoError err = Utils::CreateNewFile(path, O_WRONLY | O_APPEND, fd);
    if (err.GetErrNo() == EEXIST) {
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            int e = errno;
            return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot open log file [%s]: %s", path.c_str(), strerror(e));
        }
        err = CKoError::Success();
    }
    if (err.IsError()) return err.Push(FX_LOC);
    return err;
}

// The whole line in one system call, nothing kept in a stream's buffer: a
// child made while a thread was in the middle of a line has no copy of it to
// write again, and lines from processes sharing the log (opened for
// appending) never interleave. A write cut short goes on from where it
// stopped; a failed one drops the line (a log has no one to report to).
void WriteLine(int fd, iovec* parts, int count) {
    while (count > 0) {
        const ssize_t n = ::writev(fd, parts, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        size_t done = size_t(n);
        while (count > 0 && done >= parts[0].iov_len) {
            done -= parts[0].iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts[0].iov_base = static_cast<char*>(parts[0].iov_base) + done;
            parts[0].iov_len -= done;
        }
    }
}

}  // namespace

int EvDebug::getDebugLevel() const { return g_level.load(std::memory_order_relaxed); }

void EvDebug::Debug(const char* function, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    VDebug(function, format, args);
    va_end(args);
}

void EvDebug::VDebug(const char* function, const char* format, va_list args) const {
    char stackBuf[1024];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(stackBuf, sizeof stackBuf, format, copy);
    va_end(copy);
    std::string heapBuf;
    const char* text = stackBuf;
    if (n >= static_cast<int>(sizeof stackBuf)) {
        heapBuf.resize(static_cast<size_t>(n));
        vsnprintf(heapBuf.data(), heapBuf.size() + 1, format, args);
        text = heapBuf.c_str();
    } else if (n < 0) {
        text = format;
    }
    iovec parts[4];
    int count = 0;
    auto add = [&](const char* bytes, size_t n) { parts[count++] = {const_cast<char*>(bytes), n}; };
    if (function != nullptr && function[0] != '\0') {
        add(function, strlen(function));
        add(" ", 1);
    }
    add(text, strlen(text));
    add("\n", 1);
    MutexLock guard(g_outMutex);
    WriteLine(g_outFd >= 0 ? g_outFd : STDERR_FILENO, parts, count);
}

void EvDebug::SetDebugLevel(int level) { g_level.store(level, std::memory_order_relaxed); }

CKoError EvDebug::SetLogFile(const std::string& path) {
    int next = -1;
    if (!path.empty()) {
        CKoError err = OpenLog(path, next);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    int previous;
    {
        MutexLock guard(g_outMutex);
        previous = g_outFd;
        g_outFd = next;
    }
    // Closed once no line can be going to it.
    if (previous >= 0) ::close(previous);
    return CKoError::Success();
}

void OXTDebuggable::debug(int level, const char* format, ...) {
    if (m_log.getDebugLevel() < level) return;
    va_list args;
    va_start(args, format);
    m_log.VDebug(m_prefix.c_str(), format, args);
    va_end(args);
}

}  // namespace I2
