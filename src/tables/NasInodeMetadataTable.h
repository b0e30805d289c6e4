#pragma once
// At most one metadata text per inode number of a NAS file system. The host
// names, opens and reads it; no view of the library does.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the record; shared by the layout and the cursor.
template <class Base> class NasInodeMetadataTableFields : public Base {
public:
    using Base::Base;

    uint64_t GetInode() const;
    // The text; valid until the record is next read or written.
    const char* GetMetadata() const;
    void SetInode(uint64_t v);
    // The text changes only here; length does not count the NUL. Fails,
    // leaving the record as it was, when the record would not fit the record
    // format.
    [[nodiscard]] CKoError SetValues(uint64_t inode, const char* metadata, uint64_t length);
};

class NasInodeMetadataTableRecV0 : public NasInodeMetadataTableFields<TableRecord<TableVarPart::String>> {
public:
    void Patch();
};

class NasInodeMetadataTableCursor : public NasInodeMetadataTableFields<TableCursor<NasInodeMetadataTableRecV0>> {
public:
    using NasInodeMetadataTableFields::NasInodeMetadataTableFields;

    uint64_t GetInodeFromInodeKey() const;
};

class NasInodeMetadataTable : public RecordTable<NasInodeMetadataTableRecV0, NasInodeMetadataTableCursor> {
public:
    NasInodeMetadataTable();

    NasInodeMetadataTableCursor SearchByInode(uint64_t inode, TTableComparator comparator);
    NasInodeMetadataTableCursor ScanByInode(TCursorDirection direction);
};

}  // namespace I2
