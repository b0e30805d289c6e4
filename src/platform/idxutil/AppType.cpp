#include "platform/idxutil/AppType.h"

namespace I2 {

namespace {

// Application types whose archive files other jobs may still reference for a
// while after aging.
constexpr int32_t kDelayedAgingAppTypes[] = {33, 64};

}  // namespace

bool isDelayedAgingAppType(int32_t appType) {
    for (int32_t t : kDelayedAgingAppTypes) {
        if (t == appType) return true;
    }
    return false;
}

}  // namespace I2
