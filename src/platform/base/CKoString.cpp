/*
 * Every change goes through Assign, which keeps either no storage or length + 1 bytes ending in
 * NUL; Format expands numbered placeholders from a list.
 */
#include "platform/base/CKoString.h"

#include <cstring>

namespace I2 {

CKoString::CKoString(const char* text) {
    if (text != nullptr) Assign(text, strlen(text));
}

CKoString::CKoString(const char* text, size_t length) {
    if (text != nullptr) Assign(text, length);
}

CKoString::CKoString(const std::string& text) { Assign(text.data(), text.size()); }

void CKoString::Assign(const char* text, size_t length) {
    // Empty text keeps no storage, so Length() is 0 and c_str() is "".
    if (length == 0) {
        m_chars.Free();
        return;
    }
    CAutoMemory<char> chars(length + 1);  // value-initialised: the NUL is there
    memcpy(chars.Ptr(), text, length);
    // The copy is built before the old storage is released, so text pointing into this string
    // stays readable.
    m_chars = std::move(chars);
}

const char* CKoString::c_str() const {
    const char* p = m_chars.Ptr_const();
    return p ? p : "";
}

CKoString& CKoString::operator+=(const CKoString& other) {
    if (other.IsEmpty()) return *this;
    // Joined in a std::string first, so appending a string to itself reads intact data.
    std::string joined = str();
    joined.append(other.c_str(), other.Length());
    Assign(joined.data(), joined.size());
    return *this;
}

bool CKoString::operator==(const CKoString& other) const {
    return Length() == other.Length() && memcmp(c_str(), other.c_str(), Length()) == 0;
}

CKoString CKoString::Format(const char* format, const std::vector<CKoString>& list) {
    if (format == nullptr) return CKoString();
    std::string out;
    const char* p = format;
    while (*p != '\0') {
        if (*p == '{') {
            const char* q = p + 1;
            size_t number = 0;
            bool digits = false;
            // The limit stops the number before it overflows; longer digit runs then fail the '}'
            // check and are copied literally.
            while (*q >= '0' && *q <= '9' && number < 1000000) {
                number = number * 10 + static_cast<size_t>(*q - '0');
                digits = true;
                ++q;
            }
            // With two arguments, "{2}" becomes list[1], while "{0}", "{3}" and "{x}" stay as
            // written.
            if (digits && *q == '}' && number >= 1 && number <= list.size()) {
                const CKoString& arg = list[number - 1];
                out.append(arg.c_str(), arg.Length());
                p = q + 1;
                continue;
            }
        }
        out.push_back(*p++);
    }
    return CKoString(out);
}

CKoString CKoString::FromInt(int64_t value) { return CKoString(std::to_string(value)); }

CKoString CKoString::FromUInt(uint64_t value) { return CKoString(std::to_string(value)); }

}  // namespace I2
