/*
 * Defines the single layout shared by the file-system DirectoryTable and the structured-object
 * DBDirectoryTable. V0 holds three 32-bit fields and the path as a string, and the path has no
 * index segment. Three single-segment indexes cover the two ids and the hash. The templated
 * fields, cursor and table are written once here and instantiated at the end for both record
 * types. Both tables are built from the same kDirectoryTable.
 */
#include "tables/DirectoryTable.h"

#include "tables/DBDirectoryTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

struct V0 {
    enum : uint16_t { NodeId, ParentNodeId, DirectoryHash, Directory };
    static constexpr FieldDef_t fields[] = {
        Field("NodeId", FIELD_TYPE_UINT32),
        Field("ParentNodeId", FIELD_TYPE_UINT32),
        Field("DirectoryHash", FIELD_TYPE_UINT32),
        Field("Directory", FIELD_TYPE_STRING),
    };
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, NodeId),
        Segment(fields, ParentNodeId),
        Segment(fields, DirectoryHash),
    };
    // A folder can share its parent with others, and different paths can share a 32-bit hash, so
    // those two indexes allow duplicates. A hash search can therefore return other paths, and
    // callers must compare GetDirectory.
    static constexpr IndexDef_t idx[] = {
        Index("NodeIdIdx", segs, 0, 1, UNIQUE),
        Index("ParentNodeIdIdx", segs, 1, 1, DUPLICATES),
        Index("DirectoryHashIdx", segs, 2, 1, DUPLICATES),
    };
};
// These are positions in V0::idx, used by every key getter, search and scan below.
enum : uint32_t { NodeIdIdx, ParentNodeIdIdx, DirectoryHashIdx };

constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>()};
constexpr TableDefinition kDirectoryTable(kVersions);

}  // namespace

// The fixed fields get generated accessors. The path has none and is read through GetDirectory
// from the record's string part.
TABLE_FIELD(DirectoryTableFields, V0, uint32_t, NodeId)
TABLE_FIELD(DirectoryTableFields, V0, uint32_t, ParentNodeId)
TABLE_FIELD(DirectoryTableFields, V0, uint32_t, DirectoryHash)
template <class B> const char* DirectoryTableFields<B>::GetDirectory() const { return this->GetString(); }
template <class B>
CKoError DirectoryTableFields<B>::SetValues(uint32_t nodeId, uint32_t parentNodeId, uint32_t hash, const char* path,
                                            uint64_t length) {
    // The error from Assign goes straight back to the caller. path and length are passed together
    // for the string part.
    return this->template Assign<V0>(nodeId, parentNodeId, hash, path, length);
}

void DirectoryRecordV0::Patch() { PatchLayout<V0>(); }

// this->template is needed because KeyValue belongs to the dependent base TableCursor<Rec>.
template <class Rec> uint32_t BasicDirectoryTableCursor<Rec>::GetNodeIdFromNodeIdKey() const {
    return this->template KeyValue<uint32_t>(NodeIdIdx, 0);
}
template <class Rec> uint32_t BasicDirectoryTableCursor<Rec>::GetParentNodeIdFromParentNodeIdKey() const {
    return this->template KeyValue<uint32_t>(ParentNodeIdIdx, 0);
}
template <class Rec> uint32_t BasicDirectoryTableCursor<Rec>::GetDirectoryHashFromDirectoryHashKey() const {
    return this->template KeyValue<uint32_t>(DirectoryHashIdx, 0);
}

// Every instantiation passes kDirectoryTable, so both tables share one definition and one index
// numbering.
template <class Rec, class Cursor>
BasicDirectoryTable<Rec, Cursor>::BasicDirectoryTable() : RecordTable<Rec, Cursor>(kDirectoryTable) {}

template <class Rec, class Cursor>
Cursor BasicDirectoryTable<Rec, Cursor>::SearchByNodeId(uint32_t nodeId, TTableComparator comparator) {
    return this->SearchIndex(NodeIdIdx, comparator, {nodeId});
}
template <class Rec, class Cursor> Cursor BasicDirectoryTable<Rec, Cursor>::ScanByNodeId(TCursorDirection direction) {
    return this->ScanIndex(NodeIdIdx, direction);
}
template <class Rec, class Cursor>
Cursor BasicDirectoryTable<Rec, Cursor>::SearchByParentNodeId(uint32_t parentNodeId, TTableComparator comparator) {
    return this->SearchIndex(ParentNodeIdIdx, comparator, {parentNodeId});
}
template <class Rec, class Cursor>
Cursor BasicDirectoryTable<Rec, Cursor>::ScanByParentNodeId(TCursorDirection direction) {
    return this->ScanIndex(ParentNodeIdIdx, direction);
}
template <class Rec, class Cursor>
Cursor BasicDirectoryTable<Rec, Cursor>::SearchByDirectoryHash(uint32_t hash, TTableComparator comparator) {
    return this->SearchIndex(DirectoryHashIdx, comparator, {hash});
}
template <class Rec, class Cursor>
Cursor BasicDirectoryTable<Rec, Cursor>::ScanByDirectoryHash(TCursorDirection direction) {
    return this->ScanIndex(DirectoryHashIdx, direction);
}

// All these templates are defined in this file, so each record, cursor and table combination
// either view uses is instantiated here.
template class DirectoryTableFields<TableRecord<TableVarPart::String>>;
template class DirectoryTableFields<TableCursor<DirectoryTableRecV0>>;
template class DirectoryTableFields<TableCursor<DBDirectoryTableRecV0>>;
template class BasicDirectoryTableCursor<DirectoryTableRecV0>;
template class BasicDirectoryTableCursor<DBDirectoryTableRecV0>;
template class BasicDirectoryTable<DirectoryTableRecV0, DirectoryTableCursor>;
template class BasicDirectoryTable<DBDirectoryTableRecV0, DBDirectoryTableCursor>;

}  // namespace I2
