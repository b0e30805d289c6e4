#pragma once
// The extents of the extent view (block-level backups): extent ExtentId of
// size ExtentSize, backed up at BackupTime (stored as its complement, so that
// the records of one extent run from the newest backup to the oldest), lies in
// archive file AfileId at Offset, with its checksum, its digest, its flags and
// a record id unique in the table. Each on-disk version extends the one before
// at its end: 1 added CRC, 2 added ExtentCRC, and 3 lets one extent hold two
// records of the same backup time.
#include "tables/TableFramework.h"

namespace I2 {

namespace TableLayouts {
struct ExtentTableV0;
struct ExtentTableV1;
struct ExtentTableV3;
}  // namespace TableLayouts

// The fields every on-disk layout has, at the places Layout gives them.
template <class Base, class Layout> class ExtentTableSharedFields : public Base {
public:
    using Base::Base;

    uint16_t GetFlags() const;
    uint32_t GetExtentId() const;
    uint64_t GetBackupTime() const;
    uint32_t GetExtentSize() const;
    uint32_t GetAfileId() const;
    uint64_t GetOffset() const;
    uint64_t GetId() const;
    void SetFlags(uint16_t v);
    void SetExtentId(uint32_t v);
    void SetBackupTime(uint64_t v);
    void SetExtentSize(uint32_t v);
    void SetAfileId(uint32_t v);
    void SetOffset(uint64_t v);
    void SetId(uint64_t v);
};

// The named fields of the current layout; shared by the layouts and the cursor.
template <class Base> class ExtentTableFields : public ExtentTableSharedFields<Base, TableLayouts::ExtentTableV3> {
public:
    using ExtentTableSharedFields<Base, TableLayouts::ExtentTableV3>::ExtentTableSharedFields;

    uint32_t GetCRC() const;
    const char* GetExtentCRC(uint64_t& length) const;
    void SetCRC(uint32_t v);
    void SetExtentCRC(const char* digest);
    void SetValues(uint16_t flags, uint32_t extentId, uint64_t backupTime, uint32_t extentSize, uint32_t afileId,
                   uint64_t offset, uint64_t id, uint32_t crc, const char* extentCrc);
};

class ExtentTableRecV3 : public ExtentTableFields<TableRecord<TableVarPart::None>> {};

// Version 2 records are byte for byte those of version 3.
class ExtentTableRecV2 : public ExtentTableFields<TableRecord<TableVarPart::None>> {};

// The layouts of versions 0 and 1; only the upgrade uses them.
class ExtentTableRecV0 : public ExtentTableSharedFields<TableRecord<TableVarPart::None>, TableLayouts::ExtentTableV0> {
public:
    void SetValues(uint16_t flags, uint32_t extentId, uint64_t backupTime, uint32_t extentSize, uint32_t afileId,
                   uint64_t offset, uint64_t id);
};
class ExtentTableRecV1 : public ExtentTableSharedFields<TableRecord<TableVarPart::None>, TableLayouts::ExtentTableV1> {
public:
    uint32_t GetCRC() const;
    void SetCRC(uint32_t v);
    void SetValues(uint16_t flags, uint32_t extentId, uint64_t backupTime, uint32_t extentSize, uint32_t afileId,
                   uint64_t offset, uint64_t id, uint32_t crc);
};

class ExtentTableCursor : public ExtentTableFields<TableCursor<ExtentTableRecV3>> {
public:
    using ExtentTableFields::ExtentTableFields;

    uint64_t GetIdFromIdKey() const;
    uint32_t GetExtentIdFromExtentIdOrderKey() const;
    uint64_t GetBackupTimeFromExtentIdOrderKey() const;
};

class ExtentTable : public RecordTable<ExtentTableRecV3, ExtentTableCursor> {
public:
    ExtentTable();

    ExtentTableCursor SearchById(uint64_t id, TTableComparator comparator);
    ExtentTableCursor ScanById(TCursorDirection direction);
    // backupTime is the stored value: the complement of the real time.
    ExtentTableCursor SearchByExtentIdOrder(uint32_t extentId, uint64_t backupTime, TTableComparator comparator);
    ExtentTableCursor ScanByExtentIdOrder(TCursorDirection direction);
};

}  // namespace I2
