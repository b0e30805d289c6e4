#pragma once
// The dictionary of texts stored once (names, extensions, security ids, tag
// names): a dense id, which other tables store in place of the text, the text
// and a 32-bit hash key of it that several texts may share.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the dictionary record; shared by the layout and the cursor.
template <class Base> class SIMetaDataTableFields : public Base {
public:
    using Base::Base;

    uint32_t GetId() const;
    uint32_t GetValueHash() const;
    // The text; valid until the record is next read or written.
    const char* GetValue() const;
    void SetId(uint32_t v);
    void SetValueHash(uint32_t v);
    // The text changes only here. length does not count the terminating NUL.
    // Fails, leaving the record as it was, when the record would not fit the
    // record format.
    [[nodiscard]] CKoError SetValues(uint32_t id, uint32_t valueHash, const char* value, uint64_t length);
};

class SIMetaDataTableRecV0 : public SIMetaDataTableFields<TableRecord<TableVarPart::String>> {
public:
    void Patch();
};

class SIMetaDataTableCursor : public SIMetaDataTableFields<TableCursor<SIMetaDataTableRecV0>> {
public:
    using SIMetaDataTableFields::SIMetaDataTableFields;

    uint32_t GetIdFromIdKey() const;
    uint32_t GetValueHashFromValueHashKey() const;
};

class SIMetaDataTable : public RecordTable<SIMetaDataTableRecV0, SIMetaDataTableCursor> {
public:
    SIMetaDataTable();

    SIMetaDataTableCursor SearchById(uint32_t id, TTableComparator comparator);
    SIMetaDataTableCursor ScanById(TCursorDirection direction);
    SIMetaDataTableCursor SearchByValueHash(uint32_t valueHash, TTableComparator comparator);
    SIMetaDataTableCursor ScanByValueHash(TCursorDirection direction);
};

}  // namespace I2
