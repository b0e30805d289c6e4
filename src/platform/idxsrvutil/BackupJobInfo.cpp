#include "platform/idxsrvutil/BackupJobInfo.h"

namespace I2 {

BackupJobInfo::~BackupJobInfo() NO_THREAD_SAFETY_ANALYSIS {
    if (m_maker.Inherited()) Abandon(m_firstExtentIds);
}

void BackupJobInfo::RecordFirstExtentIdForComponent(const std::string& component, uint64_t recordId) {
    MutexLock guard(m_extentMutex);
    // Called for every extent: a component already recorded costs a look-up,
    // not a node made and thrown away.
    m_firstExtentIds.try_emplace(component, recordId);
}

bool BackupJobInfo::GetFirstExtentIdForComponent(const std::string& component, uint64_t& recordId) const {
    MutexLock guard(m_extentMutex);
    auto it = m_firstExtentIds.find(component);
    if (it == m_firstExtentIds.end()) return false;
    recordId = it->second;
    return true;
}

}  // namespace I2
