#pragma once
// A lock table keyed by id: any number of ids can be held at once, each by
// one holder. A holder that finds its id taken sleeps 1 ms and tries again, up
// to a number of tries it chooses; there is no queue and no fairness. Not
// re-entrant, and the table records no owner: only the holder releases.
#include <set>

#include "platform/base/KoSleep.h"
#include "platform/base/OxCriticalSection.h"

namespace I2 {

template <typename T>
class OxIdLock {
public:
    OxIdLock() = default;
    OxIdLock(const OxIdLock&) = delete;
    OxIdLock& operator=(const OxIdLock&) = delete;

    // True when the id was obtained within maxTries tries (0 tries: false).
    // The table's section is held only around each insert, never in the sleep.
    bool getIdLock(const T& id, unsigned int maxTries) {
        for (unsigned int tries = 0; tries < maxTries; ++tries) {
            {
                OxCriticalSectionLock guard(&m_section);
                if (m_held.insert(id).second) return true;
            }
            KOSLEEP_InTeRnAl(1, __FILE__, __LINE__);
        }
        return false;
    }

    // An id that is not held: nothing happens.
    void releaseIdLock(const T& id) {
        OxCriticalSectionLock guard(&m_section);
        m_held.erase(id);
    }

    // Whether the id is held now (a snapshot, for diagnostics and tests).
    bool isIdLocked(const T& id) const {
        OxCriticalSectionLock guard(&m_section);
        return m_held.count(id) != 0;
    }

private:
    mutable OxCriticalSection m_section;
    std::set<T> m_held;  // guarded by m_section
};

// Holds one id of an OxIdLock for its lifetime, if it could get it.
template <typename T>
class OxIdLockGuard {
public:
    OxIdLockGuard(OxIdLock<T>& idLock, const T& id, unsigned int maxTries)
        : m_idLock(idLock), m_id(id), m_obtained(idLock.getIdLock(id, maxTries)) {}
    ~OxIdLockGuard() {
        if (m_obtained) m_idLock.releaseIdLock(m_id);
    }
    OxIdLockGuard(const OxIdLockGuard&) = delete;
    OxIdLockGuard& operator=(const OxIdLockGuard&) = delete;

    bool gotLock() const { return m_obtained; }

private:
    OxIdLock<T>& m_idLock;  // not owned
    T m_id;
    bool m_obtained;
};

}  // namespace I2
