#pragma once
// A hint to the processor that this thread spins, waiting for another one.

namespace I2 {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace I2
