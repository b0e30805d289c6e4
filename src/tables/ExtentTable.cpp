/*
 * Describes the four on-disk layouts of the extent table, turns a stored record of any older
 * layout into the current one, and maps the table's named fields, key reads and index searches
 * onto the layout framework. Each layout struct gives the field order, key segments and indexes.
 * kVersions pairs each layout with the upgrade that starts from it, and kExtentTable, built from
 * that list, is what ExtentTable hands to RecordTable. An upgrade chains the single-version steps
 * in order, so a version-0 record passes through versions 1 and 2 before it is written as version
 * 3.
 */
#include "tables/ExtentTable.h"

namespace I2 {

namespace TableLayouts {

using namespace TableLayout;

// Later versions append fields; the numbering runs on into them.
struct ExtentTableV0 {
    // Each enumerator is the position of its field in a fields array, and Segment looks fields up
    // by it, so the order must follow the field arrays: Spare is 0 and ExtentCRC is 9.
    enum : uint16_t { Spare, Flags, ExtentId, BackupTime, ExtentSize, AfileId, Offset, Id, CRC, ExtentCRC };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),      Field("Flags", FIELD_TYPE_UINT16),
        Field("ExtentId", FIELD_TYPE_UINT32),   Field("BackupTime", FIELD_TYPE_UINT64),
        Field("ExtentSize", FIELD_TYPE_UINT32), Field("AfileId", FIELD_TYPE_UINT32),
        Field("Offset", FIELD_TYPE_UINT64),     Field("Id", FIELD_TYPE_UINT64),
    };
    // Segment 0 alone keys IdIdx, and segments 1 and 2 together key ExtentIdOrderIdx, as the start
    // and count given to Index show.
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, Id),
        Segment(fields, ExtentId),
        Segment(fields, BackupTime),
    };
    // Index takes a first segment and a count: IdIdx is segs[0], Id, and ExtentIdOrderIdx is
    // segs[1..2], ExtentId then BackupTime. In this layout no two records may share that pair.
    static constexpr IndexDef_t idx[] = {
        Index("IdIdx", segs, 0, 1, UNIQUE),
        Index("ExtentIdOrderIdx", segs, 1, 2, UNIQUE),
    };
};

struct ExtentTableV1 : ExtentTableV0 {
    // The first eight entries are V0's, so the segments inherited from V0, which point into
    // V0::fields, still name the same fields at the same offsets; CRC is appended at position 8.
    static constexpr FieldDef_t fields[] = {
        ExtentTableV0::fields[0], ExtentTableV0::fields[1], ExtentTableV0::fields[2], ExtentTableV0::fields[3],      ExtentTableV0::fields[4],
        ExtentTableV0::fields[5], ExtentTableV0::fields[6], ExtentTableV0::fields[7], Field("CRC", FIELD_TYPE_UINT32),
    };
};

// Derives from V0 rather than V1, so segs and idx still come from V0; V1's nine fields are kept
// and the 16-byte digest becomes position 9.
struct ExtentTableV2 : ExtentTableV0 {
    static constexpr FieldDef_t fields[] = {
        ExtentTableV1::fields[0], ExtentTableV1::fields[1], ExtentTableV1::fields[2], ExtentTableV1::fields[3], ExtentTableV1::fields[4],
        ExtentTableV1::fields[5], ExtentTableV1::fields[6], ExtentTableV1::fields[7], ExtentTableV1::fields[8], Field("ExtentCRC", FIELD_TYPE_BYTES16),
    };
};

// Version 2's record; one extent may hold two records of one backup time.
struct ExtentTableV3 : ExtentTableV2 {
    // The record layout is V2's unchanged; this index list replaces V0's, keeping IdIdx unique and
    // relaxing ExtentIdOrderIdx.
    static constexpr IndexDef_t idx[] = {
        Index("IdIdx", segs, 0, 1, UNIQUE),
        Index("ExtentIdOrderIdx", segs, 1, 2, DUPLICATES),
    };
};
}  // namespace TableLayouts

namespace {

using namespace TableLayout;
using V0 = TableLayouts::ExtentTableV0;
using V1 = TableLayouts::ExtentTableV1;
using V2 = TableLayouts::ExtentTableV2;
using V3 = TableLayouts::ExtentTableV3;
// Positions in V3::idx, which ExtentTable and its cursor search and read; they must follow that
// array's order.
enum : uint32_t { IdIdx, ExtentIdOrderIdx };

// V0 sums 2+2+4+8+4+4+8+8 = 40 bytes; CRC adds 4 for 44, and the digest adds 16 for 60. V3 has
// V2's fields, so its length is also 60.
static_assert(FixedLength<V0>() == 40 && FixedLength<V1>() == 44 && FixedLength<V2>() == 60);

// One version step each: a record of version n becomes one of version n + 1.
int StepFromV0(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    return UpgradeRecord<ExtentTableRecV0, ExtentTableRecV1>(
        oldRecord, newRecord, [](const ExtentTableRecV0& from, ExtentTableRecV1& to) {
            // A version-0 record has no CRC, so the new CRC is written as zero.
            to.SetValues(from.GetFlags(), from.GetExtentId(), from.GetBackupTime(), from.GetExtentSize(),
                         from.GetAfileId(), from.GetOffset(), from.GetId(), 0);
        });
}

int StepFromV1(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    return UpgradeRecord<ExtentTableRecV1, ExtentTableRecV2>(
        oldRecord, newRecord, [](const ExtentTableRecV1& from, ExtentTableRecV2& to) {
            // Sixteen zero bytes fill ExtentCRC, since a version-1 record has no digest to copy.
            static constexpr char kNoDigest[16] = {};
            to.SetValues(from.GetFlags(), from.GetExtentId(), from.GetBackupTime(), from.GetExtentSize(),
                         from.GetAfileId(), from.GetOffset(), from.GetId(), from.GetCRC(), kNoDigest);
        });
}

int StepFromV2(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    return UpgradeRecord<ExtentTableRecV2, ExtentTableRecV3>(
        oldRecord, newRecord, [](const ExtentTableRecV2& from, ExtentTableRecV3& to) {
            // GetExtentCRC reports the digest's length through this out-parameter; the value is
            // not used afterwards.
            uint64_t length = 0;
            // Every field is copied as it is; versions 2 and 3 differ only in their indexes.
            to.SetValues(from.GetFlags(), from.GetExtentId(), from.GetBackupTime(), from.GetExtentSize(),
                         from.GetAfileId(), from.GetOffset(), from.GetId(), from.GetCRC(), from.GetExtentCRC(length));
        });
}

// kSteps[n] turns version n into n + 1, so the array must stay in version order with no gaps.
constexpr TableRecordUpgrade kSteps[] = {StepFromV0, StepFromV1, StepFromV2};
// kFixedLengths[n] is the record size of version n: 40, 44, 60 and 60.
constexpr uint32_t kFixedLengths[] = {FixedLength<V0>(), FixedLength<V1>(), FixedLength<V2>(), FixedLength<V3>()};
// There are three steps, so the current version is 3, the last entry of kVersions.
constexpr uint32_t kCurrent = std::size(kSteps);

// A record buffer between two steps, freed with the call.
struct StepBuffer : ctree_buffer_t {
    StepBuffer() = default;
    StepBuffer(const StepBuffer&) = delete;
    StepBuffer& operator=(const StepBuffer&) = delete;
    // Frees the step's output when UpgradeFrom returns, either on success or on an early failure
    // return.
    ~StepBuffer() { free_8byte_aligned_memory(data); }
};

// The store copies each record once, through one call: every remaining step
// runs here, each on the previous step's output, so that the record written
// is a whole current record whatever version it started from.
template <uint32_t From> int UpgradeFrom(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    // Two buffers are enough because each step reads one and writes the other. For example, from
    // version 0, step 0 writes between[0], step 1 reads it and writes between[1], and step 2 reads
    // that and writes newRecord.
    StepBuffer between[2];
    ctree_buffer_t* in = &oldRecord;
    for (uint32_t version = From; version < kCurrent; ++version) {
        // The last step writes straight into the caller's buffer, so no final copy is needed.
        ctree_buffer_t* out = version + 1 == kCurrent ? &newRecord : &between[version % 2];
        int status = kSteps[version](*in, *out);
        // A failing step stops the chain and its status is returned; later steps do not run.
        if (status != 0) return status;
        // Marks the output as one record of the version just produced, for example 44 bytes after
        // the step from version 0.
        out->used = kFixedLengths[version + 1];
        in = out;
    }
    return 0;
}

// Each older layout carries the upgrade that starts from it; V3 has none, being the current
// version.
constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>(UpgradeFrom<0>), DescribeVersion<V1>(UpgradeFrom<1>),
                                         DescribeVersion<V2>(UpgradeFrom<2>), DescribeVersion<V3>()};
constexpr TableDefinition kExtentTable(kVersions);

}  // namespace

// These accessors are defined once per layout and read each shared field where that layout places
// it; CRC and ExtentCRC are bound to V3 only.
TABLE_SHARED_FIELD(ExtentTableSharedFields, uint16_t, Flags)
TABLE_SHARED_FIELD(ExtentTableSharedFields, uint32_t, ExtentId)
TABLE_SHARED_FIELD(ExtentTableSharedFields, uint64_t, BackupTime)
TABLE_SHARED_FIELD(ExtentTableSharedFields, uint32_t, ExtentSize)
TABLE_SHARED_FIELD(ExtentTableSharedFields, uint32_t, AfileId)
TABLE_SHARED_FIELD(ExtentTableSharedFields, uint64_t, Offset)
TABLE_SHARED_FIELD(ExtentTableSharedFields, uint64_t, Id)
TABLE_FIELD(ExtentTableFields, V3, uint32_t, CRC)
TABLE_GUID_FIELD(ExtentTableFields, V3, ExtentCRC)
template <class B>
void ExtentTableFields<B>::SetValues(uint16_t flags, uint32_t extentId, uint64_t backupTime, uint32_t extentSize,
                                     uint32_t afileId, uint64_t offset, uint64_t id, uint32_t crc,
                                     const char* extentCrc) {
    // Values go in V3's field order, Flags through ExtentCRC; Spare is not among them.
    this->template Assign<V3>(flags, extentId, backupTime, extentSize, afileId, offset, id, crc, extentCrc);
}

// The members are defined only in this file, so every base the header's classes use is
// instantiated here. The record instantiation of ExtentTableFields also serves ExtentTableRecV2,
// whose base is the same.
template class ExtentTableSharedFields<TableRecord<TableVarPart::None>, V0>;
template class ExtentTableSharedFields<TableRecord<TableVarPart::None>, V1>;
template class ExtentTableSharedFields<TableRecord<TableVarPart::None>, V3>;
template class ExtentTableSharedFields<TableCursor<ExtentTableRecV3>, V3>;
template class ExtentTableFields<TableRecord<TableVarPart::None>>;
template class ExtentTableFields<TableCursor<ExtentTableRecV3>>;

void ExtentTableRecV0::SetValues(uint16_t flags, uint32_t extentId, uint64_t backupTime, uint32_t extentSize,
                                 uint32_t afileId, uint64_t offset, uint64_t id) {
    Assign<V0>(flags, extentId, backupTime, extentSize, afileId, offset, id);
}

TABLE_OLD_FIELD(ExtentTableRecV1, V1, uint32_t, CRC)
void ExtentTableRecV1::SetValues(uint16_t flags, uint32_t extentId, uint64_t backupTime, uint32_t extentSize,
                                 uint32_t afileId, uint64_t offset, uint64_t id, uint32_t crc) {
    Assign<V1>(flags, extentId, backupTime, extentSize, afileId, offset, id, crc);
}

// KeyValue reads a segment of the cursor's current key by index and position: IdIdx has Id at 0,
// and ExtentIdOrderIdx has ExtentId at 0 and BackupTime at 1.
uint64_t ExtentTableCursor::GetIdFromIdKey() const { return KeyValue<uint64_t>(IdIdx, 0); }
uint32_t ExtentTableCursor::GetExtentIdFromExtentIdOrderKey() const { return KeyValue<uint32_t>(ExtentIdOrderIdx, 0); }
uint64_t ExtentTableCursor::GetBackupTimeFromExtentIdOrderKey() const {
    return KeyValue<uint64_t>(ExtentIdOrderIdx, 1);
}

ExtentTable::ExtentTable() : RecordTable(kExtentTable) {}

ExtentTableCursor ExtentTable::SearchById(uint64_t id, TTableComparator comparator) {
    return SearchIndex(IdIdx, comparator, {id});
}
// A scan walks the whole index in the direction given.
ExtentTableCursor ExtentTable::ScanById(TCursorDirection direction) { return ScanIndex(IdIdx, direction); }
ExtentTableCursor ExtentTable::SearchByExtentIdOrder(uint32_t extentId, uint64_t backupTime,
                                                     TTableComparator comparator) {
    // Key values go in segment order; since ExtentIdOrderIdx takes duplicates, one pair may match
    // more than one record.
    return SearchIndex(ExtentIdOrderIdx, comparator, {extentId, backupTime});
}
ExtentTableCursor ExtentTable::ScanByExtentIdOrder(TCursorDirection direction) {
    return ScanIndex(ExtentIdOrderIdx, direction);
}

}  // namespace I2
