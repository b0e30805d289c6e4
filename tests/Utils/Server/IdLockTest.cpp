#include "Utils/Server/IdLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace I2 {
namespace {

TEST(IdLockTest, TriesAndReleases) {
    OxIdLock<unsigned int> lock;
    EXPECT_FALSE(lock.getIdLock(5, 0));  // no try, no hold
    EXPECT_FALSE(lock.isIdLocked(5));

    ASSERT_TRUE(lock.getIdLock(5, 1));
    EXPECT_FALSE(lock.getIdLock(5, 3));  // held, and the lock is not re-entrant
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
