/*
 * Builds the text dictionary table: a 32-bit id and a 32-bit value hash, then the text as a
 * string. The id index is unique, so an id names exactly one text. The hash index allows
 * duplicates, so a hash search may find several texts, and only their values tell them apart. The
 * cursor decodes either key from its single segment.
 */
#include "tables/SIMetaDataTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

struct V0 {
    enum : uint16_t { Id, ValueHash, Value };
    static constexpr FieldDef_t fields[] = {
        Field("Id", FIELD_TYPE_UINT32),
        Field("ValueHash", FIELD_TYPE_UINT32),
        Field("Value", FIELD_TYPE_STRING),
    };
    static constexpr SegmentDef_t segs[] = {Segment(fields, Id), Segment(fields, ValueHash)};
    // IdIdx uses segment 0 alone and is unique; ValueHashIdx uses segment 1 alone and allows
    // duplicates, since different texts can share a hash.
    static constexpr IndexDef_t idx[] = {
        Index("IdIdx", segs, 0, 1, UNIQUE),
        Index("ValueHashIdx", segs, 1, 1, DUPLICATES),
    };
};
// Order matches idx; KeyValue and the searches pass these numbers.
enum : uint32_t { IdIdx, ValueHashIdx };

constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>()};
constexpr TableDefinition kSIMetaDataTable(kVersions);

}  // namespace

TABLE_FIELD(SIMetaDataTableFields, V0, uint32_t, Id)
TABLE_FIELD(SIMetaDataTableFields, V0, uint32_t, ValueHash)
template <class B> const char* SIMetaDataTableFields<B>::GetValue() const { return this->GetString(); }
template <class B>
CKoError SIMetaDataTableFields<B>::SetValues(uint32_t id, uint32_t valueHash, const char* value, uint64_t length) {
    // The hash is stored exactly as given; nothing here computes it from value.
    return this->template Assign<V0>(id, valueHash, value, length);
}

void SIMetaDataTableRecV0::Patch() { PatchLayout<V0>(); }

// Instantiated here because the member templates are defined only in this file.
template class SIMetaDataTableFields<TableRecord<TableVarPart::String>>;
template class SIMetaDataTableFields<TableCursor<SIMetaDataTableRecV0>>;

uint32_t SIMetaDataTableCursor::GetIdFromIdKey() const { return KeyValue<uint32_t>(IdIdx, 0); }
// The hash is the only segment of ValueHashIdx, at position 0.
uint32_t SIMetaDataTableCursor::GetValueHashFromValueHashKey() const { return KeyValue<uint32_t>(ValueHashIdx, 0); }

SIMetaDataTable::SIMetaDataTable() : RecordTable(kSIMetaDataTable) {}

SIMetaDataTableCursor SIMetaDataTable::SearchById(uint32_t id, TTableComparator comparator) {
    return SearchIndex(IdIdx, comparator, {id});
}
SIMetaDataTableCursor SIMetaDataTable::ScanById(TCursorDirection direction) { return ScanIndex(IdIdx, direction); }
SIMetaDataTableCursor SIMetaDataTable::SearchByValueHash(uint32_t valueHash, TTableComparator comparator) {
    return SearchIndex(ValueHashIdx, comparator, {valueHash});
}
SIMetaDataTableCursor SIMetaDataTable::ScanByValueHash(TCursorDirection direction) {
    return ScanIndex(ValueHashIdx, direction);
}

}  // namespace I2
