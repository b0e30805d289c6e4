#pragma once
// The standard mutexes wrapped as capabilities, so that what they guard is
// written with GUARDED_BY and checked by clang's thread-safety analysis
// (libstdc++'s own types carry no annotations). Not re-entrant; taken only
// through the scoped locks below.
//
// A lock of the whole process (a global, a static, a singleton's) that a
// child's own use of the library may take is a ProcessMutex or a
// ProcessSharedMutex: a child takes a lock of its own, never its copy of the
// parent's, which a thread of the parent may have held at the fork
// (ProcessLocal.h). What such a lock guards is the process's own state, made
// afresh in a child too, or a setting that fork() copies whole (ForkGuard.h).
#include <mutex>
#include <shared_mutex>

#include "platform/base/CpuRelax.h"
#include "platform/base/ProcessLocal.h"
#include "platform/base/ThreadAnnotations.h"

namespace I2 {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Spins for a moment before it sleeps (see OxCriticalSectionH::enter).
    void Lock() ACQUIRE() {
        if (m_mutex.try_lock()) return;
        for (int round = 0; round < kSpinRounds; ++round) {
            CpuRelax();
            if (round % 8 == 7 && m_mutex.try_lock()) return;
        }
        m_mutex.lock();
    }
    void Unlock() RELEASE() { m_mutex.unlock(); }

private:
    static constexpr int kSpinRounds = 200;
    std::mutex m_mutex;
};

// Many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }
    void LockShared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void UnlockShared() RELEASE_SHARED() { m_mutex.unlock_shared(); }

private:
    std::shared_mutex m_mutex;
};

// A Mutex or SharedMutex of the process's own; see the top of this file.
// Constant-initialised and never destroyed.
template <typename Lock>
class CAPABILITY("mutex") ProcessLock {
public:
    constexpr ProcessLock() = default;
    // The lock this process takes.
    Lock& Current() { return m_lock.Get(); }

private:
    ProcessLocal<Lock> m_lock;
};
using ProcessMutex = ProcessLock<Mutex>;
using ProcessSharedMutex = ProcessLock<SharedMutex>;

// Holds a Mutex for its scope. The one it unlocks is the one it locked, even
// where the holder forked meanwhile.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { mutex.Lock(); }
    explicit MutexLock(ProcessMutex& mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS : m_mutex(mutex.Current()) {
        m_mutex.Lock();
    }
    ~MutexLock() RELEASE() { m_mutex.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY ExclusiveLock {
public:
    explicit ExclusiveLock(SharedMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { mutex.Lock(); }
    explicit ExclusiveLock(ProcessSharedMutex& mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS
        : m_mutex(mutex.Current()) {
        m_mutex.Lock();
    }
    ~ExclusiveLock() RELEASE() { m_mutex.Unlock(); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SharedMutex& m_mutex;
};

// Holds the shared side of a SharedMutex for its scope, or until Release: a
// reader may go on to work that needs no lock.
class SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : m_mutex(mutex) { mutex.LockShared(); }
    explicit SharedLock(ProcessSharedMutex& mutex) ACQUIRE_SHARED(mutex) NO_THREAD_SAFETY_ANALYSIS
        : m_mutex(mutex.Current()) {
        m_mutex.LockShared();
    }
    ~SharedLock() RELEASE() {
        if (m_held) m_mutex.UnlockShared();
    }
    // Unlocks now; the destructor then does nothing.
    void Release() RELEASE() {
        m_mutex.UnlockShared();
        m_held = false;
    }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& m_mutex;
    bool m_held = true;
};

}  // namespace I2
