#pragma once
// Which tag is attached to which node of the file-system view: one record per
// (node id, tag id) pair. A pair is never deleted; bit 1 of Flags marks it
// removed.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the tag record; shared by the record layout and the cursor.
template <class Base> class TagTableFields : public Base {
public:
    using Base::Base;

    uint16_t GetFlags() const;
    uint32_t GetNodeId() const;
    uint32_t GetTagId() const;
    void SetFlags(uint16_t flags);
    void SetNodeId(uint32_t nodeId);
    void SetTagId(uint32_t tagId);
    void SetValues(uint16_t flags, uint32_t nodeId, uint32_t tagId);
};

class TagTableRecV0 : public TagTableFields<TableRecord<TableVarPart::None>> {};

class TagTableCursor : public TagTableFields<TableCursor<TagTableRecV0>> {
public:
    using TagTableFields::TagTableFields;

    uint32_t GetNodeIdFromNodeTagIdKey() const;
    uint32_t GetTagIdFromNodeTagIdKey() const;
    uint32_t GetTagIdFromTagIdKey() const;
};

class TagTable : public RecordTable<TagTableRecV0, TagTableCursor> {
public:
    TagTable();

    TagTableCursor SearchByNodeTagId(uint32_t nodeId, uint32_t tagId, TTableComparator comparator);
    TagTableCursor ScanByNodeTagId(TCursorDirection direction);
    TagTableCursor SearchByTagId(uint32_t tagId, TTableComparator comparator);
    TagTableCursor ScanByTagId(TCursorDirection direction);
};

}  // namespace I2
