#pragma once
// Realm-set numbers (kept in the archive-file records) and realm-set ids (the
// host's requests name realm sets by id).
#include <cstdint>

namespace I2::Utils {

class RealmSetIdMapper {
public:
    // Realm sets are numbered by their ids, so the mapping is the identity;
    // callers go through it so that requests and records compare like with like.
    static uint32_t numberToId(uint32_t realmSetNumber);
};

}  // namespace I2::Utils
