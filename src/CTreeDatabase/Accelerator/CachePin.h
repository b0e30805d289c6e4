#pragma once
// The pin of a write cache: the searches of the cache hold it shared for
// their whole walk, a flush holds it exclusively while it rewrites id lists
// in place and frees what the searches read.
//
// A flush that waits for it keeps new searches out: with searches in a loop
// on several threads, a lock that lets readers in past a waiting writer
// would hold the flush off, and with it every add queued behind the flush.
// So a flush waits for the searches already inside and no longer. Not
// re-entrant: a search must not search the same cache again from inside its
// walk.
#include <atomic>
#include <cstdint>

#include "platform/base/ThreadAnnotations.h"

namespace I2 {

class CAPABILITY("cache pin") CachePin {
public:
    CachePin() = default;
    CachePin(const CachePin&) = delete;
    CachePin& operator=(const CachePin&) = delete;

    void LockShared() ACQUIRE_SHARED();
    void UnlockShared() RELEASE_SHARED();
    void Lock() ACQUIRE();
    void Unlock() RELEASE();

private:
    // Adds `step` to the state once no flush holds the pin or waits for it.
    void Enter(uint32_t step);

    static constexpr uint32_t kExclusive = 0x80000000u;
    // kExclusive: a flush holds the pin or waits for it; the bits below: the
    // searches inside. Changed by read-modify-writes only, so every search's
    // release on the way out reaches the flush's acquire.
    std::atomic<uint32_t> m_state{0};
};

// Holds a pin shared for its scope.
class SCOPED_CAPABILITY CachePinShared {
public:
    explicit CachePinShared(CachePin& pin) ACQUIRE_SHARED(pin) : m_pin(pin) { pin.LockShared(); }
    ~CachePinShared() RELEASE() { m_pin.UnlockShared(); }
    CachePinShared(const CachePinShared&) = delete;
    CachePinShared& operator=(const CachePinShared&) = delete;

private:
    CachePin& m_pin;
};

// Holds a pin exclusively for its scope.
class SCOPED_CAPABILITY CachePinExclusive {
public:
    explicit CachePinExclusive(CachePin& pin) ACQUIRE(pin) : m_pin(pin) { pin.Lock(); }
    ~CachePinExclusive() RELEASE() { m_pin.Unlock(); }
    CachePinExclusive(const CachePinExclusive&) = delete;
    CachePinExclusive& operator=(const CachePinExclusive&) = delete;

private:
    CachePin& m_pin;
};

}  // namespace I2
