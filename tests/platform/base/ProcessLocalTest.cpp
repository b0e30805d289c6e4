// State of the process's own, and settings copied whole into a child: a
// child starts with values and locks of its own, however it was made, and
// never waits on a lock a thread of its parent held at the fork; fork()
// copies a setting only while no thread of the parent is changing it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/ForkGuard.h"
#include "platform/base/Mutex.h"
#include "platform/base/ProcessLocal.h"
#include "platform/base/ThisProcess.h"
#include "support/TestSupport.h"

namespace I2::Test {
namespace {

std::string Text(const std::vector<int>& values) {
    std::string out;
    for (int v : values) out += std::to_string(v);
    return out;
}

// A child's first use makes its own value and keeps it; its own child
// starts afresh again; the parent's value is as it left it.
TEST(ProcessLocal, EachProcessHasAValueOfItsOwn) {
    static constinit ProcessLocal<std::vector<int>> values;
    values.Get() = {1, 2, 3};
    for (const auto& c : kEveryChildBy) {
        SCOPED_TRACE(c.name);
        const std::string child = RunInChild(
            [] {
                std::string out = "[" + Text(values.Get()) + "]";
                values.Get().push_back(9);
                out += " [" + Text(values.Get()) + "]";
                return out + " grandchild " + RunInChild([] { return "[" + Text(values.Get()) + "]"; });
            },
            c.by, 10);
        EXPECT_EQ(child, "[] [9] grandchild []");
        EXPECT_EQ(Text(values.Get()), "123");
    }
}

// A child told from its parent by the id of its process, not by the pid:
// the id differs in every child, and stays the same within one.
TEST(ProcessLocal, EveryChildHasAnIdOfItsOwn) {
    const uint64_t parent = ThisProcess();
    const MakerProcess made;
    for (const auto& c : kEveryChildBy) {
        SCOPED_TRACE(c.name);
        const std::string child = RunInChild(
            [&] {
                const uint64_t id = ThisProcess();
                return std::string(id != parent && id == ThisProcess() ? "own id" : "parent's id") +
                       (made.Inherited() ? ", inherited" : ", not inherited");
            },
            c.by, 10);
        EXPECT_EQ(child, "own id, inherited");
    }
    EXPECT_EQ(ThisProcess(), parent);
    EXPECT_FALSE(made.Inherited());
}

// A lock of the process's own that a thread of the parent holds at the
// fork is free in the child, however it was made.
TEST(ProcessLocal, AChildTakesItsOwnLockWhileAThreadOfItsParentHoldsOne) {
    static constinit ProcessMutex lock;
    static constinit ProcessSharedMutex shared;
    for (const auto& c : kEveryChildBy) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> held{false}, done{false};
        std::thread holder([&] {
            MutexLock guard(lock);
            ExclusiveLock exclusive(shared);
            held = true;
            WaitFor([&] { return done.load(); }, std::chrono::milliseconds(30000));
        });
        ASSERT_TRUE(WaitFor([&] { return held.load(); }));
        const std::string child = RunInChild(
            [] {
                { MutexLock guard(lock); }
                { ExclusiveLock exclusive(shared); }
                { SharedLock reading(shared); }
                return std::string("locked");
            },
            c.by, 10);
        done = true;
        holder.join();
        EXPECT_EQ(child, "locked");
    }
}

// A setting whose lock fork() holds: a fork called while a thread is in the
// middle of changing it waits until the change is whole, and the child
// copies the whole of it (and takes the lock). _Fork() runs no handler.
constinit ProcessMutex g_settingLock;
std::string g_setting GUARDED_BY(g_settingLock) = "first";
const bool g_settingHeld = HoldAcrossFork(g_settingLock);

TEST(ForkGuard, ForkCopiesASettingOnlyWhileNoThreadIsChangingIt) {
    ASSERT_TRUE(g_settingHeld);
    std::atomic<bool> changing{false}, forking{false}, forked{false};
    std::thread changer([&] {
        {
            MutexLock guard(g_settingLock);
            g_setting = "half";
            changing = true;
            // The fork, begun meanwhile, waits for this change.
            WaitFor([&] { return forking.load(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            g_setting = "second";
        }
        // Alive until the child is gone: ThreadSanitizer, in the child, takes
        // a thread that ended unjoined for a leak.
        WaitFor([&] { return forked.load(); });
    });
    ASSERT_TRUE(WaitFor([&] { return changing.load(); }));
    forking = true;
    const std::string child = RunInChild(
        [] {
            MutexLock guard(g_settingLock);
            return g_setting;
        },
        ChildBy::kFork, 10);
    forked = true;
    changer.join();
    EXPECT_EQ(child, "second");
    MutexLock guard(g_settingLock);
    EXPECT_EQ(g_setting, "second");
}

}  // namespace
}  // namespace I2::Test
