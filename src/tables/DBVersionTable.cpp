/*
 * Describes the three on-disk layouts of the version table and converts older records to the
 * newest one. Version 0 lacks AddedCount, version 1 inserts it after DeletedCount, and version 2
 * keeps version 1's fields but lets two of its four indexes hold duplicates. kVersions lists the
 * layouts oldest first, with an upgrade function for each older one, and each function writes a
 * version 2 record. The shared accessors are templated on a layout, so the version 0 record and
 * the version 2 record and cursor use the same field names at their own offsets. All searches and
 * key getters work on version 2 through the index numbers in the anonymous enum.
 */
#include "tables/DBVersionTable.h"

namespace I2 {

namespace TableLayouts {

using namespace TableLayout;

// Version 0: the fields of version 1 without AddedCount.
struct DBVersionTableV0 {
    // Enumerator order must match fields[] below, since Segment selects fields by these numbers.
    enum : uint16_t {
        Spare,
        IdxFlags,
        BirthImage,
        DeathImage,
        NodeId,
        ParentNodeId,
        NameId,
        VersionId,
        OrderBy,
        TotalCount,
        ModifiedCount,
        DeletedCount,
        Flags,
        AfileId,
        Offset,
        VersionGuid,
    };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),         Field("IdxFlags", FIELD_TYPE_UINT16),
        Field("BirthImage", FIELD_TYPE_UINT32),    Field("DeathImage", FIELD_TYPE_UINT32),
        Field("NodeId", FIELD_TYPE_UINT32),        Field("ParentNodeId", FIELD_TYPE_UINT32),
        Field("NameId", FIELD_TYPE_UINT32),        Field("VersionId", FIELD_TYPE_UINT64),
        Field("OrderBy", FIELD_TYPE_UINT64),       Field("TotalCount", FIELD_TYPE_UINT64),
        Field("ModifiedCount", FIELD_TYPE_UINT64), Field("DeletedCount", FIELD_TYPE_UINT64),
        Field("Flags", FIELD_TYPE_UINT32),         Field("AfileId", FIELD_TYPE_UINT32),
        Field("Offset", FIELD_TYPE_UINT64),        Field("VersionGuid", FIELD_TYPE_BYTES16),
    };
    // OrderBy appears twice so that each index gets a contiguous run: ParentNameOrderByIdx is
    // segments 2 to 4 (ParentNodeId, NameId, OrderBy) and NodeOrderByIdx is segments 5 and 6
    // (NodeId, OrderBy).
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, VersionId), Segment(fields, VersionGuid), Segment(fields, ParentNodeId),
        Segment(fields, NameId),    Segment(fields, OrderBy),     Segment(fields, NodeId),
        Segment(fields, OrderBy),
    };
    static constexpr IndexDef_t idx[] = {
        Index("ParentNameOrderByIdx", segs, 2, 3, UNIQUE),
        Index("VersionIdIdx", segs, 0, 1, UNIQUE),
        Index("VersionGuidIdx", segs, 1, 1, UNIQUE),
        Index("NodeOrderByIdx", segs, 5, 2, UNIQUE),
    };
};

// Enumerators from Flags on are one higher than in version 0, because AddedCount takes position
// 12.
struct DBVersionTableV1 {
    enum : uint16_t {
        Spare,
        IdxFlags,
        BirthImage,
        DeathImage,
        NodeId,
        ParentNodeId,
        NameId,
        VersionId,
        OrderBy,
        TotalCount,
        ModifiedCount,
        DeletedCount,
        AddedCount,
        Flags,
        AfileId,
        Offset,
        VersionGuid,
    };
    // Entries 0 to 11 and the last four are version 0's own definitions; only AddedCount is new,
    // so the fields both versions share are defined identically.
    static constexpr FieldDef_t fields[] = {
        DBVersionTableV0::fields[0],  DBVersionTableV0::fields[1],  DBVersionTableV0::fields[2],  DBVersionTableV0::fields[3],
        DBVersionTableV0::fields[4],  DBVersionTableV0::fields[5],  DBVersionTableV0::fields[6],  DBVersionTableV0::fields[7],
        DBVersionTableV0::fields[8],  DBVersionTableV0::fields[9],  DBVersionTableV0::fields[10], DBVersionTableV0::fields[11],
        Field("AddedCount", FIELD_TYPE_UINT64),         DBVersionTableV0::fields[12],
        DBVersionTableV0::fields[13], DBVersionTableV0::fields[14], DBVersionTableV0::fields[15],
    };
    // This is the same segment list as version 0, built against this version's fields, where
    // VersionGuid is field 16 instead of 15.
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, VersionId), Segment(fields, VersionGuid), Segment(fields, ParentNodeId),
        Segment(fields, NameId),    Segment(fields, OrderBy),     Segment(fields, NodeId),
        Segment(fields, OrderBy),
    };
    static constexpr const auto& idx = DBVersionTableV0::idx;
};

// Version 1's record; versions of one name, or one node, may share an order.
struct DBVersionTableV2 : DBVersionTableV1 {
    // Only the UNIQUE or DUPLICATES flags differ from the earlier indexes. fields and segs are
    // inherited from DBVersionTableV1, so records keep the 104-byte layout.
    static constexpr IndexDef_t idx[] = {
        Index("ParentNameOrderByIdx", segs, 2, 3, DUPLICATES),
        Index("VersionIdIdx", segs, 0, 1, UNIQUE),
        Index("VersionGuidIdx", segs, 1, 1, UNIQUE),
        Index("NodeOrderByIdx", segs, 5, 2, DUPLICATES),
    };
};
}  // namespace TableLayouts

namespace {

using namespace TableLayout;
using V0 = TableLayouts::DBVersionTableV0;
using V2 = TableLayouts::DBVersionTableV2;
// These are positions in idx[], and they are the same in every version, since all three list the
// four indexes in this order.
enum : uint32_t { ParentNameOrderByIdx, VersionIdIdx, VersionGuidIdx, NodeOrderByIdx };

// Version 0 is 2+2, five 4-byte ids (20), 8-byte VersionId, OrderBy and three counts (40), Flags
// and AfileId (8), Offset 8 and the 16-byte GUID, 96 in all; AddedCount adds 8 for 104.
static_assert(FixedLength<V0>() == 96 && FixedLength<V2>() == 104);

// Version 0 gains AddedCount 0.
int UpgradeFromV0(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    return UpgradeRecord<DBVersionTableRecV0, DBVersionTableRecV2>(
        oldRecord, newRecord, [](const DBVersionTableRecV0& from, DBVersionTableRecV2& to) {
            // length receives the GUID's length from the getter and is not passed on, since
            // SetValues takes only the pointer.
            uint64_t length = 0;
            // The arguments are in version 2 field order, so the literal 0 sits in AddedCount's
            // place between DeletedCount and Flags.
            to.SetValues(from.GetIdxFlags(), from.GetBirthImage(), from.GetDeathImage(), from.GetNodeId(),
                         from.GetParentNodeId(), from.GetNameId(), from.GetVersionId(), from.GetOrderBy(),
                         from.GetTotalCount(), from.GetModifiedCount(), from.GetDeletedCount(), 0, from.GetFlags(),
                         from.GetAfileId(), from.GetOffset(), from.GetVersionGuid(length));
        });
}

// The record carries over; the store rebuilds the keys with duplicates allowed.
int UpgradeFromV1(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    return UpgradeRecord<DBVersionTableRecV1, DBVersionTableRecV2>(
        oldRecord, newRecord, [](const DBVersionTableRecV1& from, DBVersionTableRecV2& to) {
            uint64_t length = 0;
            // Every field, AddedCount included, is copied by name into the version 2 layout.
            to.SetValues(from.GetIdxFlags(), from.GetBirthImage(), from.GetDeathImage(), from.GetNodeId(),
                         from.GetParentNodeId(), from.GetNameId(), from.GetVersionId(), from.GetOrderBy(),
                         from.GetTotalCount(), from.GetModifiedCount(), from.GetDeletedCount(), from.GetAddedCount(),
                         from.GetFlags(), from.GetAfileId(), from.GetOffset(), from.GetVersionGuid(length));
        });
}

// Both upgrade functions produce version 2 records directly, so a version 0 record does not pass
// through version 1. The current layout has no upgrade function.
constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>(UpgradeFromV0), DescribeVersion<TableLayouts::DBVersionTableV1>(UpgradeFromV1),
                                         DescribeVersion<V2>()};
constexpr TableDefinition kDBVersionTable(kVersions);

}  // namespace

// The shared getters and setters take their offsets from the class's Layout parameter, which lets
// DBVersionTableRecV0 use them at version 0 positions. AddedCount exists only in version 2, so it
// is defined on DBVersionTableFields instead.
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint16_t, IdxFlags)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint32_t, BirthImage)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint32_t, DeathImage)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint32_t, NodeId)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint32_t, ParentNodeId)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint32_t, NameId)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint64_t, VersionId)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint64_t, OrderBy)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint64_t, TotalCount)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint64_t, ModifiedCount)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint64_t, DeletedCount)
TABLE_FIELD(DBVersionTableFields, V2, uint64_t, AddedCount)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint32_t, Flags)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint32_t, AfileId)
TABLE_SHARED_FIELD(DBVersionTableSharedFields, uint64_t, Offset)
TABLE_SHARED_GUID_FIELD(DBVersionTableSharedFields, VersionGuid)
template <class B>
void DBVersionTableFields<B>::SetValues(uint16_t idxFlags, uint32_t birthImage, uint32_t deathImage, uint32_t nodeId,
                                        uint32_t parentNodeId, uint32_t nameId, uint64_t versionId, uint64_t orderBy,
                                        uint64_t totalCount, uint64_t modifiedCount, uint64_t deletedCount,
                                        uint64_t addedCount, uint32_t flags, uint32_t afileId, uint64_t offset,
                                        const char* versionGuid) {
    // Assign follows version 2's field order from IdxFlags on; Spare is not passed.
    this->template Assign<V2>(idxFlags, birthImage, deathImage, nodeId, parentNodeId, nameId, versionId, orderBy,
                              totalCount, modifiedCount, deletedCount, addedCount, flags, afileId, offset,
                              versionGuid);
}

// Members are defined only here, so each base a record or cursor class uses is instantiated:
// version 0 and version 2 shared fields for the records, and version 2 for the cursor.
template class DBVersionTableSharedFields<TableRecord<TableVarPart::None>, V0>;
template class DBVersionTableSharedFields<TableRecord<TableVarPart::None>, V2>;
template class DBVersionTableSharedFields<TableCursor<DBVersionTableRecV2>, V2>;
template class DBVersionTableFields<TableRecord<TableVarPart::None>>;
template class DBVersionTableFields<TableCursor<DBVersionTableRecV2>>;

// This is the version 2 SetValues without addedCount, writing version 0 positions.
void DBVersionTableRecV0::SetValues(uint16_t idxFlags, uint32_t birthImage, uint32_t deathImage, uint32_t nodeId,
                                    uint32_t parentNodeId, uint32_t nameId, uint64_t versionId, uint64_t orderBy,
                                    uint64_t totalCount, uint64_t modifiedCount, uint64_t deletedCount,
                                    uint32_t flags, uint32_t afileId, uint64_t offset, const char* versionGuid) {
    Assign<V0>(idxFlags, birthImage, deathImage, nodeId, parentNodeId, nameId, versionId, orderBy, totalCount,
               modifiedCount, deletedCount, flags, afileId, offset, versionGuid);
}

uint32_t DBVersionTableCursor::GetParentNodeIdFromParentNameOrderByKey() const {
    // Key positions follow segments 2 to 4: 0 is ParentNodeId, 1 is NameId and 2 is OrderBy.
    return KeyValue<uint32_t>(ParentNameOrderByIdx, 0);
}
uint32_t DBVersionTableCursor::GetNameIdFromParentNameOrderByKey() const {
    return KeyValue<uint32_t>(ParentNameOrderByIdx, 1);
}
uint64_t DBVersionTableCursor::GetOrderByFromParentNameOrderByKey() const {
    return KeyValue<uint64_t>(ParentNameOrderByIdx, 2);
}
uint64_t DBVersionTableCursor::GetVersionIdFromVersionIdKey() const { return KeyValue<uint64_t>(VersionIdIdx, 0); }
// NodeOrderByIdx positions are 0 for NodeId and 1 for OrderBy, from segments 5 and 6.
uint32_t DBVersionTableCursor::GetNodeIdFromNodeOrderByKey() const { return KeyValue<uint32_t>(NodeOrderByIdx, 0); }
uint64_t DBVersionTableCursor::GetOrderByFromNodeOrderByKey() const { return KeyValue<uint64_t>(NodeOrderByIdx, 1); }

DBVersionTable::DBVersionTable() : RecordTable(kDBVersionTable) {}

DBVersionTableCursor DBVersionTable::SearchByParentNameOrderBy(uint32_t parentNodeId, uint32_t nameId,
                                                               uint64_t orderBy, TTableComparator comparator) {
    // From version 2 on this index allows duplicates, so several versions of one name under one
    // parent may share orderBy.
    return SearchIndex(ParentNameOrderByIdx, comparator, {parentNodeId, nameId, orderBy});
}
DBVersionTableCursor DBVersionTable::ScanByParentNameOrderBy(TCursorDirection direction) {
    return ScanIndex(ParentNameOrderByIdx, direction);
}
DBVersionTableCursor DBVersionTable::SearchByVersionId(uint64_t versionId, TTableComparator comparator) {
    return SearchIndex(VersionIdIdx, comparator, {versionId});
}
DBVersionTableCursor DBVersionTable::ScanByVersionId(TCursorDirection direction) {
    return ScanIndex(VersionIdIdx, direction);
}
DBVersionTableCursor DBVersionTable::SearchByVersionGuid(const char* guid, uint64_t length,
                                                         TTableComparator comparator) {
    // The inner braces make guid and length one key part, matching the single 16-byte VersionGuid
    // segment.
    return SearchIndex(VersionGuidIdx, comparator, {{guid, length}});
}
DBVersionTableCursor DBVersionTable::ScanByVersionGuid(TCursorDirection direction) {
    return ScanIndex(VersionGuidIdx, direction);
}
DBVersionTableCursor DBVersionTable::SearchByNodeOrderBy(uint32_t nodeId, uint64_t orderBy,
                                                         TTableComparator comparator) {
    // This index also allows duplicates from version 2 on, so a node may have several versions
    // with the same orderBy.
    return SearchIndex(NodeOrderByIdx, comparator, {nodeId, orderBy});
}
DBVersionTableCursor DBVersionTable::ScanByNodeOrderBy(TCursorDirection direction) {
    return ScanIndex(NodeOrderByIdx, direction);
}

}  // namespace I2
