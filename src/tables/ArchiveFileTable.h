#pragma once
// One record per archive file a backup job wrote: the dense id the rest of the
// database stores, the host's archive-file number and realm set, the job it
// belongs to and its flags. On-disk version 1 added IdxFlags (the job view's
// own marks) and widened Flags to 32 bits.
#include "tables/TableFramework.h"

namespace I2 {

namespace TableLayouts {
struct ArchiveFileTableV0;
struct ArchiveFileTableV1;
}  // namespace TableLayouts

// The fields both on-disk layouts have, at the places Layout gives them.
template <class Base, class Layout> class ArchiveFileTableSharedFields : public Base {
public:
    using Base::Base;

    uint32_t GetAfileId() const;
    uint64_t GetAfileNumber() const;
    uint64_t GetValidOffset() const;
    uint64_t GetCreationTime() const;
    uint32_t GetAGroup() const;
    uint32_t GetRealmSetNumber() const;
    uint32_t GetImageId() const;
    void SetAfileId(uint32_t v);
    void SetAfileNumber(uint64_t v);
    void SetValidOffset(uint64_t v);
    void SetCreationTime(uint64_t v);
    void SetAGroup(uint32_t v);
    void SetRealmSetNumber(uint32_t v);
    void SetImageId(uint32_t v);
};

// The named fields of the current layout; shared by the layout and the cursor.
template <class Base>
class ArchiveFileTableFields : public ArchiveFileTableSharedFields<Base, TableLayouts::ArchiveFileTableV1> {
public:
    using ArchiveFileTableSharedFields<Base, TableLayouts::ArchiveFileTableV1>::ArchiveFileTableSharedFields;

    uint16_t GetIdxFlags() const;
    uint32_t GetFlags() const;
    void SetIdxFlags(uint16_t v);
    void SetFlags(uint32_t v);
    void SetValues(uint16_t idxFlags, uint32_t afileId, uint64_t afileNumber, uint64_t validOffset,
                   uint64_t creationTime, uint32_t aGroup, uint32_t realmSetNumber, uint32_t imageId, uint32_t flags);
};

class ArchiveFileTableRecV1 : public ArchiveFileTableFields<TableRecord<TableVarPart::None>> {};

// The layout before IdxFlags, with 16-bit flags; only the upgrade uses it.
class ArchiveFileTableRecV0
    : public ArchiveFileTableSharedFields<TableRecord<TableVarPart::None>, TableLayouts::ArchiveFileTableV0> {
public:
    uint16_t GetFlags() const;
    void SetFlags(uint16_t v);
    void SetValues(uint16_t flags, uint32_t afileId, uint64_t afileNumber, uint64_t validOffset, uint64_t creationTime,
                   uint32_t aGroup, uint32_t realmSetNumber, uint32_t imageId);
};

class ArchiveFileTableCursor : public ArchiveFileTableFields<TableCursor<ArchiveFileTableRecV1>> {
public:
    using ArchiveFileTableFields::ArchiveFileTableFields;

    uint32_t GetAfileIdFromAfileIdKey() const;
    uint64_t GetAfileNumberFromAfileRealmSetKey() const;
    uint32_t GetRealmSetNumberFromAfileRealmSetKey() const;
};

class ArchiveFileTable : public RecordTable<ArchiveFileTableRecV1, ArchiveFileTableCursor> {
public:
    ArchiveFileTable();

    ArchiveFileTableCursor SearchByAfileId(uint32_t afileId, TTableComparator comparator);
    ArchiveFileTableCursor ScanByAfileId(TCursorDirection direction);
    ArchiveFileTableCursor SearchByAfileRealmSet(uint64_t afileNumber, uint32_t realmSetNumber,
                                                 TTableComparator comparator);
    ArchiveFileTableCursor ScanByAfileRealmSet(TCursorDirection direction);
};

}  // namespace I2
