/*
 * Both functions test against one set: '*', '[' and '?'.
 */
#include "Utils/RegExChars.h"

namespace I2 {

bool IsRegExChar(char c) { return c == '*' || c == '[' || c == '?'; }

size_t HasRegEx(const std::string& s) { return s.find_first_of("*[?"); }

}  // namespace I2
