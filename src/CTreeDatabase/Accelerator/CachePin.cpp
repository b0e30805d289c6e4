#include "CTreeDatabase/Accelerator/CachePin.h"

namespace I2 {

void CachePin::Enter(uint32_t step) {
    uint32_t state = m_state.load(std::memory_order_relaxed);
    for (;;) {
        if ((state & kExclusive) != 0) {
            m_state.wait(state, std::memory_order_relaxed);
            state = m_state.load(std::memory_order_relaxed);
        } else if (m_state.compare_exchange_weak(state, state + step, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
            return;
        }
    }
}

void CachePin::LockShared() {
    Enter(1);
}

void CachePin::UnlockShared() {
    // The last search out wakes a waiting flush.
    if (m_state.fetch_sub(1, std::memory_order_release) == kExclusive + 1)
        m_state.notify_all();
}

void CachePin::Lock() {
    // Callers serialise their flushes; another one is waited for all the same.
    Enter(kExclusive);
    // New searches stay out from here; wait for those inside.
    for (uint32_t state = m_state.load(std::memory_order_acquire); state != kExclusive;
         state = m_state.load(std::memory_order_acquire))
        m_state.wait(state, std::memory_order_acquire);
}

void CachePin::Unlock() {
    m_state.fetch_and(~kExclusive, std::memory_order_release);
    m_state.notify_all();
}

}  // namespace I2
