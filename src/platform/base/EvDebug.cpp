#include "platform/base/EvDebug.h"

#include <fcntl.h>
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
Mutex g_outMutex;
FILE* g_out GUARDED_BY(g_outMutex) = nullptr;  // null means standard error

// Opens the log for appending: an existing log goes on, a new one is private
// (0600); a link at the name is refused rather than followed.
CKoError OpenLog(const std::string& path, FILE*& out) {
    int fd = -1;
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
    out = fdopen(fd, "a");
    if (out == nullptr) {
        int e = errno;
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot open log file [%s]: %s", path.c_str(), strerror(e));
    }
    return err;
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
    MutexLock guard(g_outMutex);
    FILE* out = g_out ? g_out : stderr;
    if (function != nullptr && function[0] != '\0') {
        fprintf(out, "%s %s\n", function, text);
    } else {
        fprintf(out, "%s\n", text);
    }
    fflush(out);
}

void EvDebug::SetDebugLevel(int level) { g_level.store(level, std::memory_order_relaxed); }

CKoError EvDebug::SetLogFile(const std::string& path) {
    FILE* next = nullptr;
    if (!path.empty()) {
        CKoError err = OpenLog(path, next);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    MutexLock guard(g_outMutex);
    if (g_out != nullptr) fclose(g_out);
    g_out = next;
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
