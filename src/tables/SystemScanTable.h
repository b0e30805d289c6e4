#pragma once
// A set of 16-byte GUIDs, each with 16 bits of flags. The host names, opens
// and reads it; no view of the library does.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the record; shared by the layout and the cursor.
template <class Base> class SystemScanTableFields : public Base {
public:
    using Base::Base;

    uint16_t GetFlags() const;
    const char* GetGuid(uint64_t& length) const;
    void SetFlags(uint16_t v);
    void SetGuid(const char* guid);
    void SetValues(uint16_t flags, const char* guid);
};

class SystemScanTableRecV0 : public SystemScanTableFields<TableRecord<TableVarPart::None>> {};

// No key decoder: the only key is a 16-byte field.
class SystemScanTableCursor : public SystemScanTableFields<TableCursor<SystemScanTableRecV0>> {
public:
    using SystemScanTableFields::SystemScanTableFields;
};

class SystemScanTable : public RecordTable<SystemScanTableRecV0, SystemScanTableCursor> {
public:
    SystemScanTable();

    SystemScanTableCursor SearchByGuid(const char* guid, uint64_t length, TTableComparator comparator);
    SystemScanTableCursor ScanByGuid(TCursorDirection direction);
};

}  // namespace I2
