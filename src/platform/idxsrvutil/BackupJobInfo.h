#pragma once
// The job information of a backup job: the fields a backup adds.
#include <cstdint>
#include <map>
#include <string>

#include "platform/base/Mutex.h"
#include "platform/base/ProcessLocal.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"

namespace I2 {

class BackupJobInfo : public IndexingJobInfo {
public:
    BackupJobInfo() = default;
    // A child process's copy leaves the component map as it is: a thread of
    // the parent may have been recording into it at the fork.
    ~BackupJobInfo() override;

    // A copy of the application GUID text (hyphens allowed).
    std::string GetAppGUID() const { return m_appGuid; }
    uint32_t GetAppType() const { return m_appType; }
    uint32_t GetBkpType() const { return m_bkpType; }
    uint32_t GetStartTime() const { return m_startTime; }
    uint32_t GetEndTime() const { return m_endTime; }
    bool ShouldDoSoftCommit() const { return m_softCommit; }
    bool IsSpoolCopySnap() const { return m_spoolCopySnap; }
    void setPrunedImageUnsetFlag(const bool& value) { m_prunedImageUnset.store(value, std::memory_order_relaxed); }
    bool getPrunedImageUnsetFlag() const { return m_prunedImageUnset.load(std::memory_order_relaxed); }
    // True when the playback order is 1.
    bool IsOutOfOrderPlayback() const { return m_playbackOrder == 1; }
    uint32_t GetExtentValidationMode() const { return m_extentValidationMode; }

    // Keeps the first extent record id reported for each component; later
    // reports of the same component change nothing. Safe from any thread.
    void RecordFirstExtentIdForComponent(const std::string& component, uint64_t recordId);
    // The first id reported for the component; false when none was.
    bool GetFirstExtentIdForComponent(const std::string& component, uint64_t& recordId) const;

    // Host side.
    void SetAppGUID(const std::string& guid) { m_appGuid = guid; }
    void SetAppType(uint32_t type) { m_appType = type; }
    void SetBkpType(uint32_t type) { m_bkpType = type; }
    void SetStartTime(uint32_t time) { m_startTime = time; }
    void SetEndTime(uint32_t time) { m_endTime = time; }
    void SetSoftCommit(bool value) { m_softCommit = value; }
    void SetSpoolCopySnap(bool value) { m_spoolCopySnap = value; }
    void SetPlaybackOrder(int32_t order) { m_playbackOrder = order; }
    void SetExtentValidationMode(uint32_t mode) { m_extentValidationMode = mode; }

private:
    std::string m_appGuid;
    uint32_t m_appType = 0;
    uint32_t m_bkpType = 0;
    uint32_t m_startTime = 0;
    uint32_t m_endTime = 0;
    int32_t m_playbackOrder = 0;
    bool m_softCommit = false;
    bool m_spoolCopySnap = false;
    std::atomic<bool> m_prunedImageUnset{false};
    uint32_t m_extentValidationMode = 0;
    const MakerProcess m_maker;
    mutable Mutex m_extentMutex;
    std::map<std::string, uint64_t> m_firstExtentIds GUARDED_BY(m_extentMutex);
};

}  // namespace I2
