#pragma once
// The id of the process running the caller, at the cost of a load: what
// tells a forked child, which inherits its parent's memory (open files,
// maps, objects) but runs as another process, from the parent. The C
// library asks the kernel at every getpid(); this is kept up to date by a
// handler that fork() runs in the child.
#include <sys/types.h>

#include <atomic>

namespace I2 {

namespace Detail {
extern std::atomic<pid_t> g_thisProcess;
pid_t InitThisProcess();
}  // namespace Detail

inline pid_t ThisProcess() {
    const pid_t pid = Detail::g_thisProcess.load(std::memory_order_relaxed);
    return pid != 0 ? pid : Detail::InitThisProcess();
}

}  // namespace I2
