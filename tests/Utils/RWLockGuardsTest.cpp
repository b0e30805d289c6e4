/*
 * Checks ReadLockGuard and WriteLockGuard over an RWLock. A guard locks in its constructor and
 * throws std::runtime_error when it gets no lock or is refused, and on destruction it unlocks only
 * what it still holds. Release on a read guard unlocks early, and only once. CountingLock counts
 * the lock calls and can refuse on demand, while WriterCanEnter probes a real lock to see whether
 * it is held.
 */
#include "Utils/RWLockGuards.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace I2::Utils {
namespace {

// A lock that counts the calls the guards make and can refuse.
class CountingLock : public RWLock {
public:
    // Records the wait the guard passes and answers with grant, so a refusal can be forced without
    // any contention.
    bool LockRead(int waitMs) override {
        lastWait = waitMs;
        ++readLocks;
        return grant;
    }
    bool LockWrite(int waitMs) override {
        lastWait = waitMs;
        ++writeLocks;
        return grant;
    }
    void UnlockRead() override { ++readUnlocks; }
    void UnlockWrite() override { ++writeUnlocks; }

    bool grant = true;
    int lastWait = 0;
    int readLocks = 0, writeLocks = 0, readUnlocks = 0, writeUnlocks = 0;
};

// Tries a write lock with wait 0 from a new thread and joins before reading granted, so the probe
// comes from a thread other than the test's own. A lock it obtains is unlocked at once.
bool WriterCanEnter(RWLock& lock) {
    bool granted = false;
    std::thread t([&] {
        granted = lock.LockWrite(0);
        if (granted) lock.UnlockWrite();
    });
    t.join();
    return granted;
}

TEST(RWLockGuardsTest, NullLockThrows) {
    struct Case {
        const char* expected;
        void (*make)();
    };
    const Case cases[] = {
        {"Read lock was not granted", [] { ReadLockGuard guard(nullptr); }},
        {"Write lock was not granted", [] { WriteLockGuard guard(nullptr); }},
    };
    for (const Case& c : cases) {
        try {
            c.make();
            ADD_FAILURE() << "no throw for " << c.expected;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(c.expected), e.what());
        }
    }
}

TEST(RWLockGuardsTest, ReadReleaseUnlocksOnceAndWriteGuardHoldsUntilDestroyed) {
    RWLock lock;
    {
        ReadLockGuard reader(&lock);
        EXPECT_FALSE(WriterCanEnter(lock));
        reader.Release();
        EXPECT_TRUE(WriterCanEnter(lock));
        reader.Release();  // nothing more to unlock
        // Another reader's hold must survive this guard's destruction.
        ASSERT_TRUE(lock.LockRead(0));
    }
    // The extra read hold taken inside the block still keeps writers out after the guard is
    // destroyed, so destruction after Release unlocked nothing.
    EXPECT_FALSE(WriterCanEnter(lock));
    lock.UnlockRead();
    {
        WriteLockGuard writer(&lock);
        EXPECT_FALSE(WriterCanEnter(lock));
    }
    EXPECT_TRUE(WriterCanEnter(lock));
}

TEST(RWLockGuardsTest, RefusedLockThrowsAndUnlocksNothing) {
    CountingLock lock;
    lock.grant = false;
    EXPECT_THROW(ReadLockGuard guard(&lock), std::runtime_error);
    EXPECT_THROW(WriteLockGuard guard(&lock), std::runtime_error);
    // lastWait holds the write guard's wait, because that was the last call made.
    EXPECT_EQ(0x1FFFFFFF, lock.lastWait);
    EXPECT_EQ(1, lock.readLocks);
    EXPECT_EQ(1, lock.writeLocks);
    // A constructor that throws leaves no guard to destroy, so no unlock follows a refusal.
    EXPECT_EQ(0, lock.readUnlocks);
    EXPECT_EQ(0, lock.writeUnlocks);

    lock.grant = true;
    {
        ReadLockGuard reader(&lock);
        reader.Release();
        reader.Release();
    }
    { WriteLockGuard writer(&lock); }
    // Two Release calls plus the destructor unlock the read lock once, and the write guard unlocks
    // once at the end of its scope.
    EXPECT_EQ(1, lock.readUnlocks);
    EXPECT_EQ(1, lock.writeUnlocks);
}

}  // namespace
}  // namespace I2::Utils
