#pragma once
// A set of 16-byte version GUIDs, each with the code of the reason the version
// was dropped. The host names, opens and reads it; no view of the library does.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the record; shared by the layout and the cursor.
template <class Base> class SFDroppedFilesTableFields : public Base {
public:
    using Base::Base;

    uint32_t GetDroppedReasonCode() const;
    const char* GetVersionGuid(uint64_t& length) const;
    void SetDroppedReasonCode(uint32_t v);
    void SetVersionGuid(const char* guid);
    void SetValues(uint32_t droppedReasonCode, const char* guid);
};

class SFDroppedFilesTableRecV0 : public SFDroppedFilesTableFields<TableRecord<TableVarPart::None>> {};

// No key decoder: the only key is a 16-byte field.
class SFDroppedFilesTableCursor : public SFDroppedFilesTableFields<TableCursor<SFDroppedFilesTableRecV0>> {
public:
    using SFDroppedFilesTableFields::SFDroppedFilesTableFields;
};

class SFDroppedFilesTable : public RecordTable<SFDroppedFilesTableRecV0, SFDroppedFilesTableCursor> {
public:
    SFDroppedFilesTable();

    SFDroppedFilesTableCursor SearchByVersionGuid(const char* guid, uint64_t length, TTableComparator comparator);
    SFDroppedFilesTableCursor ScanByVersionGuid(TCursorDirection direction);
};

}  // namespace I2
