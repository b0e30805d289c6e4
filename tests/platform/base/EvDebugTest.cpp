#include "platform/base/EvDebug.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
        EXPECT_FALSE(EvDebug::SetLogFile("").IsError());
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

// A new log is private whatever the umask and an existing one is appended
// to; a link planted at the name is refused, its target untouched.
TEST_F(EvDebugTest, LogFileIsPrivateAndNeverOpenedThroughALink) {
    I2::Test::TempDir dir;
    const mode_t savedMask = umask(0);
    CKoError err = EvDebug::SetLogFile(dir.file("log"));
    umask(savedMask);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    struct stat st {};
    ASSERT_EQ(0, stat(dir.file("log").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EvDebug().Debug("", "first");
    ASSERT_FALSE(EvDebug::SetLogFile(dir.file("log")).IsError());
    EvDebug().Debug("", "second");
    ASSERT_FALSE(EvDebug::SetLogFile("").IsError());
    EXPECT_EQ("first\nsecond\n", FileText(dir.file("log")));

    std::ofstream(dir.file("victim")) << "precious";
    ASSERT_EQ(0, symlink(dir.file("victim").c_str(), dir.file("link").c_str()));
    EXPECT_TRUE(EvDebug::SetLogFile(dir.file("link")).IsError());
    EvDebug().Debug("", "not for the victim");
    EXPECT_EQ("precious", FileText(dir.file("victim")));
}

}  // namespace
}  // namespace I2
