/*
 * Tests the critical section and its scoped lock. A lock on nullptr does nothing, and the owning
 * thread may enter twice. Another thread's non-blocking enter(false) fails while the section is
 * held and succeeds once both scoped locks are gone.
 */
#include "platform/base/OxCriticalSection.h"

#include <gtest/gtest.h>

#include <thread>

namespace I2 {
namespace {

TEST(OxCriticalSectionTest, NullLockDoesNothing) {
    OxCriticalSectionLock lock(nullptr);  // must neither enter nor crash
    SUCCEED();
}

TEST(OxCriticalSectionTest, ReentrantInOneThreadExclusiveAcrossThreads) {
    OxCriticalSection section;
    {
        OxCriticalSectionLock outer(&section);
        OxCriticalSectionLock inner(&section);  // same thread: must not block
        bool otherGotIt = true;
        std::thread other([&] {
            otherGotIt = section.enter(false);
            // leave is called only after a successful enter, so the section's hold is balanced.
            if (otherGotIt) section.leave();
        });
        other.join();
        EXPECT_FALSE(otherGotIt);
    }
    bool afterRelease = false;
    std::thread other([&] {
        afterRelease = section.enter(false);
        if (afterRelease) section.leave();
    });
    other.join();
    EXPECT_TRUE(afterRelease);
}

}  // namespace
}  // namespace I2
