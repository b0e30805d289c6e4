#pragma once
// The job and archive-file view: which backup jobs ("images") and archive
// files ("afiles") a database holds, and the dictionary that stores every
// name of the database once.
//
// On disk one directory: the tables "SIMetaDataTable", "ArchiveFileTable"
// and "ImageTable" and the view-properties file (type 4, version 1; field 6
// holds the delayed-aging list). The id counters and locks live in the
// shared CommonViewCache; a view object and its tables serve one thread at a
// time.
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CTreeDatabase/CTreeDb.h"
#include "CTreeDatabase/CommonView/CommonViewCache.h"
#include "CTreeDatabase/CommonView/CommonViewTypes.h"
#include "platform/idxutil/DataReq.h"
#include "platform/msg/Indexing.pb.h"
#include "tables/ArchiveFileTable.h"
#include "tables/ImageTable.h"
#include "tables/SIMetaDataTable.h"

namespace I2 {

class TPathMatch;
class BackupJobInfo;

// Dictionary kinds: the top four bits of an entry's ValueHash. Each kind is
// always used with one case rule (the comment), since the rule takes part in
// the hash.
enum SIMetaKeyType : uint32_t {
    SI_KEY_BASE_NAME = 0x10000000,  // names of files, folders, structured items; case-sensitive
    SI_KEY_USER_NAME = 0x20000000,  // case-insensitive
    SI_KEY_GROUP_NAME = 0x30000000, // case-insensitive
    SI_KEY_ACE_SID = 0x40000000,    // security ids of access-control entries; case-sensitive
    SI_KEY_TAG = 0x50000000,        // case-insensitive
};

// What IsJobCommitted found: the commit bit of the committed image.
enum ImageState : uint32_t {
    IMAGE_STATE_COMMITTED = 0x4,
    IMAGE_STATE_SOFT_COMMITTED = 0x100,
};

class CommonView : public DbView {
public:
    CommonView();
    // Closes an open view; the cache stays alive.
    ~CommonView() override;

    // Makes the view at a path where nothing exists yet (1004 otherwise),
    // with a fresh cache. A failure removes the directory it made.
    CKoError Create(const std::string& path, DbViewProps& settings) override;
    // Opens the tables; attaches `cache` when it is a CommonViewCache, or
    // else builds a cache seeded from the largest stored ids.
    CKoError Open(const std::string& path, DbViewProps& settings, DBMODE mode, DbViewCache* cache) override;
    // Always succeeds; deleteCache also deletes the attached cache, which
    // otherwise forgets its names (a forked child's copy keeps them).
    CKoError Close(bool deleteCache) override;
    CKoError GetKnownFiles(std::vector<std::string>& files) override;
    // Writes a copy of the archive-file and image tables into `destination`
    // (an existing directory) without the invalid archive files; the copies
    // of `pruneAfiles` get the prune mark (an empty bitmap marks none) and
    // those of the images in `ids` the pruned bit. `validAfiles` comes back
    // holding exactly the archive files copied.
    CKoError Compact(const std::string& destination, Utils::BitMappedValue& validAfiles,
                     const Utils::BitMappedValue& validImages, const std::set<uint32_t>& ids, bool& changed,
                     bool flag) override;
    // The view keeps no state it could find damaged.
    CKoError IsCorrupt() override;
    DbViewCache* GetCache() override { return m_cache; }
    using DbView::Upgrade;
    // Nothing beyond the per-table conversion of the base's driver.
    CKoError Upgrade(const std::string& path, uint32_t fromVersion, bool* quit) override;
    std::vector<std::string> GetTableList(uint32_t version) override;
    CTreeTableBase* GetTableObj(const std::string& name) override;
    // The job view is never split: nothing written, `changed` untouched.
    CKoError SplitTables(const std::string& destination, const Utils::BitMappedValue& validAfiles,
                         bool& changed) override;

    SIMetaDataTable* GetSIMetaDataTable() { return &m_siTable; }
    ArchiveFileTable* GetArchiveFileTable() { return &m_afileTable; }
    ImageTable* GetImageTable() { return &m_imageTable; }
    // The cache's archive-file update lock; null while no cache is attached.
    OxCriticalSection* GetAfileUpdateLock();

    // The largest id stored; -1 when there is none or it cannot be read.
    CKoError GetMaxImage(uint32_t& id);
    CKoError GetMaxAFile(uint32_t& id);

    // ---- Name dictionary ----
    // Answers come from the cache's name cache when it has them, else from
    // the dictionary table (and are then remembered there). A table that
    // cannot be read is an error carrying the store's code, never taken for
    // an absent text.

    // The id of `text` of one kind, added with a new id when absent and
    // `create` is set. Serialised per database by the dictionary lock, so
    // concurrent adds of one text give one id. outId is 0 unless found or
    // drawn (a drawn id stays consumed even when the add fails). A text
    // containing a NUL byte is refused with 22.
    CKoError GenerateUniqueId(SIMetaKeyType kind, const std::string& text, bool caseSensitive, uint32_t& outId,
                              bool create);
    // GenerateUniqueId's refusal of a text, made without the dictionary: a
    // caller that must refuse before it writes anything asks first.
    static CKoError CheckUniqueIdText(SIMetaKeyType kind, std::string_view text);
    // Appends, in ValueHash order, the ids of every entry with from <=
    // ValueHash < to whose text the matcher accepts. For one kind K pass
    // [K, K + 0x10000000).
    CKoError FetchMatchingIds(uint32_t from, uint32_t to, TPathMatch* matcher, std::vector<uint64_t>& ids);
    // The text of an id, or null when no record has it (or, logged, when the
    // table cannot be read). It lives in this view object: valid until the
    // next call of this function on this view, so callers copy it at once.
    const char* GetSIValueForId(uint32_t id);
    // The same, telling an absent id (null, success) from an unreadable table
    // (null, the error).
    const char* GetSIValueForId(uint32_t id, CKoError& err);

    // ---- Job records: creation, commit, failure ----
    // Operations that need the job's fields fail with 22 (or answer 0) when
    // given no job information.

    // The image of the job the message describes, created (in progress) when
    // the job has none; 0 when the add failed. Runs under the id-generation
    // lock, so two threads starting one job get one image.
    uint32_t GetImage(Indexing::JobInfo* job);
    // Commits the job's image hard or soft; the image id, or 0 on failure.
    uint32_t EndImage(BackupJobInfo* job);
    // Makes a soft commit hard. A quit request is thrown as a CKoError.
    CKoError HardCommitJob(BackupJobInfo* job);
    // Fails the first uncommitted image of the job in that realm set and
    // invalidates its archive files.
    CKoError HandleFailedJob(uint64_t jobId, uint32_t realmSetNumber);
    // Checks the image's archive files against the numbers the host expects:
    // the others become invalid; their ids (and, for a job whose archive files
    // went to an image without metadata collection, those re-linked) are
    // returned in afileIds.
    CKoError ValidateAfilesForImage(BackupJobInfo* job, uint32_t imageId, const std::vector<uint32_t>& expected,
                                    std::vector<uint32_t>& afileIds);
    CKoError markImageAsCataloged(uint32_t imageId);
    CKoError MarkExtentValidationFailedForImage(uint32_t imageId);
    // Takes back the prune marks of the image's archive files and, when it
    // has any, the image's pruned bit.
    CKoError UnsetPruningBit(uint32_t imageId);
    // The image the last GetImage or GetImageId settled on.
    uint32_t GetCurrentImageId() const { return m_currentImageId; }

    // ---- Job lookups and state queries ----
    // The job's image whose Type differs from `type` only in bits the job's
    // application treats as one (application types 22, 80, 200108); 0 for
    // other applications. For 22 and 80 an image still in progress gets the
    // requested full bit.
    uint32_t GetImageIdTypeAgnosticAppTypeSpecific(uint64_t jobId, uint32_t realmSetNumber, uint32_t type);
    // Exact job key, then the type-agnostic lookup; realm set 0 means the
    // attached job's. Sets the current image id (0 included).
    uint32_t GetImageId(uint64_t jobId, uint32_t realmSetNumber, uint32_t type);
    // The image a deletion seen in the job at `time` is charged to, made as a
    // placeholder when the job has none; 0 for job 0 or on failure.
    uint32_t GetDeathImageId(uint64_t jobId, uint32_t time);
    bool isImageCommitted(uint32_t imageId, bool acceptSoftCommit);
    // True when cataloged and usable; otherwise marks a catalog start.
    bool isImageCommittedForCatalog(uint32_t imageId, bool unused);
    bool IsPlaybackInProgress(uint32_t imageId);
    bool IsJobIdLessThanHighestCommittedJobId(uint64_t jobId, uint32_t realmSetNumber, const std::string& appGuid);
    CKoError IsJobCommitted(Utils::data_req& request, bool& committed, ImageState& state);
    // Lowers lastTime to the newest full, usable archive file of each GUID.
    CKoError GetLastFullJobTime(const std::set<BinGuidStr_t>& guids, uint32_t time, uint64_t& lastTime, bool unused);
    uint32_t GetLastCommitedJobEndTimeForAppGUID(std::string appGuid, uint32_t time);
    CKoError GetFirstCommitedFullJobStartTime(uint32_t& startTime);
    // Adds a committed, invalid placeholder image; its id, or 0.
    uint32_t CreateDummyImage(const BinGuidStr_t& appGuid, uint64_t jobId, uint32_t time);

    // ---- Archive-file records ----
    // 22 when no record has the number in that realm set; a table that
    // cannot be read is an error carrying the store's code.
    CKoError GetAfileId(uint64_t afileNumber, uint32_t realmSetNumber, uint32_t& afileId);
    // An item named an archive file before its information arrived: the
    // record is made unconfirmed.
    CKoError GetOrCreateAfileId(uint64_t afileNumber, uint32_t realmSetNumber, uint32_t imageId, uint32_t& afileId);
    CKoError HandleArchiveFile(uint32_t imageId, Indexing::IdxAfileInfo* info, Indexing::IdxCmdType command);
    // Appends every archive file's state (0 invalid, 1 valid, 2 aged).
    CKoError GetAfileNumList(Indexing::AfileTobackupSetGUID* request);
    uint64_t GetAfileNumberForAfileId(uint32_t afileId);
    CKoError GetAfileFilterForImage(uint32_t imageId, AfileFilter& filter);
    CKoError GetAfileFilterFromValidAfiles(uint32_t imageId, uint32_t realmSetNumber,
                                           std::vector<uint64_t>& afileNumbers, AfileFilter& filter);
    void GetImageInfoForAFileId(uint32_t afileId, int& imageId, int& type, int& startTime);
    // Adds the usable archive files of the latest cycle of every application.
    CKoError GetLatestCycleAfileId(uint32_t imageId, std::set<uint32_t>& afileIds, const bool& skipType1);

    // ---- Aging and pruning ----
    // Applies the host's archive-file states (0 invalid, 1 valid, 2 aged),
    // then recomputes the invalid and aged bits of every job it names: a job
    // is invalid when all its archive files are, aged when one of them is.
    // `invalidCount` counts the status-0 entries that matched; the ids of the
    // named jobs left invalid or aged are appended to `jobIds`. For delayed
    // aging application types an archive file that turns invalid is listed
    // with the time, in the view properties.
    CKoError AgeAfiles(Indexing::AfileTobackupSetGUID* request, uint32_t& invalidCount, std::vector<uint64_t>& jobIds);
    // The start time before which the retention (days, cycles per
    // application, never later than `latest`) lets jobs go; 0 prunes nothing.
    CKoError GetIdxDbPruneTime(const uint32_t& days, const uint32_t& cycles, const int64_t& latest, uint32_t& pruneTime);
    // Sorts the archive files into those to keep and those to prune (jobs
    // started before `pruneTime`), adds the jobs concerned to `prunedJobs`
    // and gives the share of archive files that can go. An archive file made
    // invalid by delayed aging less than `delay` seconds ago is in neither
    // bitmap. On an empty table both bitmaps are emptied: prune nothing.
    CKoError GetAfilesToBePruned(Utils::BitMappedValue& keepAfiles, uint32_t& prunablePercent,
                                 Utils::BitMappedValue& pruneAfiles, std::set<uint32_t>& prunedJobs, uint32_t pruneTime,
                                 int64_t delay);

    // ---- Validity selection for browse and restore ----
    // The archive files the request may use. On an error the filter admits
    // nothing (a sized, all-clear bitmap) and `count` is 0; error 2 means an
    // empty table.
    CKoError GetValidAfileList(ValidityParam_t& param, AfileFilter& filter, std::set<uint32_t>& copyAfiles,
                               int32_t& count);
    // The same; 61 when nothing was selected (an empty table included).
    CKoError GetValidAfileList(ValidityParam_t& param, AfileFilter& filter, std::set<uint32_t>& copyAfiles);
    // The jobs the request may use, from the archive-file selection of the
    // same request. On an error both bitmaps admit nothing.
    CKoError GetValidImageList(ValidityParam_t& param, ImageFilter& filter, AfileFilter& afileFilter);

    // ---- Selections for jobs, subclients and requests ----
    // The block-level jobs of the application's latest cycle, newest first.
    CKoError GetLatestCycleJobInfoForBlkLvl(BinGuidStr_t appGuid, ImageFilter& filter,
                                            std::vector<blocklevel_info_t>& jobs, bool withoutType1);
    // Every archive file under the GUID text of its job's application. An
    // archive file whose job record is missing is left out (and logged).
    CKoError GetAfilesForSubclient(std::map<std::string, Utils::BitMappedValue>& afilesByApp);
    CKoError SelectAFilesForJobs(std::vector<int64_t>& jobIds, bool snapOnly, std::vector<uint32_t>& afileIds);
    // Sorts the request's jobs into found (usable here) and not found.
    CKoError ValidateReqwithDb(Utils::data_req& request);
    // The system-state archive files a browse needs, from the newest
    // system-state job back to the latest full one.
    CKoError FetchLatestSystemStateJobAfiles(VersionFilters_t& filters, uint64_t upTo, bool& foundFull);

    // ---- Compaction ----
    CKoError copyValidAfileList(const std::string& destination, Utils::BitMappedValue& keptAfiles,
                                Utils::BitMappedValue& droppedImages, const Utils::BitMappedValue& pruneAfiles);
    CKoError copyValidImageList(const std::string& destination, const std::set<uint32_t>& prunedImages);
    // The dictionary is not compacted.
    CKoError copyValidSIMetaData(const std::string& destination, const Utils::BitMappedValue& bitmap);

    // The table names of the view, in the order Create and Open bind them.
    static const std::vector<std::string> m_knownFiles;

private:
    CTreeTableBase* TableFor(const std::string& name);
    void SeedCache(CommonViewCache& cache);
    // The application type of the attached backup job; 0 without one.
    uint32_t JobAppType() const;
    // The search for the largest archive-file id (comparator 4 from the top).
    ArchiveFileTableCursor LastAfile();
    ImageTableCursor LastImageRecord();
    // The largest id stored, 0 in an empty table (found false); a failed
    // look-up is error 1005.
    CKoError LargestAfileId(uint32_t& id, bool& found);
    CKoError LargestImageId(uint32_t& id);
    // Why a validity request cannot use the archive file at `a`, tracing the
    // test that rejects it; `image` comes back as its job record.
    enum class AfileVerdict : uint8_t;
    AfileVerdict JudgeAfile(const ValidityParam_t& param, const std::set<uint32_t>& copyAfiles, uint32_t maxId,
                            ArchiveFileTableCursor& a, ImageTableCursor& image);

    SIMetaDataTable m_siTable;
    ArchiveFileTable m_afileTable;
    ImageTable m_imageTable;
    CommonViewCache* m_cache = nullptr;  // shared with the database; owned only through Close(true)
    uint32_t m_currentImageId = 0;       // the image the job lookups last settled on
    std::string m_siValue;               // the text GetSIValueForId last answered
};

}  // namespace I2
