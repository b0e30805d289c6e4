/*
 * Holds one database's properties record in memory along with its per-view caches, counts
 * connections by mode, and tracks upgrade and compaction states, all under m_lock. Most updaters
 * change only the in-memory record. UpdateDBPropsOnDisk writes it to the database path, and it is
 * called by the version and stub-status setters and by access-time updates that jump more than an
 * hour. Flush and HandleJobFailure are passed on to every non-null view cache. An inherited copy
 * abandons its members instead of freeing them, and its Flush and HandleJobFailure do nothing.
 */
#include "CTreeDatabase/DbCache.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "CTreeDatabase/CTreeDb.h"
#include "platform/base/ErrorCodes.h"
#include "platform/base/ProcessLocal.h"
#include "platform/idxutil/DbPropsFile.h"
#include "platform/idxutil/ViewComponentId.h"

namespace I2 {

using ErrorCode::kGeneralFailure;

namespace {

// A new access time is written to disk only when it lies more than this many seconds from the
// previous call's time.
constexpr uint32_t kAccessTimeWriteGap = 3600;  // seconds between rewrites of the file

int64_t Now() { return int64_t(std::time(nullptr)); }

// Rounds to the nearest integer and clamps into the signed 32-bit range; a
// value that is not a number gives 0.
int32_t RoundToInt32(double value) {
    // std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. Out-of-range values
    // such as 3e10, and infinities, are clamped.
    double r = std::round(value);
    if (std::isnan(r)) {
        return 0;
    }
    // The comparisons are made in double, so an out-of-range value is never converted to int32_t.
    if (r <= double(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (r >= double(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return int32_t(r);
}

}  // namespace

// The properties are kept by value. A cache built with isValid false keeps them in memory but
// refuses to write them to disk.
DbCache::DbCache(const std::string& dbPath, const Indexing::DbProps& props, bool isValid)
    : m_props(props), m_dbPath(dbPath), m_isValid(isValid) {}

DbCache::~DbCache() NO_THREAD_SAFETY_ANALYSIS {
    // A child's copy destroyed in place (above) leaves its members as they
    // were, the locks too, which a thread of the parent may hold; unchecked
    // by the lock analysis, since it reaches them without m_lock.
    if (m_maker.Inherited()) {
        Abandon(m_viewCaches);
        Abandon(m_upgradeList);
        Abandon(m_props);
        Abandon(m_lock);
        Abandon(m_hostLock);
        return;
    }
    // Otherwise the cache owns every view cache stored by AddViewCache and deletes them here.
    // Nothing else shown deletes them.
    for (auto& [viewId, cache] : m_viewCaches) {
        delete cache;
    }
}

// Read connections are always admitted. Exclusive is admitted only when there are no connections
// and no writers, and is then counted as a writer. Write is admitted alongside any others.
// Read-no-writer is refused while any writer is counted. Any write admission makes the next Flush
// do its work. An unknown mode is refused.
bool DbCache::IncrConnection(DBMODE mode) {
    OxCriticalSectionLock lock(m_lock);
    switch (mode) {
    case DBMODE_READ:
        ++m_connectionCount;
        return true;
    case DBMODE_EXCLUSIVE:
        if (m_connectionCount != 0 || m_writerCount != 0) {
            return false;
        }
        // Exclusive is counted exactly like a write, so releasing it with DBMODE_EXCLUSIVE drops
        // both counts.
        [[fallthrough]];
    case DBMODE_WRITE:
        ++m_connectionCount;
        ++m_writerCount;
        m_writerAdmitted = true;
        return true;
    case DBMODE_READ_NO_WRITER:
        if (m_writerCount != 0) {
            return false;
        }
        ++m_connectionCount;
        return true;
    }
    return false;
}

// Neither count goes below zero. The writer count drops only when the mode given is write or
// exclusive, so it must match the mode passed to IncrConnection. Always returns true.
bool DbCache::DecrConnection(DBMODE mode) {
    OxCriticalSectionLock lock(m_lock);
    if (m_connectionCount > 0) {
        --m_connectionCount;
    }
    if ((mode == DBMODE_WRITE || mode == DBMODE_EXCLUSIVE) && m_writerCount > 0) {
        --m_writerCount;
    }
    return true;
}

// Does nothing unless a writer has been admitted since the last successful flush. The first view
// cache that fails stops the loop and leaves m_writerAdmitted set, so the next call flushes every
// cache again.
CKoError DbCache::Flush() {
    if (m_maker.Inherited()) return CKoError::Success();
    OxCriticalSectionLock lock(m_lock);
    if (!m_writerAdmitted) {
        return CKoError::Success();
    }
    if (m_log.getDebugLevel() >= 3) {
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "DB was opened in Write mode, flushing Accelerators");
    }
    for (auto& [viewId, cache] : m_viewCaches) {
        if (cache == nullptr) {
            continue;
        }
        CKoError err = cache->Flush();
        if (err.IsError()) {
            return err.Push(FX_LOC);
        }
    }
    // Cleared only after every cache has flushed.
    m_writerAdmitted = false;
    return CKoError::Success();
}

void DbCache::HandleJobFailure() {
    if (m_maker.Inherited()) return;
    OxCriticalSectionLock lock(m_lock);
    for (auto& [viewId, cache] : m_viewCaches) {
        if (cache != nullptr) {
            cache->HandleJobFailure();
        }
    }
}

// The pointer stays owned by this cache. Only the destructor deletes view caches, so it outlives
// the lock. Returns nullptr when the id is absent.
DbViewCache* DbCache::GetViewCache(const std::string& viewId) {
    OxCriticalSectionLock lock(m_lock);
    auto it = m_viewCaches.find(viewId);
    return it == m_viewCaches.end() ? nullptr : it->second;
}

// emplace leaves an existing entry for the id in place, and the given pointer is then not stored.
void DbCache::AddViewCache(const std::string& viewId, DbViewCache* cache) {
    OxCriticalSectionLock lock(m_lock);
    m_viewCaches.emplace(viewId, cache);
}

// A combined id that fails to split answers false. Only the first view with the matching id is
// searched for the component.
bool DbCache::ViewIdComponentIdExists(const std::string& viewComponentId) {
    OxCriticalSectionLock lock(m_lock);
    std::string viewId, componentId;
    if (Utils::DeMangleViewComponentId(viewComponentId, &viewId, &componentId).IsError()) {
        return false;
    }
    for (const Indexing::DbView& view : m_props.views()) {
        if (view.view_id() != viewId) {
            continue;
        }
        // Only the first entry of the view is consulted.
        for (const Indexing::DbComponent& component : view.components()) {
            if (component.component_id() == componentId) {
                return true;
            }
        }
        return false;
    }
    return false;
}

// The component is appended to the first view with the id, with no check for a duplicate.
// Otherwise a new view of the given type is added. A combined id that fails to split changes
// nothing. The change stays in memory until UpdateDBPropsOnDisk.
void DbCache::AddViewIdComponentId(const std::string& viewComponentId, Indexing::DbViewType viewType) {
    OxCriticalSectionLock lock(m_lock);
    std::string viewId, componentId;
    if (Utils::DeMangleViewComponentId(viewComponentId, &viewId, &componentId).IsError()) {
        return;
    }
    for (Indexing::DbView& view : *m_props.mutable_views()) {
        if (view.view_id() == viewId) {
            view.add_components()->set_component_id(componentId);
            return;
        }
    }
    Indexing::DbView* view = m_props.add_views();
    view->set_view_id(viewId);
    view->set_view_type(viewType);
    view->add_components()->set_component_id(componentId);
}

bool DbCache::ViewIdExists(std::string viewId) {
    OxCriticalSectionLock lock(m_lock);
    for (const Indexing::DbView& view : m_props.views()) {
        if (view.view_id() == viewId) {
            return true;
        }
    }
    return false;
}

// The loop does not stop at a match, so the last view with the id is returned. With no match, a
// default-constructed DbView is returned.
Indexing::DbView DbCache::GetViewInfo(const std::string& viewId) {
    OxCriticalSectionLock lock(m_lock);
    Indexing::DbView found;
    for (const Indexing::DbView& view : m_props.views()) {
        if (view.view_id() == viewId) {
            found = view;
        }
    }
    return found;
}

std::vector<Indexing::DbView> DbCache::GetViews() {
    OxCriticalSectionLock lock(m_lock);
    return std::vector<Indexing::DbView>(m_props.views().begin(), m_props.views().end());
}

// Writes the whole record, including every in-memory change made since the last write.
CKoError DbCache::UpdateDBPropsOnDisk() {
    OxCriticalSectionLock lock(m_lock);
    if (!m_isValid) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Can't dump db props, cache is not valid");
    }
    return Utils::DumpDbPropsToDisk(m_dbPath, m_props);
}

// Both times are cut to 32 bits before subtracting. With a previous time of 1000, 4601 is written
// but 4600 is not. A time of 900 wraps to 4294967196 and is written.
void DbCache::SetLastAccessTime(int64_t time) {
    OxCriticalSectionLock lock(m_lock);
    m_lastAccessTime = time;
    const int64_t previous = m_props.last_access_time();
    m_props.set_last_access_time(time);
    // Compared with the previous call's time, in 32 bits: a time that went
    // backwards wraps to a large gap and so is written too.
    if (uint32_t(uint64_t(time)) - uint32_t(uint64_t(previous)) > kAccessTimeWriteGap) {
        // The access time is advisory; a failed write is retried by the next
        // call that moves it far enough.
        (void)UpdateDBPropsOnDisk();
    }
}

// This and the similar updaters below stamp the current time into the in-memory record only;
// nothing reaches disk until a later write.
CKoError DbCache::UpdateLastFullSizeComputationTime() {
    OxCriticalSectionLock lock(m_lock);
    m_props.set_last_full_size_computation_time(Now());
    return CKoError::Success();
}

// Also zeroes the amount that UpdateLastPlayedJobInfo accumulates, so it counts from this
// retention run.
CKoError DbCache::UpdateLastRetentionRoutineTime() {
    OxCriticalSectionLock lock(m_lock);
    m_props.set_last_retention_routine_time(Now());
    m_props.set_amount_since_retention(0);
    return CKoError::Success();
}

CKoError DbCache::UpdateAgedAfilesCount(uint32_t count) {
    OxCriticalSectionLock lock(m_lock);
    m_props.set_aged_afiles_count(m_props.aged_afiles_count() + count);  // modulo 2^32
    return CKoError::Success();
}

// With done false, the amount is only added to the pending total. With done true, it moves from
// pending to the played total and may update the rate. The rate is skipped when seconds rounds to
// 0 or the rate rounds to 0. For example, 10485760 over 10 seconds gives 1024, and averaged with a
// stored 2048 gives 1536.
CKoError DbCache::UpdatePlaybackTime(uint64_t amount, double seconds, bool done) {
    OxCriticalSectionLock lock(m_lock);
    Indexing::PlaybackStats* stats = m_props.mutable_playback_stats();
    const int64_t signedAmount = int64_t(amount);
    if (!done) {
        stats->set_pending(stats->pending() + signedAmount);
        return CKoError::Success();
    }
    stats->set_pending(stats->pending() - signedAmount);
    if (std::round(seconds) != 0) {
        int32_t rate = RoundToInt32(double(amount) / (seconds * 1024.0));
        if (rate != 0) {
            // A running average in which each new sample weighs one half.
            stats->set_playback_rate(RoundToInt32((double(rate) + double(stats->playback_rate())) / 2.0));
        }
    }
    stats->set_total_played(stats->total_played() + signedAmount);
    return CKoError::Success();
}

CKoError DbCache::UpdateLastAnomalyCheckTime() {
    OxCriticalSectionLock lock(m_lock);
    m_props.set_last_anomaly_check_time(Now());
    return CKoError::Success();
}

CKoError DbCache::UpdateCheckForBlockLevelSynthFullDataDrop(bool check) {
    OxCriticalSectionLock lock(m_lock);
    m_props.set_check_block_level_synth_full_data_drop(check);
    return CKoError::Success();
}

CKoError DbCache::UpdateLastPrunedJobPlaybackTime() {
    OxCriticalSectionLock lock(m_lock);
    m_props.set_last_pruned_job_playback_time(Now());
    return CKoError::Success();
}

CKoError DbCache::SetCheckPointDbFlag() {
    OxCriticalSectionLock lock(m_lock);
    m_props.set_checkpoint_db(true);
    return CKoError::Success();
}

// The member keeps the signed value. The record gets it as unsigned, so a negative load wraps.
void DbCache::UpdateDBLoad(int32_t load) {
    OxCriticalSectionLock lock(m_lock);
    m_dbLoad = load;
    m_props.set_db_load(uint32_t(load));
}

// Finds the application's entry by GUID, or appends one. The amount is added to the retention
// total even when the entry is not updated. The entry changes only when logAfileCtime is newer
// than the stored one, compared in 64 bits, which is also when the checkpoint flag is set.
CKoError DbCache::UpdateLastPlayedJobInfo(uint64_t jobId, uint32_t logAfileCtime, const std::string& appGuid,
                                          int64_t amount, uint32_t value, bool flag) {
    OxCriticalSectionLock lock(m_lock);
    Indexing::DbJobInfo* entry = nullptr;
    for (Indexing::DbJobInfo& job : *m_props.mutable_last_played_jobs()) {
        if (job.app_guid() == appGuid) {
            entry = &job;
            break;
        }
    }
    if (entry == nullptr) {
        entry = m_props.add_last_played_jobs();
        entry->set_app_guid(appGuid);
    }
    m_props.set_amount_since_retention(m_props.amount_since_retention() + amount);
    if (int64_t(logAfileCtime) <= int64_t(entry->log_afile_ctime())) {
        return CKoError::Success();
    }
    m_props.set_checkpoint_db(true);
    entry->set_log_afile_ctime(logAfileCtime);
    entry->set_last_job_id(jobId);
    // The lower mark is taken only by the entry's first flagged call (the
    // upper mark is unset then); the upper mark keeps the largest value.
    if (flag && !entry->has_upper_mark() && (!entry->has_lower_mark() || entry->lower_mark() > value)) {
        // For example, flagged values 50, 40 and 70 on successive newer calls give a lower mark of
        // 50 and an upper mark of 70.
        entry->set_lower_mark(value);
    }
    if (flag && (!entry->has_upper_mark() || entry->upper_mark() < value)) {
        entry->set_upper_mark(value);
    }
    if (m_log.getDebugLevel() >= 2) {
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__),
                    "Setting latest Job as [%llu] and logAFileCtime as [%u] for appGuid [%s]",
                    static_cast<unsigned long long>(jobId), logAfileCtime, appGuid.c_str());
    }
    return CKoError::Success();
}

uint32_t DbCache::GetDbVersion() {
    OxCriticalSectionLock lock(m_lock);
    return m_props.db_version();
}

// The in-memory version changes even if the disk write then fails, and that failure is returned.
CKoError DbCache::SetDbVersion(uint32_t version) {
    OxCriticalSectionLock lock(m_lock);
    m_props.set_db_version(version);
    return UpdateDBPropsOnDisk();
}

Indexing::StubPresentStatus DbCache::GetStubPresentStatus() {
    OxCriticalSectionLock lock(m_lock);
    return m_props.stub_present_status();
}

// has_stub_present_status makes the first explicit set write even when the value equals the
// default. Afterwards only a change is written.
CKoError DbCache::SetStubPresentStatus(Indexing::StubPresentStatus status) {
    OxCriticalSectionLock lock(m_lock);
    if (m_props.has_stub_present_status() && m_props.stub_present_status() == status) {
        return CKoError::Success();
    }
    m_props.set_stub_present_status(status);
    return UpdateDBPropsOnDisk();
}

bool DbCache::IsDbViewBeingUpgraded(const std::string& viewId) {
    OxCriticalSectionLock lock(m_lock);
    return m_upgradeList.count(viewId) != 0;
}

// The upgrade list is a set, so adding a view twice keeps it once and one removal clears it.
void DbCache::AddDbViewToUpgradeList(const std::string& viewId) {
    OxCriticalSectionLock lock(m_lock);
    m_upgradeList.insert(viewId);
}

void DbCache::RemoveDbViewFromUpgradeList(const std::string& viewId) {
    OxCriticalSectionLock lock(m_lock);
    m_upgradeList.erase(viewId);
}

bool DbCache::IsBeingUpgraded() {
    OxCriticalSectionLock lock(m_lock);
    return m_beingUpgraded;
}

// The test and set happen under one lock, so of several concurrent callers only one gets true
// until ClearBeingUpgraded.
bool DbCache::CheckAndSetBeingUpgraded() {
    OxCriticalSectionLock lock(m_lock);
    if (m_beingUpgraded) {
        return false;
    }
    m_beingUpgraded = true;
    return true;
}

void DbCache::ClearBeingUpgraded() {
    OxCriticalSectionLock lock(m_lock);
    m_beingUpgraded = false;
}

bool DbCache::IsUnderCompaction() {
    OxCriticalSectionLock lock(m_lock);
    return m_underCompaction;
}

// Unlike CheckAndSetBeingUpgraded, this sets the flag without reporting whether it was already
// set.
void DbCache::SetUnderCompaction() {
    OxCriticalSectionLock lock(m_lock);
    m_underCompaction = true;
}

void DbCache::ClearUnderCompaction() {
    OxCriticalSectionLock lock(m_lock);
    m_underCompaction = false;
}

}  // namespace I2
