#pragma once
// RangeRecheckSource: what the range searches of the bucketed file-system
// accelerators (FsSearchAccelerators.h) read to recheck the versions of a
// boundary bucket. An accelerator files a version under a coarse key only, so
// the exact value comes from the records of the view that fed it; the view
// hands the search this interface rather than itself, which keeps the
// accelerators below the views.
//
// Every read gives the value the accelerator's key was made from, in the
// unit of the search's bounds (seconds or bytes). `found` is false, with
// success, when the version or the record holding the value is not there: the
// search then does not select the version. Any other failed read is returned.
#include <cstdint>

#include "platform/base/CKoError.h"

namespace I2 {

class RangeRecheckSource {
public:
    virtual ~RangeRecheckSource() = default;

    // The version record's ModTime.
    virtual CKoError RecheckModTime(uint64_t versionId, uint64_t& time, bool& found) = 0;
    // The version record's AppSize.
    virtual CKoError RecheckAppSize(uint64_t versionId, uint64_t& size, bool& found) = 0;
    // The StartTime of the job that deleted the version (its DeathImage).
    virtual CKoError RecheckDeletionTime(uint64_t versionId, uint64_t& time, bool& found) = 0;
    // The time a day-keyed prefix of "prefixnumkeys" files for the version,
    // from its metadata (KEY_PREFIX::CHANGE_TIME, ACCESS_TIME or CREATE_TIME).
    virtual CKoError RecheckMetadataTime(uint16_t prefix, uint64_t versionId, uint64_t& time, bool& found) = 0;
};

}  // namespace I2
