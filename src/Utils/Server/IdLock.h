#pragma once
// A lock table keyed by id: any number of ids can be held at once, each by
// one holder. A holder that finds its id taken sleeps 1 ms and tries again, up
// to a number of tries it chooses; there is no queue and no fairness. Not
// re-entrant: the table records the thread that holds each id, and a thread
// that asks again for an id it holds is refused at once (waiting would last
// as long as its tries, about 49 days for the views' count). Only the holder
// releases.
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/CKoError.h"
#include "platform/base/ErrorCodes.h"
#include "platform/base/EvDebug.h"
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
    // A refusal because the calling thread holds the id already is logged.
    bool getIdLock(const T& id, unsigned int maxTries) {
        CKoError err = obtainIdLock(id, maxTries);
        if (err.IsError() && err.GetErrNo() == ErrorCode::kInvalidArgument) {
            EvDebug().Debug("OxIdLock::getIdLock", "%s", err.GetMessage().c_str());
        }
        return !err.IsError();
    }

    // The same, telling why an id was not obtained: 22 when the calling
    // thread holds it already (at once, without a try), 1001 when another
    // holder kept it through every try. The table's section is held only
    // around each look and insert, never in the sleep.
    CKoError obtainIdLock(const T& id, unsigned int maxTries) {
        const std::thread::id self = std::this_thread::get_id();
        for (unsigned int tries = 0; tries < maxTries; ++tries) {
            {
                OxCriticalSectionLock guard(&m_section);
                auto [held, inserted] = m_held.emplace(id, self);
                if (inserted) return CKoError::Success();
                if (held->second == self) {
                    return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                                   "Id [%s] is already held by this thread: the id lock is not "
                                                   "re-entrant",
                                                   Text(id).c_str());
                }
            }
            KOSLEEP_InTeRnAl(1, __FILE__, __LINE__);
        }
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Id [%s] not obtained in [%u] tries",
                                       Text(id).c_str(), maxTries);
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
    static std::string Text(const T& id) {
        std::ostringstream text;
        text << id;
        return text.str();
    }

    mutable OxCriticalSection m_section;
    std::map<T, std::thread::id> m_held GUARDED_BY(m_section);  // each held id and its holder
};

// Holds one id of an OxIdLock for its lifetime, if it could get it. Neither
// is a capability to the lock analysis: what an id guards lives per id (the
// records of one job, say), which GUARDED_BY cannot name, and one thread may
// hold several ids of a table at once.
template <typename T>
class OxIdLockGuard {
public:
    OxIdLockGuard(OxIdLock<T>& idLock, const T& id, unsigned int maxTries)
        : m_idLock(idLock), m_id(id), m_error(idLock.obtainIdLock(id, maxTries)) {}
    ~OxIdLockGuard() {
        if (gotLock()) m_idLock.releaseIdLock(m_id);
    }
    OxIdLockGuard(const OxIdLockGuard&) = delete;
    OxIdLockGuard& operator=(const OxIdLockGuard&) = delete;

    bool gotLock() const { return !m_error.IsError(); }
    // Why the id was not obtained (see obtainIdLock); success when it was.
    const CKoError& GetError() const { return m_error; }

private:
    OxIdLock<T>& m_idLock;  // not owned
    T m_id;
    CKoError m_error;
};

}  // namespace I2
