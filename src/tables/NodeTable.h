#pragma once
// Maps the node id of a file, folder or structured object to its 16-byte
// object GUID, and back; both are unique. The file-system view keeps a
// NodeTable, the structured-object view a DBNodeTable of the same design
// (DBNodeTable.h): the templates below are that design, instantiated for both.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the node record; shared by the layout and the cursor.
template <class Base> class NodeTableFields : public Base {
public:
    using Base::Base;

    uint16_t GetFlags() const;
    uint32_t GetNodeId() const;
    const char* GetObjectGuid(uint64_t& length) const;
    void SetFlags(uint16_t flags);
    void SetNodeId(uint32_t nodeId);
    void SetObjectGuid(const char* guid);
    void SetValues(uint16_t flags, uint32_t nodeId, const char* guid);
};

template <class Rec> class BasicNodeTableCursor : public NodeTableFields<TableCursor<Rec>> {
public:
    using NodeTableFields<TableCursor<Rec>>::NodeTableFields;

    uint32_t GetNodeIdFromNodeIdKey() const;
};

template <class Rec, class Cursor> class BasicNodeTable : public RecordTable<Rec, Cursor> {
public:
    BasicNodeTable();

    Cursor SearchByNodeId(uint32_t nodeId, TTableComparator comparator);
    Cursor ScanByNodeId(TCursorDirection direction);
    Cursor SearchByObjectGuid(const char* guid, uint64_t length, TTableComparator comparator);
    Cursor ScanByObjectGuid(TCursorDirection direction);
};

class NodeTableRecV0 : public NodeTableFields<TableRecord<TableVarPart::None>> {};

class NodeTableCursor : public BasicNodeTableCursor<NodeTableRecV0> {
public:
    using BasicNodeTableCursor::BasicNodeTableCursor;
};

class NodeTable : public BasicNodeTable<NodeTableRecV0, NodeTableCursor> {};

}  // namespace I2
