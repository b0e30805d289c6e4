// Compaction and split of the structured-object view.
#include "CTreeDatabase/TableView/TableView.h"

#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;

// Not built yet: both refuse, writing nothing, so a host never takes an
// empty destination for a compacted copy.
CKoError TableView::Compact(const std::string& destination, Utils::BitMappedValue&, const Utils::BitMappedValue&,
                            const std::set<uint32_t>&, bool&, bool) {
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                   "Compaction of a structured-object view into [%s] is not supported",
                                   destination.c_str());
}

CKoError TableView::SplitTables(const std::string& destination, const Utils::BitMappedValue&, bool&) {
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                   "Split of a structured-object view into [%s] is not supported",
                                   destination.c_str());
}

}  // namespace I2
