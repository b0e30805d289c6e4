#include "platform/base/OxCriticalSection.h"

#include <new>

#include "platform/base/CpuRelax.h"

namespace I2 {

bool OxCriticalSectionH::enter(bool wait) {
    if (m_mutex.try_lock()) return true;
    if (!wait) return false;
    // Sections guard short steps: a thread that spins for a moment usually
    // gets in without the sleep and wake-up (a system call each, and the
    // scheduler's delay) that made a section taken from several threads a
    // convoy.
    for (int round = 0; round < kSpinRounds; ++round) {
        CpuRelax();
        if (round % 8 == 7 && m_mutex.try_lock()) return true;
    }
    m_mutex.lock();
    return true;
}

void OxCriticalSectionH::leave() { m_mutex.unlock(); }

OxCriticalSection::OxCriticalSection() : m_handle(new (std::nothrow) OxCriticalSectionH) {
    if (m_handle == nullptr) throw "Not enough memory to initialize OxCriticalSection";
}

OxCriticalSection::~OxCriticalSection() {
    delete m_handle;
    m_handle = nullptr;
}

bool OxCriticalSection::enter(bool wait) { return m_handle->enter(wait); }

void OxCriticalSection::leave() { m_handle->leave(); }

// The analysis cannot follow a lock taken only when the pointer is set.
OxCriticalSectionLock::OxCriticalSectionLock(OxCriticalSection* section) NO_THREAD_SAFETY_ANALYSIS
    : m_section(section) {
    if (m_section != nullptr) m_section->enter(true);
}

OxCriticalSectionLock::~OxCriticalSectionLock() NO_THREAD_SAFETY_ANALYSIS {
    if (m_section != nullptr) m_section->leave();
}

}  // namespace I2
