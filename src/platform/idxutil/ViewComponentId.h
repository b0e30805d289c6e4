#pragma once
// A view-component id names one component of one view of a database in a
// single string: "<view id>_<component id>". The split is at the last '_', so
// a view id may hold '_' and a component id may not.
#include <string>

#include "platform/base/CKoError.h"

namespace I2::Utils {

// Error 22 when the id has no '_' or either part is empty; the outputs
// (either may be null) are then left as they were.
CKoError DeMangleViewComponentId(const std::string& id, std::string* viewId, std::string* componentId);

}  // namespace I2::Utils
