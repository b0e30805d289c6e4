#pragma once
// Application types with rules of their own.
#include <cstdint>

namespace I2 {

// Whether archive files of this application type, once aged, stay listed with
// the time they were aged (the job view's delayed-aging list) instead of
// counting as gone at once.
bool isDelayedAgingAppType(int32_t appType);

}  // namespace I2
