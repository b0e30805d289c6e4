/*
 * Splits a view-component id at its last '_' and writes the two parts only after both are known to
 * be non-empty.
 */
#include "platform/idxutil/ViewComponentId.h"

#include "platform/base/ErrorCodes.h"

namespace I2::Utils {

CKoError DeMangleViewComponentId(const std::string& id, std::string* viewId, std::string* componentId) {
    size_t at = id.rfind('_');
    // For example "db_v1_c2" splits at 5 into "db_v1" and "c2"; "_x" and "x_" are refused.
    if (at == std::string::npos || at == 0 || at + 1 == id.size()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Invalid view component id [%s]",
                                       id.c_str());
    }
    if (viewId) *viewId = id.substr(0, at);
    if (componentId) *componentId = id.substr(at + 1);
    return CKoError::Success();
}

}  // namespace I2::Utils
