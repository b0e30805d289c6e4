#include "Utils/RWLockGuards.h"

#include <stdexcept>

namespace I2::Utils {

ReadLockGuard::ReadLockGuard(RWLock* rwLock) : m_lock(rwLock) {
    if (m_lock == nullptr || !m_lock->LockRead(kLockGuardWait)) {
        throw std::runtime_error("Read lock was not granted");
    }
}

ReadLockGuard::~ReadLockGuard() { Release(); }

void ReadLockGuard::Release() {
    if (m_lock == nullptr) return;
    m_lock->UnlockRead();
    m_lock = nullptr;
}

WriteLockGuard::WriteLockGuard(RWLock* rwLock) : m_lock(rwLock) {
    if (m_lock == nullptr || !m_lock->LockWrite(kLockGuardWait)) {
        throw std::runtime_error("Write lock was not granted");
    }
}

WriteLockGuard::~WriteLockGuard() {
    if (m_lock == nullptr) return;
    m_lock->UnlockWrite();
    m_lock = nullptr;
}

}  // namespace I2::Utils
