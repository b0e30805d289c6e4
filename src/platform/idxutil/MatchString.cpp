/*
 * Compares two texts byte by byte, or, when case-insensitive, after folding only the ASCII letters
 * A-Z to lower case.
 */
#include "platform/idxutil/MatchString.h"

namespace I2::Utils {

namespace {

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

bool MatchString(const std::string& a, const std::string& b, bool caseSensitive) {
    // Folding never changes length, so texts of different sizes can never match.
    if (a.size() != b.size()) return false;
    if (caseSensitive) return a == b;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

}  // namespace I2::Utils
