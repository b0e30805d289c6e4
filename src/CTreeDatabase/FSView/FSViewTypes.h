#pragma once
// The small value types the file-system view passes between its operations:
// the directory-cache entry, the target of a browse link, the state of a walk
// over version records, the location record a validity test chose, and the
// switches of those tests.
#include <cstdint>
#include <list>
#include <string>

#include "CTreeDatabase/CTreeDb.h"
#include "CTreeDatabase/ResultSet.h"

namespace I2 {

class VersionTable;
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

// A walk over the version records of a set of version ids, from the highest
// id down. The set and the table are the caller's and must outlive the walk.
struct VersionTableIterator {
    ResultSet* resultSet = nullptr;
    ResultSetIterator position;     // in the set, walked in its reverse order
    VersionTable* table = nullptr;
    bool lookupMode = false;        // one keyed look-up per id, else a merge with an index walk
    VERSIONTYPE currentId = 0;      // the set id the walk stands on
    bool wholeTableScan = false;    // visit every version record, ignoring the set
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
