// Compiled, never run, by the clang build: CASE 0 uses every annotated lock
// correctly and must compile; each other CASE breaks one lock rule and must be
// refused by -Wthread-safety -Werror. A lock whose annotations went missing
// (or a macro header that expands to nothing under clang) fails here.
#include "Utils/RWLockGuards.h"
#include "platform/base/Mutex.h"
#include "platform/base/OxCriticalSection.h"

namespace I2 {

struct Guarded {
    OxCriticalSection section;
    int bySection GUARDED_BY(section) = 0;
    Utils::RWLock rwLock;
    int byRWLock GUARDED_BY(rwLock) = 0;
    Mutex mutex;
    int byMutex GUARDED_BY(mutex) = 0;
    SharedMutex shared;
    int byShared GUARDED_BY(shared) = 0;

    void Bump() REQUIRES(mutex) { ++byMutex; }
    OxCriticalSection* Section() RETURN_CAPABILITY(section) { return &section; }
};

int Probe(Guarded& g) {
    int sum = 0;
#if CASE == 0
    {
        OxCriticalSectionLock lock(g.Section());
        ++g.bySection;
    }
    {
        Utils::WriteLockGuard write(&g.rwLock);
        ++g.byRWLock;
    }
    {
        Utils::ReadLockGuard read(&g.rwLock);
        sum += g.byRWLock;
    }
    {
        MutexLock lock(g.mutex);
        g.Bump();
    }
    {
        ExclusiveLock lock(g.shared);
        ++g.byShared;
    }
    {
        SharedLock lock(g.shared);
        sum += g.byShared;
        lock.Release();
    }
#elif CASE == 1
    ++g.bySection;  // no lock
#elif CASE == 2
    {
        OxCriticalSectionLock lock(g.section);
    }
    ++g.bySection;  // after the guard's scope
#elif CASE == 3
    Utils::ReadLockGuard read(&g.rwLock);
    ++g.byRWLock;  // a write under the read side
#elif CASE == 4
    Utils::ReadLockGuard read(&g.rwLock);
    read.Release();
    sum += g.byRWLock;  // after an early release
#elif CASE == 5
    sum += g.byRWLock;  // no lock
#elif CASE == 6
    g.Bump();  // a function that requires the mutex
#elif CASE == 7
    SharedLock lock(g.shared);
    ++g.byShared;  // a write under the shared side
#elif CASE == 8
    sum += g.byMutex;  // no lock
#elif CASE == 9
    SharedLock lock(g.shared);
    lock.Release();
    sum += g.byShared;  // after an early release
#endif
    return sum;
}

}  // namespace I2
