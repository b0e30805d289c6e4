/*
 * Builds the NAS inode table. Each record has a fixed 32-byte part holding flags, node id,
 * archive-file id, inode and parent inode, followed by the name string. Its one index is on the
 * inode alone and allows duplicates, so a search by inode may match several records. The field
 * template serves both the record and the cursor, and the cursor decodes the inode straight from
 * the key.
 */
#include "tables/NasInodeTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

struct V0 {
    enum : uint16_t { Spare, Flags, NodeId, AfileId, Inode, ParentInode, Name };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),       Field("Flags", FIELD_TYPE_UINT16), Field("NodeId", FIELD_TYPE_UINT32),
        Field("AfileId", FIELD_TYPE_UINT64),     Field("Inode", FIELD_TYPE_UINT64),
        Field("ParentInode", FIELD_TYPE_UINT64), Field("Name", FIELD_TYPE_STRING),
    };
    static constexpr SegmentDef_t segs[] = {Segment(fields, Inode)};
    // DUPLICATES lets one inode own several records, so a search by inode can match more than one.
    static constexpr IndexDef_t idx[] = {Index("InodeIdx", segs, 0, 1, DUPLICATES)};
};
enum : uint32_t { InodeIdx };

// 2+2+4 for Spare, Flags and NodeId, plus 8 each for AfileId, Inode and ParentInode, gives 32; the
// Name string lies outside the fixed length.
static_assert(FixedLength<V0>() == 32);

constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>()};
constexpr TableDefinition kNasInodeTable(kVersions);

}  // namespace

// Each line supplies the getter and setter declared in the header for one fixed field of V0; Spare
// gets none.
TABLE_FIELD(NasInodeTableFields, V0, uint16_t, Flags)
TABLE_FIELD(NasInodeTableFields, V0, uint32_t, NodeId)
TABLE_FIELD(NasInodeTableFields, V0, uint64_t, AfileId)
TABLE_FIELD(NasInodeTableFields, V0, uint64_t, Inode)
TABLE_FIELD(NasInodeTableFields, V0, uint64_t, ParentInode)
template <class B> const char* NasInodeTableFields<B>::GetName() const { return this->GetString(); }
template <class B>
CKoError NasInodeTableFields<B>::SetValues(uint16_t flags, uint32_t nodeId, uint64_t afileId, uint64_t inode,
                                           uint64_t parentInode, const char* name, uint64_t length) {
    // Values go in field order with Spare skipped, and the name comes last as a pointer and a
    // length.
    return this->template Assign<V0>(flags, nodeId, afileId, inode, parentInode, name, length);
}

void NasInodeTableRecV0::Patch() { PatchLayout<V0>(); }

// Instantiated here because the member templates are defined only in this file.
template class NasInodeTableFields<TableRecord<TableVarPart::String>>;
template class NasInodeTableFields<TableCursor<NasInodeTableRecV0>>;

uint64_t NasInodeTableCursor::GetInodeFromInodeKey() const { return KeyValue<uint64_t>(InodeIdx, 0); }

NasInodeTable::NasInodeTable() : RecordTable(kNasInodeTable) {}

NasInodeTableCursor NasInodeTable::SearchByInode(uint64_t inode, TTableComparator comparator) {
    return SearchIndex(InodeIdx, comparator, {inode});
}
NasInodeTableCursor NasInodeTable::ScanByInode(TCursorDirection direction) { return ScanIndex(InodeIdx, direction); }

}  // namespace I2
