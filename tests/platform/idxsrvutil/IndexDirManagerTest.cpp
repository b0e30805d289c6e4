/*
 * Tests the process-wide IndexDirManager singleton, which hands out index temp directories for
 * clients. With no directory set, it makes one private (mode 0700) directory under TMPDIR whose
 * name starts with "i2index-", returns that same directory on later calls, and places client
 * subdirectories inside it. With a directory set, it checks client names and creates a client
 * directory only when asked. The singleton and the environment are shared by every test in the
 * process, so each test that changes TMPDIR or the set directory restores it before returning.
 * Forked children check that a process's exit removes only the default directory it made itself.
 */
#include "platform/idxsrvutil/IndexDirManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/TestSupport.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;

// Returns only the permission bits. lstat reports a symbolic link as itself rather than its
// target. If lstat fails, the failure is recorded and the zero-initialised struct yields 0.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 0777;
}

// The default directory goes where TMPDIR says (made once per process).
TEST(IndexDirManagerTest, DefaultIsPrivateUnderTmpdir) {
    I2::Test::TempDir tmp;
    // TMPDIR being unset is remembered by saved being null, not by previous being empty, so the
    // restore below can tell the two cases apart.
    const char* saved = getenv("TMPDIR");
    const std::string previous = saved ? saved : "";
    ASSERT_EQ(0, setenv("TMPDIR", tmp.path().c_str(), 1));
    IndexDirManager& m = IndexDirManager::Instance();
    // An empty string clears any set directory, so the manager falls back to its default under
    // TMPDIR.
    m.SetIndexTempDir("");
    std::string dir;
    ASSERT_FALSE(m.GetIndexTempDir("", 1, dir, true).IsError());
    // rfind starting at position 0 can only match at index 0, so comparing with 0 checks that dir
    // begins with TMPDIR followed by "/i2index-".
    EXPECT_EQ(0u, dir.rfind(tmp.path() + "/i2index-", 0)) << dir;
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(0700u, modeOf(dir));
    std::string again;
    ASSERT_FALSE(m.GetIndexTempDir("", 1, again, false).IsError());
    EXPECT_EQ(dir, again);  // one directory per process
    std::string client;
    ASSERT_FALSE(m.GetIndexTempDir("clientA", 1, client, true).IsError());
    EXPECT_EQ(dir + "/clientA", client);
    EXPECT_EQ(0700u, modeOf(client));
    // Only the client directory is removed; the default directory stays for the rest of the
    // process.
    fs::remove(client);
    if (saved) {
        setenv("TMPDIR", previous.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

TEST(IndexDirManagerTest, HostDirectoryAndErrors) {
    I2::Test::TempDir tmp;
    IndexDirManager& m = IndexDirManager::Instance();
    m.SetIndexTempDir(tmp.path());
    std::ofstream(tmp.file("plainfile")) << "x";
    struct Case {
        const char* name;
        std::string client;
        bool create;
        int errNo;
        std::string expected;
    };
    // The cases run in order against the same directory: "exists" passes only because "made with
    // create" made c1 just before it.
    const std::vector<Case> cases = {
        {"base", "", false, 0, tmp.path()},
        {"missing without create", "c1", false, ENOENT, ""},
        {"made with create", "c1", true, 0, tmp.file("c1")},
        {"exists", "c1", false, 0, tmp.file("c1")},
        {"parent step", "..", true, EINVAL, ""},
        {"nested", "a/b", true, EINVAL, ""},
        {"dot", ".", true, EINVAL, ""},
        {"not a directory", "plainfile", true, ENOTDIR, ""},
    };
    for (const auto& c : cases) {
        // The output is preset so the test can see that a failing call leaves it alone.
        std::string dir = "untouched";
        CKoError err = m.GetIndexTempDir(c.client, 1, dir, c.create);
        EXPECT_EQ(c.errNo, err.GetErrNo()) << c.name;
        // On success dir must hold the expected path; on any error it must still read "untouched".
        EXPECT_EQ(c.errNo == 0 ? c.expected : "untouched", dir) << c.name;
    }
    // A link in place of the client directory is not followed.
    I2::Test::TempDir elsewhere;
    // With create requested, a symlink named like the client is rejected as ENOTDIR rather than
    // followed into the other directory.
    fs::create_directory_symlink(elsewhere.path(), tmp.file("linked"));
    std::string dir;
    EXPECT_EQ(ENOTDIR, m.GetIndexTempDir("linked", 1, dir, true).GetErrNo());
    // Clears the set directory so later tests in the process get the default again.
    m.SetIndexTempDir("");
}

// The default directory is each process's own: a child that makes one and
// exits through exit() (its static destructors run, as in a child that
// returns from main) removes its own, and leaves its parent's, which the
// parent goes on using. The parent here is a child of the test, so that its
// default is made fresh under this test's TMPDIR.
TEST(IndexDirManagerTest, AChildsExitRemovesItsOwnDefaultDirectoryNeverItsParents) {
    I2::Test::TempDir tmp;
    const char* saved = getenv("TMPDIR");
    const std::string previous = saved ? saved : "";
    ASSERT_EQ(0, setenv("TMPDIR", tmp.path().c_str(), 1));
    const std::string parent = I2::Test::RunInChild(
        [&]() -> std::string {
            IndexDirManager& m = IndexDirManager::Instance();
            m.SetIndexTempDir("");
            std::string dir;
            if (m.GetIndexTempDir("", 1, dir, true).IsError()) return "no directory";
            // The grandchild makes its own default directory and calls exit(0) instead of
            // returning. Its static destructors then run and must remove that directory.
            const std::string child = I2::Test::RunInChild([] {
                std::string own;
                (void)IndexDirManager::Instance().GetIndexTempDir("", 1, own, true);
                std::exit(0);
                return std::string();
            });
            // An empty result from the inner child is reported as "exited".
            std::string out = "child " + (child.empty() ? std::string("exited") : child) + ";";
            // Lists TMPDIR after the grandchild has gone. The parent's directory shows as "
            // parent's" and anything else by name, so a leftover grandchild directory would change
            // the result.
            for (const auto& entry : fs::directory_iterator(tmp.path())) {
                out += entry.path() == dir ? " parent's" : " another " + entry.path().filename().string();
            }
            std::string again;
            // Kept means the manager still returns the same path without creating anything and
            // that the directory still exists.
            const bool kept = !m.GetIndexTempDir("", 1, again, false).IsError() && again == dir && fs::is_directory(dir);
            return out + (kept ? "; kept" : "; lost");
        },
        I2::Test::ChildBy::kFork, 20);
    if (saved) {
        setenv("TMPDIR", previous.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    // The expected string allows exactly one entry in TMPDIR, the parent's.
    EXPECT_EQ(parent, "child exited; parent's; kept");
}

TEST(IndexDirManagerTest, FocusClientAndRuntimeName) {
    // The name starts empty. Once set, the same name is returned for both argument values. It is
    // reset to empty afterwards for later tests.
    EXPECT_EQ("", OXPI_Focus::getFocusClientName(false));
    OXPI_Focus::setFocusClientName("host1");
    EXPECT_EQ("host1", OXPI_Focus::getFocusClientName(false));
    EXPECT_EQ("host1", OXPI_Focus::getFocusClientName(true));
    OXPI_Focus::setFocusClientName("");
    EXPECT_STREQ("runtime", RUNTIME_DIR);
}

}  // namespace
}  // namespace I2
