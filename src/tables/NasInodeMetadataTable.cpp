/*
 * Builds the inode-metadata table on the shared table framework: a 64-bit inode followed by a
 * metadata string. The unique index on the inode lets each inode hold at most one record. The
 * field template is instantiated for both the record and the cursor, and the table's search and
 * scan both run over that one index.
 */
#include "tables/NasInodeMetadataTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

struct V0 {
    enum : uint16_t { Inode, Metadata };
    static constexpr FieldDef_t fields[] = {
        Field("Inode", FIELD_TYPE_UINT64),
        Field("Metadata", FIELD_TYPE_STRING),
    };
    static constexpr SegmentDef_t segs[] = {Segment(fields, Inode)};
    // One segment starting at 0; UNIQUE, so a search by inode returns at most one record.
    static constexpr IndexDef_t idx[] = {Index("InodeIdx", segs, 0, 1, UNIQUE)};
};
enum : uint32_t { InodeIdx };

constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>()};
constexpr TableDefinition kNasInodeMetadataTable(kVersions);

}  // namespace

TABLE_FIELD(NasInodeMetadataTableFields, V0, uint64_t, Inode)
template <class B> const char* NasInodeMetadataTableFields<B>::GetMetadata() const { return this->GetString(); }
template <class B>
CKoError NasInodeMetadataTableFields<B>::SetValues(uint64_t inode, const char* metadata, uint64_t length) {
    // Values go in field order, with the text passed as a pointer and a length.
    return this->template Assign<V0>(inode, metadata, length);
}

void NasInodeMetadataTableRecV0::Patch() { PatchLayout<V0>(); }

// The member templates are defined only in this file, so both users are instantiated here.
template class NasInodeMetadataTableFields<TableRecord<TableVarPart::String>>;
template class NasInodeMetadataTableFields<TableCursor<NasInodeMetadataTableRecV0>>;

// The inode is the key's only segment, at position 0.
uint64_t NasInodeMetadataTableCursor::GetInodeFromInodeKey() const { return KeyValue<uint64_t>(InodeIdx, 0); }

NasInodeMetadataTable::NasInodeMetadataTable() : RecordTable(kNasInodeMetadataTable) {}

NasInodeMetadataTableCursor NasInodeMetadataTable::SearchByInode(uint64_t inode, TTableComparator comparator) {
    return SearchIndex(InodeIdx, comparator, {inode});
}
NasInodeMetadataTableCursor NasInodeMetadataTable::ScanByInode(TCursorDirection direction) {
    return ScanIndex(InodeIdx, direction);
}

}  // namespace I2
