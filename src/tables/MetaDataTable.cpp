/*
 * Defines the one record layout shared by the file-system and structured-object metadata tables,
 * and builds both tables from one set of templates. Each record is a 64-bit id followed by a blob
 * value. A unique index on the id means a search by id finds at most one record. The field
 * accessors are shared by the record and the cursor; the cursor adds a text dump that parses the
 * blob as an IdxMetaData message.
 */
#include "tables/MetaDataTable.h"

#include "platform/msg/IdxMetadata.pb.h"
#include "platform/msg/XRMessageBase.h"
#include "tables/DBMetaDataTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

struct V0 {
    enum : uint16_t { VersionId, Value };
    static constexpr FieldDef_t fields[] = {
        Field("VersionId", FIELD_TYPE_UINT64),
        Field("Value", FIELD_TYPE_BLOB),
    };
    static constexpr SegmentDef_t segs[] = {Segment(fields, VersionId)};
    // Starts at segment 0 and uses one segment, so the key is the version id alone; UNIQUE allows
    // one record per id.
    static constexpr IndexDef_t idx[] = {Index("VersionIdIdx", segs, 0, 1, UNIQUE)};
};
// Numbers the indexes in the order of idx above; KeyValue, SearchIndex and ScanIndex take this
// number.
enum : uint32_t { VersionIdIdx };

constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>()};
constexpr TableDefinition kMetaDataTable(kVersions);

// The callback that ToString hands to RecordText, which gives it the value's bytes and length.
void MessageText(std::string& out, const char* bytes, uint64_t length) {
    IdxMetadata::IdxMetaData message;
    // A value that does not parse prints as the empty message it leaves.
    (void)UnserializeBinary(message, bytes, length);
    out += SerializeText(message);
}

}  // namespace

TABLE_FIELD(MetaDataTableFields, V0, uint64_t, VersionId)
template <class B> const char* MetaDataTableFields<B>::GetValue(uint64_t& length) const {
    return this->GetBlob(length);
}
template <class B> CKoError MetaDataTableFields<B>::SetValues(uint64_t versionId, const char* bytes, uint64_t length) {
    // Values go in field order, with the blob passed as a pointer and a length.
    return this->template Assign<V0>(versionId, bytes, length);
}

void MetaDataRecordV0::Patch() { PatchLayout<V0>(); }

template <class Rec> uint64_t BasicMetaDataTableCursor<Rec>::GetVersionIdFromVersionIdKey() const {
    // Reads segment 0 of the current VersionIdIdx key, the only segment that key has.
    return this->template KeyValue<uint64_t>(VersionIdIdx, 0);
}
template <class Rec> std::string BasicMetaDataTableCursor<Rec>::ToString() {
    uint64_t length = 0;
    // A record too short to hold the value's length prints as nothing.
    if (this->GetValue(length) == nullptr) return std::string();
    return this->RecordText(MessageText);
}

template <class Rec, class Cursor>
BasicMetaDataTable<Rec, Cursor>::BasicMetaDataTable() : RecordTable<Rec, Cursor>(kMetaDataTable) {}

template <class Rec, class Cursor>
Cursor BasicMetaDataTable<Rec, Cursor>::SearchByVersionId(uint64_t versionId, TTableComparator comparator) {
    return this->SearchIndex(VersionIdIdx, comparator, {versionId});
}
template <class Rec, class Cursor>
Cursor BasicMetaDataTable<Rec, Cursor>::ScanByVersionId(TCursorDirection direction) {
    return this->ScanIndex(VersionIdIdx, direction);
}

// The member templates are defined only in this file, so each record and cursor type used
// elsewhere, including the DB types from DBMetaDataTable.h, is instantiated here.
template class MetaDataTableFields<TableRecord<TableVarPart::Blob>>;
template class MetaDataTableFields<TableCursor<MetaDataTableRecV0>>;
template class MetaDataTableFields<TableCursor<DBMetaDataTableRecV0>>;
template class BasicMetaDataTableCursor<MetaDataTableRecV0>;
template class BasicMetaDataTableCursor<DBMetaDataTableRecV0>;
template class BasicMetaDataTable<MetaDataTableRecV0, MetaDataTableCursor>;
template class BasicMetaDataTable<DBMetaDataTableRecV0, DBMetaDataTableCursor>;

}  // namespace I2
