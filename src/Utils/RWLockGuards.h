#pragma once
// Scoped holders of the two sides of a Utils::RWLock. A lock that is refused
// within the wait, or a null lock, throws std::runtime_error from the
// constructor, so a guard that exists always holds its side.
#include "platform/idxutil/RWLock.h"

namespace I2::Utils {

// How long a guard waits for its side, in milliseconds (about six days).
inline constexpr int kLockGuardWait = 0x1FFFFFFF;

class SCOPED_CAPABILITY ReadLockGuard {
public:
    explicit ReadLockGuard(RWLock* rwLock) ACQUIRE_SHARED(rwLock);
    ~ReadLockGuard() RELEASE();
    ReadLockGuard(const ReadLockGuard&) = delete;
    ReadLockGuard& operator=(const ReadLockGuard&) = delete;

    // Unlocks the read side now; later calls and the destructor do nothing.
    void Release() RELEASE();

private:
    RWLock* m_lock;  // null once released
};

class SCOPED_CAPABILITY WriteLockGuard {
public:
    explicit WriteLockGuard(RWLock* rwLock) ACQUIRE(rwLock);
    ~WriteLockGuard() RELEASE();
    WriteLockGuard(const WriteLockGuard&) = delete;
    WriteLockGuard& operator=(const WriteLockGuard&) = delete;

private:
    RWLock* m_lock;
};

}  // namespace I2::Utils
