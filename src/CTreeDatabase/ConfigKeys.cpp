/*
 * Builds a constant table from the I2_CONFIG_KEYS list, pairing each key's "CONFIGID_" name with
 * its value and ending with a DUMMY_LAST_CONFIG_KEY row. The table is handed out with its row
 * count.
 */
#include "CTreeDatabase/ConfigKeys.h"

namespace I2 {

namespace {

#define I2_CONFIG_KEY_ROW(key) {"CONFIGID_" #key, CONFIGID_##key},
constexpr ConfigKeyName kConfigKeyTable[] = {
    I2_CONFIG_KEYS(I2_CONFIG_KEY_ROW)
    {"DUMMY_LAST_CONFIG_KEY", DUMMY_LAST_CONFIG_KEY},
};
#undef I2_CONFIG_KEY_ROW

}  // namespace

const ConfigKeyName* GetConfigKeyTable(size_t& count) {
    count = sizeof(kConfigKeyTable) / sizeof(kConfigKeyTable[0]);
    return kConfigKeyTable;
}

}  // namespace I2
