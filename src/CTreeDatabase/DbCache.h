#pragma once
// The per-database object. The host makes one for every open index database
// and keeps it while any of its threads works on that database. It admits
// connections by open mode, shares and flushes the view caches of the
// database's views, keeps the database-properties message and writes it to
// the database directory, and keeps the database-wide upgrade and compaction
// states (what they block is the host's decision).
//
// Lock order: m_lock is held while the view caches' Flush and
// HandleJobFailure run, so a view cache's own locks are always taken after
// it. m_lock is re-entrant; UpdateDBPropsOnDisk enters it again.
//
// A forked child's copy is its parent's, as its view caches are (DbViewCache,
// CTreeDb.h). Its flush succeeds, and its handling of a failed job returns,
// at once, without m_lock, which a thread of the parent may have held at the
// fork; its deletion leaves the whole object as it is (KeptByMaker).
// Destroyed in place
// (on a stack), it leaves the view caches, the lists, the properties message
// and the locks as they are: such a thread may have been changing the ones
// or holding the others.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/CKoError.h"
#include "platform/base/EvDebug.h"
#include "platform/base/OxCriticalSection.h"
#include "platform/base/ProcessLocal.h"
#include "platform/msg/Indexing.pb.h"

namespace I2 {

class DbViewCache;
enum DBMODE : uint32_t;

class DbCache : public KeptByMaker {
public:
    // `props` are the database's stored properties; the library only ever
    // writes that file, and only while `isValid` holds.
    DbCache(const std::string& dbPath, const Indexing::DbProps& props, bool isValid);
    // Deletes every registered cache, without flushing it.
    ~DbCache() override;
    DbCache(const DbCache&) = delete;
    DbCache& operator=(const DbCache&) = delete;

    // Admission by mode: 0 and 1 always; 2 only while nobody is connected;
    // 3 only while no writer (1 or 2) is; anything else never. False =
    // refused, nothing changed.
    bool IncrConnection(DBMODE mode);
    // Always true; counts never go below 0.
    bool DecrConnection(DBMODE mode);

    // Flushes every registered cache, in view-id order, when a writer was
    // admitted since the last flush that succeeded; stops at the first
    // failure, and then the next Flush starts over.
    CKoError Flush();
    void HandleJobFailure();

    DbViewCache* GetViewCache(const std::string& viewId);
    // Takes ownership unless the id is registered already; then the cache
    // stays the caller's.
    void AddViewCache(const std::string& viewId, DbViewCache* cache);

    // Registry of views and their components (field 17); a view-component
    // id is split by Utils::DeMangleViewComponentId.
    bool ViewIdComponentIdExists(const std::string& viewComponentId);
    // No duplicate test: a component added twice is listed twice. Written to
    // disk only with the next write of the file.
    void AddViewIdComponentId(const std::string& viewComponentId, Indexing::DbViewType viewType);
    bool ViewIdExists(std::string viewId);
    // The last entry of that id; an empty message when there is none.
    Indexing::DbView GetViewInfo(const std::string& viewId);
    std::vector<Indexing::DbView> GetViews();

    // Writes the properties message to the database directory; 1001 while
    // the object is not valid.
    CKoError UpdateDBPropsOnDisk();

    // Rewrites the file when the time moved more than 3600 s (as 32-bit
    // values) from the previous call's.
    void SetLastAccessTime(int64_t time);
    CKoError UpdateLastFullSizeComputationTime();
    CKoError UpdateLastRetentionRoutineTime();
    CKoError UpdateAgedAfilesCount(uint32_t count);
    CKoError UpdatePlaybackTime(uint64_t amount, double seconds, bool done);
    CKoError UpdateLastAnomalyCheckTime();
    CKoError UpdateCheckForBlockLevelSynthFullDataDrop(bool check);
    CKoError UpdateLastPrunedJobPlaybackTime();
    CKoError SetCheckPointDbFlag();
    void UpdateDBLoad(int32_t load);
    CKoError UpdateLastPlayedJobInfo(uint64_t jobId, uint32_t logAfileCtime, const std::string& appGuid,
                                     int64_t amount, uint32_t value, bool flag);
    uint32_t GetDbVersion();
    CKoError SetDbVersion(uint32_t version);
    Indexing::StubPresentStatus GetStubPresentStatus();
    // Writes the file only when the status changes.
    CKoError SetStubPresentStatus(Indexing::StubPresentStatus status);

    bool IsDbViewBeingUpgraded(const std::string& viewId);
    void AddDbViewToUpgradeList(const std::string& viewId);
    void RemoveDbViewFromUpgradeList(const std::string& viewId);
    bool IsBeingUpgraded();
    // True for the one caller that finds the flag clear and sets it.
    bool CheckAndSetBeingUpgraded();
    void ClearBeingUpgraded();
    bool IsUnderCompaction();
    void SetUnderCompaction();
    void ClearUnderCompaction();

    // No lock taken by these three; a caller working on the message while
    // other threads update the object serialises that itself.
    std::string GetPath() const { return m_dbPath; }
    Indexing::DbProps& GetDbPropsByRef() NO_THREAD_SAFETY_ANALYSIS { return m_props; }
    bool GetIsValid() const { return m_isValid; }

    // A lock and a flag for the host's own use; nothing here touches them.
    OxCriticalSection* GetHostLock() RETURN_CAPABILITY(m_hostLock) { return &m_hostLock; }
    bool GetHostFlag() const { return m_hostFlag; }
    void SetHostFlag(bool flag) { m_hostFlag = flag; }

private:
    Utils::DbgLogger m_log;
    OxCriticalSection m_lock;
    Indexing::DbProps m_props GUARDED_BY(m_lock);
    int64_t m_lastAccessTime GUARDED_BY(m_lock) = 0;
    uint32_t m_connectionCount GUARDED_BY(m_lock) = 0;  // all modes
    uint32_t m_writerCount GUARDED_BY(m_lock) = 0;      // modes 1 and 2
    const std::string m_dbPath;                         // both fixed at construction
    const bool m_isValid;
    std::map<std::string, DbViewCache*> m_viewCaches GUARDED_BY(m_lock);  // owned (non-null entries)
    std::set<std::string> m_upgradeList GUARDED_BY(m_lock);
    bool m_beingUpgraded GUARDED_BY(m_lock) = false;
    int32_t m_dbLoad GUARDED_BY(m_lock) = 0;
    bool m_writerAdmitted GUARDED_BY(m_lock) = false;  // since the last successful Flush
    bool m_underCompaction GUARDED_BY(m_lock) = false;

    OxCriticalSection m_hostLock;
    bool m_hostFlag = false;
};

}  // namespace I2
