#pragma once
// One record per version of a file or folder of the file-system view: who the
// item is, which jobs added and deleted it, its sizes, times and flags, where
// its data lies and its version GUID. On-disk version 1 added ChangeTime.
#include "tables/TableFramework.h"

namespace I2 {

namespace TableLayouts {
struct VersionTableV0;
struct VersionTableV1;
}  // namespace TableLayouts

// The fields both on-disk layouts have, at the places Layout gives them.
template <class Base, class Layout> class VersionTableSharedFields : public Base {
public:
    using Base::Base;

    uint16_t GetIdxFlags() const;
    uint32_t GetNameId() const;
    uint32_t GetBirthImage() const;
    uint32_t GetDeathImage() const;
    uint32_t GetNodeId() const;
    uint32_t GetParentId() const;
    uint64_t GetVersionId() const;
    uint64_t GetOrderBy() const;
    uint64_t GetAppSize() const;
    uint64_t GetSizeOnDisk() const;
    uint64_t GetModTime() const;
    uint32_t GetFlags() const;
    uint32_t GetAfileId() const;
    uint64_t GetOffset() const;
    const char* GetVersionGuid(uint64_t& length) const;

    void SetIdxFlags(uint16_t v);
    void SetNameId(uint32_t v);
    void SetBirthImage(uint32_t v);
    void SetDeathImage(uint32_t v);
    void SetNodeId(uint32_t v);
    void SetParentId(uint32_t v);
    void SetVersionId(uint64_t v);
    void SetOrderBy(uint64_t v);
    void SetAppSize(uint64_t v);
    void SetSizeOnDisk(uint64_t v);
    void SetModTime(uint64_t v);
    void SetFlags(uint32_t v);
    void SetAfileId(uint32_t v);
    void SetOffset(uint64_t v);
    void SetVersionGuid(const char* guid);
};

// The named fields of the current layout; shared by the layout and the cursor.
template <class Base> class VersionTableFields : public VersionTableSharedFields<Base, TableLayouts::VersionTableV1> {
public:
    using VersionTableSharedFields<Base, TableLayouts::VersionTableV1>::VersionTableSharedFields;

    uint64_t GetChangeTime() const;
    void SetChangeTime(uint64_t v);
    void SetValues(uint16_t idxFlags, uint32_t nameId, uint32_t birthImage, uint32_t deathImage, uint32_t nodeId,
                   uint32_t parentId, uint64_t versionId, uint64_t orderBy, uint64_t appSize, uint64_t sizeOnDisk,
                   uint64_t modTime, uint64_t changeTime, uint32_t flags, uint32_t afileId, uint64_t offset,
                   const char* versionGuid);
};

class VersionTableRecV1 : public VersionTableFields<TableRecord<TableVarPart::None>> {};

// The layout before ChangeTime; only the upgrade uses it.
class VersionTableRecV0
    : public VersionTableSharedFields<TableRecord<TableVarPart::None>, TableLayouts::VersionTableV0> {
public:
    void SetValues(uint16_t idxFlags, uint32_t nameId, uint32_t birthImage, uint32_t deathImage, uint32_t nodeId,
                   uint32_t parentId, uint64_t versionId, uint64_t orderBy, uint64_t appSize, uint64_t sizeOnDisk,
                   uint64_t modTime, uint32_t flags, uint32_t afileId, uint64_t offset, const char* versionGuid);
};

class VersionTableCursor final : public VersionTableFields<TableCursor<VersionTableRecV1>> {
public:
    using VersionTableFields::VersionTableFields;

    uint64_t GetVersionIdFromVersionIdKey() const;
    uint32_t GetNodeIdFromNodeOrderByKey() const;
    uint64_t GetOrderByFromNodeOrderByKey() const;
};

class VersionTable : public RecordTable<VersionTableRecV1, VersionTableCursor> {
public:
    VersionTable();

    VersionTableCursor SearchByVersionId(uint64_t versionId, TTableComparator comparator);
    VersionTableCursor ScanByVersionId(TCursorDirection direction);
    VersionTableCursor SearchByNodeOrderBy(uint32_t nodeId, uint64_t orderBy, TTableComparator comparator);
    VersionTableCursor ScanByNodeOrderBy(TCursorDirection direction);
    VersionTableCursor SearchByVersionGuid(const char* guid, uint64_t length, TTableComparator comparator);
    VersionTableCursor ScanByVersionGuid(TCursorDirection direction);
};

}  // namespace I2
