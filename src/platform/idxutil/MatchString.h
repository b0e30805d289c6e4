#pragma once
// Whether two texts name the same thing: byte equality, or with
// caseSensitive false equality after folding ASCII letters A-Z to a-z (the
// same folding as the case-insensitive GetCRC32, so texts that match always
// hash alike).
#include <string>

namespace I2::Utils {

bool MatchString(const std::string& a, const std::string& b, bool caseSensitive);

}  // namespace I2::Utils
