/*
 * Answers whether the job should quit, from its own flag or an attached external one.
 */
#include "platform/idxsrvutil/IndexingJobInfo.h"

namespace I2 {

uint64_t IndexingJobInfo::GetJobId() const { return m_jobId; }

bool IndexingJobInfo::ShouldQuitJob() const {
    if (m_quit.load(std::memory_order_relaxed)) return true;
    // Acquire pairs with SetExternalQuitFlag's release store.
    const std::atomic<bool>* external = m_externalQuit.load(std::memory_order_acquire);
    return external != nullptr && external->load(std::memory_order_relaxed);
}

}  // namespace I2
