#pragma once
// A hint to the processor that this thread spins, waiting for another one.
#include <thread>

namespace I2 {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// One round of a wait for another thread that takes a moment: spins at
// first, then gives the processor away (the thread waited for may have been
// preempted).
inline void SpinWait(unsigned round) {
    if (round < 64) {
        CpuRelax();
    } else {
        std::this_thread::yield();
    }
}

}  // namespace I2
