#pragma once
// Levelled debug logging.
//
// One process-wide log: lines go to standard error, or to a file the host
// names. The host sets the level; callers test getDebugLevel() against a
// line's threshold before formatting it (-1 always, 0 notable events, up to
// 7 per-record tracing), then call Debug().
#include <cstdarg>
#include <string>

#include "platform/base/CKoError.h"

namespace I2 {

class EvDebug {
public:
    EvDebug() = default;
    virtual ~EvDebug() = default;

    int getDebugLevel() const;
    // Writes one line: "<function> <formatted text>". A line written by
    // several threads at once is never interleaved with another.
    void Debug(const char* function, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void VDebug(const char* function, const char* format, va_list args) const;

    // Host settings. An empty path sends the lines back to standard error; a
    // log file is appended to, made with mode 0600 when missing, and never
    // opened through a link.
    static void SetDebugLevel(int level);
    static CKoError SetLogFile(const std::string& path);
};

// The function name a line carries: the whole signature from level 2 up,
// nothing below, where lines stay short.
inline const char* LogFn(const EvDebug& log, const char* signature) {
    return log.getDebugLevel() > 1 ? signature : "";
}

namespace Utils {

// The levelled logger each major object holds.
class DbgLogger : public EvDebug {
public:
    DbgLogger() = default;

private:
    [[maybe_unused]] int32_t m_instance = 1;  // the default log instance; one log per process today
};

}  // namespace Utils

// Debug base of the path matcher: a prefix and a levelled debug call.
class OXTDebuggable {
public:
    OXTDebuggable() = default;
    virtual ~OXTDebuggable() = default;

    void setDebugPrefix(const char* prefix) { m_prefix = prefix ? prefix : ""; }
    const std::string& getDebugPrefix() const { return m_prefix; }
    // Written when the process-wide level reaches `level`.
    virtual void debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    std::string m_prefix;
    EvDebug m_log;
};

}  // namespace I2
