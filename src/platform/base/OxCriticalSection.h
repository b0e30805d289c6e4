#pragma once
// The library's mutex: re-entrant, entered and left only through
// OxCriticalSectionLock.
#include <mutex>

#include "platform/base/ThreadAnnotations.h"

namespace I2 {

// The platform mutex behind a section.
class OxCriticalSectionH {
public:
    // wait true blocks until the mutex is held; false only tries.
    bool enter(bool wait);
    void leave();

private:
    // Spins before a waiter sleeps: a couple of microseconds.
    static constexpr int kSpinRounds = 200;
    std::recursive_mutex m_mutex;
};

class CAPABILITY("critical section") OxCriticalSection {
public:
    // Throws the text "Not enough memory to initialize OxCriticalSection"
    // (as a const char*) when the mutex cannot be allocated.
    OxCriticalSection();
    ~OxCriticalSection();
    OxCriticalSection(const OxCriticalSection&) = delete;
    OxCriticalSection& operator=(const OxCriticalSection&) = delete;

    bool enter(bool wait) TRY_ACQUIRE(true);
    void leave() RELEASE();

private:
    OxCriticalSectionH* m_handle;
};

// Enters the section for its lifetime; a lock built on null does nothing.
class SCOPED_CAPABILITY OxCriticalSectionLock {
public:
    explicit OxCriticalSectionLock(OxCriticalSection* section) ACQUIRE(section);
    explicit OxCriticalSectionLock(OxCriticalSection& section) ACQUIRE(section)
        : OxCriticalSectionLock(&section) {}
    ~OxCriticalSectionLock() RELEASE();
    OxCriticalSectionLock(const OxCriticalSectionLock&) = delete;
    OxCriticalSectionLock& operator=(const OxCriticalSectionLock&) = delete;

private:
    OxCriticalSection* m_section;
};

}  // namespace I2
