#pragma once
// The host's description of the job a view works for. The host fills it with
// the setters before attaching it to a view; the quit flags may change at any
// time from any thread, and the library reads them at each ShouldQuitJob.
#include <atomic>
#include <cstdint>

namespace I2 {

class IndexingJobInfo {
public:
    IndexingJobInfo() = default;
    // The job id comes first among the virtual operations.
    virtual uint64_t GetJobId() const;
    virtual ~IndexingJobInfo() = default;
    IndexingJobInfo(const IndexingJobInfo&) = delete;
    IndexingJobInfo& operator=(const IndexingJobInfo&) = delete;

    // True when the job's own quit flag is set, or the external flag it points
    // to (if any) is set.
    bool ShouldQuitJob() const;
    uint32_t GetRealmSetNumber() const { return m_realmSetNumber; }
    uint32_t GetJobType() const { return m_jobType; }
    bool IsSystemStateBackup() const { return m_systemStateBackup; }
    void SetLargeFileBackup(bool value) { m_largeFileBackup.store(value, std::memory_order_relaxed); }
    bool IsLargeFileBackup() const { return m_largeFileBackup.load(std::memory_order_relaxed); }

    // Host side.
    void SetJobId(uint64_t id) { m_jobId = id; }
    void SetRealmSetNumber(uint32_t number) { m_realmSetNumber = number; }
    void SetJobType(uint32_t type) { m_jobType = type; }
    void SetSystemStateBackup(bool value) { m_systemStateBackup = value; }
    void SetQuitJob(bool value) { m_quit.store(value, std::memory_order_relaxed); }
    // The flag must outlive this object or be detached with null.
    void SetExternalQuitFlag(const std::atomic<bool>* flag) { m_externalQuit.store(flag, std::memory_order_release); }

private:
    uint64_t m_jobId = 0;
    uint32_t m_realmSetNumber = 0;
    uint32_t m_jobType = 0;
    bool m_systemStateBackup = false;
    std::atomic<bool> m_largeFileBackup{false};
    std::atomic<bool> m_quit{false};
    std::atomic<const std::atomic<bool>*> m_externalQuit{nullptr};
};

}  // namespace I2
