#pragma once
// One record per folder node of a view: its node id, its parent's node id, a
// hash of its path and the path itself. The file-system view keeps a
// DirectoryTable, the structured-object view a DBDirectoryTable of the same
// design (DBDirectoryTable.h): the templates below are that design,
// instantiated for both.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the directory record; shared by the layout and the cursor.
template <class Base> class DirectoryTableFields : public Base {
public:
    using Base::Base;

    uint32_t GetNodeId() const;
    uint32_t GetParentNodeId() const;
    uint32_t GetDirectoryHash() const;
    // The path text; valid until the record is next read or written.
    const char* GetDirectory() const;
    void SetNodeId(uint32_t nodeId);
    void SetParentNodeId(uint32_t parentNodeId);
    void SetDirectoryHash(uint32_t hash);
    // The path changes only here. length does not count the terminating NUL.
    // Fails, leaving the record as it was, when the record would not fit the
    // record format.
    [[nodiscard]] CKoError SetValues(uint32_t nodeId, uint32_t parentNodeId, uint32_t hash, const char* path,
                                     uint64_t length);
};

// The layout of both directory tables.
class DirectoryRecordV0 : public DirectoryTableFields<TableRecord<TableVarPart::String>> {
public:
    void Patch();
};

template <class Rec> class BasicDirectoryTableCursor : public DirectoryTableFields<TableCursor<Rec>> {
public:
    using DirectoryTableFields<TableCursor<Rec>>::DirectoryTableFields;

    uint32_t GetNodeIdFromNodeIdKey() const;
    uint32_t GetParentNodeIdFromParentNodeIdKey() const;
    uint32_t GetDirectoryHashFromDirectoryHashKey() const;
};

template <class Rec, class Cursor> class BasicDirectoryTable : public RecordTable<Rec, Cursor> {
public:
    BasicDirectoryTable();

    Cursor SearchByNodeId(uint32_t nodeId, TTableComparator comparator);
    Cursor ScanByNodeId(TCursorDirection direction);
    Cursor SearchByParentNodeId(uint32_t parentNodeId, TTableComparator comparator);
    Cursor ScanByParentNodeId(TCursorDirection direction);
    Cursor SearchByDirectoryHash(uint32_t hash, TTableComparator comparator);
    Cursor ScanByDirectoryHash(TCursorDirection direction);
};

class DirectoryTableRecV0 : public DirectoryRecordV0 {};

class DirectoryTableCursor : public BasicDirectoryTableCursor<DirectoryTableRecV0> {
public:
    using BasicDirectoryTableCursor::BasicDirectoryTableCursor;
};

class DirectoryTable : public BasicDirectoryTable<DirectoryTableRecV0, DirectoryTableCursor> {};

}  // namespace I2
