#pragma once
// The block extents of file versions in the file-system view: extent ExtentId
// of version VersionId, backed up at BackupTime, lies in archive file AfileId
// at Offset. Version 1 widened the extent id and dropped the size, node,
// checksum and record id of version 0; version 2 dropped the unique index on
// (extent, archive file, offset).
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the current layout; shared by the layouts and the cursor.
template <class Base> class FSExtentTableFields : public Base {
public:
    using Base::Base;

    uint16_t GetFlags() const;
    uint32_t GetAfileId() const;
    // Holds only the low 32 bits of an item's extent id, as version 0 did.
    uint64_t GetExtentId() const;
    uint64_t GetOffset() const;
    uint64_t GetVersionId() const;
    uint64_t GetBackupTime() const;
    void SetFlags(uint16_t v);
    void SetAfileId(uint32_t v);
    void SetExtentId(uint64_t v);
    void SetOffset(uint64_t v);
    void SetVersionId(uint64_t v);
    void SetBackupTime(uint64_t v);
    void SetValues(uint16_t flags, uint32_t afileId, uint64_t extentId, uint64_t offset, uint64_t versionId,
                   uint64_t backupTime);
};

class FSExtentTableRecV2 : public FSExtentTableFields<TableRecord<TableVarPart::None>> {};

// Version 1 records are byte for byte those of version 2; only the upgrade
// uses this class.
class FSExtentTableRecV1 : public FSExtentTableFields<TableRecord<TableVarPart::None>> {};

// The layout of version 0; only the upgrade uses it.
class FSExtentTableRecV0 : public TableRecord<TableVarPart::None> {
public:
    uint16_t GetFlags() const;
    uint32_t GetExtentId() const;
    uint64_t GetBackupTime() const;
    uint32_t GetExtentSize() const;
    uint32_t GetNodeId() const;
    uint32_t GetCRC() const;
    uint32_t GetAfileId() const;
    uint64_t GetOffset() const;
    uint64_t GetId() const;
    uint64_t GetVersionId() const;
    void SetFlags(uint16_t v);
    void SetExtentId(uint32_t v);
    void SetBackupTime(uint64_t v);
    void SetExtentSize(uint32_t v);
    void SetNodeId(uint32_t v);
    void SetCRC(uint32_t v);
    void SetAfileId(uint32_t v);
    void SetOffset(uint64_t v);
    void SetId(uint64_t v);
    void SetVersionId(uint64_t v);
    void SetValues(uint16_t flags, uint32_t extentId, uint64_t backupTime, uint32_t extentSize, uint32_t nodeId,
                   uint32_t crc, uint32_t afileId, uint64_t offset, uint64_t id, uint64_t versionId);
};

class FSExtentTableCursor : public FSExtentTableFields<TableCursor<FSExtentTableRecV2>> {
public:
    using FSExtentTableFields::FSExtentTableFields;

    uint64_t GetVersionIdFromVersionIdBackupTimeKey() const;
    uint64_t GetBackupTimeFromVersionIdBackupTimeKey() const;
};

class FSExtentTable : public RecordTable<FSExtentTableRecV2, FSExtentTableCursor> {
public:
    FSExtentTable();

    FSExtentTableCursor SearchByVersionIdBackupTime(uint64_t versionId, uint64_t backupTime,
                                                    TTableComparator comparator);
    FSExtentTableCursor ScanByVersionIdBackupTime(TCursorDirection direction);
};

}  // namespace I2
