#include "platform/idxutil/RWLock.h"

#include <gtest/gtest.h>

#include <thread>

namespace I2::Utils {
namespace {

// Asks from another thread, as the lock is not re-entrant.
bool FromOtherThread(RWLock& lock, bool write, int waitMs) {
    bool granted = false;
    std::thread t([&] {
        granted = write ? lock.LockWrite(waitMs) : lock.LockRead(waitMs);
        if (granted) write ? lock.UnlockWrite() : lock.UnlockRead();
    });
    t.join();
    return granted;
}

TEST(RWLockTest, ReadersShareWritersExclude) {
    RWLock lock;
    EXPECT_FALSE(lock.Initialize().IsError());
    ASSERT_TRUE(lock.LockRead(0));
    EXPECT_TRUE(FromOtherThread(lock, false, 0));   // second reader
    EXPECT_FALSE(FromOtherThread(lock, true, 0));   // writer refused at once
    EXPECT_FALSE(FromOtherThread(lock, true, 20));  // and after a short wait
    lock.UnlockRead();
    EXPECT_TRUE(FromOtherThread(lock, true, 0));

    ASSERT_TRUE(lock.LockWrite(-1));
    EXPECT_FALSE(FromOtherThread(lock, false, 0));
    EXPECT_FALSE(FromOtherThread(lock, true, 10));
    lock.UnlockWrite();
    EXPECT_TRUE(FromOtherThread(lock, false, 0x1FFFFFFF));
}

}  // namespace
}  // namespace I2::Utils
