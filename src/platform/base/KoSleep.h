#pragma once
// The platform sleep. One unit is one millisecond. Callers pass their source
// location, which appears in the trace line written at debug level 7.
#include <cstdint>

namespace I2 {

void KOSLEEP_InTeRnAl(uint32_t units, const char* file, int line);

}  // namespace I2

#define KOSLEEP(units) ::I2::KOSLEEP_InTeRnAl((units), __FILE__, __LINE__)
