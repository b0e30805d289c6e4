// FSView: walks over the version records of a set of ids, the highest ids in
// use, and the newest version of a node that passes a test.
#include <stdexcept>

#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;
using Utils::TestBit;

namespace {

// Below this many records a table is always walked by look-ups.
constexpr uint64_t kLookUpAlwaysUpTo = 1023;
// A set smaller than this share of the table is walked by look-ups.
constexpr double kLookUpShare = 0.1;
// In a merge, the most index keys stepped over to reach the next set id; a
// seek reads about as much as this many key steps and the record fetch.
constexpr uint64_t kStepsBeforeSeek = 8;

void MakeNotFound(CTreeCursorBase& cursor) {
    cursor.SetValid(false);
    cursor.SetErrorCode(kNoRecord);
}

}  // namespace

// ---- VersionTableIterator ----

bool VersionTableIterator::Exhausted() {
    return forwardWalk ? position == resultSet->end() : position == resultSet->rend();
}

// Set iterators are positions: the walk down an ordered set steps back.
void VersionTableIterator::Advance() {
    if (forwardWalk) {
        position.Next();
    } else {
        position.Previous();
    }
}

VersionTableCursor VersionTableIterator::LookUpFromPosition() {
    while (!Exhausted()) {
        currentId = *position;
        VersionTableCursor cursor = table->SearchByVersionId(currentId, TTableEqual);
        cursor.FlipDirection();
        if (cursor.IsOK() || cursor.GetErrorCode() != kNoRecord) return cursor;
        Advance();
    }
    VersionTableCursor none;
    MakeNotFound(none);
    return none;
}

VersionTableCursor VersionTableIterator::First(ResultSet* set, VersionTable* versions) {
    if (set == nullptr || set->Empty()) {
        VersionTableCursor none;
        MakeNotFound(none);
        return none;
    }
    resultSet = set;
    table = versions;
    if (wholeTableScan) return table->ScanByVersionId(TCursorBackward);
    // Only the ordered form has a descending order to merge with the index;
    // the other forms are looked up id by id in their own order.
    forwardWalk = set->GetForm() != ResultSet::Form::Ordered;
    if (forwardWalk) {
        lookupMode = true;
        position = set->begin();
        return LookUpFromPosition();
    }
    uint64_t records = table->GetRecordCount();
    if (records == UINT64_MAX) {
        // The count cannot be read: the largest version id stands in.
        VersionTableCursor last = table->SearchByVersionId(UINT64_MAX, TTableLessOrEqual);
        records = last.IsOK() ? last.GetVersionId() : 0;
    }
    lookupMode = records <= kLookUpAlwaysUpTo ||
                 static_cast<double>(set->Size()) < kLookUpShare * static_cast<double>(records);
    position = set->rbegin();
    return LookUpFromPosition();
}

void VersionTableIterator::Next(VersionTableCursor& cursor) {
    if (wholeTableScan) {
        cursor++;
        return;
    }
    Advance();
    if (lookupMode) {
        cursor = LookUpFromPosition();
        return;
    }
    if (Exhausted()) {
        MakeNotFound(cursor);
        return;
    }
    const VERSIONTYPE previousId = currentId;
    currentId = *position;
    // The cursor stands on the previous set id, above every id left: step
    // down the index keys and read a record only for an id of the set. Ids
    // are handed out in sequence, so the keys between two ids are at most
    // their difference; past kStepsBeforeSeek of them a seek costs less than
    // the steps, and the walk seeks instead (it lands on the record itself).
    bool seek = previousId - currentId > kStepsBeforeSeek;
    for (;;) {
        if (seek) {
            // A "less or equal" search already walks down.
            cursor = table->SearchByVersionId(currentId, TTableLessOrEqual);
            if (!cursor.IsOK()) return;
        } else {
            cursor.SetKeyScanOnly(true);
            cursor++;
            if (!cursor.IsOK()) return;
        }
        const uint64_t key = cursor.GetVersionIdFromVersionIdKey();
        while (key < currentId) {
            Advance();
            if (Exhausted()) {
                MakeNotFound(cursor);
                return;
            }
            currentId = *position;
        }
        if (key == currentId) {
            if (!seek) cursor.FetchDataRecord();
            return;
        }
        seek = key - currentId > kStepsBeforeSeek;
    }
}

// ---- Highest ids ----

NODETYPE FSView::GetNumNodes() try {
    NodeTableCursor last = m_nodeTable.SearchByNodeId(0xFFFFFFFFu, TTableLessOrEqual);
    return last.IsOK() ? last.GetNodeId() : 0;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

VERSIONTYPE FSView::GetNumVersions() try {
    VersionTableCursor last = m_versionTable.SearchByVersionId(UINT64_MAX, TTableLessOrEqual);
    return last.IsOK() ? last.GetVersionId() : 0;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

// ---- Latest versions ----

namespace {

// The newest version of nodeId at or below orderBy that passes, walking to
// older ones; invalid (2002) once the walk leaves the node.
template <class Test>
VersionTableCursor LatestWhere(VersionTable& table, uint32_t nodeId, uint64_t orderBy, Test passes) {
    VersionTableCursor cursor = table.SearchByNodeOrderBy(nodeId, orderBy, TTableLessOrEqual);
    while (cursor.IsOK() && cursor.GetNodeId() == nodeId) {
        if (passes(cursor)) return cursor;
        cursor++;
    }
    if (cursor.IsOK()) MakeNotFound(cursor);
    return cursor;
}

}  // namespace

VersionTableCursor FSView::GetLatestVersion(uint32_t nodeId, uint64_t orderBy) {
    return LatestWhere(m_versionTable, nodeId, orderBy, [](VersionTableCursor&) { return true; });
}

VersionTableCursor FSView::GetLatestVersionForSubclient(uint32_t nodeId, char* appGuid, bool, uint64_t orderBy) {
    return LatestWhere(m_versionTable, nodeId, orderBy,
                       [&](VersionTableCursor& v) { return IsVersionInSubclient(v, appGuid); });
}

VersionTableCursor FSView::GetLatestNonFakeVersionForSubclient(uint32_t nodeId, char* appGuid, uint64_t orderBy) {
    return LatestWhere(m_versionTable, nodeId, orderBy, [&](VersionTableCursor& v) {
        return IsVersionInSubclient(v, appGuid) && IsFolder(v) &&
               !TestBit(v.GetIdxFlags(), VersionIdxFlag::FAKE_FOLDER);
    });
}

VersionTableCursor FSView::GetLatestValidVersion(uint32_t nodeId, uint64_t orderBy,
                                                 const Utils::BitMappedValue* afiles, bool keepVersionRecord,
                                                 bool includeIdxFlag9) {
    LocationFilters filters(afiles);
    filters.applyLocationToVersion = !keepVersionRecord;
    filters.includeIdxFlag9 = includeIdxFlag9;
    return LatestWhere(m_versionTable, nodeId, orderBy,
                       [&](VersionTableCursor& v) { return HasValidLocation(v, filters); });
}

VersionTableCursor FSView::GetLatestValidVersionWithValidFlags(uint32_t nodeId, uint64_t orderBy,
                                                               const Utils::BitMappedValue* afiles,
                                                               bool keepVersionRecord, bool includeIdxFlag9) {
    LocationFilters filters(afiles);
    filters.applyLocationToVersion = !keepVersionRecord;
    filters.includeIdxFlag9 = includeIdxFlag9;
    return LatestWhere(m_versionTable, nodeId, orderBy, [&](VersionTableCursor& v) {
        return isVersionWithValidFlags(v) && HasValidLocation(v, filters);
    });
}

VersionTableCursor FSView::GetLatestValidDataVersion(uint32_t nodeId, uint64_t orderBy,
                                                     const Utils::BitMappedValue* afiles) {
    const LocationFilters filters(afiles);
    return LatestWhere(m_versionTable, nodeId, orderBy, [&](VersionTableCursor& v) {
        return isDataVersionSuitableForStubbing(v) && HasValidLocation(v, filters);
    });
}

// ---- Flag predicates ----

namespace {

struct FlagBit {
    bool idxFlags;  // else Flags
    uint32_t bit;
};

bool AllClear(VersionTableCursor& version, std::initializer_list<FlagBit> bits) {
    if (!version.IsOK()) return false;
    const uint32_t flags = version.GetFlags();
    const uint16_t idxFlags = version.GetIdxFlags();
    for (const FlagBit& b : bits) {
        if (b.idxFlags ? TestBit(idxFlags, b.bit) : TestBit(flags, b.bit)) return false;
    }
    return true;
}

constexpr FlagBit Flag(uint32_t bit) { return {false, bit}; }
constexpr FlagBit Idx(uint32_t bit) { return {true, bit}; }

}  // namespace

bool FSView::isVersionWithValidFlags(VersionTableCursor& version) {
    return AllClear(version, {Flag(Indexing::FSITEM_FAILED_OBJECT), Flag(Indexing::FSITEM_KEEP_OWN_AFILE),
                              Idx(VersionIdxFlag::FAKE_STUB_DATA), Flag(Indexing::FSITEM_COPY_PREFERENCE),
                              Idx(VersionIdxFlag::FAKE_FOLDER), Idx(VersionIdxFlag::DUPLICATE_MARK),
                              Idx(VersionIdxFlag::LARGE_FILE)});
}

bool FSView::isDataVersionSuitableForStubbing(VersionTableCursor& version) {
    return AllClear(version, {Flag(Indexing::FSITEM_STUB), Flag(Indexing::FSITEM_FAILED_OBJECT), Flag(16),
                              Flag(Indexing::FSITEM_KEEP_OWN_AFILE), Flag(Indexing::FSITEM_DIRECTORY),
                              Idx(VersionIdxFlag::FAKE_STUB_DATA), Flag(Indexing::FSITEM_COPY_PREFERENCE),
                              Idx(VersionIdxFlag::FAKE_FOLDER), Idx(VersionIdxFlag::DUPLICATE_MARK),
                              Idx(VersionIdxFlag::LARGE_FILE)});
}

}  // namespace I2
