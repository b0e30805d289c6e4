#include "platform/base/ForkGuard.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace I2 {

namespace {

// One of the two kinds of lock in each entry.
struct Held {
    ProcessMutex* mutex = nullptr;
    ProcessSharedMutex* shared = nullptr;
};

// Settings' locks are few and fixed: one per kind of setting.
constexpr size_t kMaxHeld = 8;
constinit Held g_held[kMaxHeld]{};
constinit std::atomic<size_t> g_count{0};
constinit std::atomic<bool> g_handlersSet{false};

void TakeAll() NO_THREAD_SAFETY_ANALYSIS {
    const size_t n = g_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        if (g_held[i].mutex != nullptr) {
            g_held[i].mutex->Current().Lock();
        } else {
            g_held[i].shared->Current().Lock();
        }
    }
}

void ReleaseAll() NO_THREAD_SAFETY_ANALYSIS {
    for (size_t i = g_count.load(std::memory_order_acquire); i-- > 0;) {
        if (g_held[i].mutex != nullptr) {
            g_held[i].mutex->Current().Unlock();
        } else {
            g_held[i].shared->Current().Unlock();
        }
    }
}

bool Register(const Held& held) {
    // The child needs no handler: its locks are fresh ones of its own.
    if (!g_handlersSet.exchange(true) && ::pthread_atfork(TakeAll, ReleaseAll, nullptr) != 0) {
        g_handlersSet = false;
        return false;
    }
    const size_t at = g_count.load(std::memory_order_relaxed);
    if (at == kMaxHeld) return false;
    g_held[at] = held;
    g_count.store(at + 1, std::memory_order_release);
    return true;
}

}  // namespace

bool HoldAcrossFork(ProcessMutex& lock) { return Register(Held{&lock, nullptr}); }

bool HoldAcrossFork(ProcessSharedMutex& lock) { return Register(Held{nullptr, &lock}); }

}  // namespace I2
