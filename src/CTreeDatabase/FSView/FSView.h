#pragma once
// The file-system view: every file and folder ever backed up, with its node,
// directory entry, versions, locations, metadata, stubs, extents and tags,
// and the accelerators that search them.
//
// On disk one directory V:
//   NodeTable, DirectoryTable, VersionTable, LocationTable, MetadataTable,
//   StubTable, FSExtentTable   record tables (.dat/.idx)
//   TagTable                    the tag store
//   DbViewProps.dat             view type 0, version 2, and the case rule
//                               (field 7) and delimiter (field 8) the view
//                               was created with
//   .dirty                      the accelerators may lag behind the tables
//   Accelerators/               three files per accelerator
//   runtime/dirTreeCache        the saved directory trees
// Version 1 views have no FSExtentTable.
//
// What outlives one view object lives in its FSViewCache, which the host
// shares between the views of a database (DbCache). An Open given no cache
// builds one and, finding the ".dirty" marker, rebuilds every accelerator
// from the tables; without the marker a writing one still rebuilds any
// accelerator whose files an interrupted flush left damaged. A writer makes
// the marker at its open and again before its first change after a flush
// (FSViewCache.h), so a host must open with the database's registered cache
// (DbCache::GetViewCache) whenever another connection may be writing: an
// Open with its own cache would rebuild under the writer's feet.
//
// A view object, its tables and cursors serve one thread at a time; threads
// share the cache, each with its own view object.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CTreeDatabase/Accelerator/RangeRecheckSource.h"
#include "CTreeDatabase/Accelerator/Statistics.h"
#include "CTreeDatabase/Accelerator/TagHandler.h"
#include "CTreeDatabase/CTreeDb.h"
#include "CTreeDatabase/CommonView/CommonViewTypes.h"
#include "CTreeDatabase/FSView/FSViewCache.h"
#include "CTreeDatabase/FSView/FSViewLinkHeads.h"
#include "CTreeDatabase/FSView/FSViewSecurity.h"
#include "CTreeDatabase/FSView/FSViewTypes.h"
#include "platform/base/Mutex.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/msg/IdxMetadata.pb.h"
#include "tables/DirectoryTable.h"
#include "tables/FSExtentTable.h"
#include "tables/LocationTable.h"
#include "tables/MetaDataTable.h"
#include "tables/NodeTable.h"
#include "tables/StubTable.h"
#include "tables/VersionTable.h"

namespace I2 {

class CommonView;

// One stored copy of a version's data: an archive file and the offset in it.
struct TAfileOffsetHolder {
    TAfileOffsetHolder(uint32_t afile, uint64_t off) : afileId(afile), offset(off) {}
    bool operator==(const TAfileOffsetHolder&) const = default;

    uint32_t afileId;
    uint64_t offset;
};

// '0'-'9', 'A'-'F' and 'a'-'f'.
bool IsHexChar(char c);
// Exactly 32 characters, each a hexadecimal digit.
bool IsGuid(const std::string& text);

class FSView : public DbView, public RangeRecheckSource {
public:
    FSView();
    // Closes an open view; the cache stays alive.
    ~FSView() override;

    // ---- Lifecycle ----
    // Makes the view at a path where nothing exists yet (1004 otherwise) and
    // leaves it open for writing with a new cache, the ".dirty" marker set.
    // A failure removes what it made and leaves no cache.
    CKoError Create(const std::string& path, DbViewProps& settings) override;
    // Opens the tables and the tag store with the access of `mode` and
    // attaches `cache` when it is an FSViewCache, else builds one (see the top
    // of this file). Only the writing modes (1, 2) write: the properties of a
    // view that predates them, the removal of a disabled "fname", the
    // ".dirty" marker, and the rebuild of accelerators found damaged (see the
    // top of this file). A writing mode refuses
    // settings that differ from the stored case rule and delimiter (22); a read
    // mode uses the stored ones. A failure leaves no table open; a cache it
    // built stays with the view (GetCache, or Close(true)).
    CKoError Open(const std::string& path, DbViewProps& settings, DBMODE mode, DbViewCache* cache) override;
    // Closes the tables and the tag store; deleteCache also deletes the
    // cache, whose last flush removes the marker when all nine accelerators
    // are written and none is left half rebuilt. Always succeeds.
    CKoError Close(bool deleteCache) override;
    CKoError GetKnownFiles(std::vector<std::string>& files) override;
    // Writes the records still wanted into `destination` (which must exist):
    // fast (flag false) the location and extent tables and the properties,
    // skipped below the configured saving; full also the version, stub and
    // metadata tables and the accelerators. The node, directory and tag tables
    // and the directory-tree file are the host's to complete (copyValidNodes,
    // GetMissingDirs, copyValidDirectories). `changed` is set when no version
    // is kept. An empty exclusion bitmap excludes nothing. The source is only
    // read.
    CKoError Compact(const std::string& destination, Utils::BitMappedValue& validAfiles,
                     const Utils::BitMappedValue& validImages, const std::set<uint32_t>& ids, bool& changed,
                     bool flag) override;
    // Tests that every accelerator opens whole; those that do not, those whose
    // files failed an add, a flush or a search, and those a rebuild left half
    // filled are rebuilt, except in mode 3, which reports them (22). A
    // disabled "fname" is left out.
    CKoError IsCorrupt() override;
    FSViewCache* GetCache() override { return m_cache; }
    using DbView::Upgrade;
    // From version 1: makes the FSExtentTable, keeping one that exists and opens.
    CKoError Upgrade(const std::string& path, uint32_t fromVersion, bool* quit) override;
    std::vector<std::string> GetTableList(uint32_t version) override;
    CTreeTableBase* GetTableObj(const std::string& name) override;
    // The view's own table object of that file name; 1001 for any other name.
    CKoError GetTableRef(const std::string& name, CTreeTableBase** out) override;
    // Copies the records of the selected archive files into `destination`
    // and rebuilds its nine accelerators there; `changed` is set when no
    // version is kept. The properties file goes last, so a split that failed
    // does not open as a view.
    CKoError SplitTables(const std::string& destination, const Utils::BitMappedValue& validAfiles,
                         bool& changed) override;
    // Files a compaction leaves out; it leaves out none of its own.
    virtual CKoError GetCompactionSkipList(std::vector<std::string>& files);

    // Host side: the component and view ids of the view.
    void setComponentViewId(const std::string& componentId, const std::string& viewId);
    std::string getComponentId() const { return m_componentId; }
    std::string getViewId() const { return m_viewId; }

    // The cache's last ids: a snapshot (another thread may draw the next);
    // 0 while the view has no cache.
    NODETYPE GetNodeId() const { return m_cache != nullptr ? m_cache->GetLastNodeId() : 0; }
    VERSIONTYPE GetVersionId() const { return m_cache != nullptr ? m_cache->GetLastVersionId() : 0; }

    // ---- Accessors (never null but for the cache and the job view) ----
    NodeTable& GetNodeTable() { return m_nodeTable; }
    DirectoryTable& GetDirectoryTable() { return m_directoryTable; }
    VersionTable& GetVersionTable() { return m_versionTable; }
    StubTable& GetStubTable() { return m_stubTable; }
    LocationTable& GetLocationTable() { return m_locationTable; }
    MetaDataTable& GetMetaDataTable() { return m_metaDataTable; }
    // Host side: the database's job view, not owned.
    void SetCommonView(CommonView* commonView) {
        m_commonView = commonView;
        m_baseNames.clear();  // another dictionary
    }
    CommonView* GetCommonView() const { return m_commonView; }
    // The cache's settings: valid once the view has its cache.
    char GetDelimiter() const { return m_cache->GetDelimiter(); }
    bool GetIsCaseSensitive() const { return m_cache->GetIsCaseSensitive(); }
    // Bit 0 (directory) of the record's Flags.
    static bool IsFolder(VersionTableCursor& version);

    // The application GUIDs whose duplicate version GUIDs are regenerated
    // ("ALL", GUID texts, or "NotSet" while the configuration has none): a copy.
    static std::string GetRegenVGuidsList();

    // The table names, in the order Create makes and Open opens them.
    static const std::vector<std::string> m_knownFiles;

    // ---- Accelerators: flush, rebuild, check ----
    // Flushes the nine; those that fail are rebuilt from the tables (once:
    // the rebuild's own closing flush starts no further rebuild).
    CKoError FlushAccelerators();
    // Recreates the named accelerators, refills them in one scan of the
    // version table (and of the location table for "image" and
    // "prefiximageidnumkeyfiletype") and flushes all nine. Every name is
    // checked first (22, nothing touched); the marker is set before the first
    // recreation, so an interrupted rebuild is redone by the next open.
    // Rebuilds run to the end whatever the job's quit flag says.
    CKoError RebuildAccelerators(std::vector<std::string>& names);
    // All nine; "fname" only when it is not disabled.
    CKoError RebuildAllAccelerators();
    // One accelerator each, whatever the disabled setting; the marker is not
    // touched.
    CKoError RebuildParentSearchAccelerator();
    CKoError RebuildMtimeSearchAccelerator();
    CKoError RebuildDelTimeSearchAccelerator();
    CKoError RebuildSizeSearchAccelerator();
    CKoError RebuildAfileSearchAccelerator();
    CKoError RebuildFnameSearchAccelerator();
    CKoError RebuildExtnSearchAccelerator();
    CKoError RebuildPrefixNumKeySearchccelerator();
    CKoError RebuildPrefixImageIdNumKeyFileTypeSearchccelerator();

    // ---- Boundary-bucket rechecks of the range searches (RangeRecheckSource) ----
    CKoError RecheckModTime(uint64_t versionId, uint64_t& time, bool& found) override;
    CKoError RecheckAppSize(uint64_t versionId, uint64_t& size, bool& found) override;
    // 22 when the view has no job view.
    CKoError RecheckDeletionTime(uint64_t versionId, uint64_t& time, bool& found) override;
    CKoError RecheckMetadataTime(uint16_t prefix, uint64_t versionId, uint64_t& time, bool& found) override;

    // ---- Accelerator feeding ----
    // The keys of a new version. `orderBy` and the last flag are not read; an
    // image id of 0xFFFFFFFF adds no file-type key. Every accelerator is fed
    // whatever another answered; the first failure is returned (1001).
    CKoError AddInAccelerators(VERSIONTYPE versionId, const std::string& baseName, uint32_t afileId,
                               NODETYPE parentId, uint32_t modTime, uint32_t orderBy, uint64_t size, uint32_t imageId,
                               uint32_t itemFlags, bool);
    // The prefixed attribute keys of a version's metadata. Unless
    // `normalized`, the security text is brought into normal form and, when
    // that succeeded, written back into the message for the caller to store.
    // A key the accelerator fails to take is logged, not returned: the
    // message stays fit to store, and the rebuild refeeds it from there.
    CKoError AddInMetadataAccelerators(VERSIONTYPE versionId, IdxMetadata::IdxMetaData* metadata, bool normalized);
    // Record feeders: the keys of the record under the cursor for one
    // accelerator; success without an add when the record has none.
    CKoError AddToParentSearchAccelerator(VersionTableCursor& version);
    CKoError AddToMtimeSearchAccelerator(VersionTableCursor& version);
    CKoError AddToDelTimeSearchAccelerator(VersionTableCursor& version);
    CKoError AddToSizeSearchAccelerator(VersionTableCursor& version);
    CKoError AddToAfileSearchAccelerator(VersionTableCursor& version);
    CKoError AddToAfileSearchAccelerator(LocationTableCursor& location);
    CKoError AddToFnameSearchAccelerator(VersionTableCursor& version);
    CKoError AddToExtnSearchAccelerator(VersionTableCursor& version);
    CKoError AddToPrefixNumKeySearchAccelerator(VersionTableCursor& version);
    CKoError AddToPrefixImageIdNumKeyFileTypeSearchAccelerator(VersionTableCursor& version);
    CKoError AddToPrefixImageIdNumKeyFileTypeSearchAccelerator(LocationTableCursor& location);
    // Bit 5 or 6 (deleted) of the record's Flags.
    static bool IsDeleted(VersionTableCursor& version);

    // ---- Security descriptors (FSViewSecurity over this view's job view
    // and "prefixnumkeys") ----
    CKoError NormalizeAndAddSecurityInfo(VERSIONTYPE versionId, const std::string& text, std::string& normalized);
    CKoError AddNormalizedSecInfo(VERSIONTYPE versionId, const std::string& normalized);
    CKoError DeNormalizeSecurityInfo(const std::string& normalized, std::string& text);
    CKoError DeNormalizeSecurityInfoIntoAllowedDeniedList(const std::string& normalized, ACLSidMaskMap& map);
    CKoError GetIdsOfACLString(const std::string& marker, const std::string& text, std::set<uint32_t>& ids);

    // ---- Paths, names and existence ----
    // Node ids; 0 for absent and for any failure (node id 0 is never a node).
    NODETYPE NodeExists(const char* objectGuid);
    NODETYPE DirectoryExists(const std::string& path);
    // A directory, or a name of any version under an existing directory (the
    // lowest version id decides); in a case-insensitive view also the node
    // whose object GUID the path gives.
    NODETYPE PathExists(const std::string& path);
    // The dictionary id of a base name (always case-sensitive), added when
    // absent and `create` is set.
    CKoError GenerateBaseNameId(const std::string& name, uint32_t& nameId, bool create);
    bool GetPathForDir(NODETYPE dirNodeId, std::string& path);
    // The directory's path joined with a path relative to it, whose "."
    // components are skipped and ".." ones go up; false, fullPath untouched,
    // when the directory is unknown or an up-step passes the top.
    bool GetFullPathForFile(NODETYPE dirNodeId, std::string& relativePath, std::string& fullPath);
    // The full path and base name of a name under a directory (0: none).
    CKoError GetPathAndBaseName(NODETYPE parentNodeId, uint32_t nameId, char delimiter, std::string& path,
                                std::string& baseName);
    // The version's stored metadata: 2 when it has none, 22 when it does not
    // parse, 1001 when it cannot be read.
    CKoError GetMetaDataVal(VERSIONTYPE versionId, IdxMetadata::IdxMetaData& metadata);
    // The view keeps no path of a file node: false, path untouched. Compose
    // one with GetPathAndBaseName from a version's parent and name ids.
    bool GetPathForFile(NODETYPE nodeId, std::string& path);

    // ---- Counts and latest versions ----
    // The highest node and version ids in use (not counts); 0 when none or
    // when the table cannot be read.
    NODETYPE GetNumNodes();
    VERSIONTYPE GetNumVersions();
    // The newest version of the node whose OrderBy is not above orderBy and
    // that passes the operation's test; an invalid cursor when none does. A
    // version that passes through a location-table copy comes back rewritten
    // to describe that copy unless keepVersionRecord (see HasValidLocation).
    VersionTableCursor GetLatestVersion(uint32_t nodeId, uint64_t orderBy);
    // appGuid: 16 raw bytes; the bool is not read.
    VersionTableCursor GetLatestVersionForSubclient(uint32_t nodeId, char* appGuid, bool, uint64_t orderBy);
    // Folder versions only, fake folder versions passed over.
    VersionTableCursor GetLatestNonFakeVersionForSubclient(uint32_t nodeId, char* appGuid, uint64_t orderBy);
    VersionTableCursor GetLatestValidVersion(uint32_t nodeId, uint64_t orderBy, const Utils::BitMappedValue* afiles,
                                             bool keepVersionRecord, bool includeIdxFlag9);
    VersionTableCursor GetLatestValidVersionWithValidFlags(uint32_t nodeId, uint64_t orderBy,
                                                           const Utils::BitMappedValue* afiles,
                                                           bool keepVersionRecord, bool includeIdxFlag9);
    VersionTableCursor GetLatestValidDataVersion(uint32_t nodeId, uint64_t orderBy,
                                                 const Utils::BitMappedValue* afiles);
    // False for a cursor not on a record.
    static bool isVersionWithValidFlags(VersionTableCursor& version);
    static bool isDataVersionSuitableForStubbing(VersionTableCursor& version);

    // ---- Usable copies and deletion ----
    // The cursor must stand on a record. True when the version's own archive
    // file serves it (the cursor untouched) or, failing that, a location
    // record does; with filters.applyLocationToVersion the cursor record is
    // then rewritten as below.
    bool HasValidLocation(VersionTableCursor& version, const LocationFilters& filters);
    bool HasValidLocation(FSExtentTableCursor& extent, const Utils::BitMappedValue* afiles);
    // The best usable location record (highest archive file, then highest
    // offset) into the cursor record: archive file, offset, flags and, for a
    // stub's data, the data version GUID. Only the table object's shared read
    // buffer changes, nothing is stored: read the rewritten fields before the
    // next operation on the version table object, since any cursor getter
    // reloads a record that another cursor displaced.
    bool HasValidLocationRecord(VersionTableCursor& version, const LocationFilters& filters);
    // The same choice into info; a pre-filled info is the best so far.
    bool HasValidLocationRecord(LocationRecordInfo& info, VersionTableCursor version, const LocationFilters& filters);
    // False when a usable copy lies in an archive file the bitmap leaves out.
    bool AreAllValidLocationsInFilter(VersionTableCursor& version, const Utils::BitMappedValue* afiles);
    // appGuid: 16 raw bytes.
    bool IsVersionInSubclient(VersionTableCursor& version, const char* appGuid);
    // Deleted by a committed image the bitmap admits (null: any).
    bool IsDeletedVersion(VersionTableCursor& version, const Utils::BitMappedValue* images);
    // The same, with a job view that cannot answer (its image table
    // damaged) an error instead of "not deleted": for the copies, which
    // would drop the version on that answer.
    CKoError DeletionCommitted(VersionTableCursor& version, const Utils::BitMappedValue* images, bool& deleted);
    // Deleted under imagesA, not under imagesB, and the node's next version
    // under imagesB (from orderBy down; -1 starts at the newest) is alive
    // there. The caller's cursor stays on its record.
    bool IsMarkedDeletedVersion(VersionTableCursor& version, int orderBy, const Utils::BitMappedValue& imagesA,
                                const Utils::BitMappedValue& imagesB);
    // The "image" keys that snapAfiles holds, ascending. Reads the
    // accelerator's files only, not ids still in its write cache.
    CKoError GetValidSnapAfiles(std::vector<uint32_t>& afiles, ValidSnapAfilesInDbMap_t& snapAfiles);
    static void SetLocationFlagsFromVersion(const uint32_t& versionFlags, uint16_t& locationFlags);
    static void SetVersionFlagsFromLocation(const uint32_t& locationFlags, uint32_t& versionFlags);
    static void UpdateVersionFlags(const uint32_t& source, uint32_t& target);

    // ---- Browse links, stub data, parents, tags ----
    // For each requested path, the link of the deepest directory at or above
    // it that the view holds, when that folder's latest version is a browse
    // link: type 1 rewrites the path below the link (a link path with "." or
    // ".." components is refused and logged), type 2 (a query, keyed by the
    // link folder's path) collects the requested base names below it, type 3
    // names another database. Type-2 query texts and type-3 targets are
    // untrusted backed-up data: hand a query text only to the query parser,
    // and check the requester's access to a linked database. Entries are
    // added or replaced, never cleared. Always succeeds.
    CKoError FetchBrowseViewLinkTargets(const std::set<std::string>& paths, char delimiter,
                                        browseViewTargetMap_t& targets);
    // Turns the stub version's cursor record into a description of its data
    // (rewritten in the read buffer only, see HasValidLocationRecord): 22
    // when no stub-data location in the filter's archive files is usable, or
    // when the data version is not suitable.
    CKoError GetDataLocationForStub(uint64_t versionId, VersionTableCursor& cursor, AfileFilter& filter);
    CKoError GetDataLocationForStub(VersionTableCursor& cursor, AfileFilter& filter);
    // Adds the parent node ids of the versions: a small set through the
    // version table, a large one through "parent" (whose write cache is not
    // read).
    CKoError FindMatchingParents(ResultSet& versions, std::set<uint64_t>& parents);
    // Each directory and its ancestors up to the top, each listing the
    // children it was reached through. Always succeeds.
    CKoError PopulateParentToChildDirNodesMap(std::set<uint64_t>& nodes,
                                              std::map<uint32_t, std::vector<uint32_t>>& children);
    // Whether any "image" key (files only) is admitted by the bitmap.
    CKoError AnyAfileExists(Utils::BitMappedValue& validAfiles, bool& exists);
    // Appends the node's tag names; 1001 "Failed to find name" at a tag id
    // the dictionary lacks.
    CKoError GetTagsForNode(NODETYPE node, std::vector<std::string>& tags);

    // ---- Accelerator statistics ----
    // Per key of the named accelerator, its id count (GetStatistics) or the
    // number of distinct nodes among its versions; 22 for another name.
    // Only the accelerator's files are walked, not its write cache.
    CKoError GetSearchAcceleratorStatistics(const std::string& name, Statistics& stats);
    CKoError GetSearchAcceleratorStatisticsByNode(const std::string& name, Statistics& stats,
                                                  FSVersionNodeCache* nodeCache);

    // ---- Tags ----
    // The tag text's dictionary id (case-insensitive, made when absent) is
    // attached to or removed from the node.
    CKoError AddTag(NODETYPE node, const std::string& tag);
    CKoError RemoveTag(NODETYPE node, const std::string& tag);
    // Each tag entry's object GUID (32 hexadecimal digits) names a node;
    // entries naming none are skipped. Not atomic: the first failing tag
    // ends the request, with what came before it kept.
    CKoError AddTagInfo(Indexing::IdxLiveUpdateReq* request);
    // Marks every tag of each named node removed, then adds the listed ones.
    CKoError OverrideTagInfo(Indexing::IdxLiveUpdateReq* request);
    CKoError RemoveTagInfo(Indexing::IdxLiveUpdateReq* request);

    // ---- Maintenance: record copiers, compaction, consistency, re-keying ----
    // Each copier creates one table of the view's name in `dest` and fills it
    // from a forward scan of the view's own table; the view is only read. A
    // record's archive file is kept when the valid bitmap admits it (empty:
    // all) and the exclusion bitmap does not hold it (empty: excludes none).
    // Versions on a valid but excluded archive file stay when deleted or
    // flagged bit 17; a version whose own archive file goes but which has a
    // kept location stays with archive file 0xFFFFFFFF and offset 0.
    CKoError copyValidVersions(const std::string& dest, const Utils::BitMappedValue& validAfiles,
                               const ResultSet& keptLocations, ResultSet& dropped, ResultSet& keptNodes,
                               const Utils::BitMappedValue& excludedAfiles, uint64_t& keptCount);
    // Adds to field 3 of `props` the dropped records whose version had a
    // dropped record before in this scan.
    CKoError copyValidLocations(const std::string& dest, const Utils::BitMappedValue& validAfiles,
                                ResultSet& keptLocations, Indexing::DbViewProps& props,
                                const Utils::BitMappedValue& excludedAfiles);
    CKoError copyValidExtents(const std::string& dest, const Utils::BitMappedValue& validAfiles,
                              Indexing::DbViewProps& props, const Utils::BitMappedValue& excludedAfiles);
    CKoError copyValidStubs(const std::string& dest, const ResultSet& dropped);
    CKoError copyValidMetadata(const std::string& dest, const ResultSet& dropped);
    CKoError copyValidNodes(const std::string& dest, const ResultSet& nodes);
    CKoError copyValidDirectories(const std::string& dest, const ResultSet& nodes);
    // Adds to `missing` every ancestor directory of the nodes that neither
    // set holds; each ancestor is looked up once.
    CKoError GetMissingDirs(ResultSet& nodes, ResultSet& missing);
    // Version ids per "image" key (the accelerator's files): all of them,
    // and those whose archive file compaction would drop.
    CKoError EstimateSavingsOnCompaction(const Utils::BitMappedValue& validAfiles, uint64_t& removable,
                                         uint64_t& total, const Utils::BitMappedValue& excludedAfiles);
    // Compacts each accelerator into dest/Accelerators without the dropped
    // ids, nor any other id that no version of dest's version table holds;
    // those that fail are named in `failed` and left without files.
    CKoError copyValidAccelerators(const std::string& dest, const ResultSet& dropped, Utils::BitMappedValue validAfiles,
                                   const Utils::BitMappedValue& excludedAfiles, std::vector<std::string>& failed);
    // Runs the five version-record rules (FSViewValidator); succeeds whenever
    // the scan ends, the findings go to the log.
    CKoError IsConsistent(bool stopOnError) override;
    // Re-keys every item by the object GUID of its path under these rules:
    // node ids afresh, dense from 1 in order of first appearance, and new
    // node, directory, version and tag tables in place of the old ones, then
    // "parent" rebuilt and the directory caches emptied. Every folder an item
    // lies in keeps a directory record, with or without a version of its own. The new rules are
    // stored with the view. Needs every other view object of the view closed
    // (2034 otherwise, nothing changed). A stop before the swap leaves the
    // view as it was; one during it is finished by the next writing Open.
    CKoError ReComputeObjectGuids(char delimiter, bool caseSensitive);
    // The copy-children command: for each node (newest version first) the
    // version whose data is in one of the source archive files (none listed:
    // the newest live version not born in jobId) and that lies below a
    // selected folder (the parent's path equal to the selection or going on
    // with the delimiter after it; a first selection "/" or "\\" takes all)
    // gets the selection's target archive file as a further location. 22 for
    // a null or empty selection list.
    CKoError CopySelectedChildren(std::vector<unsigned int>& sourceAfiles, uint32_t jobId, bool shiftFlag,
                                  std::vector<Indexing::IdxCommandCopyChildren>* selections);

    // ---- Ingestion: nodes, directory entries and the parent chain ----
    // Folders are resolved by path through the directory cache; every folder
    // on an item's way up gets a node, a directory entry naming its parent, a
    // record in the job's directory tree and, when the walk gave its entry a
    // parent, a placeholder version (IdxFlags bit 5) dated one second after
    // the application's last committed job, so that it sorts after that job's
    // versions. Node and version ids are drawn before each add and stay
    // unused when the add finds the key present. Nothing is rolled back: a
    // later walk through the same folders goes on where a failed one stopped.

    // The node of 16 object GUID bytes, added when absent; 0 on failure.
    NODETYPE AddNode(const char* objectGuid);
    // Adds the folder's directory entry; an entry the node has already stays
    // as it is (success). `hash` receives the path's hash first.
    CKoError AddInDirTable(NODETYPE nodeId, NODETYPE parentNodeId, const std::string& path, NODETYPE& hash);
    // Makes sure the folder at parentPath has a node (and, when the node is
    // new, a directory entry) and makes it the parent in the child's entry.
    // Empty parentPath or baseName: success, parent 0.
    CKoError UpdateNodeInDirectoryTable(uint32_t imageId, NODETYPE childNodeId, const std::string& parentPath,
                                        const std::string& baseName, char delimiter, bool caseSensitive,
                                        NODETYPE& parentNodeId, bool& parentChanged);
    // The placeholder version of a folder; its version GUID is the folder's
    // object GUID, so a folder has at most one. When one stands already: success,
    // versionId then names no record.
    CKoError CreateFakeFolderVersion(uint32_t imageId, uint32_t afileId, uint32_t backupTime, NODETYPE nodeId,
                                     const std::string& path, const std::string& baseName, char delimiter,
                                     bool caseSensitive, NODETYPE parentNodeId, VERSIONTYPE& versionId);
    // Resolves a folder to its node (adding node and entry when missing) and
    // walks up to the root or to the first ancestor the image's tree holds
    // with the parent its entry names. A folder created here with walkUp
    // clear is not walked. A folder new to the image's tree needs the backup
    // job's application GUID (32 hexadecimal digits, hyphens allowed): 22
    // without one, before that folder's pass writes anything.
    CKoError SearchAndAddParent(uint32_t imageId, uint32_t afileId, uint32_t backupTime, const std::string& path,
                                BinGuidStr_t& objectGuid, char delimiter, bool caseSensitive, NODETYPE& nodeId,
                                bool walkUp);
    // One item of a job: its node, its parent chain and, for a folder, its
    // directory entry and tree record. GUID texts are 32 hexadecimal digits
    // (22, nothing written, otherwise; the parent's is read only with a
    // parent path). baseName is not read. An existing entry keeps its parent.
    CKoError AddNode(uint32_t imageId, uint32_t afileId, uint32_t backupTime, std::string& path,
                     std::string& parentPath, std::string& baseName, std::string& objectGuid,
                     std::string& parentObjectGuid, char delimiter, bool caseSensitive, bool isDirectory,
                     uint32_t& nodeId, uint32_t& parentNodeId, bool& isNew);
    // Puts the folder and its ancestors into the image's tree from their
    // directory entries, adding a missing entry through SearchAndAddParent and
    // moving the children of a node that has neither entry nor node record to
    // the node its path resolves to. Data that would make it go round (an
    // entry naming itself as parent, a node met twice, a rewrite that does
    // not take) ends it with success after a level -1 line.
    CKoError AddNodeInDirTreeCacheRecursive(uint32_t imageId, uint32_t nodeId, uint32_t backupTime,
                                            const std::string& path);

    // ---- Ingestion: placeholder versions of extent container files ----
    // The node and version of the container file an extent item (field 8)
    // names, created when its version GUID (field 18: 32 hexadecimal digits,
    // a leading "mirn_" dropped) has no version: 22 before anything is
    // written for a bad GUID text or a job without job information. Creating
    // rewrites the item's container path in the view's form.
    CKoError GetFSExtentContainerFileVersion(Indexing::IdxItem* item, uint32_t imageId, NODETYPE& nodeId,
                                             VERSIONTYPE& versionId);
    // Writes the placeholder version (IdxFlags bit 8, Flags bit 28) of a
    // container file under the node's ingestion lock and marks the job as a
    // large-file backup. A version with that GUID found instead gives its id;
    // a duplicate that cannot be found again is 22.
    CKoError CreateFakeFileVersion(uint32_t imageId, uint32_t afileId, uint32_t backupTime, NODETYPE nodeId,
                                   const std::string& path, const std::string& baseName, char delimiter,
                                   bool caseSensitive, NODETYPE parentNodeId, BinGuidStr_t& versionGuid,
                                   VERSIONTYPE& versionId);

    // ---- Side records of a version: links, stubs, metadata, locations,
    // extents, and stub resolution ----
    // GUID texts from the host may carry a leading "mirn_"; after it they
    // must be 32 hexadecimal digits, else 22 before anything is written.
    //
    // Hard link (item flag 3 without 29): dataOffset becomes the head's
    // offset in `afileId` (0 when the link text is no GUID: nothing else
    // changes), and a head that is a symbolic link passes its target into the
    // item (flag 2, metadata). Symbolic link (flag 2): idxFlags gain bits 2
    // and 4 and the target goes into the item's metadata. Heads found are
    // kept in the link-head cache (FSViewLinkHeads.h).
    CKoError HandleLinks(uint64_t& dataOffset, uint16_t& idxFlags, Indexing::IdxItem* item, uint32_t afileId);
    // The stub record of a stub version, not resolved. A version that has
    // one already keeps it (success).
    CKoError AddStubdata(VERSIONTYPE versionId, Indexing::IdxItem* item);
    // Feeds the metadata's keys and stores its bytes (security text in normal
    // form); a stored record is rewritten only when the bytes differ. No
    // metadata in the item: success, nothing done.
    CKoError AddMetadata(VERSIONTYPE versionId, Indexing::IdxItem* item);
    // A location record; a new one also goes to "image". The same (version,
    // archive file, offset) again is success with nothing written.
    CKoError AddLocationForVersion(uint16_t locationFlags, uint32_t afileId, uint64_t offset, uint64_t versionId);
    // A location holding a stub's data (location flag 0), for the version of
    // that id or of that version GUID text (2 when no version has it).
    CKoError AddDataLocationForStubVersion(uint32_t afileId, uint64_t offset, uint64_t versionId);
    CKoError AddDataLocationForStubVersion(uint32_t afileId, uint64_t offset, const std::string& versionGuid);
    // Sets every stub referring to the data version (16 GUID bytes) back to
    // not resolved; the text and path only name it in messages. The first
    // failing update ends it, those before stay.
    CKoError MarkAllStubsAsNotResolvedForGUID(const char* dataVersionGuid, const std::string& guidText,
                                              const std::string& path);
    // Appends the stub version's stub-data locations, ascending.
    CKoError getExistingDataRecordsForStub(VERSIONTYPE stubVersionId, std::vector<TAfileOffsetHolder>& copies);
    // Appends every stored copy of the data version's data: those its stubs
    // hold, its own, and its location records; the cursor is left on the
    // data version, or not positioned when no version has that GUID
    // (success either way).
    CKoError findRecordForResolve(const char* dataVersionGuid, VersionTableCursor& cursor,
                                  std::vector<TAfileOffsetHolder>& copies);
    // One extent of a version; its archive file number is resolved with the
    // job's realm set (22 without job information). The node id is not kept.
    CKoError AddFSExtent(Indexing::FSExtentItem& extent, NODETYPE nodeId, VERSIONTYPE versionId);

    // ---- Version ingestion: index flags, deletion, version shift,
    // out-of-order renumbering ----
    // ORs into idxFlags the bits the item calls for: 3 (setIdxBit3), 4 (the
    // item has metadata), 10 and 11 (from the metadata). Never clears one.
    static void SetIdxFlagsForVersion(bool setIdxBit3, Indexing::IdxItem* item, uint16_t& idxFlags);
    // The job a deletion that the metadata carries is charged to, and the
    // Flags bit that marks it (5: charged through the deleting job under the
    // item rules; 6: deleted in this job). The outputs are written only when
    // the metadata carries a deletion; a death image of 0 means none stands.
    // Always succeeds.
    CKoError GetDeletionStatusFromMetadata(IdxMetadata::IdxMetaData* metadata, uint32_t imageId,
                                           bool itemMetadataRules, uint32_t& deathImage, uint32_t& deletionBit);
    // A stored version arrives again at (afileId, offset): the version record
    // keeps one copy, the other becomes a location record, and the record's
    // flags, birth and death images and index flags follow the arriving copy.
    // The stored version's id, or 0 on failure (logged; what was written
    // stays). Takes no lock: ingestion calls it under the node's lock.
    VERSIONTYPE ShiftVersionToLocationTableAndUpdateVersion(uint32_t imageId, VersionTableCursor& stored,
                                                            uint32_t afileId, uint64_t offset, uint64_t orderBy,
                                                            bool setIdxBit3, bool itemMetadataRules,
                                                            uint32_t itemFlags, bool& revived, bool& afileFlag,
                                                            Indexing::IdxItem* item);
    // After a version of nodeId was added with orderBy and versionId: every
    // version of the node ordered after it with a smaller id gets a fresh id,
    // in order-by order, so that the node's ids ascend with its order-by.
    // A failing version is re-keyed back (1012 when that fails too); those
    // renumbered before it keep their new ids.
    CKoError CheckAndHandleOutOfOrderVersions(NODETYPE nodeId, uint64_t orderBy, VERSIONTYPE versionId);
    // Re-key a version's records in one side table from oldId to newId
    // (success when there are none); with `feed`, the accelerator keys of the
    // records are added under newId first. 1001 with the store's result when
    // an update is refused.
    CKoError SearchAndUpdateVersionId(MetaDataTable& table, VERSIONTYPE oldId, VERSIONTYPE newId, bool feed);
    CKoError SearchAndUpdateVersionId(LocationTable& table, VERSIONTYPE oldId, VERSIONTYPE newId, bool feed);
    CKoError SearchAndUpdateVersionId(StubTable& table, VERSIONTYPE oldId, VERSIONTYPE newId);
    // The node id is not read.
    CKoError SearchAndUpdateVersionId(FSExtentTable& table, int nodeId, VERSIONTYPE oldId, VERSIONTYPE newId);

    // ---- Folder sizes and the job commit ----
    // While a job runs, each added or deleted version adds a size delta to
    // its parent's record in the job's directory tree, and the tree carries
    // it up the chain; the commit applies each folder's total to the folder's
    // version. A folder size is never stored negative (the commit logs and
    // keeps it at 0 or at its old value).
    //
    // The add side, from version ingestion: the version's size less that of
    // the node's live version before it, or its whole size (revived,
    // fullSizeToParents) or minus it (arrived deleted); 0 when the size does
    // not count (size calculation off, out-of-order playback, a folder, an
    // unsuppressed hard link, a duplicate not revived). The whole chain is
    // marked for bringing into the image in every case. Parent 0: nothing.
    CKoError PropagateToParentOnAddVersion(uint32_t imageId, uint32_t parentId, uint32_t nodeId,
                                           Indexing::FSItem* item, uint64_t orderBy, bool duplicate, bool revived,
                                           bool fullSizeToParents, uint32_t deathImage, bool storedIdxBit7);
    // The delete side: minus the size unless the version was deleted already.
    // Parent 0, or size calculation off: nothing.
    CKoError PropagateToParentOnDeleteVersion(uint32_t imageId, NODETYPE parentId, uint64_t size,
                                              bool alreadyDeleted);
    // Applies the image's tree to the folder versions, carries folders into
    // the image or revives them as the tree's flags say, then drops the tree
    // and saves the tree cache, so that a commit is never applied twice. The
    // walk takes no tree lock: the host adds nothing to and deletes nothing
    // from that image meanwhile. A folder whose version is written has its
    // tree delta zeroed and its flags cleared at once, so a commit that
    // failed half-way and runs again applies each delta once. Root folders
    // (parent 0) keep their size. The second argument is not read.
    CKoError UpdateParentPropertiesOnJobCommit(uint32_t imageId, uint32_t, std::vector<unsigned int>& validAfiles,
                                               char delimiter, bool caseSensitive, bool syntheticFull);
    // The sum of the sizes of the live top-level versions under the root
    // folder ("/" alone) or, without one, under parent 0.
    CKoError GetViewSize(uint64_t& size);
    // Sets the volume size into the root folder's latest valid version, or,
    // when it has none, into each top folder's below it.
    CKoError UpdateExtentVolAppSize(uint64_t volumeSize, const std::vector<unsigned int>& validAfiles);
    // Records in the image's tree; 0 without cache or tree.
    uint64_t GetDirTreeCacheItemCount(unsigned int imageId);
    // Adds the pending deltas of the trees `images` admits (null: all) to the
    // folder version's AppSize in the cursor's record only; nothing is
    // stored. A sum below 0 shows what the commit would store.
    CKoError GetCurrentFolderSize(VersionTableCursor& folder, const Utils::BitMappedValue* images);
    // The commit's carry of a folder into an image: a placeholder folder
    // version is re-pointed to the archive file (its old copy kept as a
    // location record), any other gets a new placeholder born in the image.
    CKoError BringFolderVersionInImage(VersionTableCursor& current, uint32_t imageId, uint32_t afileId,
                                       uint64_t size, char delimiter, bool caseSensitive, bool revive);

    // ---- Version deletion ----
    // Marks the version a deletion item names (by version GUID when its
    // metadata carries a deletion time, else the node's latest version of the
    // job's application), feeds "deltime", puts the folder chain into the
    // job's tree and charges a file's size to its parents. No version found:
    // success, nothing written. The last bool is not read.
    CKoError DeleteVersion(uint32_t imageId, NODETYPE& nodeId, Indexing::IdxItem* item, bool& isFolder,
                           uint32_t& folderCount, uint32_t& fileCount, bool);
    // Marks, for every node below the folders, its latest usable version of
    // the job's application (order-by below deletionTime, 0: no bound);
    // `folders` grows by every folder found below. The bool is not read.
    CKoError DeleteChildren(uint32_t imageId, ResultSet& folders, uint32_t& folderCount, uint32_t& fileCount, bool,
                            uint64_t deletionTime);

    // ---- Version ingestion: adding a version, duplicate version GUIDs ----
    // One version of a file or folder whose node and parent the host has
    // resolved. The version GUID text (item field 32) is 32 hexadecimal
    // digits, optionally after "mirn_" (which sets item flag 18); anything
    // else is 22 before a record is written. A fake folder or file version
    // left for the item is filled in place, else a version is added; a GUID
    // already stored goes through the duplicate policy, which may rewrite
    // the item's GUID text and add again (at most 4 times nested, then
    // 1001). Then stub, metadata and accelerator keys, out-of-order
    // renumbering and size propagation. A GUID stored with this very copy
    // (same node, archive file and offset: an add the host plays again)
    // writes the metadata record and the keys again, since the add it
    // repeats may have stopped before them. The version id drawn for an add
    // the store refuses is never used. Nothing is undone on failure.
    // AddVersionWithNodeLock holds the node in the per-node lock throughout
    // (1001 when it cannot be had, or when this thread holds it already);
    // AddVersion takes no lock.
    CKoError AddVersionWithNodeLock(uint32_t imageId, uint32_t afileId, NODETYPE nodeId, NODETYPE parentId,
                                    const std::string& name, Indexing::IdxItem* item, bool setIdxBit3,
                                    bool itemMetadataRules, bool fullSizeToParents);
    CKoError AddVersion(uint32_t imageId, uint32_t afileId, NODETYPE nodeId, NODETYPE parentId,
                        const std::string& name, Indexing::IdxItem* item, bool setIdxBit3, bool itemMetadataRules,
                        bool fullSizeToParents);
    // A version GUID text for the item (32 digits) that no record holds, or
    // that a record of this node with Flags bit `type` (0 folder, 9 stub),
    // the item's size and modification time holds; never one the item's
    // current text contains. Empty when none of 100 candidates fits. The
    // cursor's position is kept.
    std::string generateNewVersionGuidForItemOfType(Indexing::FSItem* fsItem, Indexing::FSItemFlag type,
                                                    NODETYPE nodeId, NODETYPE parentId, VersionTableCursor& stored);
    // True when the metadata carries a file id and the metadata stored for
    // the version carries the same; false on every failure.
    bool isFileIdMatchingThisVersion(IdxMetadata::IdxMetaData* metadata, VERSIONTYPE versionId);
    // Whether a version GUID seen on two nodes is regenerated: for the view
    // "Troubleshooting", or when the list (FSView::GetRegenVGuidsList) is
    // "ALL" or holds the application GUID text. An empty list, and "NotSet"
    // (no configuration), never allow it.
    static bool IsVersionGuidRegenerationAllowed(const std::string& list, const std::string& appGuid,
                                                 const std::string& viewId);
    // Nested re-entries the duplicate policy allows one add.
    static constexpr int MAX_DUPLICATE_REENTRIES = 4;

private:
    // Create's work after the directory exists; the caller cleans up.
    CKoError CreateContents(const std::string& path, const DbViewProps& settings);
    // Open's check of the settings against those the view was created with:
    // the settings a built cache takes.
    CKoError ResolveSettings(const Indexing::DbViewProps& stored, const DbViewProps& given, DbViewProps& effective);
    // Compaction's and split's refill of the named accelerators in `dest`
    // from the tables written there, through a view of its own.
    CKoError RebuildInDestination(const std::string& dest, std::vector<std::string>& names);
    // copyValidVersions, adding the id of every version it copies to
    // `copiedIds` when one is given.
    CKoError CopyVersions(const std::string& dest, const Utils::BitMappedValue& validAfiles,
                          const ResultSet& keptLocations, ResultSet& dropped, ResultSet& keptNodes,
                          const Utils::BitMappedValue& excludedAfiles, uint64_t& keptCount, ResultSet* copiedIds);
    // copyValidAccelerators with the ids of the versions dest holds: those
    // the version copier copied, or, when null, those read from dest's
    // version table.
    CKoError CompactAccelerators(const std::string& dest, const ResultSet& dropped, ResultSet* kept,
                                 std::vector<std::string>& failed);
    // The ids of the versions dest's version table holds.
    CKoError DestinationVersionIds(const std::string& dest, ResultSet& ids);
    // An id at or above every id this view's accelerators took other than
    // from the counter: a rebuild files the version id of every location
    // record, whether a version holds it or not.
    CKoError HighestFiledId(const ResultSet& dropped, uint64_t& highest);
    // One copier step of compaction or split with its announcement and, on
    // failure, its error line ("Compacting", "location": "... location table
    // for Db [...]").
    CKoError CopyStep(const char* verb, const char* table, const std::function<CKoError()>& copy);
    // The recomputation's steps: the new tables beside the live ones, then
    // the swap through the roll-forward marker; FinishRecompute is the part
    // a writing Open repeats (CheckPendingRecompute; a reading one refuses).
    CKoError BuildRecomputedTables(char delimiter, bool caseSensitive);
    CKoError SwapRecomputedTables(char delimiter, bool caseSensitive);
    static CKoError FinishRecompute(const std::string& path);
    CKoError CheckPendingRecompute(bool writing);
    // Open's own cache: settings, rebuild after an unclean stop, counters,
    // accelerator directories.
    CKoError PrepareBuiltCache(const DbViewProps& settings);
    CTreeTableBase* TableFor(const std::string& name);
    // PathExists past the directory look-up: a version with the path's base
    // name under the parent directory.
    NODETYPE FindFileUnderParent(const std::string& path);
    void CloseTables();
    // The per-accelerator rebuild: recreate, one version-table pass, flush.
    using VersionFeeder = CKoError (FSView::*)(VersionTableCursor&);
    CKoError RebuildOne(const char* name, const char* firstLine, VersionFeeder feeder);
    // The base name of a record's name id from the job view's dictionary;
    // empty for name id 0.
    CKoError BaseNameOf(VersionTableCursor& version, std::string& name);
    // 22 when the view has no cache (never opened, or closed with its cache).
    CKoError RequireCache(const FXCodeLocation& where) const;
    // 22 when the host linked no job view.
    CKoError RequireCommonView(const FXCodeLocation& where) const;
    // Opens a change of the tables that feed the accelerators
    // (FSViewCache::TableChange) before a writing operation's first write. A
    // view opened for reading makes no marker: its table writes fail anyway.
    CKoError BeginTableChange(FSViewCache::TableChange& change);
    // Success when a finished walk's cursor stands at the end of the records,
    // else the store's code: a walk that stopped early must not pass for a
    // whole one.
    static CKoError ScanEnd(const CTreeCursorBase& cursor, const char* table);
    // Version ingestion's working state (FSViewAddDelVersion.h).
    struct VersionArrival;
    // Every refusal of an item that the add can know before it writes (the
    // marker, a name, an id, a record, a key or a folder size), each with the
    // code and text of the step that meets it. Sets a.guid (and flags bit
    // 18) from the item's GUID text.
    CKoError CheckArrival(VersionArrival& a);
    // The refusal of a size propagation to `parentId` in the image's folder
    // tree (none under parent 0 or without a tree); changes nothing.
    CKoError CheckParentChain(uint32_t imageId, NODETYPE parentId);
    // The data version GUID of a stub item's stub information, or
    // AddStubdata's refusal of the item.
    static CKoError StubDataGuidOf(const Indexing::IdxItem& item, char (&dataGuid)[16]);
    // The "prefixnumkeys" keys of a version's metadata, into `keys`; the
    // security text as AddInMetadataAccelerators says. A refusal keeps the
    // keys gathered before it.
    CKoError GatherMetadataKeys(IdxMetadata::IdxMetaData& metadata, bool normalized,
                                PrefixNumKeySearchAccelerator::Keys& keys);
    // AddInMetadataAccelerators' and the dictionary's refusals of an item's
    // metadata (owner and group names, the host form of its security text),
    // made without writing.
    static CKoError CheckMetadata(const IdxMetadata::IdxMetaData& metadata);
    // The add's version record written from the arrival: in place over a
    // fake version (false, rc the store's code, when the store refuses).
    bool FillFakeVersion(VersionArrival& a, VersionTableCursor& fake, int& rc);
    // The duplicate policy. `done`: the call's result is the returned one;
    // else the add goes on with a.versionId and the outcome flags.
    CKoError HandleDuplicateVersionGuid(VersionArrival& a, VersionTableCursor& stored, bool& done);
    CKoError ReenterAddVersion(VersionArrival& a);
    CKoError AutoCorrectStubMismatch(VersionArrival& a, VersionTableCursor& stored);
    // Fills a stored fake stub data version, waiting for another thread that
    // may be filling it; filledHere says who did.
    CKoError FillFakeStubDataVersion(VersionArrival& a, VersionTableCursor& stored, bool& filledHere);
    // Renumbers the version under the cursor (out-of-order renumbering).
    CKoError RenumberVersion(VersionTableCursor& version, NODETYPE nodeId);
    // Re-keys the side-table records of a version from one id to another, in
    // the tables its index flags and flags name; `moved` gains each table in
    // which records may have moved, the failing one included.
    enum class SideTables : uint32_t { NONE = 0, METADATA = 1, LOCATIONS = 2, STUB = 4, EXTENTS = 8 };
    CKoError RekeySideRecords(uint16_t idxFlags, uint32_t flags, NODETYPE nodeId, VERSIONTYPE from, VERSIONTYPE to,
                              bool feed, SideTables& moved);
    // Stub resolution's walk over the stub records of one data version.
    template <class Visit> CKoError ForEachStubOfDataVersion(const char* dataVersionGuid, Visit&& visit);
    // Every "image" key of the accelerator's files (not its write cache);
    // 1001 while it is being rebuilt.
    CKoError ImageAcceleratorKeys(std::vector<uint64_t>& keys);
    // Whether a version has a usable copy in any archive file, for the walks
    // that count or take off sizes (the view's total, a subtree's deletion).
    // An extent container file keeps IdxFlags bit 8 once its item has filled
    // the placeholder, which HasValidLocation refuses by default: its own
    // copy decides for it, as any file's does, or the walk passes it over
    // and takes an older version of its node in its place. An unfilled
    // placeholder never qualifies. The cursor record is not rewritten.
    bool HasUsableCopy(VersionTableCursor& version);

    // ---- Ingestion helpers (nodes and the parent chain) ----
    // The application GUID of the view's backup job as 32 hexadecimal digits
    // (hyphens dropped): 22 without a backup job or for a text that is not a
    // GUID, which would otherwise match no job's GUID or, zeroed, a wrong one.
    CKoError JobAppGuid(std::string& digits) const;
    // The walk's passes under the held tree-cache lock.
    CKoError WalkParentChain(uint32_t imageId, uint32_t afileId, uint32_t backupTime, const std::string& path,
                             char delimiter, bool caseSensitive, NODETYPE nodeId);
    // The tree repair's step for a node without directory entry: true when
    // the repair is done, else `nodeId` is the node to go on with.
    bool RepairMissingEntry(uint32_t imageId, uint32_t backupTime, const std::string& path, NODETYPE& nodeId);

    NodeTable m_nodeTable;
    DirectoryTable m_directoryTable;
    VersionTable m_versionTable;
    StubTable m_stubTable;
    LocationTable m_locationTable;
    MetaDataTable m_metaDataTable;
    FSExtentTable m_fsExtentTable;
    FSTagHandler m_tagHandler;
    // Link handling's heads; unguarded, as the view object serves one thread
    // at a time.
    LinkHeadCache m_linkHeads;
    FSViewCache* m_cache = nullptr;       // shared with the database; owned only through Close(true)
    NODETYPE m_recomputedLastNode = 0;    // the highest node id of the last recomputation's tables
    CommonView* m_commonView = nullptr;   // the host's
    std::string m_componentId;
    std::string m_viewId;
    // Base names BaseNameOf read, by name id modulo the slot count (id 0:
    // an empty slot); emptied when the job view changes.
    static constexpr size_t kBaseNameSlots = 4096;
    std::vector<std::pair<uint32_t, std::string>> m_baseNames;

    // Re-entries of the duplicate policy now nested in this object's add (a
    // view object serves one thread at a time).
    int m_duplicateReentries = 0;
    // Held by fork() around its copy (ForkGuard.h), so that a child keeps the
    // list whole; a leaf: the configuration is read before it is taken.
    static ProcessMutex m_regenListLock;
    static std::string m_regkeyListAppGUIDsForRegenVGuids GUARDED_BY(m_regenListLock);
    static const bool m_regenListHeldAcrossFork;
};

}  // namespace I2
