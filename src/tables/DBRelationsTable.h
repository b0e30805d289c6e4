#pragma once
// The relations between the tables of a structured-data backup, per job: in
// the job of ImageId, column ColumnNameId of table TableGuid relates to column
// DependantColumnNameId of table DependantTableGuid, with the relation's type
// and name. Version 1 put dummy first; version 2 added the type and the name.
#include "tables/TableFramework.h"

namespace I2 {

namespace TableLayouts {
struct DBRelationsTableV0;
struct DBRelationsTableV1;
struct DBRelationsTableV2;
}  // namespace TableLayouts

// The six fields every on-disk layout has, at the places Layout gives them.
template <class Base, class Layout> class DBRelationsTableSharedFields : public Base {
public:
    using Base::Base;

    uint32_t GetDummy() const;
    uint32_t GetImageId() const;
    const char* GetTableGuid(uint64_t& length) const;
    const char* GetDependantTableGuid(uint64_t& length) const;
    uint32_t GetColumnNameId() const;
    uint32_t GetDependantColumnNameId() const;
    void SetDummy(uint32_t v);
    void SetImageId(uint32_t v);
    void SetTableGuid(const char* guid);
    void SetDependantTableGuid(const char* guid);
    void SetColumnNameId(uint32_t v);
    void SetDependantColumnNameId(uint32_t v);
};

// The named fields of the current layout; shared by the layout and the cursor.
template <class Base>
class DBRelationsTableFields : public DBRelationsTableSharedFields<Base, TableLayouts::DBRelationsTableV2> {
public:
    using DBRelationsTableSharedFields<Base, TableLayouts::DBRelationsTableV2>::DBRelationsTableSharedFields;

    uint32_t GetRelationType() const;
    // The name; valid until the record is next read or written.
    const char* GetRelationName() const;
    void SetRelationType(uint32_t v);
    // The name changes only here; nameLength does not count the NUL. Fails,
    // leaving the record as it was, when the record would not fit the record
    // format.
    [[nodiscard]] CKoError SetValues(uint32_t dummy, uint32_t imageId, const char* tableGuid,
                                     const char* dependantTableGuid, uint32_t columnNameId,
                                     uint32_t dependantColumnNameId, uint32_t relationType, const char* relationName,
                                     uint64_t relationNameLength);
};

class DBRelationsTableRecV2 : public DBRelationsTableFields<TableRecord<TableVarPart::String>> {
public:
    void Patch();
};

// The layouts of versions 0 and 1; only the upgrade uses them.
// Version 0 kept ImageId first and dummy last.
class DBRelationsTableRecV0
    : public DBRelationsTableSharedFields<TableRecord<TableVarPart::None>, TableLayouts::DBRelationsTableV0> {
public:
    void SetValues(uint32_t imageId, const char* tableGuid, uint32_t columnNameId, const char* dependantTableGuid,
                   uint32_t dependantColumnNameId, uint32_t dummy);
};

class DBRelationsTableRecV1
    : public DBRelationsTableSharedFields<TableRecord<TableVarPart::None>, TableLayouts::DBRelationsTableV1> {
public:
    void SetValues(uint32_t dummy, uint32_t imageId, const char* tableGuid, const char* dependantTableGuid,
                   uint32_t columnNameId, uint32_t dependantColumnNameId);
};

class DBRelationsTableCursor : public DBRelationsTableFields<TableCursor<DBRelationsTableRecV2>> {
public:
    using DBRelationsTableFields::DBRelationsTableFields;

    uint32_t GetImageIdFromImageTableColumnKey() const;
    uint32_t GetColumnNameIdFromImageTableColumnKey() const;
    uint32_t GetImageIdFromImageDependantTableDependantColumnKey() const;
    uint32_t GetDependantColumnNameIdFromImageDependantTableDependantColumnKey() const;
};

class DBRelationsTable : public RecordTable<DBRelationsTableRecV2, DBRelationsTableCursor> {
public:
    DBRelationsTable();

    DBRelationsTableCursor SearchByImageTableColumn(uint32_t imageId, const char* tableGuid, uint64_t length,
                                                    uint32_t columnNameId, TTableComparator comparator);
    DBRelationsTableCursor ScanByImageTableColumn(TCursorDirection direction);
    DBRelationsTableCursor SearchByImageDependantTableDependantColumn(uint32_t imageId, const char* dependantTableGuid,
                                                                      uint64_t length, uint32_t dependantColumnNameId,
                                                                      TTableComparator comparator);
    DBRelationsTableCursor ScanByImageDependantTableDependantColumn(TCursorDirection direction);
};

}  // namespace I2
