#pragma once
// One record per version of a structured object in the extended flavour of
// the structured-object view: its node, parent and name, the jobs that added
// and deleted it, the counts the host reports, its data location, its version
// GUID and an ordering value. Version 1 added AddedCount; version 2 lets two
// versions share a (parent, name, order) or (node, order) key.
#include "tables/TableFramework.h"

namespace I2 {

namespace TableLayouts {
struct DBVersionTableV0;
struct DBVersionTableV2;
}  // namespace TableLayouts

// The fields every on-disk layout has, at the places Layout gives them.
template <class Base, class Layout> class DBVersionTableSharedFields : public Base {
public:
    using Base::Base;

    uint16_t GetIdxFlags() const;
    uint32_t GetBirthImage() const;
    uint32_t GetDeathImage() const;
    uint32_t GetNodeId() const;
    uint32_t GetParentNodeId() const;
    uint32_t GetNameId() const;
    uint64_t GetVersionId() const;
    uint64_t GetOrderBy() const;
    uint64_t GetTotalCount() const;
    uint64_t GetModifiedCount() const;
    uint64_t GetDeletedCount() const;
    uint32_t GetFlags() const;
    uint32_t GetAfileId() const;
    uint64_t GetOffset() const;
    const char* GetVersionGuid(uint64_t& length) const;
    void SetIdxFlags(uint16_t v);
    void SetBirthImage(uint32_t v);
    void SetDeathImage(uint32_t v);
    void SetNodeId(uint32_t v);
    void SetParentNodeId(uint32_t v);
    void SetNameId(uint32_t v);
    void SetVersionId(uint64_t v);
    void SetOrderBy(uint64_t v);
    void SetTotalCount(uint64_t v);
    void SetModifiedCount(uint64_t v);
    void SetDeletedCount(uint64_t v);
    void SetFlags(uint32_t v);
    void SetAfileId(uint32_t v);
    void SetOffset(uint64_t v);
    void SetVersionGuid(const char* guid);
};

// The named fields of the current layout; shared by the layouts and the cursor.
template <class Base>
class DBVersionTableFields : public DBVersionTableSharedFields<Base, TableLayouts::DBVersionTableV2> {
public:
    using DBVersionTableSharedFields<Base, TableLayouts::DBVersionTableV2>::DBVersionTableSharedFields;

    uint64_t GetAddedCount() const;
    void SetAddedCount(uint64_t v);
    void SetValues(uint16_t idxFlags, uint32_t birthImage, uint32_t deathImage, uint32_t nodeId, uint32_t parentNodeId,
                   uint32_t nameId, uint64_t versionId, uint64_t orderBy, uint64_t totalCount, uint64_t modifiedCount,
                   uint64_t deletedCount, uint64_t addedCount, uint32_t flags, uint32_t afileId, uint64_t offset,
                   const char* versionGuid);
};

class DBVersionTableRecV2 : public DBVersionTableFields<TableRecord<TableVarPart::None>> {};

// Version 1 records are byte for byte those of version 2; only the upgrade
// uses this class.
class DBVersionTableRecV1 : public DBVersionTableFields<TableRecord<TableVarPart::None>> {};

// The layout before AddedCount; only the upgrade uses it.
class DBVersionTableRecV0
    : public DBVersionTableSharedFields<TableRecord<TableVarPart::None>, TableLayouts::DBVersionTableV0> {
public:
    void SetValues(uint16_t idxFlags, uint32_t birthImage, uint32_t deathImage, uint32_t nodeId, uint32_t parentNodeId,
                   uint32_t nameId, uint64_t versionId, uint64_t orderBy, uint64_t totalCount, uint64_t modifiedCount,
                   uint64_t deletedCount, uint32_t flags, uint32_t afileId, uint64_t offset, const char* versionGuid);
};

class DBVersionTableCursor : public DBVersionTableFields<TableCursor<DBVersionTableRecV2>> {
public:
    using DBVersionTableFields::DBVersionTableFields;

    uint32_t GetParentNodeIdFromParentNameOrderByKey() const;
    uint32_t GetNameIdFromParentNameOrderByKey() const;
    uint64_t GetOrderByFromParentNameOrderByKey() const;
    uint64_t GetVersionIdFromVersionIdKey() const;
    uint32_t GetNodeIdFromNodeOrderByKey() const;
    uint64_t GetOrderByFromNodeOrderByKey() const;
};

class DBVersionTable : public RecordTable<DBVersionTableRecV2, DBVersionTableCursor> {
public:
    DBVersionTable();

    DBVersionTableCursor SearchByParentNameOrderBy(uint32_t parentNodeId, uint32_t nameId, uint64_t orderBy,
                                                   TTableComparator comparator);
    DBVersionTableCursor ScanByParentNameOrderBy(TCursorDirection direction);
    DBVersionTableCursor SearchByVersionId(uint64_t versionId, TTableComparator comparator);
    DBVersionTableCursor ScanByVersionId(TCursorDirection direction);
    DBVersionTableCursor SearchByVersionGuid(const char* guid, uint64_t length, TTableComparator comparator);
    DBVersionTableCursor ScanByVersionGuid(TCursorDirection direction);
    DBVersionTableCursor SearchByNodeOrderBy(uint32_t nodeId, uint64_t orderBy, TTableComparator comparator);
    DBVersionTableCursor ScanByNodeOrderBy(TCursorDirection direction);
};

}  // namespace I2
