#pragma once
// One record per version of a structured object in the plain flavour of the
// structured-object view: the version's place in one job's object tree (job
// image, node, parent node, name), its id, flags, data location and ordering
// value. The tree holds one version per (image, parent, name).
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the tree record; shared by the layout and the cursor.
template <class Base> class DBTreeTableFields : public Base {
public:
    using Base::Base;

    uint16_t GetIdxFlags() const;
    uint32_t GetImageId() const;
    uint32_t GetNodeId() const;
    uint32_t GetParentNodeId() const;
    uint32_t GetNameId() const;
    uint32_t GetDummy() const;
    uint64_t GetVersionId() const;
    uint32_t GetFlags() const;
    uint32_t GetAfileId() const;
    uint64_t GetOffset() const;
    uint64_t GetOrderBy() const;
    void SetIdxFlags(uint16_t v);
    void SetImageId(uint32_t v);
    void SetNodeId(uint32_t v);
    void SetParentNodeId(uint32_t v);
    void SetNameId(uint32_t v);
    void SetDummy(uint32_t v);
    void SetVersionId(uint64_t v);
    void SetFlags(uint32_t v);
    void SetAfileId(uint32_t v);
    void SetOffset(uint64_t v);
    void SetOrderBy(uint64_t v);
    void SetValues(uint16_t idxFlags, uint32_t imageId, uint32_t nodeId, uint32_t parentNodeId, uint32_t nameId,
                   uint32_t dummy, uint64_t versionId, uint32_t flags, uint32_t afileId, uint64_t offset,
                   uint64_t orderBy);
};

class DBTreeTableRecV0 : public DBTreeTableFields<TableRecord<TableVarPart::None>> {};

class DBTreeTableCursor : public DBTreeTableFields<TableCursor<DBTreeTableRecV0>> {
public:
    using DBTreeTableFields::DBTreeTableFields;

    uint32_t GetImageIdFromImageParentNameKey() const;
    uint32_t GetParentNodeIdFromImageParentNameKey() const;
    uint32_t GetNameIdFromImageParentNameKey() const;
    uint64_t GetVersionIdFromVersionKey() const;
    uint32_t GetNodeIdFromNodeKey() const;
};

class DBTreeTable : public RecordTable<DBTreeTableRecV0, DBTreeTableCursor> {
public:
    DBTreeTable();

    DBTreeTableCursor SearchByImageParentName(uint32_t imageId, uint32_t parentNodeId, uint32_t nameId,
                                              TTableComparator comparator);
    DBTreeTableCursor ScanByImageParentName(TCursorDirection direction);
    DBTreeTableCursor SearchByVersion(uint64_t versionId, TTableComparator comparator);
    DBTreeTableCursor ScanByVersion(TCursorDirection direction);
    DBTreeTableCursor SearchByNode(uint32_t nodeId, TTableComparator comparator);
    DBTreeTableCursor ScanByNode(TCursorDirection direction);
};

}  // namespace I2
