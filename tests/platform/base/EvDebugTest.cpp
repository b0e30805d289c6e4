#include "platform/base/EvDebug.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace I2 {
namespace {

// The thread whose next log line waits inside its write (wrapped below)
// until released.
std::atomic<std::thread::id> g_holdWrite{};
std::atomic<bool> g_writeHeld{false};
std::atomic<bool> g_writeReleased{false};

}  // namespace
}  // namespace I2

// The C library's writev, with a wait for the armed thread; unarmed, it
// passes straight through.
extern "C" ssize_t writev(int fd, const struct iovec* parts, int count) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, const struct iovec*, int)>(::dlsym(RTLD_NEXT, "writev"));
    std::thread::id me = std::this_thread::get_id();
    if (I2::g_holdWrite.load() == me && I2::g_holdWrite.compare_exchange_strong(me, std::thread::id())) {
        I2::g_writeHeld = true;
        I2::Test::WaitFor([] { return I2::g_writeReleased.load(); }, std::chrono::milliseconds(30000));
    }
    return real(fd, parts, count);
}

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

// A child made while a thread of its parent is in the middle of a log line
// (inside its write, holding the log's lock) logs a line of its own at once,
// however it was made, and writes none of its parent's: each line of each
// process is in the log once.
TEST_F(EvDebugTest, AChildLogsWhileAThreadOfItsParentIsInALine) {
    for (const auto& c : I2::Test::kEveryChildBy) {
        SCOPED_TRACE(c.name);
        I2::Test::TempDir dir;
        ASSERT_FALSE(EvDebug::SetLogFile(dir.file("log")).IsError());
        g_writeHeld = false;
        g_writeReleased = false;
        std::thread parent([] {
            g_holdWrite = std::this_thread::get_id();
            Utils::DbgLogger().Debug("parent", "line");
        });
        ASSERT_TRUE(I2::Test::WaitFor([] { return g_writeHeld.load(); }));
        const std::string child = I2::Test::RunInChild(
            [] {
                Utils::DbgLogger().Debug("child", "line");
                return std::string("logged");
            },
            c.by, 10);
        g_writeReleased = true;
        parent.join();
        EXPECT_EQ(child, "logged");
        ASSERT_FALSE(EvDebug::SetLogFile("").IsError());
        std::string log = FileText(dir.file("log"));
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
            lines.push_back(log.substr(at, end - at));
        }
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"child line", "parent line"}));
    }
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
