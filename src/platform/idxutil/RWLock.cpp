#include "platform/idxutil/RWLock.h"

#include <chrono>

namespace I2::Utils {

CKoError RWLock::Initialize() { return CKoError::Success(); }

bool RWLock::LockRead(int waitMs) {
    if (waitMs < 0) {
        m_mutex.lock_shared();
        return true;
    }
    if (waitMs == 0) return m_mutex.try_lock_shared();
    return m_mutex.try_lock_shared_for(std::chrono::milliseconds(waitMs));
}

bool RWLock::LockWrite(int waitMs) {
    if (waitMs < 0) {
        m_mutex.lock();
        return true;
    }
    if (waitMs == 0) return m_mutex.try_lock();
    return m_mutex.try_lock_for(std::chrono::milliseconds(waitMs));
}

void RWLock::UnlockRead() { m_mutex.unlock_shared(); }

void RWLock::UnlockWrite() { m_mutex.unlock(); }

}  // namespace I2::Utils
