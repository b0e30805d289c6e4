/*
 * Describes the tag table's one on-disk layout and binds it to typed record, cursor and table
 * classes. kTagTable is built from the single layout V0 and hands it to the constructor. The field
 * macros and SetValues read and write a record's fields at their places in V0. The search, scan
 * and key methods pick an index by its number in the unnamed enum, which must follow the order of
 * V0::idx.
 */
#include "tables/TagTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

struct V0 {
    enum : uint16_t { Spare, Flags, NodeId, TagId };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),
        Field("Flags", FIELD_TYPE_UINT16),
        Field("NodeId", FIELD_TYPE_UINT32),
        Field("TagId", FIELD_TYPE_UINT32),
    };
    // Segment 0 is NodeId and segment 1 is TagId, so the pair index orders keys by NodeId first.
    static constexpr SegmentDef_t segs[] = {Segment(fields, NodeId), Segment(fields, TagId)};
    // The tag index reuses the second segment of the pair index.
    static constexpr IndexDef_t idx[] = {
        Index("NodeTagIdIdx", segs, 0, 2, UNIQUE),
        Index("TagIdIdx", segs, 1, 1, DUPLICATES),
    };
};
// The index numbers must match the order of V0::idx; if only one list is reordered, every search,
// scan and key read uses the other index.
enum : uint32_t { NodeTagIdIdx, TagIdIdx };

constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>()};
constexpr TableDefinition kTagTable(kVersions);

}  // namespace

TABLE_FIELD(TagTableFields, V0, uint16_t, Flags)
TABLE_FIELD(TagTableFields, V0, uint32_t, NodeId)
TABLE_FIELD(TagTableFields, V0, uint32_t, TagId)
template <class B> void TagTableFields<B>::SetValues(uint16_t flags, uint32_t nodeId, uint32_t tagId) {
    this->template Assign<V0>(flags, nodeId, tagId);
}

// The member templates are defined only in this file, so these instantiations for the record and
// the cursor are what other files link against.
template class TagTableFields<TableRecord<TableVarPart::None>>;
template class TagTableFields<TableCursor<TagTableRecV0>>;

// Key part 0 of NodeTagIdIdx is NodeId and part 1 is TagId, in segment order.
uint32_t TagTableCursor::GetNodeIdFromNodeTagIdKey() const { return KeyValue<uint32_t>(NodeTagIdIdx, 0); }
uint32_t TagTableCursor::GetTagIdFromNodeTagIdKey() const { return KeyValue<uint32_t>(NodeTagIdIdx, 1); }
uint32_t TagTableCursor::GetTagIdFromTagIdKey() const { return KeyValue<uint32_t>(TagIdIdx, 0); }

TagTable::TagTable() : RecordTable(kTagTable) {}

TagTableCursor TagTable::SearchByNodeTagId(uint32_t nodeId, uint32_t tagId, TTableComparator comparator) {
    return SearchIndex(NodeTagIdIdx, comparator, {nodeId, tagId});
}
TagTableCursor TagTable::ScanByNodeTagId(TCursorDirection direction) { return ScanIndex(NodeTagIdIdx, direction); }
TagTableCursor TagTable::SearchByTagId(uint32_t tagId, TTableComparator comparator) {
    return SearchIndex(TagIdIdx, comparator, {tagId});
}
TagTableCursor TagTable::ScanByTagId(TCursorDirection direction) { return ScanIndex(TagIdIdx, direction); }

}  // namespace I2
