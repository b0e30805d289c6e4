#include "platform/base/OxCriticalSection.h"

#include <new>

namespace I2 {

bool OxCriticalSectionH::enter(bool wait) {
    if (wait) {
        m_mutex.lock();
        return true;
    }
    return m_mutex.try_lock();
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
