/*
 * Tests ConfigLoader, whose properties live in a static table filled by SetProperty and
 * LoadFromFile, emptied by RemoveProperty and ClearProperties, and read through GetProperty on any
 * instance. Integer reads accept decimal with surrounding spaces and a leading minus. On failure
 * they leave the output untouched and report ENOENT, EINVAL or ERANGE. File loads apply all lines
 * or none.
 */
#include "platform/idxutil/ConfigLoader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TestSupport.h"

namespace I2::Utils {
namespace {

class ConfigLoaderTest : public ::testing::Test {
protected:
    // The table is static and shared by all instances, so it is cleared after each test.
    void TearDown() override { ConfigLoader::ClearProperties(); }
};

TEST_F(ConfigLoaderTest, AbsentOrUnreadableValueLeavesPresetUntouched) {
    ConfigLoader::SetProperty("ACCEL_MAX_MEM", "1048576");
    ConfigLoader::SetProperty("HEX", "0x10");
    ConfigLoader::SetProperty("LEADING_ZERO", " 0100 ");
    ConfigLoader::SetProperty("NEGATIVE", "-5");
    ConfigLoader::SetProperty("BAD", "12abc");
    ConfigLoader::SetProperty("HUGE", "99999999999");
    ConfigLoader::SetProperty("EMPTY", "");
    struct Case {
        const char* key;
        int expected;
        int errNo;  // 0: success
    };
    // "0x10" is refused because only decimal is read; " 0100 " reads as decimal 100; "99999999999"
    // is outside int range; an empty value is EINVAL, not an absent one.
    const Case cases[] = {
        {"ACCEL_MAX_MEM", 1048576, 0}, {"HEX", -7, EINVAL}, {"LEADING_ZERO", 100, 0}, {"NEGATIVE", -5, 0},      {"MISSING", -7, ENOENT},
        {"BAD", -7, EINVAL},           {"HUGE", -7, ERANGE}, {"EMPTY", -7, EINVAL},
    };
    for (const Case& c : cases) {
        int out = -7;
        // With an empty default, a missing key gives ENOENT and leaves out unchanged.
        CKoError err = ConfigLoader().GetProperty(c.key, "", out);
        EXPECT_EQ(c.expected, out) << c.key;
        EXPECT_EQ(c.errNo, err.GetErrNo()) << c.key;
    }
    std::string text = "NotSet";
    EXPECT_TRUE(ConfigLoader().GetProperty("REGEN_VGUIDS_FOR_OLD_ISSUES", "", text).IsError());
    EXPECT_EQ("NotSet", text);
    ConfigLoader::SetProperty("REGEN_VGUIDS_FOR_OLD_ISSUES", "ALL");
    EXPECT_FALSE(ConfigLoader().GetProperty("REGEN_VGUIDS_FOR_OLD_ISSUES", "", text).IsError());
    EXPECT_EQ("ALL", text);
    ConfigLoader::RemoveProperty("REGEN_VGUIDS_FOR_OLD_ISSUES");
    int out = 0;
    // A non-empty default stands in for the missing value and is read the same way.
    EXPECT_FALSE(ConfigLoader().GetProperty("MISSING", "42", out).IsError());  // non-empty default applies
    EXPECT_EQ(42, out);
}

TEST_F(ConfigLoaderTest, LoadsHostFileAllOrNothing) {
    I2::Test::TempDir dir;
    {
        std::ofstream f(dir.file("good.conf"));
        // Comment and blank lines are skipped, keys and values are trimmed, and "EMPTY=" sets an
        // empty string.
        f << "# comment\n\n  ACCEL_MAX_MEM = 2048 \nFAST_COMPACTION_MIN_PERCENT_SAVING=30\nEMPTY=\n";
    }
    {
        std::ofstream f(dir.file("bad.conf"));
        f << "ACCEL_MAX_MEM=1\nno equals sign here\n";
    }
    ASSERT_FALSE(ConfigLoader::LoadFromFile(dir.file("good.conf")).IsError());
    int mem = 0, pct = 0;
    std::string empty = "preset";
    EXPECT_FALSE(ConfigLoader().GetProperty("ACCEL_MAX_MEM", "", mem).IsError());
    EXPECT_FALSE(ConfigLoader().GetProperty("FAST_COMPACTION_MIN_PERCENT_SAVING", "", pct).IsError());
    EXPECT_FALSE(ConfigLoader().GetProperty("EMPTY", "", empty).IsError());
    EXPECT_EQ(2048, mem);
    EXPECT_EQ(30, pct);
    EXPECT_EQ("", empty);

    // The second line has no '=', so the load fails with EINVAL naming the file and the line. The
    // first line's value of 1 is not applied.
    CKoError err = ConfigLoader::LoadFromFile(dir.file("bad.conf"));
    EXPECT_EQ(EINVAL, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("bad.conf"));
    EXPECT_NE(std::string::npos, err.AsString().find("line 2"));
    EXPECT_FALSE(ConfigLoader().GetProperty("ACCEL_MAX_MEM", "", mem).IsError());
    EXPECT_EQ(2048, mem);  // the failed load changed nothing

    // A missing file gives ENOENT with its name in the message.
    err = ConfigLoader::LoadFromFile(dir.file("missing.conf"));
    EXPECT_EQ(ENOENT, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("missing.conf"));
}

}  // namespace
}  // namespace I2::Utils
