#pragma once
// The structured-object view's metadata table, keyed by structured-object
// version id: the metadata-table design of MetaDataTable.h under its own
// class names.
#include "tables/MetaDataTable.h"

namespace I2 {

class DBMetaDataTableRecV0 : public MetaDataRecordV0 {};

class DBMetaDataTableCursor : public BasicMetaDataTableCursor<DBMetaDataTableRecV0> {
public:
    using BasicMetaDataTableCursor::BasicMetaDataTableCursor;
};

class DBMetaDataTable : public BasicMetaDataTable<DBMetaDataTableRecV0, DBMetaDataTableCursor> {};

}  // namespace I2
