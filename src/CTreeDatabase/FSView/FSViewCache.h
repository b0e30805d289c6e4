#pragma once
// The state of a file-system view that outlives one view object, shared by
// every FSView of a database through DbCache: the node and version id
// counters, the ".dirty" marker, a bounded cache of directory paths, the
// per-job directory trees, the nine accelerators and the tag store, and the
// per-node lock of version ingestion.
//
// Files in the view directory D:
//   D/.dirty                 empty; while it exists the accelerators may lag
//                            behind the tables, and an Open that builds its
//                            own cache rebuilds them
//   D/runtime/dirTreeCache   the saved directory trees (DirTreeCache.h)
//   D/Accelerators/          three files per accelerator (SearchAccelerator.h)
//
// The marker is on disk whenever the accelerator files may lack keys of
// committed records: a table change makes it (durably) before its first
// write, and a flush removes it only when every accelerator was written, none
// is flagged as being rebuilt, none failed on its files, no change is open
// and none began since the flush started (its keys may have reached a write
// cache after that accelerator was written). A failed rebuild leaves its
// flag, so the marker stays until a rebuild succeeds, through the cache's
// last flush included. An accelerator whose files failed (an add, a flush or
// a search met damage or an I/O error: SearchAccelerator.h) keeps the marker
// until a rebuild recreates its files; a failure met by a reader after a
// flush removed the marker has a cache that a writer used make it again at
// its next flush, since the next writing open may not see the damage. A
// forked child's copy of the cache (DbViewCache, CTreeDb.h) neither removes the
// marker nor makes it again in a flush: the flushes that decide are the
// parent's.
//
// Locks: the cache lock guards the counters, the dirty flag together with the
// marker-file operations made under it, the count of open table changes, the
// directory maps and the rebuilding flags. Accelerator flushes and the table
// searches of the directory look-ups run outside it. It is taken inside
// DbCache's lock (whose flush flushes this cache) and inside the per-node
// lock (ingestion), and is the innermost lock: nothing waits for another
// lock while holding it, an accelerator's included.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"
#include "CTreeDatabase/Accelerator/TagHandler.h"
#include "CTreeDatabase/CTreeDb.h"
#include "CTreeDatabase/DirTreeCache.h"
#include "CTreeDatabase/FSView/FSViewTypes.h"
#include "Utils/Server/IdLock.h"
#include "platform/base/EvDebug.h"
#include "platform/base/OxCriticalSection.h"
#include "platform/base/ThreadAnnotations.h"

namespace I2 {

class DirectoryTable;

// The accelerator names, the words of the rebuild and statistics operations
// and the prefixes of their files.
namespace FSAccelName {
inline constexpr char MTIME[] = "mtime";
inline constexpr char DELTIME[] = "deltime";
inline constexpr char SIZE[] = "size";
inline constexpr char FNAME[] = "fname";
inline constexpr char EXTN[] = "extn";
inline constexpr char IMAGE[] = "image";
inline constexpr char PARENT[] = "parent";
inline constexpr char PREFIXNUMKEYS[] = "prefixnumkeys";
inline constexpr char FILETYPE[] = "prefiximageidnumkeyfiletype";
}  // namespace FSAccelName

// The sub-directory of a view that holds the accelerator files.
inline constexpr char FS_ACCELERATOR_DIR[] = "Accelerators";
// The dirty marker's name in the view directory.
inline constexpr char FS_DIRTY_MARKER[] = ".dirty";

class FSViewCache : public DbViewCache {
public:
    // Charge of the directory maps at which the next miss or insert empties
    // them: 20 MiB.
    static constexpr uint64_t DIRECTORY_CACHE_BUDGET = 20971520;

    // `path` is the view directory. Loads the directory trees saved there; an
    // absent or damaged file leaves them empty. The file is kept: it is
    // rewritten by every flush, and until then it holds the folder sizes of
    // jobs not yet committed. No accelerator file is touched.
    explicit FSViewCache(const std::string& path);
    // Flushes the accelerators once more, which removes the marker when all
    // nine are written. A forked child's copy does nothing at all.
    ~FSViewCache() override;

    // The directory trees, then the accelerators; the first failure is
    // returned and nothing is rebuilt. In a forked child's copy neither
    // writes, nor is the marker made or removed: success.
    CKoError Flush() override;
    // Folder sizes gathered for the failed job are dropped; in a forked
    // child's copy, where they are the parent's, nothing is.
    void HandleJobFailure() override;

    // Charge of the directory maps, in bytes.
    uint64_t GetCacheMemoryUsage() const { return m_usage.load(std::memory_order_relaxed); }

    // ---- Id counters ----
    // Every caller, in any thread, gets an id no other caller got. A cache the
    // view has not seeded hands out node id 2 and version id 1 first.
    NODETYPE GetNewNodeId() EXCLUDES(m_lock);
    VERSIONTYPE GetNewVersionId() EXCLUDES(m_lock);
    NODETYPE GetLastNodeId() const EXCLUDES(m_lock);
    void SetLastNodeId(NODETYPE id) EXCLUDES(m_lock);
    VERSIONTYPE GetLastVersionId() const EXCLUDES(m_lock);
    void SetLastVersionId(VERSIONTYPE id) EXCLUDES(m_lock);

    // ---- Dirty marker ----
    // Whether the marker exists; once known the disk is not asked again. A
    // marker whose existence cannot be told counts as present: a needless
    // rebuild costs time, a missed one leaves searches without answers.
    CKoError CheckDirty(bool& dirty) EXCLUDES(m_lock);
    // Makes the marker unless the cache knows it exists: a new private file,
    // its directory synced, so that it is on disk before anything it guards.
    CKoError MarkDirty() EXCLUDES(m_lock);
    // Removes the marker this cache knows of, unless an accelerator is being
    // rebuilt or a table change is open; one it never saw stays.
    CKoError ClearDirty() EXCLUDES(m_lock);
    // Keys were filed under a drawn id that no version took (a renumbering
    // that failed after feeding). A cache built by a later open starts its
    // counter at the highest stored version and may hand that id out again,
    // to a version those keys would then answer: the marker stays for the
    // rest of this cache's life, so that the open rebuilds from the tables.
    CKoError KeepMarkerForStrayKeys() EXCLUDES(m_lock);

    // A change of the tables whose records feed the accelerators (versions,
    // locations, metadata), from before its first write until its keys are
    // in the write caches. Begin makes the marker first (once per flush
    // cycle: later changes find it known); the change ends with the object.
    // Changes nest and may run in several threads at once.
    class TableChange {
    public:
        TableChange() = default;
        ~TableChange() { End(); }
        TableChange(const TableChange&) = delete;
        TableChange& operator=(const TableChange&) = delete;
        // Nothing is counted when the marker cannot be made: the caller must
        // not write.
        CKoError Begin(FSViewCache& cache);

    private:
        void End();
        FSViewCache* m_cache = nullptr;
    };

    // Flushes the nine accelerators in a fixed order, each whatever the
    // others gave, appending to `failed` the names of those that failed:
    // 1001 "Error while flushing accelerators" when any did. Those of
    // `rebuilt` that were written are no longer flagged as being rebuilt.
    // Then the marker is removed, or kept (made again), as the top of this
    // file says. The tag store has nothing to flush.
    CKoError FlushAccelerators(std::vector<std::string>& failed, const std::vector<std::string>& rebuilt = {});
    // Saves the directory trees, stamped with the last version id.
    CKoError FlushDirTreCache();

    // ---- Directory cache ----
    // The node of a directory path, from the cache or else the directory
    // table (a hit is cached). nodeId is written only when found.
    bool CheckDirectoryInCache(NODETYPE& nodeId, const std::string& path, DirectoryTable& table) EXCLUDES(m_lock);
    // Caches hash -> (node, path) and node -> hash; entries already there
    // stay, so the first directory cached under a hash keeps it. Always true.
    bool AddUpdateDirectoryInCache(NODETYPE nodeId, uint32_t hash, const std::string& path) EXCLUDES(m_lock);
    // The path of a directory node, from the cache or else the directory
    // table. path is written only when found.
    bool CheckNodeToPathInCache(NODETYPE nodeId, std::string& path, DirectoryTable& table) EXCLUDES(m_lock);
    // Empties both maps; the charge they had.
    uint64_t ClearCache() EXCLUDES(m_lock);
    CKoError ClearCachedFolderSizes();

    // ---- Rebuilding flags ----
    // An accelerator is flagged from before it is recreated until a rebuild
    // has fed every record and flushed it; a failed rebuild leaves the flag.
    void SetRebuilding(const std::string& name, bool rebuilding) EXCLUDES(m_lock);
    // Every reader of an accelerator asks first, so that a half-filled one
    // never answers: 1001 "accelerator [name] is being rebuilt". One whose
    // files failed still answers: the ids its writes could not store wait in
    // its write cache, which searches read too.
    CKoError CheckNotRebuilding(const std::string& name) const EXCLUDES(m_lock);

    // ---- Settings, set by the view that makes the cache before it is shared ----
    bool GetIsCaseSensitive() const { return m_caseSensitive; }
    void SetIsCaseSensitive(bool caseSensitive) { m_caseSensitive = caseSensitive; }
    char GetDelimiter() const { return m_delimiter; }
    void SetDelimiter(char delimiter) { m_delimiter = delimiter; }
    bool IsFileNameAcceleratorDisabled() const { return m_fileNameAccelDisabled; }
    void DisableFileNameAccelerator(bool disabled) { m_fileNameAccelDisabled = disabled; }

    // ---- Members handed out; each guards itself ----
    // Typed, so that a kind's add is the one called (a call through a
    // SearchAccelerator& would file the raw value).
    ModTimeSearchAccelerator& GetModifiedTimeAccelerator() { return m_mtime; }
    DelTimeSearchAccelerator& GetDeletedTimeAccelerator() { return m_deltime; }
    SizeSearchAccelerator& GetSizeAccelerator() { return m_size; }
    FnameSearchAccelerator& GetFileNameAccelerator() { return m_fname; }
    ExtnSearchAccelerator& GetExtensionAccelerator() { return m_extn; }
    AfileSearchAccelerator& GetArchiveFileAccelerator() { return m_image; }
    ParentSearchAccelerator& GetParentAccelerator() { return m_parent; }
    PrefixNumKeySearchAccelerator& GetPrefixNumKeyAccelerator() { return m_prefixNumKeys; }
    FileTypeAccelerator& GetPrefixImageIdNumKeyFileTypeAccelerator() { return m_fileType; }
    TagsAccelerator& GetTagAccelerator() { return m_tags; }
    DirTreeCache& GetDirTreeCache() { return m_dirTreeCache; }
    // Taken by version ingestion around the addition of a version.
    OxIdLock<NODETYPE>& GetNodeLock() { return m_nodeLock; }

    // The accelerator directory of a view directory.
    static std::string AcceleratorDirectory(const std::string& viewPath);

private:
    // The count of table changes begun when none is open, else kNotQuiet: a
    // flush that starts there may remove the marker if the count has not
    // moved by its end.
    static constexpr uint64_t kNotQuiet = UINT64_MAX;
    uint64_t QuietPoint() const EXCLUDES(m_lock);
    CKoError ClearDirtyIfQuietSince(uint64_t quiet) EXCLUDES(m_lock);
    CKoError MarkDirtyLocked() REQUIRES(m_lock);
    // The nine accelerators in the order of FlushAccelerators.
    std::array<SearchAccelerator*, 9> InFlushOrder();
    // Whether an accelerator in use (a disabled "fname" is not) failed on
    // its files.
    bool AnyFilesFailed();
    // The marker for an accelerator whose files failed: made again when a
    // writer used this cache and a flush removed it.
    CKoError KeepMarkerForFailedFiles() EXCLUDES(m_lock);
    std::string MarkerPath() const;
    std::string TreeFileDirectory() const;
    // The directory table's node of `path` under `hash`, cached when found.
    bool FindDirectoryInTable(NODETYPE& nodeId, uint32_t hash, const std::string& path, DirectoryTable& table);
    void ClearCacheIfOverBudget();

    Utils::DbgLogger m_log;
    // Read and charged outside the lock, emptied under it.
    std::atomic<uint64_t> m_usage{0};
    const uint64_t m_budget = DIRECTORY_CACHE_BUDGET;
    mutable OxCriticalSection m_lock;
    NODETYPE m_lastNodeId GUARDED_BY(m_lock) = 1;
    VERSIONTYPE m_lastVersionId GUARDED_BY(m_lock) = 0;
    std::unordered_map<uint32_t, DirectoryCacheInfo_t> m_directories GUARDED_BY(m_lock);  // by hash of the path
    std::unordered_map<NODETYPE, uint32_t> m_nodes GUARDED_BY(m_lock);          // node -> hash
    DirTreeCache m_dirTreeCache;
    ModTimeSearchAccelerator m_mtime;
    DelTimeSearchAccelerator m_deltime;
    SizeSearchAccelerator m_size;
    FnameSearchAccelerator m_fname;
    ExtnSearchAccelerator m_extn;
    AfileSearchAccelerator m_image;
    ParentSearchAccelerator m_parent;
    PrefixNumKeySearchAccelerator m_prefixNumKeys;
    TagsAccelerator m_tags;
    FileTypeAccelerator m_fileType;
    bool m_dirty GUARDED_BY(m_lock) = false;  // the cache knows the marker to exist
    bool m_writer GUARDED_BY(m_lock) = false;  // a writer asked for the marker through this cache
    uint64_t m_changesBegun GUARDED_BY(m_lock) = 0;
    uint32_t m_changesOpen GUARDED_BY(m_lock) = 0;
    uint32_t m_rebuilding GUARDED_BY(m_lock) = 0;  // one bit per accelerator being rebuilt
    bool m_strayKeys GUARDED_BY(m_lock) = false;   // KeepMarkerForStrayKeys was called
    bool m_caseSensitive = true;
    char m_delimiter = '/';
    bool m_fileNameAccelDisabled = false;
    OxIdLock<NODETYPE> m_nodeLock;
};

}  // namespace I2
