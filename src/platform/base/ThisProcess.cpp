#include "platform/base/ThisProcess.h"

#include <pthread.h>
#include <unistd.h>

namespace I2::Detail {

constinit std::atomic<pid_t> g_thisProcess{0};

namespace {

void AfterForkInChild() { g_thisProcess.store(::getpid(), std::memory_order_relaxed); }

// Registered when the library loads, before anything it opens can be
// inherited. A child made without fork() (a raw clone) runs no handler; it
// must not use what its parent opened, as with any copy of LMDB's state.
const bool g_registered = [] {
    g_thisProcess.store(::getpid(), std::memory_order_relaxed);
    return ::pthread_atfork(nullptr, nullptr, &AfterForkInChild) == 0;
}();

}  // namespace

pid_t InitThisProcess() {
    // Asked before the library's own initialisation ran (another library's
    // static constructor): the kernel knows.
    (void)g_registered;
    return ::getpid();
}

}  // namespace I2::Detail
