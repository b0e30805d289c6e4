/*
 * Defines three on-disk layouts of the relations table, upgrades older records, and exposes the
 * two indexes, both of which allow duplicates. Versions 0 and 1 hold the same six fixed fields in
 * different orders, 48 bytes each; version 2 keeps version 1's order and adds RelationType and a
 * trailing string RelationName. One template upgrades either older layout straight to version 2,
 * and kVersions binds all three into the definition the constructor passes to RecordTable.
 * Accessors come from macros and are explicitly instantiated for each record and cursor base.
 */
#include "tables/DBRelationsTable.h"

namespace I2 {

namespace TableLayouts {

using namespace TableLayout;

// Both indexes allow duplicates in every version, and the segments name the
// same fields wherever a version placed them, so the keys never change.
struct DBRelationsTableV0 {
    // V0 offsets: ImageId 0, TableGuid 4, ColumnNameId 20, DependantTableGuid 24,
    // DependantColumnNameId 40, dummy 44.
    enum : uint16_t { ImageId, TableGuid, ColumnNameId, DependantTableGuid, DependantColumnNameId, Dummy };
    static constexpr FieldDef_t fields[] = {
        Field("ImageId", FIELD_TYPE_UINT32),
        Field("TableGuid", FIELD_TYPE_BYTES16),
        Field("ColumnNameId", FIELD_TYPE_UINT32),
        Field("DependantTableGuid", FIELD_TYPE_BYTES16),
        Field("DependantColumnNameId", FIELD_TYPE_UINT32),
        Field("dummy", FIELD_TYPE_UINT32),
    };
    // Segments 0 to 2 form the first key and 3 to 5 the second, each 4 + 16 + 4 = 24 bytes, with
    // ImageId leading both.
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, ImageId), Segment(fields, TableGuid),          Segment(fields, ColumnNameId),
        Segment(fields, ImageId), Segment(fields, DependantTableGuid), Segment(fields, DependantColumnNameId),
    };
    // A duplicates index stores 8 bytes past each 24-byte key, 32 in all.
    static constexpr IndexDef_t idx[] = {
        Index("ImageTableColumnIdx", segs, 0, 3, DUPLICATES),
        Index("ImageDependantTableDependantColumnIdx", segs, 3, 3, DUPLICATES),
    };
};

// Later versions append fields; the numbering runs on into them.
struct DBRelationsTableV1 {
    // RelationType and RelationName have no entry in V1's fields; V2 inherits this enum and
    // supplies them.
    enum : uint16_t {
        Dummy,
        ImageId,
        TableGuid,
        DependantTableGuid,
        ColumnNameId,
        DependantColumnNameId,
        RelationType,
        RelationName,
    };
    // V1 offsets: dummy 0, ImageId 4, TableGuid 8, DependantTableGuid 24, ColumnNameId 40,
    // DependantColumnNameId 44.
    static constexpr FieldDef_t fields[] = {
        Field("dummy", FIELD_TYPE_UINT32),
        Field("ImageId", FIELD_TYPE_UINT32),
        Field("TableGuid", FIELD_TYPE_BYTES16),
        Field("DependantTableGuid", FIELD_TYPE_BYTES16),
        Field("ColumnNameId", FIELD_TYPE_UINT32),
        Field("DependantColumnNameId", FIELD_TYPE_UINT32),
    };
    // The same list as V0's but resolved through V1's enum and fields, so each key still holds
    // ImageId, a table GUID and a column id in that order although the offsets moved.
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, ImageId), Segment(fields, TableGuid),          Segment(fields, ColumnNameId),
        Segment(fields, ImageId), Segment(fields, DependantTableGuid), Segment(fields, DependantColumnNameId),
    };
    // V0's index list fits because these segments sit at the same list positions and total the
    // same 24 bytes per key.
    static constexpr const auto& idx = DBRelationsTableV0::idx;
};

// V2 inherits V1's enum, segs and idx and redeclares only fields; its segs were resolved against
// V1's fields, whose six entries V2 copies unchanged, so the offsets agree.
struct DBRelationsTableV2 : DBRelationsTableV1 {
    // The string field comes last, as Compile requires, and RelationType at offset 48 brings the
    // fixed part to 52.
    static constexpr FieldDef_t fields[] = {
        DBRelationsTableV1::fields[0],     DBRelationsTableV1::fields[1],       DBRelationsTableV1::fields[2],
        DBRelationsTableV1::fields[3],     DBRelationsTableV1::fields[4],       DBRelationsTableV1::fields[5],
        Field("RelationType", FIELD_TYPE_UINT32), Field("RelationName", FIELD_TYPE_STRING),
    };
};

}  // namespace TableLayouts

namespace {

using V0 = TableLayouts::DBRelationsTableV0;
using V1 = TableLayouts::DBRelationsTableV1;
using V2 = TableLayouts::DBRelationsTableV2;
// Positions in the idx list; they must keep its order.
enum : uint32_t { ImageTableColumnIdx, ImageDependantTableDependantColumnIdx };

// The string adds nothing to the fixed length, so V2 is V1's 48 plus 4 for RelationType.
static_assert(TableLayout::FixedLength<V0>() == 48 && TableLayout::FixedLength<V1>() == 48 &&
              TableLayout::FixedLength<V2>() == 52);

// Relations carried from before version 2 have type 2 and no name.
template <class OldRec> int UpgradeFrom(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    return UpgradeRecord<OldRec, DBRelationsTableRecV2>(
        oldRecord, newRecord, [](const OldRec& from, DBRelationsTableRecV2& to) {
            uint64_t length = 0;
            const char* tableGuid = from.GetTableGuid(length);
            const char* dependantTableGuid = from.GetDependantTableGuid(length);
            // Values go in V2's order with an empty name of length 0, and the CKoError from
            // SetValues is the lambda's result, handed back to UpgradeRecord.
            return to.SetValues(from.GetDummy(), from.GetImageId(), tableGuid, dependantTableGuid,
                                from.GetColumnNameId(), from.GetDependantColumnNameId(), 2, "", 0);
        });
}

// The V0 and V1 entries each carry the upgrade instantiated for their own record type; V2 is
// current and has none.
constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>(UpgradeFrom<DBRelationsTableRecV0>),
                                         DescribeVersion<V1>(UpgradeFrom<DBRelationsTableRecV1>),
                                         DescribeVersion<V2>()};
constexpr TableDefinition kDBRelationsTable(kVersions);

}  // namespace

TABLE_SHARED_FIELD(DBRelationsTableSharedFields, uint32_t, Dummy)
TABLE_SHARED_FIELD(DBRelationsTableSharedFields, uint32_t, ImageId)
TABLE_SHARED_GUID_FIELD(DBRelationsTableSharedFields, TableGuid)
TABLE_SHARED_GUID_FIELD(DBRelationsTableSharedFields, DependantTableGuid)
TABLE_SHARED_FIELD(DBRelationsTableSharedFields, uint32_t, ColumnNameId)
TABLE_SHARED_FIELD(DBRelationsTableSharedFields, uint32_t, DependantColumnNameId)
TABLE_FIELD(DBRelationsTableFields, V2, uint32_t, RelationType)
template <class B> const char* DBRelationsTableFields<B>::GetRelationName() const { return this->GetString(); }
// Values follow V2's field order, with the name given as a pointer and a length at the end.
template <class B>
CKoError DBRelationsTableFields<B>::SetValues(uint32_t dummy, uint32_t imageId, const char* tableGuid,
                                              const char* dependantTableGuid, uint32_t columnNameId,
                                              uint32_t dependantColumnNameId, uint32_t relationType,
                                              const char* relationName, uint64_t relationNameLength) {
    return this->template Assign<V2>(dummy, imageId, tableGuid, dependantTableGuid, columnNameId,
                                     dependantColumnNameId, relationType, relationName, relationNameLength);
}

void DBRelationsTableRecV2::Patch() { PatchLayout<V2>(); }

// The accessor templates are defined only here, so every Base and Layout pair used elsewhere needs
// an explicit instantiation; V2 records use the String variable part.
template class DBRelationsTableSharedFields<TableRecord<TableVarPart::None>, V0>;
template class DBRelationsTableSharedFields<TableRecord<TableVarPart::None>, V1>;
template class DBRelationsTableSharedFields<TableRecord<TableVarPart::String>, V2>;
template class DBRelationsTableSharedFields<TableCursor<DBRelationsTableRecV2>, V2>;
template class DBRelationsTableFields<TableRecord<TableVarPart::String>>;
template class DBRelationsTableFields<TableCursor<DBRelationsTableRecV2>>;

// Arguments follow V0's field order, which differs from V1's, so the two SetValues take the same
// values in different positions.
void DBRelationsTableRecV0::SetValues(uint32_t imageId, const char* tableGuid, uint32_t columnNameId,
                                      const char* dependantTableGuid, uint32_t dependantColumnNameId,
                                      uint32_t dummy) {
    Assign<V0>(imageId, tableGuid, columnNameId, dependantTableGuid, dependantColumnNameId, dummy);
}
void DBRelationsTableRecV1::SetValues(uint32_t dummy, uint32_t imageId, const char* tableGuid,
                                      const char* dependantTableGuid, uint32_t columnNameId,
                                      uint32_t dependantColumnNameId) {
    Assign<V1>(dummy, imageId, tableGuid, dependantTableGuid, columnNameId, dependantColumnNameId);
}

// The second argument is the segment's position in the key: 0 is ImageId and 2 the column id; the
// GUID at position 1 has no getter here.
uint32_t DBRelationsTableCursor::GetImageIdFromImageTableColumnKey() const {
    return KeyValue<uint32_t>(ImageTableColumnIdx, 0);
}
uint32_t DBRelationsTableCursor::GetColumnNameIdFromImageTableColumnKey() const {
    return KeyValue<uint32_t>(ImageTableColumnIdx, 2);
}
uint32_t DBRelationsTableCursor::GetImageIdFromImageDependantTableDependantColumnKey() const {
    return KeyValue<uint32_t>(ImageDependantTableDependantColumnIdx, 0);
}
uint32_t DBRelationsTableCursor::GetDependantColumnNameIdFromImageDependantTableDependantColumnKey() const {
    return KeyValue<uint32_t>(ImageDependantTableDependantColumnIdx, 2);
}

DBRelationsTable::DBRelationsTable() : RecordTable(kDBRelationsTable) {}

DBRelationsTableCursor DBRelationsTable::SearchByImageTableColumn(uint32_t imageId, const char* tableGuid,
                                                                  uint64_t length, uint32_t columnNameId,
                                                                  TTableComparator comparator) {
    // The GUID goes in as a pointer and length pair between ImageId and the column id, matching
    // the segment order.
    return SearchIndex(ImageTableColumnIdx, comparator, {imageId, {tableGuid, length}, columnNameId});
}
DBRelationsTableCursor DBRelationsTable::ScanByImageTableColumn(TCursorDirection direction) {
    // Scans walk the whole index in direction; since duplicates are allowed, neighbouring records
    // may share one key.
    return ScanIndex(ImageTableColumnIdx, direction);
}
DBRelationsTableCursor DBRelationsTable::SearchByImageDependantTableDependantColumn(
    uint32_t imageId, const char* dependantTableGuid, uint64_t length, uint32_t dependantColumnNameId,
    TTableComparator comparator) {
    // Same shape as the first search, with the dependant table's GUID and column id.
    return SearchIndex(ImageDependantTableDependantColumnIdx, comparator,
                       {imageId, {dependantTableGuid, length}, dependantColumnNameId});
}
DBRelationsTableCursor DBRelationsTable::ScanByImageDependantTableDependantColumn(TCursorDirection direction) {
    return ScanIndex(ImageDependantTableDependantColumnIdx, direction);
}

}  // namespace I2
