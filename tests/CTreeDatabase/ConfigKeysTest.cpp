/*
 * Checks the configuration key table against its constants: each entry's constant must read
 * CONFIGID_ plus its value, no value may appear twice, a DUMMY_LAST_CONFIG_KEY entry closes the
 * table, and a few fixed positions pin its order.
 */
#include "CTreeDatabase/ConfigKeys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace I2 {
namespace {

TEST(ConfigKeysTest, EveryConstantNamesItsOwnKeyInTableOrder) {
    size_t count = 0;
    const ConfigKeyName* table = GetConfigKeyTable(count);
    ASSERT_EQ(count, 163u);  // 162 keys and the end marker

    std::set<std::string> seen;
    // Stopping at i + 1 < count skips the end marker, whose constant has no CONFIGID_ prefix.
    for (size_t i = 0; i + 1 < count; ++i) {
        SCOPED_TRACE(table[i].constant);
        EXPECT_EQ(std::string(table[i].constant), std::string("CONFIGID_") + table[i].value);
        EXPECT_TRUE(seen.insert(table[i].value).second) << "key listed twice";
    }
    EXPECT_STREQ(table[count - 1].constant, "DUMMY_LAST_CONFIG_KEY");
    EXPECT_STREQ(table[count - 1].value, "DUMMY_LAST_CONFIG_KEY");

    // Anchors of the order the host shares.
    EXPECT_STREQ(table[0].value, "UPLOAD_RETRY_INTERVAL");
    EXPECT_STREQ(table[4].value, "ACCEL_MAX_MEM");
    EXPECT_STREQ(table[count - 2].value, "ACL_BACKWARD_COMPATIBILITY");
}

TEST(ConfigKeysTest, KeysTheLibraryReads) {
    EXPECT_STREQ(CONFIGID_ACCEL_MAX_MEM, "ACCEL_MAX_MEM");
    EXPECT_STREQ(CONFIGID_FAST_COMPACTION_MIN_PERCENT_SAVING, "FAST_COMPACTION_MIN_PERCENT_SAVING");
    EXPECT_STREQ(CONFIGID_REGEN_VGUIDS_FOR_OLD_ISSUES, "REGEN_VGUIDS_FOR_OLD_ISSUES");
}

}  // namespace
}  // namespace I2
