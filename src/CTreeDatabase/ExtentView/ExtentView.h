#pragma once
// The extent view: one record per extent of block-level backups, with the
// item's metadata for the extents that carry some, an accelerator from
// extent type to record ids, and the extent bitmaps of jobs that validate
// their extents.
//
// On disk one directory: the view-properties file (type 1, version 4), the
// tables "ExtentTable" and "MetaDataTable", "Accelerators/" with the three
// files of the "extentType" accelerator, and RUNTIME_DIR/ with the extent
// bitmaps the validator writes. The record-id counter, the accelerator and
// the validator live in the ExtentViewCache that every ExtentView of one
// database shares; a view object and its tables serve one thread at a time.
//
// ExtentTable Flags: bit 0 extent type 1, bit 1 extent type 2 (the terms 1
// and 2 of the accelerator), bit 15 a metadata row exists for the row's
// record id; the others are set by live updates. Record ids are dense, drawn
// from the cache, the first one 1; they key MetaDataTable and are the
// accelerator's document ids.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/CTreeDb.h"
#include "platform/base/OxCriticalSection.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/idxsrvutil/ExtentValidator.h"
#include "platform/msg/Indexing.pb.h"
#include "tables/ExtentTable.h"
#include "tables/MetaDataTable.h"

namespace I2 {

class CommonView;
class RSetWrapper;

// The bits of ExtentTable Flags the view gives a meaning.
namespace ExtentFlag {
inline constexpr uint16_t TYPE_1 = 0x1;
inline constexpr uint16_t TYPE_2 = 0x2;
inline constexpr uint16_t TYPES = TYPE_1 | TYPE_2;
inline constexpr uint16_t HAS_METADATA = 0x8000;
}  // namespace ExtentFlag

// "extentType": extent record ids filed under the extent-type terms 1 and 2.
class ExtentTypeAccelerator : public SearchAccelerator {
public:
    static constexpr uint64_t TERM_TYPE_1 = 1;
    static constexpr uint64_t TERM_TYPE_2 = 2;

    ExtentTypeAccelerator();
};

// The per-database state of the extent view.
class ExtentViewCache : public DbViewCache {
public:
    // `path` is the view directory; the accelerator's directory is its
    // "Accelerators" (recorded only: no file is touched).
    explicit ExtentViewCache(const std::string& path);
    ~ExtentViewCache() override;

    // The accelerator, then the extent bitmaps; bitmaps are not written when
    // the accelerator could not be. A forked child's copy writes neither:
    // success.
    CKoError Flush() override;
    // A failed job leaves nothing in this cache to drop.
    void HandleJobFailure() override;

    // Every caller, in any thread, gets an id no other caller got.
    uint64_t GetNewExtentRecId() EXCLUDES(m_recIdLock);
    uint64_t GetLastExtentRecId() const EXCLUDES(m_recIdLock);
    void SetLastExtentRecId(uint64_t id) EXCLUDES(m_recIdLock);

    ExtentTypeAccelerator* GetExtentTypeAccelerator() { return &m_extentTypeAccelerator; }
    ExtentValidator* GetExtentValidator() { return &m_extentValidator; }

    // Writes the accelerator's write cache to its files: 1001 on failure.
    CKoError FlushAccelerators();
    // Writes the changed extent bitmaps under <view>/RUNTIME_DIR; nothing in
    // a forked child's copy.
    CKoError FlushExtentBitmapCache();
    // Adds the stored extent bitmaps; a view never flushed has none.
    CKoError LoadExtentBitmapFromDisk();
    // The host's memory accounting: nothing here is counted.
    uint64_t GetCacheMemoryUsage() const { return 0; }

private:
    std::string BitmapDirectory() const;

    uint64_t m_lastExtentRecId GUARDED_BY(m_recIdLock) = 0;  // the last id handed out
    mutable OxCriticalSection m_recIdLock;
    ExtentTypeAccelerator m_extentTypeAccelerator;
    ExtentValidator m_extentValidator;
};

class ExtentView : public DbView {
public:
    ExtentView();
    // Closes an open view; the cache stays alive.
    ~ExtentView() override;

    // Makes the view at a path where nothing exists yet (1004 otherwise),
    // with a fresh cache. A failure removes what it made.
    CKoError Create(const std::string& path, DbViewProps& settings) override;
    // Opens the tables; attaches `cache` when it is an ExtentViewCache, or
    // else builds a cache seeded from the largest stored record id, with the
    // stored extent bitmaps. Nothing is written in the read modes (0 and 3).
    // A failure leaves the view closed and holding no table.
    CKoError Open(const std::string& path, DbViewProps& settings, DBMODE mode, DbViewCache* cache) override;
    // Closes the tables and, in a writing mode, flushes the accelerator;
    // deleteCache also deletes the attached cache, even after a failed flush.
    // In a forked child the flush writes nothing (the pending ids are the
    // parent's) and succeeds.
    CKoError Close(bool deleteCache) override;
    CKoError GetKnownFiles(std::vector<std::string>& files) override;
    // Writes into `destination` (an existing directory) a whole extent view
    // holding the rows whose archive file `validAfiles` admits and
    // `excludedAfiles` does not hold (an empty exclusion bitmap excludes
    // nothing). `ids`, `changed` and `flag` are not used.
    CKoError Compact(const std::string& destination, Utils::BitMappedValue& validAfiles,
                     const Utils::BitMappedValue& excludedAfiles, const std::set<uint32_t>& ids, bool& changed,
                     bool flag) override;
    // The view keeps no state it could find damaged.
    CKoError IsCorrupt() override;
    DbViewCache* GetCache() override { return m_cache; }
    using DbView::Upgrade;
    // From versions 0 to 2 the accelerator files are made, from versions 0 to
    // 3 MetaDataTable; a step whose product exists is skipped, so an
    // interrupted upgrade can be run again.
    CKoError Upgrade(const std::string& path, uint32_t fromVersion, bool* quit) override;
    std::vector<std::string> GetTableList(uint32_t version) override;
    CTreeTableBase* GetTableObj(const std::string& name) override;
    // As Compact, with the rows of the selected archive files.
    CKoError SplitTables(const std::string& destination, const Utils::BitMappedValue& selectedAfiles,
                         bool& changed) override;

    // ---- Ingestion and live updates ----
    // Indexes the extent of an item (its field 2) of the attached backup job.
    // A missing extent, job information, job view or malformed digest is 22,
    // and so is an archive file the job view does not know; these fail before
    // a record id is drawn. The accelerator learns the record id only once its
    // row is stored.
    CKoError AddExtentNode(Indexing::IdxItem* item);
    // Kind 6 sets a flag bit of (or resets the live-update bits of) the newest
    // row in a window of each listed extent id; kind 7 stores a metadata text
    // for such a row. Other kinds change nothing.
    CKoError DoLiveUpdate(Indexing::IdxLiveUpdateReq* request);

    // ---- Maintenance ----
    // The copier behind Compact and SplitTables: the kept rows as they are
    // (same record ids), the metadata rows of the kept record ids, the
    // accelerator rebuilt from the kept rows' type bits, then the properties.
    // The extent bitmaps are not copied: the live cache's next flush writes
    // them. The source is never changed.
    CKoError CopyValidExtents(const std::string& destination, const Utils::BitMappedValue& keepAfiles,
                              const Utils::BitMappedValue& excludeAfiles);
    // The number of distinct extent ids among the rows of the archive files.
    CKoError GetUniqueExtents(const std::set<uint32_t>& afileIds, uint64_t& count);
    // 4 MiB per distinct extent id of the latest backup cycle seen from the job.
    CKoError ComputeFolderSize(uint32_t jobId, uint64_t& size);

    // Whether the archive file of the row is admitted by the filter (null or
    // empty: every one) and usable: known to the job view, not invalid, not
    // marked for pruning, with a valid offset, and the row's offset within it.
    bool HasValidLocation(ExtentTableCursor& row, const Utils::BitMappedValue* afileFilter);

    // Host side: the database's job view, not owned.
    void SetCommonView(CommonView* commonView) { m_commonView = commonView; }
    CommonView* GetCommonView() const { return m_commonView; }
    ExtentTable* GetExtentTable() { return &m_extentTable; }
    MetaDataTable* GetMetaDataTable() { return &m_metaDataTable; }
    const std::string& GetComponentName() const { return m_componentName; }

    // The table names of the view, in the order Create and Open bind them.
    static const std::vector<std::string> m_knownFiles;

private:
    CTreeTableBase* TableFor(const std::string& name);
    // Create's work after the directory exists; the caller cleans up.
    CKoError CreateContents(const std::string& path);
    // Open's new cache: the counter seeded from the largest record id, the
    // stored bitmaps loaded.
    CKoError MakeCache(const std::string& path);
    void CloseTables();

    // Ingestion helpers.
    CKoError UpdateExtentFlags(const Indexing::IdxLiveUpdateExtent& entry);
    CKoError UpdateExtentMetadata(uint64_t windowStart, uint64_t windowEnd,
                                  const Indexing::IdxLiveUpdateExtentMetaData& entry);
    // Rewrites the text of the stored metadata row of `recordId`, keeping
    // the rest of its message; `found` false (success) when there is none.
    CKoError RewriteMetadataText(uint64_t recordId, uint32_t extentId, const std::string& text, bool& found);
    // The newest row of `extentId` whose backup time lies in [start, end]:
    // `found` false when there is none. A walk stopped by an unreadable
    // record is an error, never "none".
    CKoError FindRowInWindow(uint32_t extentId, uint64_t start, uint64_t end, ExtentTableCursor& row, bool& found);
    void AddTypeTerms(uint16_t flags, uint64_t recordId);

    // Compaction helpers.
    CKoError CopyExtentRows(const std::string& destination, const Utils::BitMappedValue& keepAfiles,
                            const Utils::BitMappedValue& excludeAfiles, RSetWrapper& kept, RSetWrapper& type1,
                            RSetWrapper& type2);
    CKoError CopyMetadataRows(const std::string& destination, const RSetWrapper& kept);
    static CKoError RebuildAccelerator(const std::string& destination, const RSetWrapper& type1,
                                       const RSetWrapper& type2);

    ExtentTable m_extentTable;
    MetaDataTable m_metaDataTable;
    ExtentViewCache* m_cache = nullptr;    // shared with the database; owned only through Close(true)
    CommonView* m_commonView = nullptr;    // the host's
    std::string m_componentName;           // from the view directory's name, set by Open
};

}  // namespace I2
