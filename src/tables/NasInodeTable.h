#pragma once
// Records keyed by the inode number of a NAS file system, each tying an inode
// to a node id, an archive-file id, the parent directory's inode and the
// entry's name; several records may share an inode. The host names, opens
// and reads it; no view of the library does.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the record; shared by the layout and the cursor.
template <class Base> class NasInodeTableFields : public Base {
public:
    using Base::Base;

    uint16_t GetFlags() const;
    uint32_t GetNodeId() const;
    uint64_t GetAfileId() const;
    uint64_t GetInode() const;
    uint64_t GetParentInode() const;
    // The entry name; valid until the record is next read or written.
    const char* GetName() const;
    void SetFlags(uint16_t v);
    void SetNodeId(uint32_t v);
    void SetAfileId(uint64_t v);
    void SetInode(uint64_t v);
    void SetParentInode(uint64_t v);
    // The name changes only here; length does not count the NUL. Fails,
    // leaving the record as it was, when the record would not fit the record
    // format.
    [[nodiscard]] CKoError SetValues(uint16_t flags, uint32_t nodeId, uint64_t afileId, uint64_t inode,
                                     uint64_t parentInode, const char* name, uint64_t length);
};

class NasInodeTableRecV0 : public NasInodeTableFields<TableRecord<TableVarPart::String>> {
public:
    void Patch();
};

class NasInodeTableCursor : public NasInodeTableFields<TableCursor<NasInodeTableRecV0>> {
public:
    using NasInodeTableFields::NasInodeTableFields;

    uint64_t GetInodeFromInodeKey() const;
};

class NasInodeTable : public RecordTable<NasInodeTableRecV0, NasInodeTableCursor> {
public:
    NasInodeTable();

    NasInodeTableCursor SearchByInode(uint64_t inode, TTableComparator comparator);
    NasInodeTableCursor ScanByInode(TCursorDirection direction);
};

}  // namespace I2
