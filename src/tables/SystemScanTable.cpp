/*
 * Declares the system-scan table's single on-disk layout: a zeroed Spare word, 16 bits of flags
 * and a 16-byte GUID, packed into 20 bytes with no variable part. It has one unique index over the
 * GUID. The framework's macros define the accessors once, and the record and the cursor both use
 * them. Searches and scans go through that one index.
 */
#include "tables/SystemScanTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

struct V0 {
    enum : uint16_t { Spare, Flags, Guid };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),
        Field("Flags", FIELD_TYPE_UINT16),
        Field("Guid", FIELD_TYPE_BYTES16),
    };
    static constexpr SegmentDef_t segs[] = {Segment(fields, Guid)};
    // One segment starting at segment 0, unique, so the key image is 16 bytes plus the final byte,
    // with no 8-byte duplicate suffix.
    static constexpr IndexDef_t idx[] = {Index("GuidIdx", segs, 0, 1, UNIQUE)};
};
enum : uint32_t { GuidIdx };

// 2 + 2 + 16 bytes.
static_assert(FixedLength<V0>() == 20);

constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>()};
constexpr TableDefinition kSystemScanTable(kVersions);

}  // namespace

TABLE_FIELD(SystemScanTableFields, V0, uint16_t, Flags)
TABLE_GUID_FIELD(SystemScanTableFields, V0, Guid)
template <class B> void SystemScanTableFields<B>::SetValues(uint16_t flags, const char* guid) {
    this->template Assign<V0>(flags, guid);
}

// The accessor templates are defined only in this unit, so both bases the header uses are
// instantiated here.
template class SystemScanTableFields<TableRecord<TableVarPart::None>>;
template class SystemScanTableFields<TableCursor<SystemScanTableRecV0>>;

SystemScanTable::SystemScanTable() : RecordTable(kSystemScanTable) {}

SystemScanTableCursor SystemScanTable::SearchByGuid(const char* guid, uint64_t length, TTableComparator comparator) {
    // The GUID is cut or zero-padded to the 16-byte segment.
    return SearchIndex(GuidIdx, comparator, {{guid, length}});
}
SystemScanTableCursor SystemScanTable::ScanByGuid(TCursorDirection direction) { return ScanIndex(GuidIdx, direction); }

}  // namespace I2
