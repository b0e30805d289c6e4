/*
 * Returns a realm-set number unchanged as its realm-set id.
 */
#include "platform/idxutil/RealmSetIdMapper.h"

namespace I2::Utils {

uint32_t RealmSetIdMapper::numberToId(uint32_t realmSetNumber) { return realmSetNumber; }

}  // namespace I2::Utils
