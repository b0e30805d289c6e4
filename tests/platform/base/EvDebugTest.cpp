#include "platform/base/EvDebug.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/TestSupport.h"

namespace I2 {
namespace {

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class EvDebugTest : public ::testing::Test {
protected:
    void TearDown() override {
        EvDebug::SetDebugLevel(0);
        EvDebug::SetLogFile("");
    }
};

TEST_F(EvDebugTest, HostChoosesLevelAndFile) {
    I2::Test::TempDir dir;
    ASSERT_FALSE(EvDebug::SetLogFile(dir.file("log")).IsError());
    EvDebug::SetDebugLevel(3);
    Utils::DbgLogger logger;
    EXPECT_EQ(3, logger.getDebugLevel());
    logger.Debug("FSView::Open", "opened [%s] mode %d", "/v", 1);
    logger.Debug("", "no function text");
    std::string longText(3000, 'x');  // beyond any fixed line buffer
    logger.Debug("f", "%s", longText.c_str());

    OXTDebuggable matcher;
    matcher.setDebugPrefix("TPathMatch");
    matcher.debug(3, "shown %d", 3);
    matcher.debug(4, "hidden %d", 4);
    ASSERT_FALSE(EvDebug::SetLogFile("").IsError());  // back to standard error; the file is closed
    EXPECT_EQ("FSView::Open opened [/v] mode 1\nno function text\nf " + longText + "\nTPathMatch shown 3\n",
              FileText(dir.file("log")));
}

TEST_F(EvDebugTest, UnopenableLogFileIsAnErrorWithErrnoAndName) {
    I2::Test::TempDir dir;
    CKoError err = EvDebug::SetLogFile(dir.file("missing/log"));
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ENOENT, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find(dir.file("missing/log")));
}

}  // namespace
}  // namespace I2
