#pragma once
// Further stored copies of a file or folder version: each record says that the
// data of a version also lies in an archive file at an offset. On-disk version
// 1 keeps the record of version 0 and widens the unique key from (version,
// archive file) to (version, archive file, offset), so that a version may have
// several copies in one archive file.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the location record; shared by the layouts and the cursor.
template <class Base> class LocationTableFields : public Base {
public:
    using Base::Base;

    uint16_t GetFlags() const;
    uint32_t GetAfileId() const;
    uint64_t GetVersionId() const;
    uint64_t GetOffset() const;
    void SetFlags(uint16_t v);
    void SetAfileId(uint32_t v);
    void SetVersionId(uint64_t v);
    void SetOffset(uint64_t v);
    void SetValues(uint16_t flags, uint32_t afileId, uint64_t versionId, uint64_t offset);
};

class LocationTableRecV1 : public LocationTableFields<TableRecord<TableVarPart::None>> {};

// The records of version 0 are byte for byte those of version 1; only the
// upgrade uses this class.
class LocationTableRecV0 : public LocationTableFields<TableRecord<TableVarPart::None>> {};

class LocationTableCursor : public LocationTableFields<TableCursor<LocationTableRecV1>> {
public:
    using LocationTableFields::LocationTableFields;

    uint64_t GetVersionIdFromVersionAfileOffsetKey() const;
    uint32_t GetAfileIdFromVersionAfileOffsetKey() const;
    uint64_t GetOffsetFromVersionAfileOffsetKey() const;
};

class LocationTable : public RecordTable<LocationTableRecV1, LocationTableCursor> {
public:
    LocationTable();

    LocationTableCursor SearchByVersionAfileOffset(uint64_t versionId, uint32_t afileId, uint64_t offset,
                                                   TTableComparator comparator);
    LocationTableCursor ScanByVersionAfileOffset(TCursorDirection direction);
};

}  // namespace I2
