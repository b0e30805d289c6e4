/*
 * Defines the four record versions of the stub table and how older records are rewritten into the
 * current one. Versions 0 and 1 share a 40-byte layout that holds a last-seen time. Versions 2 and
 * 3 share a 32-byte layout with stub type and flags, and differ only in their indexes. kVersions
 * pairs each older version with an upgrade that reads the old record through StubTableRecV0 or
 * StubTableRecV2 and fills a StubTableRecV3. The accessors, cursor and searches all use the
 * version 3 layout and index numbers.
 */
#include "tables/StubTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

// The stub-type and GUID segments compare as raw bytes (mode 0).
constexpr uint8_t RAW = 0;

struct V0 {
    enum : uint16_t { Spare, VersionId, LastSeenTime, DataVersionGuid };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT64),
        Field("VersionId", FIELD_TYPE_UINT64),
        Field("LastSeenTime", FIELD_TYPE_UINT64),
        Field("DataVersionGuid", FIELD_TYPE_BYTES16),
    };
    static constexpr SegmentDef_t segs[] = {Segment(fields, VersionId)};
    // Version 0 has a single index, unique on the version id.
    static constexpr IndexDef_t idx[] = {Index("VersionIdIdx", segs, 0, 1, UNIQUE)};
};

// Version 0's record with a GUID index.
struct V1 : V0 {
    // Segment 1 compares the GUID as raw bytes; the GUID index allows duplicates, so several stubs
    // may name one data version.
    static constexpr SegmentDef_t segs[] = {Segment(fields, VersionId), Segment(fields, DataVersionGuid, RAW)};
    static constexpr IndexDef_t idx[] = {
        Index("VersionIdIdx", segs, 0, 1, UNIQUE),
        Index("VersionGuid", segs, 1, 1, DUPLICATES),
    };
};

struct V2 {
    enum : uint16_t { Spare, StubType, Flags, VersionId, DataVersionGuid };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),     Field("StubType", FIELD_TYPE_UINT16),
        Field("Flags", FIELD_TYPE_UINT32),     Field("VersionId", FIELD_TYPE_UINT64),
        Field("DataVersionGuid", FIELD_TYPE_BYTES16),
    };
    // Segments 0 to 2 form StubTypeVGuidIdIdx (type, GUID, id), segment 3 forms VersionIdIdx, and
    // segments 4 and 5 form VersionGuidIdIdx (GUID, id); segments repeat because each index takes
    // a run of consecutive entries.
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, StubType, RAW),  Segment(fields, DataVersionGuid, RAW), Segment(fields, VersionId),
        Segment(fields, VersionId),      Segment(fields, DataVersionGuid, RAW), Segment(fields, VersionId),
    };
    static constexpr IndexDef_t idx[] = {
        Index("StubTypeVGuidIdIdx", segs, 0, 3, UNIQUE),
        Index("VersionIdIdx", segs, 3, 1, UNIQUE),
        Index("VersionGuidIdIdx", segs, 4, 2, UNIQUE),
    };
};

// Version 2's record; the stub-type index no longer holds the GUID, and the
// indexes are renumbered.
struct V3 : V2 {
    // Segment 0 is VersionIdIdx, segments 1 and 2 are VersionGuidIdIdx (GUID, id), and segments 3
    // and 4 are StubTypeVGuidIdIdx (type, id); the unique version id at the end of the last two
    // keys keeps them unique even when types or GUIDs repeat.
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, VersionId), Segment(fields, DataVersionGuid, RAW), Segment(fields, VersionId),
        Segment(fields, StubType, RAW), Segment(fields, VersionId),
    };
    static constexpr IndexDef_t idx[] = {
        Index("VersionIdIdx", segs, 0, 1, UNIQUE),
        Index("VersionGuidIdIdx", segs, 1, 2, UNIQUE),
        Index("StubTypeVGuidIdIdx", segs, 3, 2, UNIQUE),
    };
};
// Numbers the indexes in V3's idx order; V2 listed the stub-type index first, so these numbers
// hold only for the current layout.
enum : uint32_t { VersionIdIdx, VersionGuidIdIdx, StubTypeVGuidIdIdx };

// V0 is 8+8+8 for Spare, VersionId and LastSeenTime plus 16 for the GUID, which is 40; V2 is
// 2+2+4+8+16, which is 32.
static_assert(FixedLength<V0>() == 40 && FixedLength<V2>() == 32);

// Versions 0 and 1 have one record layout; the last-seen time is dropped.
int UpgradeFromV0(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    return UpgradeRecord<StubTableRecV0, StubTableRecV3>(
        oldRecord, newRecord, [](const StubTableRecV0& from, StubTableRecV3& to) {
            uint64_t length = 0;
            // Stub type and flags both start at 0, while the version id and GUID carry over;
            // length receives the GUID's size and is not used.
            to.SetValues(0, 0, from.GetVersionId(), from.GetDataVersionGuid(length));
        });
}

// Handles V2 records only; V3 needs no upgrade because it is the current layout.
int UpgradeFromV2(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    return UpgradeRecord<StubTableRecV2, StubTableRecV3>(
        oldRecord, newRecord, [](const StubTableRecV2& from, StubTableRecV3& to) {
            uint64_t length = 0;
            // Every converted stub reads as not resolved (type 0), whatever type it had.
            to.SetValues(0, from.GetFlags(), from.GetVersionId(), from.GetDataVersionGuid(length));
        });
}

// Versions are listed in order from 0 to 3; V0 and V1 both use UpgradeFromV0, and V3, the last
// entry, has none.
constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>(UpgradeFromV0), DescribeVersion<V1>(UpgradeFromV0),
                                         DescribeVersion<V2>(UpgradeFromV2), DescribeVersion<V3>()};
constexpr TableDefinition kStubTable(kVersions);

}  // namespace

// Generated against V3, so the cursor and current record read the current layout.
TABLE_FIELD(StubTableFields, V3, uint16_t, StubType)
TABLE_FIELD(StubTableFields, V3, uint32_t, Flags)
TABLE_FIELD(StubTableFields, V3, uint64_t, VersionId)
TABLE_GUID_FIELD(StubTableFields, V3, DataVersionGuid)
template <class B>
void StubTableFields<B>::SetValues(uint16_t stubType, uint32_t flags, uint64_t versionId,
                                   const char* dataVersionGuid) {
    this->template Assign<V3>(stubType, flags, versionId, dataVersionGuid);
}

template class StubTableFields<TableRecord<TableVarPart::None>>;
template class StubTableFields<TableCursor<StubTableRecV3>>;

// Old-layout accessors for StubTableRecV0, read by UpgradeFromV0.
TABLE_OLD_FIELD(StubTableRecV0, V0, uint64_t, VersionId)
TABLE_OLD_FIELD(StubTableRecV0, V0, uint64_t, LastSeenTime)
TABLE_OLD_GUID_FIELD(StubTableRecV0, V0, DataVersionGuid)
void StubTableRecV0::SetValues(uint64_t versionId, uint64_t lastSeenTime, const char* dataVersionGuid) {
    // Values follow V0's field order with Spare skipped.
    Assign<V0>(versionId, lastSeenTime, dataVersionGuid);
}

uint64_t StubTableCursor::GetVersionIdFromVersionIdKey() const { return KeyValue<uint64_t>(VersionIdIdx, 0); }
// Position 1, because VersionGuidIdIdx is (GUID, id).
uint64_t StubTableCursor::GetVersionIdFromVersionGuidIdKey() const { return KeyValue<uint64_t>(VersionGuidIdIdx, 1); }
// In V3, StubTypeVGuidIdIdx is (type, id): the type is at position 0 and the id at position 1.
uint16_t StubTableCursor::GetStubTypeFromStubTypeVGuidIdKey() const {
    return KeyValue<uint16_t>(StubTypeVGuidIdIdx, 0);
}
uint64_t StubTableCursor::GetVersionIdFromStubTypeVGuidIdKey() const {
    return KeyValue<uint64_t>(StubTypeVGuidIdIdx, 1);
}

StubTable::StubTable() : RecordTable(kStubTable) {}

StubTableCursor StubTable::SearchByVersionId(uint64_t versionId, TTableComparator comparator) {
    return SearchIndex(VersionIdIdx, comparator, {versionId});
}
StubTableCursor StubTable::ScanByVersionId(TCursorDirection direction) { return ScanIndex(VersionIdIdx, direction); }
StubTableCursor StubTable::SearchByVersionGuidId(const char* guid, uint64_t length, uint64_t versionId,
                                                 TTableComparator comparator) {
    // Key values go in segment order: the GUID as a pointer and length pair, then the version id.
    return SearchIndex(VersionGuidIdIdx, comparator, {{guid, length}, versionId});
}
StubTableCursor StubTable::ScanByVersionGuidId(TCursorDirection direction) {
    return ScanIndex(VersionGuidIdIdx, direction);
}
StubTableCursor StubTable::SearchByStubTypeVGuidId(uint16_t stubType, uint64_t versionId,
                                                   TTableComparator comparator) {
    // No GUID here, because the V3 stub-type key is the type followed by the version id.
    return SearchIndex(StubTypeVGuidIdIdx, comparator, {stubType, versionId});
}
StubTableCursor StubTable::ScanByStubTypeVGuidId(TCursorDirection direction) {
    return ScanIndex(StubTypeVGuidIdIdx, direction);
}

}  // namespace I2
