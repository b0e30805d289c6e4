/*
 * Builds, extends and prints the detail record behind a CKoError. ErrorErrNo creates an error with
 * status -1 and a new record holding the number, the formatted message and the first location;
 * Push appends later locations and notes; AsString renders them. Success carries no record, so
 * each method checks m_detail first.
 */
#include "platform/base/CKoError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace I2 {

namespace {

std::string VFormat(const char* format, va_list args) {
    if (format == nullptr) return std::string();
    va_list copy;
    va_copy(copy, args);
    // vsnprintf consumes the list, so the length is measured on a copy and the original is kept
    // for the write.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    // size + 1 lets vsnprintf write its terminator into the string's own trailing NUL slot.
    vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

const char* BaseName(const char* path) {
    const char* slash = path ? strrchr(path, '/') : nullptr;
    // "src/a/b.cpp" gives "b.cpp"; a path without '/' is returned whole, and null becomes "".
    return slash ? slash + 1 : (path ? path : "");
}

}  // namespace

namespace {

// Not behind a static's guard, which a child could find held for ever by a
// thread of its parent.
const std::vector<FXCodeLocation> g_noLocations;

}  // namespace

const std::vector<FXCodeLocation>& CKoError::GetLocations() const {
    return m_detail ? m_detail->locations : g_noLocations;
}

CKoError& CKoError::Push(const FXCodeLocation& location) {
    if (m_detail) m_detail->locations.push_back(location);
    return *this;
}

CKoError& CKoError::Push(const FXCodeLocation& location, const char* format, ...) {
    if (!m_detail) return *this;
    m_detail->locations.push_back(location);
    va_list args;
    va_start(args, format);
    m_detail->notes.push_back(VFormat(format, args));
    va_end(args);
    return *this;
}

std::string CKoError::AsString() const {
    if (!IsError()) return "success";
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string&&.
    std::string out = "error ";
    out += std::to_string(m_detail->errNo);
    out += ": ";
    out += m_detail->message;
    for (const std::string& note : m_detail->notes) {
        out += "; ";
        out += note;
    }
    if (!m_detail->locations.empty()) {
        out += " [at ";
        // Locations print in push order, e.g. "error 22: bad key; retry [at a.cpp:10 <-
        // b.cpp:20]".
        for (size_t i = 0; i < m_detail->locations.size(); ++i) {
            if (i) out += " <- ";
            out += BaseName(m_detail->locations[i].unit);
            out += ":";
            out += std::to_string(m_detail->locations[i].line);
        }
        out += "]";
    }
    return out;
}

CKoError FXErrorUtil::ErrorErrNo(const FXCodeLocation& location, int code, const char* format, ...) {
    CKoError err;
    err.m_status = -1;
    err.m_detail = std::make_shared<FXErrorPrivate>();
    err.m_detail->errNo = code;
    va_list args;
    va_start(args, format);
    err.m_detail->message = VFormat(format, args);
    va_end(args);
    err.m_detail->locations.push_back(location);
    return err;
}

}  // namespace I2
