#pragma once
// The platform string: characters held in a CAutoMemory<char> with a
// terminating NUL. An empty string holds no storage, yet c_str() is "".
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/CAutoMemory.h"

namespace I2 {

class CKoString {
public:
    CKoString() = default;
    CKoString(const char* text);  // NOLINT: implicit on purpose, like std::string
    CKoString(const char* text, size_t length);
    CKoString(const std::string& text);  // NOLINT

    // Never null: "" when the string holds no characters.
    const char* c_str() const;
    operator const char*() const { return c_str(); }
    size_t Length() const { return m_chars.Size() ? m_chars.Size() - 1 : 0; }
    bool IsEmpty() const { return Length() == 0; }
    std::string str() const { return std::string(c_str(), Length()); }

    CKoString& operator+=(const CKoString& other);
    bool operator==(const CKoString& other) const;

    // The format with "{1}" replaced by list[0], "{2}" by list[1] and so on.
    // A placeholder whose number has no argument stays as written.
    static CKoString Format(const char* format, const std::vector<CKoString>& list);

    // One to four arguments of any text or integer type, in order.
    template <typename... Args>
        requires(sizeof...(Args) >= 1 && sizeof...(Args) <= 4)
    static CKoString Format(const char* format, const Args&... args) {
        return Format(format, std::vector<CKoString>{ArgText(args)...});
    }

    // The decimal text of an integer.
    static CKoString FromInt(int64_t value);
    static CKoString FromUInt(uint64_t value);

private:
    static CKoString ArgText(const CKoString& s) { return s; }
    static CKoString ArgText(const char* s) { return CKoString(s); }
    static CKoString ArgText(const std::string& s) { return CKoString(s); }
    template <typename T>
        requires std::is_integral_v<T>
    static CKoString ArgText(T value) {
        if constexpr (std::is_signed_v<T>) {
            return FromInt(static_cast<int64_t>(value));
        } else {
            return FromUInt(static_cast<uint64_t>(value));
        }
    }

    void Assign(const char* text, size_t length);

    CAutoMemory<char> m_chars;  // length + 1 bytes with the NUL, or none
};

}  // namespace I2
