/*
 * Builds the dropped-files table. Each record is a fixed 28 bytes holding a spare field, a reason
 * code and a version GUID. A unique index on the GUID lets each version appear at most once.
 * Search takes the GUID as a pointer and a length; scan walks the same index.
 */
#include "tables/SFDroppedFilesTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

// The GUID segment has mode 2, a mode no other table uses; the store keeps it
// with the schema and orders the key by its bytes like any other.
constexpr uint8_t GUID_MODE = 2;

struct V0 {
    enum : uint16_t { Spare, DroppedReasonCode, VersionGuid };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT64),
        Field("DroppedReasonCode", FIELD_TYPE_UINT32),
        Field("VersionGuid", FIELD_TYPE_BYTES16),
    };
    // This one segment, carrying GUID_MODE, is the whole key of the only index.
    static constexpr SegmentDef_t segs[] = {Segment(fields, VersionGuid, GUID_MODE)};
    static constexpr IndexDef_t idx[] = {Index("VersionGuidIdx", segs, 0, 1, UNIQUE)};
};
enum : uint32_t { VersionGuidIdx };

// 8 for Spare, 4 for DroppedReasonCode and 16 for VersionGuid add up to 28.
static_assert(FixedLength<V0>() == 28);

constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>()};
constexpr TableDefinition kSFDroppedFilesTable(kVersions);

}  // namespace

TABLE_FIELD(SFDroppedFilesTableFields, V0, uint32_t, DroppedReasonCode)
TABLE_GUID_FIELD(SFDroppedFilesTableFields, V0, VersionGuid)
template <class B> void SFDroppedFilesTableFields<B>::SetValues(uint32_t droppedReasonCode, const char* guid) {
    // Values go in field order with Spare skipped; guid fills the 16-byte field.
    this->template Assign<V0>(droppedReasonCode, guid);
}

// Instantiated here because the member templates are defined only in this file.
template class SFDroppedFilesTableFields<TableRecord<TableVarPart::None>>;
template class SFDroppedFilesTableFields<TableCursor<SFDroppedFilesTableRecV0>>;

SFDroppedFilesTable::SFDroppedFilesTable() : RecordTable(kSFDroppedFilesTable) {}

SFDroppedFilesTableCursor SFDroppedFilesTable::SearchByVersionGuid(const char* guid, uint64_t length,
                                                                   TTableComparator comparator) {
    // The GUID is the key's single value, given as a pointer and length pair.
    return SearchIndex(VersionGuidIdx, comparator, {{guid, length}});
}
SFDroppedFilesTableCursor SFDroppedFilesTable::ScanByVersionGuid(TCursorDirection direction) {
    return ScanIndex(VersionGuidIdx, direction);
}

}  // namespace I2
