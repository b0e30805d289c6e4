#pragma once
// The small value types the file-system view passes between its operations:
// the directory-cache entry, the target of a browse link, the state of a walk
// over version records, the location record a validity test chose, and the
// switches of those tests.
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "CTreeDatabase/CTreeDb.h"
#include "CTreeDatabase/ResultSet.h"

namespace I2 {

class FSView;
class VersionTable;
class VersionTableCursor;
namespace Utils {
class BitMappedValue;
}

// One entry of the view cache's directory map (keyed by the hash of the path).
struct DirectoryCacheInfo_t {
    DirectoryCacheInfo_t(NODETYPE node, const std::string& directory) : nodeId(node), path(directory) {}

    NODETYPE nodeId;
    std::string path;  // the directory's whole path, as the caller gave it
};

// What a browse link found for one requested path.
struct browseViewTarget_t {
    // 0 none; 1 a link to a folder path; 2 a query link; 3 a link into
    // another index database.
    uint32_t type = 0;
    // Type 1: the path carried over below the link's target folder; type 2:
    // the query text; type 3: the target within the other database.
    std::string target;
    std::string targetDbGuid;  // type 3: the other database's GUID text
    // Type 2: "iPhoto-Album/" and the base name of the folder that carries
    // the link.
    std::string queryFolder;
    // Type 2: base names of the requested paths below that folder, in the
    // order found.
    std::list<std::string> filterFiles;
};

// Browse-link targets by requested path (type 2: by the link folder's path).
using browseViewTargetMap_t = std::map<std::string, browseViewTarget_t>;

// The host's memo of the node id of each version, shared by the statistics
// walks of one view: the host sizes nodeIds to the view's largest version id
// plus one, with zeros, and one caller uses it at a time.
struct FSVersionNodeCache {
    // The memo's node id, else the version table's (then kept); 0 for an id
    // beyond the memo or without a version record.
    NODETYPE GetNodeId(VERSIONTYPE versionId);

    FSView* view = nullptr;         // answers what the memo does not know
    std::vector<NODETYPE> nodeIds;  // by version id; 0: not known yet
};

// A walk over the version records of a set of version ids, from the highest
// id down. The set and the table are the caller's and must outlive the walk.
//
// An ordered set is walked from its highest id down, by one look-up per id
// when the set is small against the table (below a tenth of it, or a table
// of at most 1023 records), else by merging it with a key-only walk down the
// version-id index. A set in the list or file form has no order to merge
// with: it is walked by look-ups in the order its ids were added,
// duplicates included. Ids without a record are skipped. Usage:
//   for (auto c = it.First(&set, &table); c.IsOK(); it.Next(c)) ...
struct VersionTableIterator {
    // The first record, or an invalid cursor (2002 when the set has none, or
    // the record store's status when a look-up failed).
    VersionTableCursor First(ResultSet* set, VersionTable* versions);
    // The next record into cursor, or cursor made invalid as for First.
    void Next(VersionTableCursor& cursor);

    ResultSet* resultSet = nullptr;
    ResultSetIterator position;     // in the set, walked in its reverse order
    VersionTable* table = nullptr;
    bool lookupMode = false;        // one keyed look-up per id, else a merge with an index walk
                                    // (which seeks across long runs of keys outside the set)
    VERSIONTYPE currentId = 0;      // the set id the walk stands on
    bool wholeTableScan = false;    // visit every version record, ignoring the set
    bool forwardWalk = false;       // a list- or file-form set, walked in its own order

private:
    bool Exhausted();
    void Advance();
    // From position on, the first id with a record.
    VersionTableCursor LookUpFromPosition();
};

// The location record a validity test chose for a version.
struct LocationRecordInfo {
    LocationRecordInfo() { reset(); }
    void reset() {
        afileId = 0;
        afileNumber = 0;
        offset = 0;
        aGroup = 0;
        locationFlags = 0;
        isStubData = false;
    }

    uint32_t afileId;        // 0: nothing chosen
    uint64_t afileNumber;    // the archive file's number
    uint64_t offset;         // of the data in the archive file
    uint32_t aGroup;         // the archive file's group
    uint32_t locationFlags;  // the record's 16-bit flags, widened
    bool isStubData;         // location flag 0: the data of a stub
};

// The switches of the valid-location tests.
struct LocationFilters {
    explicit LocationFilters(const Utils::BitMappedValue* afiles) : afileBitmap(afiles) {}

    // The archive files admitted; null or an empty bitmap admits every one.
    const Utils::BitMappedValue* afileBitmap;
    // Accept a version with IdxFlags bit 8 and location records with flags
    // 2 or 4.
    bool includeFakeAndFailed = false;
    // Accept a version with IdxFlags bit 9 and location records with flag 5.
    bool includeIdxFlag9 = false;
    // Accept archive files marked invalid.
    bool includeInvalidAfiles = false;
    // When the version's own location fails, write the chosen location record
    // into the caller's version cursor; when clear, the table is only tested.
    bool applyLocationToVersion = true;
    // Only location records holding the data of a stub qualify.
    bool stubDataOnly = false;
};

}  // namespace I2
