#pragma once
// One record per stub version of the file-system view: a version whose data
// lies in another version, the data version, named by its version GUID. The
// record carries the stub's type (0: not resolved) and flags. Versions 0 and
// 1 kept a last-seen time instead; version 2 gained the stub type and flags;
// version 3 keys the stub-type index on (type, version id) alone.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the current layout; shared by the layouts and the cursor.
template <class Base> class StubTableFields : public Base {
public:
    using Base::Base;

    uint16_t GetStubType() const;
    uint32_t GetFlags() const;
    uint64_t GetVersionId() const;
    const char* GetDataVersionGuid(uint64_t& length) const;
    void SetStubType(uint16_t v);
    void SetFlags(uint32_t v);
    void SetVersionId(uint64_t v);
    void SetDataVersionGuid(const char* guid);
    void SetValues(uint16_t stubType, uint32_t flags, uint64_t versionId, const char* dataVersionGuid);
};

class StubTableRecV3 : public StubTableFields<TableRecord<TableVarPart::None>> {};

// Version 2 records are byte for byte those of version 3; only the upgrade
// uses this class.
class StubTableRecV2 : public StubTableFields<TableRecord<TableVarPart::None>> {};

// The layout of versions 0 and 1; only the upgrade uses it.
class StubTableRecV0 : public TableRecord<TableVarPart::None> {
public:
    uint64_t GetVersionId() const;
    uint64_t GetLastSeenTime() const;
    const char* GetDataVersionGuid(uint64_t& length) const;
    void SetVersionId(uint64_t v);
    void SetLastSeenTime(uint64_t v);
    void SetDataVersionGuid(const char* guid);
    void SetValues(uint64_t versionId, uint64_t lastSeenTime, const char* dataVersionGuid);
};
class StubTableRecV1 : public StubTableRecV0 {};

class StubTableCursor : public StubTableFields<TableCursor<StubTableRecV3>> {
public:
    using StubTableFields::StubTableFields;

    uint64_t GetVersionIdFromVersionIdKey() const;
    uint64_t GetVersionIdFromVersionGuidIdKey() const;
    uint16_t GetStubTypeFromStubTypeVGuidIdKey() const;
    uint64_t GetVersionIdFromStubTypeVGuidIdKey() const;
};

class StubTable : public RecordTable<StubTableRecV3, StubTableCursor> {
public:
    StubTable();

    StubTableCursor SearchByVersionId(uint64_t versionId, TTableComparator comparator);
    StubTableCursor ScanByVersionId(TCursorDirection direction);
    StubTableCursor SearchByVersionGuidId(const char* guid, uint64_t length, uint64_t versionId,
                                          TTableComparator comparator);
    StubTableCursor ScanByVersionGuidId(TCursorDirection direction);
    StubTableCursor SearchByStubTypeVGuidId(uint16_t stubType, uint64_t versionId, TTableComparator comparator);
    StubTableCursor ScanByStubTypeVGuidId(TCursorDirection direction);
};

}  // namespace I2
