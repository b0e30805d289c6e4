#include "Utils/Server/IdLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/EvDebug.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

TEST(IdLockTest, TriesAndReleases) {
    OxIdLock<unsigned int> lock;
    EXPECT_FALSE(lock.getIdLock(5, 0));  // no try, no hold
    EXPECT_FALSE(lock.isIdLocked(5));

    ASSERT_TRUE(lock.getIdLock(5, 1));
    EXPECT_FALSE(lock.getIdLock(5, 3));  // held by this thread: not re-entrant
    EXPECT_TRUE(lock.isIdLocked(5));
    EXPECT_TRUE(lock.getIdLock(6, 1));  // other ids are free
    lock.releaseIdLock(5);
    EXPECT_FALSE(lock.isIdLocked(5));
    EXPECT_TRUE(lock.isIdLocked(6));
    lock.releaseIdLock(5);  // not held: nothing happens
    lock.releaseIdLock(42);
    EXPECT_TRUE(lock.isIdLocked(6));
    EXPECT_TRUE(lock.getIdLock(5, 1));  // first try succeeds after a release
}

// Holds `id` from another thread until the object goes.
class HeldElsewhere {
public:
    HeldElsewhere(OxIdLock<unsigned int>& lock, unsigned int id) : m_lock(lock), m_id(id) {
        std::thread([&] { m_held = lock.getIdLock(id, 1); }).join();
    }
    ~HeldElsewhere() {
        if (m_held) m_lock.releaseIdLock(m_id);
    }
    bool held() const { return m_held; }

private:
    OxIdLock<unsigned int>& m_lock;
    unsigned int m_id;
    bool m_held = false;
};

TEST(IdLockTest, RefusalSleepsOnceAfterEveryTry) {
    // The platform sleep traces each call at level 7; count the traces.
    I2::Test::TempDir dir;
    ASSERT_FALSE(EvDebug::SetLogFile(dir.file("log")).IsError());
    OxIdLock<unsigned int> lock;
    HeldElsewhere other(lock, 5);
    ASSERT_TRUE(other.held());
    EvDebug::SetDebugLevel(7);
    CKoError err = lock.obtainIdLock(5, 3);
    EXPECT_FALSE(lock.getIdLock(5, 0));
    EvDebug::SetDebugLevel(0);
    EXPECT_FALSE(EvDebug::SetLogFile("").IsError());
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("Id [5] not obtained in [3] tries", err.GetMessage());
    EXPECT_TRUE(lock.isIdLocked(5));
    std::ifstream in(dir.file("log"));
    int sleeps = 0;
    for (std::string line; std::getline(in, line);) sleeps += line.rfind("KOSLEEP 1 ms", 0) == 0;
    EXPECT_EQ(3, sleeps);
}

// A thread asking again for an id it holds would wait out all its tries
// (about 49 days for the views' count): it is refused at once instead, and
// its hold stays.
TEST(IdLockTest, SameThreadRequestIsRefusedAtOnce) {
    I2::Test::TempDir dir;
    ASSERT_FALSE(EvDebug::SetLogFile(dir.file("log")).IsError());
    EvDebug::SetDebugLevel(7);
    OxIdLock<unsigned int> lock;
    OxIdLockGuard<unsigned int> first(lock, 9, 1);
    ASSERT_TRUE(first.gotLock());
    bool again = true;
    {
        OxIdLockGuard<unsigned int> second(lock, 9, 0xFFFFFFFE);
        EXPECT_FALSE(second.gotLock());
        EXPECT_EQ(ErrorCode::kInvalidArgument, second.GetError().GetErrNo());
        EXPECT_EQ("Id [9] is already held by this thread: the id lock is not re-entrant",
                  second.GetError().GetMessage());
        again = lock.getIdLock(9, 0xFFFFFFFE);
    }
    EvDebug::SetDebugLevel(0);
    EXPECT_FALSE(EvDebug::SetLogFile("").IsError());
    EXPECT_FALSE(again);
    EXPECT_TRUE(lock.isIdLocked(9));  // the refused guards released nothing
    std::ifstream in(dir.file("log"));
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(std::string::npos, log.find("KOSLEEP")) << "refused without a try";
    EXPECT_NE(std::string::npos, log.find("Id [9] is already held by this thread")) << "getIdLock logs why";
}

TEST(IdLockTest, GuardReleasesOnlyWhatItObtained) {
    OxIdLock<unsigned int> lock;
    {
        OxIdLockGuard<unsigned int> first(lock, 9, 1);
        ASSERT_TRUE(first.gotLock());
        {
            OxIdLockGuard<unsigned int> second(lock, 9, 2);
            EXPECT_FALSE(second.gotLock());
        }
        EXPECT_TRUE(lock.isIdLocked(9));  // the failed guard left the hold in place
    }
    EXPECT_FALSE(lock.isIdLocked(9));
    OxIdLockGuard<unsigned int> again(lock, 9, 1);
    EXPECT_TRUE(again.gotLock());
}

TEST(IdLockTest, WaiterObtainsTheIdOnceTheHolderLeaves) {
    OxIdLock<unsigned int> lock;
    ASSERT_TRUE(lock.getIdLock(7, 1));
    std::atomic<bool> asking{false};
    std::atomic<bool> obtained{false};
    std::thread waiter([&] {
        asking = true;
        OxIdLockGuard<unsigned int> guard(lock, 7, 0xFFFFFFFE);
        obtained = guard.gotLock();
    });
    while (!asking) std::this_thread::yield();
    EXPECT_FALSE(obtained.load());
    lock.releaseIdLock(7);
    waiter.join();
    EXPECT_TRUE(obtained.load());
    EXPECT_FALSE(lock.isIdLocked(7));  // the waiter's guard released it
}

TEST(IdLockTest, HoldersOfOneIdExcludeEachOther) {
    OxIdLock<unsigned int> lock;
    long counter = 0;  // deliberately unsynchronised: the id lock is the only guard
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                OxIdLockGuard<unsigned int> guard(lock, 1, 0xFFFFFFFE);
                ASSERT_TRUE(guard.gotLock());
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(800, counter);
}

}  // namespace
}  // namespace I2
