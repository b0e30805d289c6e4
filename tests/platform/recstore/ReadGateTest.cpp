// What ThreadSanitizer is told about LMDB. Races on the pages of an
// environment's map are not reported: which page a write reuses is decided
// by LMDB's reader table, which the tool cannot see. Every buffer the store
// hands to LMDB stays watched, a follower's too when a group's leader puts it
// (LmdbEnv::Write). Checked in the ThreadSanitizer build only, each case in
// a fresh run of this program, whose exit status and output tell whether the
// tool reported a race.
#include "platform/recstore/ReadGate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/recstore/LmdbEnv.h"
#include "support/TestSupport.h"

namespace I2::Test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif
#else
constexpr bool kTsan = false;
#endif

constexpr char kCaseEnv[] = "I2_READGATE_TEST_CASE";
constexpr char kDirEnv[] = "I2_READGATE_TEST_DIR";
// The child's exit status when the tool reported anything.
constexpr int kReported = 66;

struct ChildRun {
    int status = -1;  // exit status, or -1 when it did not exit
    std::string output;
};

// This program again, running the child test on `name` under the tool with
// `options` added to TSAN_OPTIONS.
ChildRun RunCase(const std::string& name, const std::string& dir, const std::string& options = "") {
    const std::string log = dir + "/" + name + ".log";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
        ::setenv(kCaseEnv, name.c_str(), 1);
        ::setenv(kDirEnv, dir.c_str(), 1);
        const std::string tsan =
            "halt_on_error=0 exitcode=" + std::to_string(kReported) + " report_signal_unsafe=0 " + options;
        ::setenv("TSAN_OPTIONS", tsan.c_str(), 1);
        ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=ReadGateChild.Case", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ChildRun run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    std::ostringstream text;
    text << std::ifstream(log).rdbuf();
    run.output = text.str();
    return run;
}

// A writer and a reader of `bytes` with nothing between them but a relaxed
// flag, which orders nothing for the tool.
void Race(volatile char* bytes, size_t length) {
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (size_t i = 0; i < length; ++i) bytes[i] = char(i);
        written.store(true, std::memory_order_relaxed);
    });
    std::thread reader([&] {
        while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
        for (size_t i = 0; i < length; ++i) (void)bytes[i];
    });
    writer.join();
    reader.join();
}

// A file of its own mapped shared, as LMDB maps a table file.
struct OwnMap {
    int fd = -1;
    char* base = nullptr;
    size_t length = size_t(256) << 10;
    explicit OwnMap(const std::string& file) {
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, off_t(length)), 0);
        void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        EXPECT_NE(map, MAP_FAILED);
        base = static_cast<char*>(map);
    }
    ~OwnMap() {
        ::munmap(base, length);
        ::close(fd);
    }
};

std::shared_ptr<RecStore::LmdbEnv> NewEnv(const std::string& file, MDB_dbi& dbi) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    RecStore::EnvResult result;
    std::shared_ptr<RecStore::LmdbEnv> env = RecStore::EnvRegistry::AcquireNew(file, fd, result);
    EXPECT_TRUE(env) << result.message;
    if (env) {
        EXPECT_EQ(env->OpenDbi("t", MDB_CREATE, dbi), 0);
    }
    return env;
}

MDB_val Val(const void* data, size_t size) { return MDB_val{size, const_cast<void*>(data)}; }

std::string KeyOf(unsigned n) { return "key" + std::to_string(1000 + n); }

// LMDB's writes into pages that a snapshot read before it ended, the
// snapshot's read ordered before them by nothing the tool sees (a relaxed
// flag; the store's own reads are ordered by the read gate).
void ReusedPages(const std::string& dir) {
    MDB_dbi dbi = 0;
    std::shared_ptr<RecStore::LmdbEnv> env = NewEnv(dir + "/reused", dbi);
    ASSERT_TRUE(env);
    constexpr unsigned kKeys = 64;
    auto rewrite = [&](char fill) {
        return env->Write([&](MDB_txn* txn) {
            const std::string value(200, fill);
            int rc = 0;
            for (unsigned n = 0; rc == 0 && n < kKeys; ++n) {
                const std::string key = KeyOf(n);
                MDB_val k = Val(key.data(), key.size()), v = Val(value.data(), value.size());
                rc = mdb_put(txn, dbi, &k, &v, 0);
            }
            return rc;
        });
    };
    ASSERT_EQ(rewrite('a'), 0);
    std::atomic<bool> read{false};
    std::thread reader([&] {
        MDB_txn* txn = nullptr;
        ASSERT_EQ(mdb_txn_begin(env->env(), nullptr, MDB_RDONLY, &txn), 0);
        for (unsigned n = 0; n < kKeys; ++n) {
            const std::string key = KeyOf(n);
            MDB_val k = Val(key.data(), key.size()), v{};
            EXPECT_EQ(mdb_get(txn, dbi, &k, &v), 0);
            EXPECT_EQ(std::string(static_cast<const char*>(v.mv_data), v.mv_size), std::string(200, 'a'));
        }
        mdb_txn_abort(txn);
        read.store(true, std::memory_order_relaxed);
    });
    while (!read.load(std::memory_order_relaxed)) std::this_thread::yield();
    // Each transaction copies the pages it changes and frees the old ones,
    // which the next but one reuses.
    for (char fill = 'b'; fill < 'b' + 16; ++fill) ASSERT_EQ(rewrite(fill), 0);
    reader.join();
    RecStore::EnvRegistry::Release(env, true);
}

// A follower's record, which the group's leader puts, written meanwhile by
// another thread with nothing ordering the two.
void FollowerRecordWrittenDuringItsPut(const std::string& dir) {
    MDB_dbi dbi = 0;
    std::shared_ptr<RecStore::LmdbEnv> env = NewEnv(dir + "/group", dbi);
    ASSERT_TRUE(env);
    // Rounds go on until the leader has run the follower's body.
    bool ledByAnother = false;
    for (unsigned round = 0; round < 100 && !ledByAnother; ++round) {
        std::atomic<bool> leading{false}, queuing{false};
        std::atomic<int> ranOn{0};  // 1: the follower's own thread; 2: another
        std::thread leader([&] {
            const std::string key = "lead" + std::to_string(round);
            EXPECT_EQ(env->Write([&](MDB_txn* txn) {
                          leading.store(true, std::memory_order_release);
                          // Held until the follower is about to write, and
                          // a little longer, so that it is in line behind
                          // this body by its end; when it is not, it leads
                          // itself and the round is run again.
                          while (!queuing.load(std::memory_order_acquire)) std::this_thread::yield();
                          for (int i = 0; i < 2000; ++i) std::this_thread::yield();
                          MDB_val k = Val(key.data(), key.size()), v = Val("x", 1);
                          return mdb_put(txn, dbi, &k, &v, 0);
                      }),
                      0);
        });
        std::thread follower([&] {
            while (!leading.load(std::memory_order_acquire)) std::this_thread::yield();
            const std::string key = "follow" + std::to_string(round);
            char record[128];
            std::memset(record, 'f', sizeof record);
            const std::thread::id self = std::this_thread::get_id();
            // Started once the record is filled: its writes follow that
            // fill, and nothing orders them with the put.
            std::thread racer([&] {
                int ran;
                while ((ran = ranOn.load(std::memory_order_relaxed)) == 0) std::this_thread::yield();
                if (ran == 2) std::memset(record, 'r', sizeof record);
            });
            queuing.store(true, std::memory_order_release);
            EXPECT_EQ(env->Write([&](MDB_txn* txn) {
                          MDB_val k = Val(key.data(), key.size()), v = Val(record, sizeof record);
                          const int rc = mdb_put(txn, dbi, &k, &v, 0);
                          ranOn.store(std::this_thread::get_id() == self ? 1 : 2, std::memory_order_relaxed);
                          return rc;
                      }),
                      0);
            racer.join();
        });
        leader.join();
        follower.join();
        ledByAnother = ranOn.load() == 2;
    }
    EXPECT_TRUE(ledByAnother) << "the leader never ran the follower's body";
    RecStore::EnvRegistry::Release(env, true);
}

// Run by ReadGate.*, each case in a fresh process.
TEST(ReadGateChild, Case) {
    const char* name = std::getenv(kCaseEnv);
    const char* dirEnv = std::getenv(kDirEnv);
    if (name == nullptr || dirEnv == nullptr) GTEST_SKIP() << "run by the ReadGate tests, in a process of its own";
    ::alarm(60);  // a hang fails the parent's check instead of holding it
    const std::string which = name, dir = dirEnv;
    if (which == "OwnMapWatched" || which == "OwnMapUnwatched" || which == "OwnMapFoundByItsFile") {
        OwnMap map(dir + "/map");
        if (which == "OwnMapUnwatched") RecStore::ReadGate::Unwatched(map.base, map.length, map.fd);
        if (which == "OwnMapFoundByItsFile") RecStore::ReadGate::Unwatched(nullptr, map.length, map.fd);
        Race(map.base + 4096, 512);
    } else if (which == "ReusedPages") {
        ReusedPages(dir);
    } else if (which == "FollowerRecord") {
        FollowerRecordWrittenDuringItsPut(dir);
    } else {
        FAIL() << "no case " << which;
    }
}

TEST(ReadGate, ThreadSanitizerLeavesTheMapUnwatchedAndAFollowersBufferWatched) {
    if (!kTsan) GTEST_SKIP() << "only a ThreadSanitizer build reports races";
    TempDir dir;
    // LMDB's read of a follower's buffer on the leader's thread was hidden
    // when every call LMDB makes went unwatched.
    const std::string libraryUnwatched = dir.file("lmdb.supp");
    std::ofstream(libraryUnwatched) << "called_from_lib:liblmdb.so\n";
    struct Case {
        const char* name;
        std::string options;
        bool reported;
    };
    const std::vector<Case> cases = {
        {"OwnMapWatched", "", true},
        {"OwnMapUnwatched", "", false},
        {"OwnMapFoundByItsFile", "", false},
        {"ReusedPages", "", false},
        {"FollowerRecord", "", true},
        {"FollowerRecord", "suppressions=" + libraryUnwatched, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.options);
        TempDir caseDir;
        const ChildRun run = RunCase(c.name, caseDir.path(), c.options);
        EXPECT_EQ(run.status, c.reported ? kReported : 0) << run.output;
        EXPECT_EQ(run.output.find("WARNING: ThreadSanitizer: data race") != std::string::npos, c.reported)
            << run.output;
    }
}

}  // namespace
}  // namespace I2::Test
