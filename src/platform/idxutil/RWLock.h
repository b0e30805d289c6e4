#pragma once
// The platform read/write lock: many readers or one writer, not re-entrant.
// The wait argument of LockRead/LockWrite is a timeout in milliseconds
// (0 only tries; a negative value waits without limit).
#include <shared_mutex>

#include "platform/base/CKoError.h"
#include "platform/base/ThreadAnnotations.h"

namespace I2::Utils {

class CAPABILITY("rwlock") RWLock {
public:
    RWLock() = default;
    virtual ~RWLock() = default;
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    // The lock is usable from construction; callers that initialise it
    // explicitly get success.
    CKoError Initialize();

    // True when granted within the wait.
    // Virtual so that a wrapper can observe or refuse (diagnostics, tests).
    virtual bool LockRead(int waitMs) TRY_ACQUIRE_SHARED(true);
    virtual bool LockWrite(int waitMs) TRY_ACQUIRE(true);
    virtual void UnlockRead() RELEASE_SHARED();
    virtual void UnlockWrite() RELEASE();

private:
    std::shared_timed_mutex m_mutex;
};

}  // namespace I2::Utils
