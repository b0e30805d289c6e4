#pragma once
// The structured-object view: the tables, rows and relations of
// structured-data backups (database tables, rows, the objects and relations
// of a cloud organisation), kept as a tree of nodes with versions per job.
//
// Two flavours, fixed at construction:
//  - extended: one DBVersionTable row per version (unique on its version
//    GUID), DBNodeTable (node id <-> object GUID), DBRelationsTable, plus
//    DBMetadataTable and DBDirectoryTable;
//  - plain: one DBTreeTable row per (job, parent, name), plus DBMetadataTable
//    and DBDirectoryTable.
// Names are never stored here: a row holds the name's id in the job view's
// dictionary (base-name kind, always case-sensitive). Directories are stored
// with their full path, found by a hash of it under the view's case rule.
//
// On disk one directory: the view-properties file (type 3, version 1), the
// flavour's tables, and runtime/dirTreeCache. Views made before the metadata
// table got its present name hold it as "DBMetaDataTable"; a writing Open
// renames it once.
//
// Threads: a view object, and the job-view object it is linked to, serve one
// thread at a time (their table objects share read buffers); each thread of
// the host has its own pair. What the views of one database share lives in
// the TableViewCache.
//
// Sources, by theme: TableView.cpp (frame: lifecycle, table lists, id
// seeding), TableViewCache.cpp, TableViewNames.cpp (names, directories,
// paths), TableViewVersions.cpp (version ingestion, metadata),
// TableViewSearch.cpp (directory pattern search), TableViewNodes.cpp (nodes,
// the parent walk, placeholder folders), TableViewDelete.cpp (relations,
// deletion, latest versions), TableViewCompact.cpp (compaction and split).
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/BinGuidStr.h"
#include "CTreeDatabase/CTreeDb.h"
#include "CTreeDatabase/TableView/TableViewCache.h"
#include "platform/msg/IdxMetadata.pb.h"
#include "platform/msg/Indexing.pb.h"
#include "tables/DBDirectoryTable.h"
#include "tables/DBMetaDataTable.h"
#include "tables/DBNodeTable.h"
#include "tables/DBRelationsTable.h"
#include "tables/DBTreeTable.h"
#include "tables/DBVersionTable.h"

namespace I2 {

class CommonView;

class TableView : public DbView {
public:
    // extended: the extended flavour (true) or the plain one (false).
    explicit TableView(bool extended);
    // Closes an open view; the cache is never deleted here.
    ~TableView() override;

    // ---- Lifecycle ----

    // Makes the view at a path where nothing exists yet (1004 otherwise),
    // with a new cache taking its case rule and delimiter from `settings`.
    // A failure closes what it made and removes the directory; the cache it
    // made stays attached (Close(true) deletes it).
    CKoError Create(const std::string& path, DbViewProps& settings) override;
    // Opens the flavour's tables. Mode 0 writes nothing at all; mode 3 opens
    // the tables writable but, like mode 0, writes no properties file. A
    // given TableViewCache is used as it is; otherwise a new cache is made
    // from `settings` and its counters seeded from the tables (a cache of
    // another class is ignored, not deleted). A failure closes the tables it
    // opened; a cache it made stays attached.
    CKoError Open(const std::string& path, DbViewProps& settings, DBMODE mode, DbViewCache* cache) override;
    // Closes the flavour's tables; deleteCache also deletes the cache.
    // Always succeeds.
    CKoError Close(bool deleteCache) override;
    // The flavour's table names, in the order they are created and opened.
    CKoError GetKnownFiles(std::vector<std::string>& files) override;
    CKoError Compact(const std::string& destination, Utils::BitMappedValue& validAfiles,
                     const Utils::BitMappedValue& validImages, const std::set<uint32_t>& ids, bool& changed,
                     bool flag) override;
    CKoError SplitTables(const std::string& destination, const Utils::BitMappedValue& validAfiles,
                         bool& changed) override;
    // The view keeps nothing it could find damaged.
    CKoError IsCorrupt() override;
    DbViewCache* GetCache() override { return m_cache; }
    using DbView::Upgrade;
    // One view version: nothing beyond the per-table conversion.
    CKoError Upgrade(const std::string& path, uint32_t fromVersion, bool* quit) override;
    // Version 1: the flavour's own tables; any other version: none.
    std::vector<std::string> GetTableList(uint32_t version) override;
    // A new table object for any table name of either flavour, else null.
    CTreeTableBase* GetTableObj(const std::string& name) override;

    // ---- Links and tables ----

    // Host side: the database's job view, whose dictionary holds this view's
    // names; not owned.
    void SetCommonView(CommonView* commonView) { m_commonView = commonView; }
    CommonView* GetCommonView() const { return m_commonView; }
    bool IsExtended() const { return m_extended; }
    DBDirectoryTable* GetDBDirectoryTable() { return &m_directoryTable; }
    DBTreeTable* GetDBTreeTable() { return &m_treeTable; }
    DBRelationsTable* GetDBRelationsTable() { return &m_relationsTable; }
    DBNodeTable* GetDBNodeTable() { return &m_nodeTable; }
    DBVersionTable* GetDBVersionTable() { return &m_versionTable; }
    // Bit 0 of the row's flags.
    static bool IsFolder(DBVersionTableCursor& cursor);

    // ---- Names, directories and paths ----

    // The dictionary id of a name (base-name kind, case-sensitive: Account
    // and account differ); with `create`, a new name is added.
    CKoError GenerateBaseNameId(const std::string& name, uint32_t& nameId, bool create);
    // The node id of the directory stored with this path under the view's
    // case rule; 0 when there is none.
    NODETYPE DBDirectoryExists(const std::string& path);
    // Adds a directory row; its directory hash, or 0 when the row was not
    // added (a node id that has a row keeps it).
    uint32_t AddInDBDirTable(uint32_t nodeId, uint32_t parentNodeId, const std::string& path);
    // The node id a path already has in the view: the directory's, or that of
    // an item under a known directory; 0 when the path is new.
    NODETYPE PathExists(const std::string& path);
    // The full path of the object with this GUID: its latest version's parent
    // directory, the delimiter and its name. The plain flavour keeps no
    // object GUIDs: success, `path` untouched. `path` is untouched on error.
    CKoError getItemPath(BinGuidStr_t objectGuid, std::string& path);

    // ---- Version ingestion ----

    // Indexes one version of an object seen by job `imageId`; the caller has
    // made the node and its parent exist. Returns the id of the row that
    // holds this version: a new row, a refreshed one (same job, order not
    // smaller), or, for a rejected duplicate, the stored row. 0 on failure,
    // with a log line. The two flags are part of the host's call and unused.
    VERSIONTYPE AddVersion(uint32_t imageId, const std::string& name, NODETYPE nodeId, NODETYPE parentNodeId,
                           Indexing::IdxItem* item, bool, bool);
    // Stores or replaces the metadata row of a version; success without
    // writing when the item carries no metadata.
    CKoError AddDBMetadata(VERSIONTYPE versionId, Indexing::IdxItem* item);

    // ---- Directory pattern search ----

    // Appends the node ids of the directories whose paths match `pattern`,
    // reading only the children of directories matched so far. Each
    // component below the pattern's wildcard-free prefix is matched against
    // one base name, ignoring letter case; the prefix itself must be a stored
    // directory (1001 otherwise).
    CKoError FindMatchingDirectories(const std::string& pattern, std::vector<NODETYPE>& nodeIds, char delimiter);

    // ---- Nodes, parents and placeholder folders ----

    // Gives an item its node id (an existing one or a new one) and its parent
    // folder one, and makes every ancestor folder exist for job `imageId`:
    // a directory row, a link in the job's directory tree and, for each
    // folder the job's tree lacks, a placeholder version (afileId, orderBy).
    // GUID form (extended flavour): objects are known by their GUID texts
    // (32 hexadecimal digits, else 22 before anything is written).
    CKoError AddNode(uint32_t imageId, uint32_t afileId, uint32_t orderBy, const std::string& path,
                     const std::string& parentPath, const std::string& unused, const std::string& objectGuid,
                     const std::string& parentGuid, char delimiter, bool caseSensitive, bool isFolder,
                     NODETYPE& nodeId, NODETYPE& parentNodeId);
    // Path form (plain flavour): objects are known by their paths.
    CKoError AddNode(uint32_t imageId, uint32_t afileId, uint32_t orderBy, const std::string& path,
                     const std::string& parentPath, const std::string& unused, char delimiter, bool caseSensitive,
                     bool isFolder, NODETYPE& nodeId, NODETYPE& parentNodeId);
    // The node of an object GUID, made when there is none; 0 on failure.
    NODETYPE AddNode(const BinGuidStr_t& objectGuid);
    // The node of an object GUID; 0 when there is none or in the plain flavour.
    NODETYPE NodeExists(const BinGuidStr_t& objectGuid);
    // Finds or makes the node of a parent folder and, with `walk`, makes its
    // ancestors exist for the job.
    CKoError SearchAndAddParent(uint32_t imageId, uint32_t afileId, uint32_t orderBy, const std::string& parentPath,
                                const BinGuidStr_t& parentGuid, char delimiter, bool caseSensitive,
                                NODETYPE& parentNodeId, bool walk);
    CKoError SearchAndAddParent(uint32_t imageId, uint32_t afileId, uint32_t orderBy, const std::string& parentPath,
                                char delimiter, bool caseSensitive, NODETYPE& parentNodeId, bool walk);
    // Links folder `nodeId` (at `path`) to the node of `parentPart`, made when
    // missing, and adds the folder's placeholder version for the job.
    CKoError CreateFakeFolderVersion(uint32_t imageId, uint32_t afileId, uint64_t orderBy, NODETYPE nodeId,
                                     const std::string& path, const std::string& parentPart,
                                     const std::string& baseName, char delimiter, bool caseSensitive,
                                     NODETYPE& parentNodeId, VERSIONTYPE& versionId);

    // ---- Relations, deletion and latest versions (extended flavour) ----

    // Stores one row per relation of a table, for job `imageId`; empties the
    // message once its entries were tried.
    CKoError AddDBRelations(uint32_t imageId, IdxMetadata::SalesforceRelationshipMetadata* metadata);
    // Marks the newest version of the node within the job's subclient as
    // deleted by `imageId` and, for a folder, every version of everything
    // below it within the subclient; counts the rows marked below it.
    CKoError DeleteVersion(uint32_t imageId, NODETYPE nodeId, Indexing::IdxItem* item, bool& isFolder,
                           uint32_t& folderCount, uint32_t& fileCount);
    // The newest version of the node at or below `orderBy`; invalid (2002
    // when another node's row was met) when there is none.
    DBVersionTableCursor GetLatestVersion(NODETYPE nodeId, uint64_t orderBy);
    // The same among the versions born in a job of subclient `appGuid` whose
    // folder bit is `isFolder`.
    DBVersionTableCursor GetLatestVersionForSubclient(NODETYPE nodeId, const BinGuidStr_t& appGuid, bool isFolder,
                                                      uint64_t orderBy);
    // Whether the job that wrote the cursor's row belongs to the subclient.
    bool IsVersionInSubclient(DBVersionTableCursor& cursor, const BinGuidStr_t& appGuid);

    // ---- Compaction and split ----

    // The copies into `destination`; validAfiles decides which archive
    // files' rows go, prune which of them survive only as deleted or kept
    // versions; dropped receives the version ids left behind.
    CKoError CopyValidVersionsForExtendedView(const std::string& destination, const Utils::BitMappedValue& validAfiles,
                                              Utils::BitMappedValue& dropped, const Utils::BitMappedValue& prune);
    CKoError CopyValidVersions(const std::string& destination, const Utils::BitMappedValue& validAfiles,
                               Utils::BitMappedValue& dropped, const Utils::BitMappedValue& prune);
    CKoError CopyValidRelationsForExtendedView(const std::string& destination,
                                               const Utils::BitMappedValue& validAfiles,
                                               const Utils::BitMappedValue& prune);
    CKoError CopyValidMetadata(const std::string& destination, const Utils::BitMappedValue& dropped);
    // The row's archive file is admitted (null admits all), valid, not being
    // pruned, and holds the row's offset.
    bool HasValidLocation(DBTreeTableCursor& cursor, const Utils::BitMappedValue* validAfiles);
    bool HasValidLocation(DBVersionTableCursor& cursor, const Utils::BitMappedValue* validAfiles);
    // The row was deleted by a committed job the bitmap admits (null: any).
    bool IsDeletedVersion(DBVersionTableCursor& cursor, const Utils::BitMappedValue* images);
    // Adds to `missing` every ancestor of the directories in `directories`
    // that neither bitmap holds yet.
    CKoError GetMissingDirs(const Utils::BitMappedValue& directories, Utils::BitMappedValue& missing);

    // The legacy file name of the metadata table.
    static const char* const LEGACY_METADATA_TABLE_NAME;

private:
    // The view's table object of a table name, or null.
    CTreeTableBase* TableFor(const std::string& name);
    // Closes the flavour's tables (closing one not open is harmless).
    void CloseTables();
    // Seeds a new cache's counters from the largest stored ids.
    CKoError SeedCache(TableViewCache& cache);
    // Where the metadata table's files are for this open: finishes an
    // interrupted or pending rename from the legacy name when `mayRename`,
    // else names the legacy files when the table exists only there.
    CKoError LocateMetadataTable(bool mayRename, std::string& name);
    VERSIONTYPE AddExtendedVersion(uint32_t imageId, uint32_t nameId, NODETYPE nodeId, NODETYPE parentNodeId,
                                   uint16_t idxFlags, uint32_t afileId, const char* versionGuid,
                                   const Indexing::TableVersionItem& version, bool& written);
    VERSIONTYPE AddTreeVersion(uint32_t imageId, uint32_t nameId, NODETYPE nodeId, NODETYPE parentNodeId,
                               uint16_t idxFlags, uint32_t afileId, const Indexing::TableTreeItem& tree,
                               bool& written);
    // Adds a directory row, hashed under the view's case rule; the store's
    // result (2: the node has a row already).
    int AddDirectoryRow(NODETYPE nodeId, NODETYPE parentNodeId, const std::string& path, uint32_t& hash);
    // The node of an object at `path`: its node row's, else that of a
    // directory row of the path that no object owns yet, else a new one; 0 on
    // failure.
    NODETYPE NodeOfObject(const BinGuidStr_t& objectGuid, const std::string& path);
    // A new folder node's directory row and link in the job's tree.
    void AddFolder(uint32_t imageId, NODETYPE nodeId, NODETYPE parentNodeId, const std::string& path);
    // The parent walk: from folder `current` at `path` upwards, until a
    // folder the job's tree holds or the top.
    CKoError WalkParents(uint32_t imageId, uint32_t afileId, uint32_t orderBy, std::string path, NODETYPE current,
                         char delimiter, bool caseSensitive);
    // Compaction (split: no pruning, `validAfiles` selects): the copies in
    // order, then the tables kept whole and the properties file, so that the
    // destination opens as a view.
    CKoError CompactInto(const std::string& destination, const Utils::BitMappedValue& validAfiles,
                         const Utils::BitMappedValue& prune, bool split);
    // The item lookups of PathExists, per flavour.
    NODETYPE FindExtendedItem(NODETYPE parentId, uint32_t nameId);
    NODETYPE FindTreeItem(NODETYPE parentId, uint32_t nameId);

    // Table objects of both flavours; only the flavour's list is opened.
    DBDirectoryTable m_directoryTable;
    DBMetaDataTable m_metadataTable;
    DBTreeTable m_treeTable;
    DBRelationsTable m_relationsTable;
    DBNodeTable m_nodeTable;
    DBVersionTable m_versionTable;
    std::vector<std::string> m_tableList;  // the flavour's tables, in creation order
    TableViewCache* m_cache = nullptr;     // shared with the database; owned only through Close(true)
    bool m_extended;
    CommonView* m_commonView = nullptr;    // the host's, not owned
};

}  // namespace I2
