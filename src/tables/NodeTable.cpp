/*
 * Builds the node layout shared by the file-system and structured-object views. It holds flags, a
 * 32-bit node id and a 16-byte object GUID, with no variable part. Two unique indexes, one per
 * segment, let a node be found either by its id or by its GUID. The table and cursor are
 * templates, instantiated at the end for both NodeTableRecV0 and DBNodeTableRecV0.
 */
#include "tables/NodeTable.h"

#include "tables/DBNodeTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

struct V0 {
    enum : uint16_t { Spare, Flags, NodeId, ObjectGuid };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),
        Field("Flags", FIELD_TYPE_UINT16),
        Field("NodeId", FIELD_TYPE_UINT32),
        Field("ObjectGuid", FIELD_TYPE_BYTES16),
    };
    // Segment 0 keys NodeIdIdx and segment 1 keys ObjectGuidIdx; each Index names its first
    // segment and how many it uses.
    static constexpr SegmentDef_t segs[] = {Segment(fields, NodeId), Segment(fields, ObjectGuid)};
    static constexpr IndexDef_t idx[] = {
        Index("NodeIdIdx", segs, 0, 1, UNIQUE),
        Index("ObjectGuidIdx", segs, 1, 1, UNIQUE),
    };
};
// Must follow the order of idx: 0 is NodeIdIdx and 1 is ObjectGuidIdx.
enum : uint32_t { NodeIdIdx, ObjectGuidIdx };

constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>()};
constexpr TableDefinition kNodeTable(kVersions);

}  // namespace

TABLE_FIELD(NodeTableFields, V0, uint16_t, Flags)
TABLE_FIELD(NodeTableFields, V0, uint32_t, NodeId)
TABLE_GUID_FIELD(NodeTableFields, V0, ObjectGuid)
template <class B> void NodeTableFields<B>::SetValues(uint16_t flags, uint32_t nodeId, const char* guid) {
    // Values go in field order with Spare skipped; guid fills the 16-byte ObjectGuid field.
    this->template Assign<V0>(flags, nodeId, guid);
}

template <class Rec> uint32_t BasicNodeTableCursor<Rec>::GetNodeIdFromNodeIdKey() const {
    // The node id is the only segment of NodeIdIdx, at position 0.
    return this->template KeyValue<uint32_t>(NodeIdIdx, 0);
}

template <class Rec, class Cursor>
BasicNodeTable<Rec, Cursor>::BasicNodeTable() : RecordTable<Rec, Cursor>(kNodeTable) {}

template <class Rec, class Cursor>
Cursor BasicNodeTable<Rec, Cursor>::SearchByNodeId(uint32_t nodeId, TTableComparator comparator) {
    return this->SearchIndex(NodeIdIdx, comparator, {nodeId});
}
template <class Rec, class Cursor> Cursor BasicNodeTable<Rec, Cursor>::ScanByNodeId(TCursorDirection direction) {
    return this->ScanIndex(NodeIdIdx, direction);
}
template <class Rec, class Cursor>
Cursor BasicNodeTable<Rec, Cursor>::SearchByObjectGuid(const char* guid, uint64_t length, TTableComparator comparator) {
    // The GUID is one key value for the one segment, given as a pointer and length pair.
    return this->SearchIndex(ObjectGuidIdx, comparator, {{guid, length}});
}
template <class Rec, class Cursor> Cursor BasicNodeTable<Rec, Cursor>::ScanByObjectGuid(TCursorDirection direction) {
    return this->ScanIndex(ObjectGuidIdx, direction);
}

// The member templates are defined only here, so every record and cursor type used by either view,
// including the DB types, is instantiated in this file.
template class NodeTableFields<TableRecord<TableVarPart::None>>;
template class NodeTableFields<TableCursor<NodeTableRecV0>>;
template class NodeTableFields<TableCursor<DBNodeTableRecV0>>;
template class BasicNodeTableCursor<NodeTableRecV0>;
template class BasicNodeTableCursor<DBNodeTableRecV0>;
template class BasicNodeTable<NodeTableRecV0, NodeTableCursor>;
template class BasicNodeTable<DBNodeTableRecV0, DBNodeTableCursor>;

}  // namespace I2
