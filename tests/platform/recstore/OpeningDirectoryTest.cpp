// The opening directories of writable opens, in a root of the test's own: a
// sweep removes what no opener holds, keeps what one does, and leaves alone,
// without waiting on it, whatever else it finds under their names (another
// process of the same user may put anything there).
#include "platform/recstore/OpeningDirectory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/TestSupport.h"

namespace I2::Test {
namespace {

using RecStore::OpeningDirectory;

TEST(OpeningDirectory, TheSweepRemovesWhatNoOpenerHoldsAndWaitsOnNothingItFinds) {
    TempDir root, tables;
    const std::string data = tables.file("Data");
    { std::ofstream(data) << "data"; }
    const int dataFd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(dataFd, 0);

    // A directory as a killed opener left it: its lock file, unlocked, and
    // the link beside it.
    auto killedOpeners = [&](const std::string& dir) {
        std::filesystem::create_directory(dir);
        { std::ofstream(dir + "/table-lock") << ""; }
        std::filesystem::create_symlink(data, dir + "/table");
    };
    auto atLockName = [](std::function<void(const std::string&)> put) {
        return [put](const std::string& dir) {
            std::filesystem::create_directory(dir);
            put(dir + "/table-lock");
        };
    };
    auto fifo = [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    OpeningDirectory live;
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;  // makes the entry at the path given
        bool removed;
    } cases[] = {
        {"a killed opener's", killedOpeners, true},
        {"a FIFO at the lock file's name", atLockName(fifo), false},
        {"a directory at the lock file's name", atLockName([](const std::string& at) {
             std::filesystem::create_directory(at);
         }),
         false},
        {"a link to an unlocked file at the lock file's name", atLockName([&](const std::string& at) {
             { std::ofstream(at + ".target") << ""; }
             std::filesystem::create_symlink(at + ".target", at);
         }),
         false},
        {"a FIFO named like a directory", fifo, false},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) {
        paths.push_back(root.file("i2index-opening.1." + std::to_string(paths.size())));
        c.make(paths.back());
    }
    ASSERT_EQ(live.Make(root.path().c_str(), dataFd), 0);
    const std::string liveLink = live.LinkPath();

    const std::string swept = RunInChild([&]() -> std::string {
        ::alarm(10);  // a sweep that waits is the fault
        RecStore::SweepOpeningDirectories(root.path().c_str());
        return "swept";
    });
    EXPECT_EQ(swept, "swept");
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(paths[i])), !cases[i].removed)
            << cases[i].name;
    }
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(liveLink))) << "a live opener's";
    live.Remove();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(liveLink)));
    ::close(dataFd);
}

}  // namespace
}  // namespace I2::Test
