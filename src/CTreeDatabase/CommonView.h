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
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/CTreeDb.h"
#include "CTreeDatabase/CommonViewCache.h"
#include "tables/ArchiveFileTable.h"
#include "tables/ImageTable.h"
#include "tables/SIMetaDataTable.h"

namespace I2 {

class TPathMatch;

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
    // Always succeeds; deleteCache also deletes the attached cache.
    CKoError Close(bool deleteCache) override;
    CKoError GetKnownFiles(std::vector<std::string>& files) override;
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
    // The id of `text` of one kind, added with a new id when absent and
    // `create` is set. Serialised per database by the dictionary lock, so
    // concurrent adds of one text give one id. outId is 0 unless found or
    // drawn (a drawn id stays consumed even when the add fails).
    CKoError GenerateUniqueId(SIMetaKeyType kind, const std::string& text, bool caseSensitive, uint32_t& outId,
                              bool create);
    // Appends, in ValueHash order, the ids of every entry with from <=
    // ValueHash < to whose text the matcher accepts. For one kind K pass
    // [K, K + 0x10000000).
    CKoError FetchMatchingIds(uint32_t from, uint32_t to, TPathMatch* matcher, std::vector<uint64_t>& ids);
    // The text of an id, or null. It lives in this view's dictionary read
    // buffer: valid until the next read through this view's dictionary
    // table, so callers copy it at once.
    const char* GetSIValueForId(uint32_t id);

    // The table names of the view, in the order Create and Open bind them.
    static const std::vector<std::string> m_knownFiles;

private:
    CTreeTableBase* TableFor(const std::string& name);
    void SeedCache(CommonViewCache& cache);
    // The host's quit request; no job information attached means none.
    bool ShouldQuit() const;

    SIMetaDataTable m_siTable;
    ArchiveFileTable m_afileTable;
    ImageTable m_imageTable;
    CommonViewCache* m_cache = nullptr;  // shared with the database; owned only through Close(true)
    uint32_t m_currentImageId = 0;       // the image the job lookups last settled on
};

}  // namespace I2
