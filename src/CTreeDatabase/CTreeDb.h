#pragma once
// The database core: open modes, the view and view-cache bases every view
// derives from, the upgrade driver for a view's record tables, and (through
// DbCache.h) the per-database object.
//
// A database is a directory of views. A view object (DbView subclass) owns
// its table objects for one open; what outlives an open lives in its view
// cache (DbViewCache subclass), which DbCache shares between the view objects
// of one database.
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CTreeDatabase/DbCache.h"
#include "platform/base/CKoError.h"
#include "platform/base/EvDebug.h"
#include "platform/base/ProcessLocal.h"
#include "platform/msg/Indexing.pb.h"

namespace I2 {

class CTreeTableBase;
class IndexingJobInfo;
class BackupJobInfo;
namespace Utils {
class BitMappedValue;
}

// Node id of the file-system and structured-object views.
using NODETYPE = uint32_t;
// Version id of those views: the document id of every accelerator and the
// member type of every search result.
using VERSIONTYPE = uint64_t;

// Open mode of a connection and of a view; admission rules are
// DbCache::IncrConnection's. Other values may reach the library and are
// refused there.
enum DBMODE : uint32_t {
    DBMODE_READ = 0,            // shared read
    DBMODE_WRITE = 1,           // write, alongside any other connection
    DBMODE_EXCLUSIVE = 2,       // write, only while nobody else is connected
    DBMODE_READ_NO_WRITER = 3,  // read, refused while a writer is connected
};

// The host's plain view settings for Create and Open; the base never reads
// them. Byte layout is the host's: do not reorder.
struct DbViewProps {
    bool caseSensitive = true;          // byte 0: names compare case-sensitively
    char pathDelimiter = '/';           // byte 1
    bool fileNameAccelDisabled = false; // byte 2: file-system view only
};
static_assert(sizeof(DbViewProps) == 3);

// Base of every view cache: the state of a view that outlives one open.
//
// A forked child's copy of a cache is its parent's. What it holds to write
// (accelerator ids, directory trees, extent bitmaps, the ".dirty" marker)
// the parent writes; written from the child as well, it would land twice, or
// beside the parent's own writes. And only the forking thread goes on in the
// child: a lock of the cache that another thread of the parent held at the
// fork stays held there for ever, and a map or list such a thread was
// changing may be torn. So a child's copy is left alone:
//  - its flush writes nothing and succeeds, and its handling of a failed
//    job drops nothing, before either takes a lock (the child added nothing
//    of its own there);
//  - `delete` leaves the whole object as it is (KeptByMaker), running no
//    destructor, neither the cache's nor a member's (accelerators, term
//    maps, id lists, directory trees, directory and name maps, locks):
//    nothing is walked, locked or freed, and the child's exit reclaims the
//    memory. Every cache is made with `new` and goes with `delete` (DbCache,
//    a view's Close(true));
//  - closing a view over it takes none of its locks.
// The members that write (accelerators, directory-tree caches, id lists)
// tell a child's copy themselves too, before their first lock, for the paths
// that reach them otherwise (a cache destroyed in place, a direct flush of
// one). A path that only adds or searches has no such test.
class DbViewCache : public KeptByMaker {
public:
    explicit DbViewCache(const std::string& path);
    ~DbViewCache() override;

    // Writes the cache's pending state to disk.
    virtual CKoError Flush() = 0;
    // Drops state cached for a job that failed.
    virtual void HandleJobFailure() = 0;

    std::string GetPath() const { return m_path; }
    // Folder sizes are propagated only while this holds.
    bool IsSizeCalcRequired() const { return !m_sizeCalcDisabled; }
    // Host side; nothing in the library sets it.
    void SetSizeCalcDisabled(bool disabled) { m_sizeCalcDisabled = disabled; }

private:
    std::string m_path;               // the view directory of the view that made it
    bool m_sizeCalcDisabled = false;
};

// Base of every view. Subclasses set m_currentVersion in their constructor
// and meet this contract:
//  - Create stores the path, makes the directory and tables and writes the
//    view-properties message (type, current version).
//  - Open stores path and mode, reads the properties with
//    ReadOrCreateViewProps (writing nothing in a read mode), fails with 1008
//    when the stored version is below the current one, opens its tables with
//    OpenTables, uses the given cache or makes its own, and sets m_isOpen.
//  - GetTableList(v) names exactly the table files of view version v;
//    GetTableObj(name) returns a new table object for that file, or null.
// A subclass that overrides one Upgrade overload brings the other into scope
// with `using DbView::Upgrade;`.
class DbView {
public:
    explicit DbView(Indexing::DbViewType viewType);

    // Virtual operations, in the order their slots are laid out.
    virtual CKoError Create(const std::string& path, DbViewProps& settings) = 0;
    virtual CKoError Open(const std::string& path, DbViewProps& settings, DBMODE mode, DbViewCache* cache) = 0;
    virtual CKoError Close(bool deleteCache) = 0;
    virtual CKoError GetKnownFiles(std::vector<std::string>& files) = 0;
    virtual CKoError Compact(const std::string& destination, Utils::BitMappedValue& validAfiles,
                             const Utils::BitMappedValue& validImages, const std::set<uint32_t>& ids, bool& changed,
                             bool flag) = 0;
    virtual CKoError IsCorrupt() = 0;
    // The base checks nothing.
    virtual CKoError IsConsistent(bool repair);
    virtual DbViewCache* GetCache() = 0;
    // The upgrade driver: converts every table of the stored view version
    // through the record store (also when that version is current), then,
    // for an older version, runs the view's own step and stores the current
    // version, last, so a failed upgrade can be run again.
    virtual CKoError Upgrade(const std::string& path, bool* quit);
    // The view's own upgrade step beyond the per-table conversion.
    virtual CKoError Upgrade(const std::string& path, uint32_t fromVersion, bool* quit) = 0;
    virtual std::vector<std::string> GetTableList(uint32_t version) = 0;
    // A new table object for that file name (the caller deletes it), or null.
    virtual CTreeTableBase* GetTableObj(const std::string& name) = 0;
    // The base has no table references: error 1001, *out null.
    virtual CKoError GetTableRef(const std::string& name, CTreeTableBase** out);
    virtual CKoError UpgradeTables(const std::string& path, uint32_t fromVersion, bool* quit);
    // Destroys path and logger; never the cache or the job information.
    virtual ~DbView();
    virtual CKoError SplitTables(const std::string& destination, const Utils::BitMappedValue& validAfiles,
                                 bool& changed) = 0;

    DbView(const DbView&) = delete;
    DbView& operator=(const DbView&) = delete;

    const std::string& GetPath() const { return m_path; }
    void SetPath(const std::string& path) { m_path = path; }
    // The host's job object; null when none is attached.
    IndexingJobInfo* GetJobInfo() const { return m_jobInfo; }
    // The same object when it describes a backup job; null otherwise.
    BackupJobInfo* GetBackupJobInfo() const;
    // Host side: attaches (or with null detaches) the job object, not owned.
    void SetJobInfo(IndexingJobInfo* jobInfo) { m_jobInfo = jobInfo; }
    Indexing::DbViewType GetViewType() const { return m_viewType; }
    uint32_t GetCurrentVersion() const { return m_currentVersion; }

    // A lock guard's refusal caught at an entry point: 1001 with its reason.
    // Also the answer of the view caches' entry points.
    static CKoError LockRefused(const FXCodeLocation& where, const std::exception& refusal);
    // 22 when a text the host sent (`what` names it: "path", "name") holds a
    // NUL byte: stored as C text it would be cut short and name another item.
    static CKoError RefuseNulByte(const FXCodeLocation& where, const char* what, const std::string& text);

protected:
    // Whether a mode may change the view: every mode but the two read modes.
    static bool IsWritingMode(DBMODE mode) { return mode != DBMODE_READ && mode != DBMODE_READ_NO_WRITER; }
    // The table access of an open mode (TTableAccessEnum): the read modes keep
    // their own, every other mode writes.
    static int TableAccess(DBMODE mode);
    // Makes the view directory itself (0700) with one mkdir, so that of two
    // creators of one path exactly one proceeds and the other's clean-up can
    // never remove what the first made; 1004 when the path exists. Missing
    // parents are made as needed.
    static CKoError MakeViewDirectory(const std::string& path);

    // Reads the view-properties message of GetPath(). Only a missing file
    // means a view that predates the file: it reads as (view type, version 1)
    // and is written so only when mayWrite; a read mode never writes one. Any
    // other failure is returned, so a passing read error can never make a
    // current view look old. A stored version above the code's is refused
    // (kVersionTooNew, naming both versions) when mayWrite, since this code
    // would write records and properties the newer one does not expect; a
    // reader may open it.
    CKoError ReadOrCreateViewProps(Indexing::DbViewProps& props, bool mayWrite);

    // Open's test of the stored version: one below the code's is 1008 (and a
    // level-0 log line), naming the view and both versions.
    CKoError RequireCurrentVersion(const char* viewName, uint32_t stored) const;

    // The host asked the attached job to stop; never without job information.
    bool QuitRequested() const;

    // Opens the named tables of GetPath() in order with the access of
    // m_mode. A table that wants an upgrade (2021) fails with 1008, any other
    // failure with the store's code. On failure every table this call opened
    // is closed again, so a view that did not open holds no file (a later
    // ReplaceTable of those files would otherwise fail with kInUse).
    CKoError OpenTables(const std::vector<std::pair<std::string, CTreeTableBase*>>& tables);
    // The same with a table access (TTableAccessEnum) other than m_mode's.
    CKoError OpenTables(const std::vector<std::pair<std::string, CTreeTableBase*>>& tables, int access);

    // Writes the properties of a view being created at GetPath(): its type
    // and current version, with the view's own fields of `props`.
    CKoError WriteNewViewProps() const;
    CKoError WriteNewViewProps(Indexing::DbViewProps props) const;
    // After a failed Create, removes the view directory with everything in
    // it: all of it was made by that call (the path did not exist). Best
    // effort: a failure is logged, since the error that stopped the create is
    // the one worth reporting.
    void RemoveFailedView() const;
    // GetKnownFiles of a view whose table names are `names`: 1001 when the
    // list is empty.
    static CKoError KnownFiles(const std::vector<std::string>& names, std::vector<std::string>& files);
    // One line of the view's log when its level reaches `level` (-1:
    // always); the function's signature leads it above level 1.
    void LogAt(int level, const char* function, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));

    Utils::DbgLogger m_log;
    std::string m_path;                  // empty until Create or Open
    DBMODE m_mode = DBMODE_READ;         // as given to Open
    bool m_isOpen = false;
    IndexingJobInfo* m_jobInfo = nullptr;  // the host's, not owned
    Indexing::DbViewType m_viewType;
    uint32_t m_currentVersion = 0;       // set by the subclass constructor
};

}  // namespace I2
