/*
 * Describes the three on-disk layouts of the file-system extent table, converts older stored
 * records to the current one, and binds the named fields, key reads and the one remaining index
 * search to the framework. Instead of a chain of steps, each older version has its own upgrade
 * that writes a version-2 record directly. Version 1's fields are version 2's, so only version 0
 * needs its own accessors, through FSExtentTableRecV0.
 */
#include "tables/FSExtentTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

struct V0 {
    // Positions in fields, used by Segment to pick the key fields.
    enum : uint16_t { Spare, Flags, ExtentId, BackupTime, ExtentSize, NodeId, CRC, AfileId, Offset, Id, VersionId };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),      Field("Flags", FIELD_TYPE_UINT16),
        Field("ExtentId", FIELD_TYPE_UINT32),   Field("BackupTime", FIELD_TYPE_UINT64),
        Field("ExtentSize", FIELD_TYPE_UINT32), Field("NodeId", FIELD_TYPE_UINT32),
        Field("CRC", FIELD_TYPE_UINT32),        Field("AfileId", FIELD_TYPE_UINT32),
        Field("Offset", FIELD_TYPE_UINT64),     Field("Id", FIELD_TYPE_UINT64),
        Field("VersionId", FIELD_TYPE_UINT64),
    };
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, Id),
        Segment(fields, VersionId),
        Segment(fields, BackupTime),
    };
    // IdIdx is segs[0], Id, and is unique; VersionIdBackupTimeIdx is segs[1..2], VersionId then
    // BackupTime, and allows duplicates.
    static constexpr IndexDef_t idx[] = {
        Index("IdIdx", segs, 0, 1, UNIQUE),
        Index("VersionIdBackupTimeIdx", segs, 1, 2, DUPLICATES),
    };
};

struct V1 {
    // The field order differs from V0: AfileId now comes before ExtentId, which is 64 bits wide.
    enum : uint16_t { Spare, Flags, AfileId, ExtentId, Offset, VersionId, BackupTime };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),     Field("Flags", FIELD_TYPE_UINT16),
        Field("AfileId", FIELD_TYPE_UINT32),   Field("ExtentId", FIELD_TYPE_UINT64),
        Field("Offset", FIELD_TYPE_UINT64),    Field("VersionId", FIELD_TYPE_UINT64),
        Field("BackupTime", FIELD_TYPE_UINT64),
    };
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, ExtentId),  Segment(fields, AfileId),    Segment(fields, Offset),
        Segment(fields, VersionId), Segment(fields, BackupTime),
    };
    // The unique index spans segs[0..2], which are the extent, archive file and offset; the other
    // index spans segs[3..4].
    static constexpr IndexDef_t idx[] = {
        Index("ExtentIdAfileIdOffsetIdx", segs, 0, 3, UNIQUE),
        Index("VersionIdBackupTimeIdx", segs, 3, 2, DUPLICATES),
    };
};

// Version 1's record without the unique extent index.
struct V2 : V1 {
    // V2 has its own segment list, so the remaining index starts at segment 0; the fields are
    // inherited from V1.
    static constexpr SegmentDef_t segs[] = {Segment(fields, VersionId), Segment(fields, BackupTime)};
    static constexpr IndexDef_t idx[] = {Index("VersionIdBackupTimeIdx", segs, 0, 2, DUPLICATES)};
};
// VersionIdBackupTimeIdx is position 0 in V2::idx, its only index.
enum : uint32_t { VersionIdBackupTimeIdx };

// V0 sums 2+2+4+8+4+4+4+4+8+8+8 = 56 bytes; V2 sums 2+2+4+8+8+8+8 = 40.
static_assert(FixedLength<V0>() == 56 && FixedLength<V2>() == 40);

// The 32-bit extent id widens with zero high bits; size, node, checksum and
// record id are dropped.
int UpgradeFromV0(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    return UpgradeRecord<FSExtentTableRecV0, FSExtentTableRecV2>(
        oldRecord, newRecord, [](const FSExtentTableRecV0& from, FSExtentTableRecV2& to) {
            // Brace initialisation allows only a non-narrowing conversion here; for example,
            // extent id 7 becomes the 64-bit value 7.
            to.SetValues(from.GetFlags(), from.GetAfileId(), uint64_t{from.GetExtentId()}, from.GetOffset(),
                         from.GetVersionId(), from.GetBackupTime());
        });
}

int UpgradeFromV1(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    return UpgradeRecord<FSExtentTableRecV1, FSExtentTableRecV2>(
        oldRecord, newRecord, [](const FSExtentTableRecV1& from, FSExtentTableRecV2& to) {
            // Both sides have the same layout, so each field is copied as it is.
            to.SetValues(from.GetFlags(), from.GetAfileId(), from.GetExtentId(), from.GetOffset(),
                         from.GetVersionId(), from.GetBackupTime());
        });
}

// Both older versions go straight to V2, which has no upgrade because it is the current version.
constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>(UpgradeFromV0), DescribeVersion<V1>(UpgradeFromV1),
                                         DescribeVersion<V2>()};
constexpr TableDefinition kFSExtentTable(kVersions);

}  // namespace

// These accessors are bound to V2's field positions; FSExtentTableRecV1 uses them as well, since
// its bytes match.
TABLE_FIELD(FSExtentTableFields, V2, uint16_t, Flags)
TABLE_FIELD(FSExtentTableFields, V2, uint32_t, AfileId)
TABLE_FIELD(FSExtentTableFields, V2, uint64_t, ExtentId)
TABLE_FIELD(FSExtentTableFields, V2, uint64_t, Offset)
TABLE_FIELD(FSExtentTableFields, V2, uint64_t, VersionId)
TABLE_FIELD(FSExtentTableFields, V2, uint64_t, BackupTime)
template <class B>
void FSExtentTableFields<B>::SetValues(uint16_t flags, uint32_t afileId, uint64_t extentId, uint64_t offset,
                                       uint64_t versionId, uint64_t backupTime) {
    // Values go in V2's order, Flags through BackupTime; Spare is not set.
    this->template Assign<V2>(flags, afileId, extentId, offset, versionId, backupTime);
}

// The members are defined here, so the record and cursor bases are instantiated here; the record
// instantiation also serves FSExtentTableRecV1.
template class FSExtentTableFields<TableRecord<TableVarPart::None>>;
template class FSExtentTableFields<TableCursor<FSExtentTableRecV2>>;

// These accessors are bound to V0's positions, for reading records during UpgradeFromV0.
TABLE_OLD_FIELD(FSExtentTableRecV0, V0, uint16_t, Flags)
TABLE_OLD_FIELD(FSExtentTableRecV0, V0, uint32_t, ExtentId)
TABLE_OLD_FIELD(FSExtentTableRecV0, V0, uint64_t, BackupTime)
TABLE_OLD_FIELD(FSExtentTableRecV0, V0, uint32_t, ExtentSize)
TABLE_OLD_FIELD(FSExtentTableRecV0, V0, uint32_t, NodeId)
TABLE_OLD_FIELD(FSExtentTableRecV0, V0, uint32_t, CRC)
TABLE_OLD_FIELD(FSExtentTableRecV0, V0, uint32_t, AfileId)
TABLE_OLD_FIELD(FSExtentTableRecV0, V0, uint64_t, Offset)
TABLE_OLD_FIELD(FSExtentTableRecV0, V0, uint64_t, Id)
TABLE_OLD_FIELD(FSExtentTableRecV0, V0, uint64_t, VersionId)
void FSExtentTableRecV0::SetValues(uint16_t flags, uint32_t extentId, uint64_t backupTime, uint32_t extentSize,
                                   uint32_t nodeId, uint32_t crc, uint32_t afileId, uint64_t offset, uint64_t id,
                                   uint64_t versionId) {
    Assign<V0>(flags, extentId, backupTime, extentSize, nodeId, crc, afileId, offset, id, versionId);
}

// In this key, segment 0 is VersionId and segment 1 is BackupTime.
uint64_t FSExtentTableCursor::GetVersionIdFromVersionIdBackupTimeKey() const {
    return KeyValue<uint64_t>(VersionIdBackupTimeIdx, 0);
}
uint64_t FSExtentTableCursor::GetBackupTimeFromVersionIdBackupTimeKey() const {
    return KeyValue<uint64_t>(VersionIdBackupTimeIdx, 1);
}

FSExtentTable::FSExtentTable() : RecordTable(kFSExtentTable) {}

FSExtentTableCursor FSExtentTable::SearchByVersionIdBackupTime(uint64_t versionId, uint64_t backupTime,
                                                               TTableComparator comparator) {
    // Key values go in segment order; duplicates are allowed, so more than one record may match.
    return SearchIndex(VersionIdBackupTimeIdx, comparator, {versionId, backupTime});
}
FSExtentTableCursor FSExtentTable::ScanByVersionIdBackupTime(TCursorDirection direction) {
    return ScanIndex(VersionIdBackupTimeIdx, direction);
}

}  // namespace I2
