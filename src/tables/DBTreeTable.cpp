/*
 * Defines the only on-disk layout of the tree table and the typed access built on it. V0 lists the
 * fields in record order, makes one index segment per chosen field and groups runs of segments
 * into three indexes. kDBTreeTable wraps that single version for RecordTable. The TABLE_FIELD
 * accessors and SetValues read and write fields at V0's positions. The cursor key getters and the
 * DBTreeTable search and scan methods name indexes by the numbers in the anonymous enum, which
 * must stay in idx order.
 */
#include "tables/DBTreeTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

// Enumerator order must equal the order of fields[], because Segment picks fields by these
// numbers.
struct V0 {
    enum : uint16_t {
        Spare,
        IdxFlags,
        ImageId,
        NodeId,
        ParentNodeId,
        NameId,
        Dummy,
        VersionId,
        Flags,
        AfileId,
        Offset,
        OrderBy,
    };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),     Field("IdxFlags", FIELD_TYPE_UINT16),
        Field("ImageId", FIELD_TYPE_UINT32),   Field("NodeId", FIELD_TYPE_UINT32),
        Field("ParentNodeId", FIELD_TYPE_UINT32), Field("NameId", FIELD_TYPE_UINT32),
        Field("dummy", FIELD_TYPE_UINT32),     Field("VersionId", FIELD_TYPE_UINT64),
        Field("Flags", FIELD_TYPE_UINT32),     Field("AfileId", FIELD_TYPE_UINT32),
        Field("Offset", FIELD_TYPE_UINT64),    Field("OrderBy", FIELD_TYPE_UINT64),
    };
    // The order here is what the start and count arguments in idx[] refer to.
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, VersionId), Segment(fields, ImageId), Segment(fields, ParentNodeId),
        Segment(fields, NameId),    Segment(fields, NodeId),
    };
    // ImageParentNameIdx uses segments 1 to 3 (ImageId, ParentNodeId, NameId), VersionIdx uses
    // segment 0 and NodeIdx uses segment 4.
    static constexpr IndexDef_t idx[] = {
        Index("ImageParentNameIdx", segs, 1, 3, UNIQUE),
        Index("VersionIdx", segs, 0, 1, UNIQUE),
        Index("NodeIdx", segs, 4, 1, DUPLICATES),
    };
};
// These are positions in V0::idx and are passed to SearchIndex, ScanIndex and KeyValue, so any
// reordering of idx needs the same change here.
enum : uint32_t { ImageParentNameIdx, VersionIdx, NodeIdx };

// The field widths sum to 56: 2+2, five 4-byte ids (20), VersionId 8, Flags and AfileId 8, Offset
// and OrderBy 16.
static_assert(FixedLength<V0>() == 56);

constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>()};
constexpr TableDefinition kDBTreeTable(kVersions);

}  // namespace

TABLE_FIELD(DBTreeTableFields, V0, uint16_t, IdxFlags)
TABLE_FIELD(DBTreeTableFields, V0, uint32_t, ImageId)
TABLE_FIELD(DBTreeTableFields, V0, uint32_t, NodeId)
TABLE_FIELD(DBTreeTableFields, V0, uint32_t, ParentNodeId)
TABLE_FIELD(DBTreeTableFields, V0, uint32_t, NameId)
TABLE_FIELD(DBTreeTableFields, V0, uint32_t, Dummy)
TABLE_FIELD(DBTreeTableFields, V0, uint64_t, VersionId)
TABLE_FIELD(DBTreeTableFields, V0, uint32_t, Flags)
TABLE_FIELD(DBTreeTableFields, V0, uint32_t, AfileId)
TABLE_FIELD(DBTreeTableFields, V0, uint64_t, Offset)
TABLE_FIELD(DBTreeTableFields, V0, uint64_t, OrderBy)
template <class B>
void DBTreeTableFields<B>::SetValues(uint16_t idxFlags, uint32_t imageId, uint32_t nodeId, uint32_t parentNodeId,
                                     uint32_t nameId, uint32_t dummy, uint64_t versionId, uint32_t flags,
                                     uint32_t afileId, uint64_t offset, uint64_t orderBy) {
    // The arguments follow V0's field order from IdxFlags on; Spare is not among them.
    this->template Assign<V0>(idxFlags, imageId, nodeId, parentNodeId, nameId, dummy, versionId, flags, afileId,
                              offset, orderBy);
}

// The member templates are defined only in this file, so both bases in use, the plain record and
// the cursor over it, are instantiated here.
template class DBTreeTableFields<TableRecord<TableVarPart::None>>;
template class DBTreeTableFields<TableCursor<DBTreeTableRecV0>>;

uint32_t DBTreeTableCursor::GetImageIdFromImageParentNameKey() const {
    // Key positions follow segments 1 to 3: position 0 is ImageId, and the two getters below read
    // 1 (ParentNodeId) and 2 (NameId).
    return KeyValue<uint32_t>(ImageParentNameIdx, 0);
}
uint32_t DBTreeTableCursor::GetParentNodeIdFromImageParentNameKey() const {
    return KeyValue<uint32_t>(ImageParentNameIdx, 1);
}
uint32_t DBTreeTableCursor::GetNameIdFromImageParentNameKey() const {
    return KeyValue<uint32_t>(ImageParentNameIdx, 2);
}
uint64_t DBTreeTableCursor::GetVersionIdFromVersionKey() const { return KeyValue<uint64_t>(VersionIdx, 0); }
uint32_t DBTreeTableCursor::GetNodeIdFromNodeKey() const { return KeyValue<uint32_t>(NodeIdx, 0); }

DBTreeTable::DBTreeTable() : RecordTable(kDBTreeTable) {}

DBTreeTableCursor DBTreeTable::SearchByImageParentName(uint32_t imageId, uint32_t parentNodeId, uint32_t nameId,
                                                       TTableComparator comparator) {
    // The key parts are given in ImageParentNameIdx segment order; the index is UNIQUE, so no two
    // records share this triple.
    return SearchIndex(ImageParentNameIdx, comparator, {imageId, parentNodeId, nameId});
}
DBTreeTableCursor DBTreeTable::ScanByImageParentName(TCursorDirection direction) {
    return ScanIndex(ImageParentNameIdx, direction);
}
DBTreeTableCursor DBTreeTable::SearchByVersion(uint64_t versionId, TTableComparator comparator) {
    return SearchIndex(VersionIdx, comparator, {versionId});
}
DBTreeTableCursor DBTreeTable::ScanByVersion(TCursorDirection direction) { return ScanIndex(VersionIdx, direction); }
DBTreeTableCursor DBTreeTable::SearchByNode(uint32_t nodeId, TTableComparator comparator) {
    // NodeIdx allows duplicates, so several records can carry the same nodeId.
    return SearchIndex(NodeIdx, comparator, {nodeId});
}
DBTreeTableCursor DBTreeTable::ScanByNode(TCursorDirection direction) { return ScanIndex(NodeIdx, direction); }

}  // namespace I2
