#pragma once
// One opaque value per 64-bit id: the binary form of the metadata message the
// host sent with an item, keyed by a version id (file-system view) or an
// extent record id (extent view). The table never looks into the value except
// to print it. The structured-object view keeps a DBMetaDataTable of the same
// design (DBMetaDataTable.h): the templates below are that design,
// instantiated for both.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the metadata record; shared by the layout and the cursor.
template <class Base> class MetaDataTableFields : public Base {
public:
    using Base::Base;

    uint64_t GetVersionId() const;
    // The value's bytes and their number; valid until the record is next read
    // or written. Never reaches past the record.
    const char* GetValue(uint64_t& length) const;
    void SetVersionId(uint64_t v);
    // The value changes only here. Fails, leaving the record as it was, when
    // the record would not fit the record format.
    [[nodiscard]] CKoError SetValues(uint64_t versionId, const char* bytes, uint64_t length);
};

// The layout of both metadata tables.
class MetaDataRecordV0 : public MetaDataTableFields<TableRecord<TableVarPart::Blob>> {
public:
    void Patch();
};

template <class Rec> class BasicMetaDataTableCursor : public MetaDataTableFields<TableCursor<Rec>> {
public:
    using MetaDataTableFields<TableCursor<Rec>>::MetaDataTableFields;

    uint64_t GetVersionIdFromVersionIdKey() const;
    // The value is printed as the text form of the message it holds.
    std::string ToString() override;
};

template <class Rec, class Cursor> class BasicMetaDataTable : public RecordTable<Rec, Cursor> {
public:
    BasicMetaDataTable();

    Cursor SearchByVersionId(uint64_t versionId, TTableComparator comparator);
    Cursor ScanByVersionId(TCursorDirection direction);
};

class MetaDataTableRecV0 : public MetaDataRecordV0 {};

class MetaDataTableCursor : public BasicMetaDataTableCursor<MetaDataTableRecV0> {
public:
    using BasicMetaDataTableCursor::BasicMetaDataTableCursor;
};

class MetaDataTable : public BasicMetaDataTable<MetaDataTableRecV0, MetaDataTableCursor> {};

}  // namespace I2
