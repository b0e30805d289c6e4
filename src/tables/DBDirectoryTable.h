#pragma once
// The structured-object view's directory table: the directory-table design of
// DirectoryTable.h under its own class names.
#include "tables/DirectoryTable.h"

namespace I2 {

class DBDirectoryTableRecV0 : public DirectoryRecordV0 {};

class DBDirectoryTableCursor : public BasicDirectoryTableCursor<DBDirectoryTableRecV0> {
public:
    using BasicDirectoryTableCursor::BasicDirectoryTableCursor;
};

class DBDirectoryTable : public BasicDirectoryTable<DBDirectoryTableRecV0, DBDirectoryTableCursor> {};

}  // namespace I2
