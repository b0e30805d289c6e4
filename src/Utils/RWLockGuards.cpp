#include "Utils/RWLockGuards.h"

#include <stdexcept>

namespace I2::Utils {

// The guards hold their side through a pointer that is cleared on release,
// which the analysis cannot follow; their declarations carry the contract.
ReadLockGuard::ReadLockGuard(RWLock* rwLock) NO_THREAD_SAFETY_ANALYSIS : m_lock(rwLock) {
    if (m_lock == nullptr || !m_lock->LockRead(kLockGuardWait)) {
        throw std::runtime_error("Read lock was not granted");
    }
}

ReadLockGuard::~ReadLockGuard() NO_THREAD_SAFETY_ANALYSIS { Release(); }

void ReadLockGuard::Release() NO_THREAD_SAFETY_ANALYSIS {
    if (m_lock == nullptr) return;
    m_lock->UnlockRead();
    m_lock = nullptr;
}

WriteLockGuard::WriteLockGuard(RWLock* rwLock) NO_THREAD_SAFETY_ANALYSIS : m_lock(rwLock) {
    if (m_lock == nullptr || !m_lock->LockWrite(kLockGuardWait)) {
        throw std::runtime_error("Write lock was not granted");
    }
}

WriteLockGuard::~WriteLockGuard() NO_THREAD_SAFETY_ANALYSIS {
    if (m_lock == nullptr) return;
    m_lock->UnlockWrite();
    m_lock = nullptr;
}

}  // namespace I2::Utils
