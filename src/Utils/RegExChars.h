#pragma once
// Which characters make a name a wildcard pattern: '*', '[' and '?'.
#include <cstddef>
#include <string>

namespace I2 {

bool IsRegExChar(char c);
// Index of the first wildcard character of s, or std::string::npos.
size_t HasRegEx(const std::string& s);

}  // namespace I2
