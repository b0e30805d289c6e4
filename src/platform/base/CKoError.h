#pragma once
// The status value every fallible operation returns.
//
// Success is status 0 with no detail. An error has a negative status and a
// shared detail record: the error number (POSIX errno or one of the system's
// own codes such as 1001), the message and the code locations it passed
// through. Copies share the detail record, so returning an error is cheap.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace I2 {

// Where an error was created or forwarded. Owns nothing: the texts are the
// compiler's literals.
struct FXCodeLocation {
    const char* unit;       // source file name
    const char* signature;  // function signature text
    int32_t line;
};

// The location of the place that writes it.
#define FX_LOC ::I2::FXCodeLocation{__FILE__, __PRETTY_FUNCTION__, __LINE__}

struct FXErrorPrivate {
    int errNo = 0;
    std::string message;
    std::vector<FXCodeLocation> locations;
    std::vector<std::string> notes;  // texts added by Push(location, format, ...)
};

class [[nodiscard]] CKoError {
public:
    CKoError() = default;
    static CKoError Success() { return CKoError(); }

    bool IsError() const { return m_status < 0; }
    int32_t GetStatus() const { return m_status; }
    // The error number; 0 for success.
    int GetErrNo() const { return m_detail ? m_detail->errNo : 0; }
    // The message given when the error was created; empty for success.
    std::string GetMessage() const { return m_detail ? m_detail->message : std::string(); }
    const std::vector<FXCodeLocation>& GetLocations() const;

    // Appends the caller's location; returns this error so that callers can
    // write `return err.Push(FX_LOC);`. Pushing onto success does nothing.
    CKoError& Push(const FXCodeLocation& location);
    CKoError& Push(const FXCodeLocation& location, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // One line for logs: "error <n>: <message> [at unit:line <- ...]".
    std::string AsString() const;

private:
    friend class FXErrorUtil;
    int32_t m_status = 0;
    std::shared_ptr<FXErrorPrivate> m_detail;
};

class FXErrorUtil {
public:
    // An error carrying `code` as its error number and a printf-formatted message.
    static CKoError ErrorErrNo(const FXCodeLocation& location, int code, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static int GetErrNo(const CKoError& error) { return error.GetErrNo(); }
};

}  // namespace I2
