/*
 * Defines the two on-disk layouts of the archive-file table and the code that upgrades and
 * searches them. Versions 0 and 1 have the same types at the same offsets for their first nine
 * fields, so both use one segment and index list; version 1 appends a 32-bit Flags. UpgradeFromV0
 * rewrites a version-0 record as version 1, and kVersions ties both layouts into the definition
 * the constructor hands to RecordTable. Field accessors come from macros and are explicitly
 * instantiated for each record and cursor base.
 */
#include "tables/ArchiveFileTable.h"

namespace I2 {

namespace TableLayouts {

using namespace TableLayout;

// Version 0: Flags where version 1 has IdxFlags, 16 bits wide.
struct ArchiveFileTableV0 {
    // The enum values are positions in fields, and Segment uses them to pick a field.
    enum : uint16_t { Spare, Flags, AfileId, AfileNumber, ValidOffset, CreationTime, AGroup, RealmSetNumber, ImageId };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),       Field("Flags", FIELD_TYPE_UINT16),
        Field("AfileId", FIELD_TYPE_UINT32),     Field("AfileNumber", FIELD_TYPE_UINT64),
        Field("ValidOffset", FIELD_TYPE_UINT64), Field("CreationTime", FIELD_TYPE_UINT64),
        Field("AGroup", FIELD_TYPE_UINT32),      Field("RealmSetNumber", FIELD_TYPE_UINT32),
        Field("ImageId", FIELD_TYPE_UINT32),
    };
    // From the widths, AfileId sits at offset 4, AfileNumber at 8 and RealmSetNumber at 36, so
    // AfileIdIdx keys are 4 bytes and AfileRealmSetIdx keys 12.
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, AfileId),
        Segment(fields, AfileNumber),
        Segment(fields, RealmSetNumber),
    };
    // Each Index names its first segment and segment count: index 0 uses segment 0, index 1
    // segments 1 and 2.
    static constexpr IndexDef_t idx[] = {
        Index("AfileIdIdx", segs, 0, 1, UNIQUE),
        Index("AfileRealmSetIdx", segs, 1, 2, UNIQUE),
    };
};

struct ArchiveFileTableV1 {
    enum : uint16_t {
        Spare,
        IdxFlags,
        AfileId,
        AfileNumber,
        ValidOffset,
        CreationTime,
        AGroup,
        RealmSetNumber,
        ImageId,
        // Flags is appended at offset 44, so no field of version 0 moves and the keys keep their
        // offsets.
        Flags,
    };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),       Field("IdxFlags", FIELD_TYPE_UINT16),
        Field("AfileId", FIELD_TYPE_UINT32),     Field("AfileNumber", FIELD_TYPE_UINT64),
        Field("ValidOffset", FIELD_TYPE_UINT64), Field("CreationTime", FIELD_TYPE_UINT64),
        Field("AGroup", FIELD_TYPE_UINT32),      Field("RealmSetNumber", FIELD_TYPE_UINT32),
        Field("ImageId", FIELD_TYPE_UINT32),     Field("Flags", FIELD_TYPE_UINT32),
    };
    // The indexed fields keep their places, so the keys are those of version 0.
    static constexpr const auto& segs = ArchiveFileTableV0::segs;
    static constexpr const auto& idx = ArchiveFileTableV0::idx;
};
}  // namespace TableLayouts

namespace {

using namespace TableLayout;
using V0 = TableLayouts::ArchiveFileTableV0;
using V1 = TableLayouts::ArchiveFileTableV1;
// These are positions in the idx list and must keep its order.
enum : uint32_t { AfileIdIdx, AfileRealmSetIdx };

// 44 is V0's widths 2+2+4+8+8+8+4+4+4; V1 adds 4 for Flags.
static_assert(FixedLength<V0>() == 44 && FixedLength<V1>() == 48);

// The old flags move to the widened Flags; IdxFlags starts clear.
int UpgradeFromV0(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    // IdxFlags gets 0 and the 16-bit flags widen into the 32-bit Flags, so 0x8001 becomes
    // 0x00008001.
    return UpgradeRecord<ArchiveFileTableRecV0, ArchiveFileTableRecV1>(
        oldRecord, newRecord, [](const ArchiveFileTableRecV0& from, ArchiveFileTableRecV1& to) {
            to.SetValues(0, from.GetAfileId(), from.GetAfileNumber(), from.GetValidOffset(), from.GetCreationTime(),
                         from.GetAGroup(), from.GetRealmSetNumber(), from.GetImageId(), from.GetFlags());
        });
}

// Entries go in version order; the V0 entry carries the function that lifts its records to V1, and
// the current V1 has none.
constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>(UpgradeFromV0), DescribeVersion<V1>()};
constexpr TableDefinition kArchiveFileTable(kVersions);

}  // namespace

// Only IdxFlags and Flags differ between layouts, so they get V1-only accessors; the rest are
// shared templates over the layout.
TABLE_FIELD(ArchiveFileTableFields, V1, uint16_t, IdxFlags)
TABLE_SHARED_FIELD(ArchiveFileTableSharedFields, uint32_t, AfileId)
TABLE_SHARED_FIELD(ArchiveFileTableSharedFields, uint64_t, AfileNumber)
TABLE_SHARED_FIELD(ArchiveFileTableSharedFields, uint64_t, ValidOffset)
TABLE_SHARED_FIELD(ArchiveFileTableSharedFields, uint64_t, CreationTime)
TABLE_SHARED_FIELD(ArchiveFileTableSharedFields, uint32_t, AGroup)
TABLE_SHARED_FIELD(ArchiveFileTableSharedFields, uint32_t, RealmSetNumber)
TABLE_SHARED_FIELD(ArchiveFileTableSharedFields, uint32_t, ImageId)
TABLE_FIELD(ArchiveFileTableFields, V1, uint32_t, Flags)

template <class B>
void ArchiveFileTableFields<B>::SetValues(uint16_t idxFlags, uint32_t afileId, uint64_t afileNumber,
                                          uint64_t validOffset, uint64_t creationTime, uint32_t aGroup,
                                          uint32_t realmSetNumber, uint32_t imageId, uint32_t flags) {
    // Arguments follow V1's field order from IdxFlags through Flags.
    this->template Assign<V1>(idxFlags, afileId, afileNumber, validOffset, creationTime, aGroup, realmSetNumber,
                              imageId, flags);
}

// The accessor templates are defined only in this file, so every Base and Layout pair used
// elsewhere needs an explicit instantiation here or linking fails.
template class ArchiveFileTableSharedFields<TableRecord<TableVarPart::None>, V0>;
template class ArchiveFileTableSharedFields<TableRecord<TableVarPart::None>, V1>;
template class ArchiveFileTableSharedFields<TableCursor<ArchiveFileTableRecV1>, V1>;
template class ArchiveFileTableFields<TableRecord<TableVarPart::None>>;
template class ArchiveFileTableFields<TableCursor<ArchiveFileTableRecV1>>;

// The 16-bit Flags accessor of V0, which the upgrade reads.
TABLE_OLD_FIELD(ArchiveFileTableRecV0, V0, uint16_t, Flags)

void ArchiveFileTableRecV0::SetValues(uint16_t flags, uint32_t afileId, uint64_t afileNumber, uint64_t validOffset,
                                      uint64_t creationTime, uint32_t aGroup, uint32_t realmSetNumber,
                                      uint32_t imageId) {
    Assign<V0>(flags, afileId, afileNumber, validOffset, creationTime, aGroup, realmSetNumber, imageId);
}

uint32_t ArchiveFileTableCursor::GetAfileIdFromAfileIdKey() const { return KeyValue<uint32_t>(AfileIdIdx, 0); }
// The second argument is the segment's position in the key: AfileNumber is 0 and RealmSetNumber 1.
uint64_t ArchiveFileTableCursor::GetAfileNumberFromAfileRealmSetKey() const {
    return KeyValue<uint64_t>(AfileRealmSetIdx, 0);
}
uint32_t ArchiveFileTableCursor::GetRealmSetNumberFromAfileRealmSetKey() const {
    return KeyValue<uint32_t>(AfileRealmSetIdx, 1);
}

ArchiveFileTable::ArchiveFileTable() : RecordTable(kArchiveFileTable) {}

ArchiveFileTableCursor ArchiveFileTable::SearchByAfileId(uint32_t afileId, TTableComparator comparator) {
    // The braced list holds one value per segment, in segment order.
    return SearchIndex(AfileIdIdx, comparator, {afileId});
}
ArchiveFileTableCursor ArchiveFileTable::ScanByAfileId(TCursorDirection direction) {
    return ScanIndex(AfileIdIdx, direction);
}
ArchiveFileTableCursor ArchiveFileTable::SearchByAfileRealmSet(uint64_t afileNumber, uint32_t realmSetNumber,
                                                               TTableComparator comparator) {
    // afileNumber then realmSetNumber, matching the index's two segments.
    return SearchIndex(AfileRealmSetIdx, comparator, {afileNumber, realmSetNumber});
}
ArchiveFileTableCursor ArchiveFileTable::ScanByAfileRealmSet(TCursorDirection direction) {
    return ScanIndex(AfileRealmSetIdx, direction);
}

}  // namespace I2
