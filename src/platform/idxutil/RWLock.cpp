#include "platform/idxutil/RWLock.h"

#include <chrono>

namespace I2::Utils {

namespace {

// The clock of a timed wait. libstdc++ waits against the steady clock through
// pthread_rwlock_clock*lock, which ThreadSanitizer (clang 14) does not see: it
// would take every lock granted after a wait for no lock at all and report
// races on what the lock guards. Its build waits against the system clock
// (pthread_rwlock_timed*lock, which it sees); a clock step can only shorten
// or lengthen a wait there.
#if defined(__SANITIZE_THREAD__)
#define I2_RWLOCK_SYSTEM_CLOCK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define I2_RWLOCK_SYSTEM_CLOCK 1
#endif
#endif
#ifdef I2_RWLOCK_SYSTEM_CLOCK
using WaitClock = std::chrono::system_clock;
#else
using WaitClock = std::chrono::steady_clock;
#endif

WaitClock::time_point Deadline(int waitMs) { return WaitClock::now() + std::chrono::milliseconds(waitMs); }

}  // namespace

CKoError RWLock::Initialize() { return CKoError::Success(); }

bool RWLock::LockRead(int waitMs) {
    if (waitMs < 0) {
        m_mutex.lock_shared();
        return true;
    }
    if (waitMs == 0) return m_mutex.try_lock_shared();
    return m_mutex.try_lock_shared_until(Deadline(waitMs));
}

bool RWLock::LockWrite(int waitMs) {
    if (waitMs < 0) {
        m_mutex.lock();
        return true;
    }
    if (waitMs == 0) return m_mutex.try_lock();
    return m_mutex.try_lock_until(Deadline(waitMs));
}

void RWLock::UnlockRead() { m_mutex.unlock_shared(); }

void RWLock::UnlockWrite() { m_mutex.unlock(); }

}  // namespace I2::Utils
