#pragma once
// The structured-object view's node table: the node-table design of
// NodeTable.h under its own class names.
#include "tables/NodeTable.h"

namespace I2 {

class DBNodeTableRecV0 : public NodeTableFields<TableRecord<TableVarPart::None>> {};

class DBNodeTableCursor : public BasicNodeTableCursor<DBNodeTableRecV0> {
public:
    using BasicNodeTableCursor::BasicNodeTableCursor;
};

class DBNodeTable : public BasicNodeTable<DBNodeTableRecV0, DBNodeTableCursor> {};

}  // namespace I2
