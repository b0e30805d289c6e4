/*
 * Defines the two on-disk layouts of the location table, upgrades version-0 records to version 1,
 * and binds the named fields, key reads and index search to the framework. Both versions share one
 * field list and differ only in the unique index. So the upgrade copies values as they are, and
 * LocationTableRecV0 reuses the current accessors.
 */
#include "tables/LocationTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

struct V0 {
    // Positions in fields, picked by Segment.
    enum : uint16_t { Spare, Flags, AfileId, VersionId, Offset };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),     Field("Flags", FIELD_TYPE_UINT16), Field("AfileId", FIELD_TYPE_UINT32),
        Field("VersionId", FIELD_TYPE_UINT64), Field("Offset", FIELD_TYPE_UINT64),
    };
    static constexpr SegmentDef_t segs[] = {Segment(fields, VersionId), Segment(fields, AfileId)};
    // Version 0's only index is unique and spans VersionId then AfileId.
    static constexpr IndexDef_t idx[] = {Index("VersionAfileIdIdx", segs, 0, 2, UNIQUE)};
};

// The fields of version 0 under a wider key.
struct V1 : V0 {
    // Offset is added as a third key segment after V0's two.
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, VersionId),
        Segment(fields, AfileId),
        Segment(fields, Offset),
    };
    // Stored without the usual "Idx" ending; the searches are named after it.
    static constexpr IndexDef_t idx[] = {Index("VersionAfileOffset", segs, 0, 3, UNIQUE)};
};
// Position of the only index in V1::idx.
enum : uint32_t { VersionAfileOffsetIdx };

// The fields sum to 2+2+4+8+8 = 24 bytes, the same for V0, whose fields V1 inherits.
static_assert(FixedLength<V1>() == 24);

// The fields carry over as they are; the store rebuilds the wider key.
int UpgradeFromV0(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    return UpgradeRecord<LocationTableRecV0, LocationTableRecV1>(
        oldRecord, newRecord, [](const LocationTableRecV0& from, LocationTableRecV1& to) {
            to.SetValues(from.GetFlags(), from.GetAfileId(), from.GetVersionId(), from.GetOffset());
        });
}

// V0 carries the upgrade; V1, the current version, has none.
constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>(UpgradeFromV0), DescribeVersion<V1>()};
constexpr TableDefinition kLocationTable(kVersions);

}  // namespace

TABLE_FIELD(LocationTableFields, V1, uint16_t, Flags)
TABLE_FIELD(LocationTableFields, V1, uint32_t, AfileId)
TABLE_FIELD(LocationTableFields, V1, uint64_t, VersionId)
TABLE_FIELD(LocationTableFields, V1, uint64_t, Offset)
template <class B>
void LocationTableFields<B>::SetValues(uint16_t flags, uint32_t afileId, uint64_t versionId, uint64_t offset) {
    // Values go in V1's order, Flags through Offset; Spare is not set.
    this->template Assign<V1>(flags, afileId, versionId, offset);
}

// The members are defined here; the record instantiation also serves LocationTableRecV0.
template class LocationTableFields<TableRecord<TableVarPart::None>>;
template class LocationTableFields<TableCursor<LocationTableRecV1>>;

// The key's segments are VersionId at 0, AfileId at 1 and Offset at 2.
uint64_t LocationTableCursor::GetVersionIdFromVersionAfileOffsetKey() const {
    return KeyValue<uint64_t>(VersionAfileOffsetIdx, 0);
}
uint32_t LocationTableCursor::GetAfileIdFromVersionAfileOffsetKey() const {
    return KeyValue<uint32_t>(VersionAfileOffsetIdx, 1);
}
uint64_t LocationTableCursor::GetOffsetFromVersionAfileOffsetKey() const {
    return KeyValue<uint64_t>(VersionAfileOffsetIdx, 2);
}

LocationTable::LocationTable() : RecordTable(kLocationTable) {}

LocationTableCursor LocationTable::SearchByVersionAfileOffset(uint64_t versionId, uint32_t afileId, uint64_t offset,
                                                              TTableComparator comparator) {
    // Values go in segment order, and the key is unique over all three, so an exact search matches
    // at most one record.
    return SearchIndex(VersionAfileOffsetIdx, comparator, {versionId, afileId, offset});
}
LocationTableCursor LocationTable::ScanByVersionAfileOffset(TCursorDirection direction) {
    return ScanIndex(VersionAfileOffsetIdx, direction);
}

}  // namespace I2
