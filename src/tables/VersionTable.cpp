/*
 * Defines the version table's two on-disk layouts, the upgrade from the older to the newer, and
 * the typed accessors, cursor and table built on them. V1 differs from V0 only by ChangeTime after
 * ModTime. The shared fields are therefore written once, templated on the layout that places them,
 * and only ChangeTime is bound to V1. kVersions lists V0 with UpgradeFromV0 and then V1. Searches
 * and scans pick an index by its number in the enum, which must follow the order of the idx array.
 */
#include "tables/VersionTable.h"

namespace I2 {

namespace TableLayouts {

using namespace TableLayout;

// Version 0: the fields of version 1 without ChangeTime.
struct VersionTableV0 {
    // Each enum value is the position of its field in fields, so the two lists must change
    // together.
    enum : uint16_t {
        Spare,
        IdxFlags,
        NameId,
        BirthImage,
        DeathImage,
        NodeId,
        ParentId,
        VersionId,
        OrderBy,
        AppSize,
        SizeOnDisk,
        ModTime,
        Flags,
        AfileId,
        Offset,
        VersionGuid,
    };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),      Field("IdxFlags", FIELD_TYPE_UINT16),
        Field("NameId", FIELD_TYPE_UINT32),     Field("BirthImage", FIELD_TYPE_UINT32),
        Field("DeathImage", FIELD_TYPE_UINT32), Field("NodeId", FIELD_TYPE_UINT32),
        Field("ParentId", FIELD_TYPE_UINT32),   Field("VersionId", FIELD_TYPE_UINT64),
        Field("OrderBy", FIELD_TYPE_UINT64),    Field("AppSize", FIELD_TYPE_UINT64),
        Field("SizeOnDisk", FIELD_TYPE_UINT64), Field("ModTime", FIELD_TYPE_UINT64),
        Field("Flags", FIELD_TYPE_UINT32),      Field("AfileId", FIELD_TYPE_UINT32),
        Field("Offset", FIELD_TYPE_UINT64),     Field("VersionGuid", FIELD_TYPE_BYTES16),
    };
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, VersionId),
        Segment(fields, NodeId),
        Segment(fields, OrderBy),
        Segment(fields, VersionGuid),
    };
    // NodeOrderByIdx spans segments 1 and 2, ordering keys by NodeId and then OrderBy, and lets a
    // pair repeat; the other two indexes each have one segment and reject duplicates.
    static constexpr IndexDef_t idx[] = {
        Index("VersionIdIdx", segs, 0, 1, UNIQUE),
        Index("NodeOrderByIdx", segs, 1, 2, DUPLICATES),
        Index("VersionGuidIdx", segs, 3, 1, UNIQUE),
    };
};

struct VersionTableV1 {
    enum : uint16_t {
        Spare,
        IdxFlags,
        NameId,
        BirthImage,
        DeathImage,
        NodeId,
        ParentId,
        VersionId,
        OrderBy,
        AppSize,
        SizeOnDisk,
        ModTime,
        // Every field from here on sits one position later than in V0: Flags is 12 in V0 and 13
        // here.
        ChangeTime,
        Flags,
        AfileId,
        Offset,
        VersionGuid,
    };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT16),        Field("IdxFlags", FIELD_TYPE_UINT16),
        Field("NameId", FIELD_TYPE_UINT32),       Field("BirthImage", FIELD_TYPE_UINT32),
        Field("DeathImage", FIELD_TYPE_UINT32),   Field("NodeId", FIELD_TYPE_UINT32),
        Field("ParentId", FIELD_TYPE_UINT32),     Field("VersionId", FIELD_TYPE_UINT64),
        Field("OrderBy", FIELD_TYPE_UINT64),      Field("AppSize", FIELD_TYPE_UINT64),
        Field("SizeOnDisk", FIELD_TYPE_UINT64),   Field("ModTime", FIELD_TYPE_UINT64),
        Field("ChangeTime", FIELD_TYPE_UINT64),   Field("Flags", FIELD_TYPE_UINT32),
        Field("AfileId", FIELD_TYPE_UINT32),      Field("Offset", FIELD_TYPE_UINT64),
        Field("VersionGuid", FIELD_TYPE_BYTES16),
    };
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, VersionId),
        Segment(fields, NodeId),
        Segment(fields, OrderBy),
        Segment(fields, VersionGuid),
    };
    // The segments stand where they stood in version 0, so the indexes are the same.
    static constexpr const auto& idx = VersionTableV0::idx;
};
}  // namespace TableLayouts

namespace {

using V0 = TableLayouts::VersionTableV0;
using V1 = TableLayouts::VersionTableV1;
enum : uint32_t { VersionIdIdx, NodeOrderByIdx, VersionGuidIdx };

// The lengths match the field widths: 2+2+5×4 = 24, five uint64 = 40, two uint32 = 8, Offset 8 and
// the 16-byte GUID make 96, and ChangeTime's 8 bytes make 104.
static_assert(TableLayout::FixedLength<V0>() == 96 && TableLayout::FixedLength<V1>() == 104);

// Version 0 gains ChangeTime 0; the indexes keep their keys.
int UpgradeFromV0(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    // Passes both buffers to UpgradeRecord with the V0 and V1 record types; the lambda maps one
    // record's fields onto the other.
    return UpgradeRecord<VersionTableRecV0, VersionTableRecV1>(
        oldRecord, newRecord, [](const VersionTableRecV0& from, VersionTableRecV1& to) {
            // GetVersionGuid reports the GUID's length here; SetValues takes only the pointer.
            uint64_t guidLength = 0;
            // The arguments follow V1's field order from IdxFlags on, so the literal 0 lands in
            // ChangeTime between ModTime and Flags. Every other value is copied unchanged, so the
            // fields the index segments name keep their values.
            to.SetValues(from.GetIdxFlags(), from.GetNameId(), from.GetBirthImage(), from.GetDeathImage(),
                         from.GetNodeId(), from.GetParentId(), from.GetVersionId(), from.GetOrderBy(),
                         from.GetAppSize(), from.GetSizeOnDisk(), from.GetModTime(), 0, from.GetFlags(),
                         from.GetAfileId(), from.GetOffset(), from.GetVersionGuid(guidLength));
        });
}

// The V0 entry carries UpgradeFromV0, which fills V1 records; V1, the last entry, has no upgrade.
constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>(UpgradeFromV0), DescribeVersion<V1>()};
constexpr TableDefinition kVersionTable(kVersions);

}  // namespace

// The same getter reads NodeId at position 5 in both layouts, while Flags comes from position 12
// in V0 and 13 in V1, taken from the Layout argument.
TABLE_SHARED_FIELD(VersionTableSharedFields, uint16_t, IdxFlags)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint32_t, NameId)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint32_t, BirthImage)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint32_t, DeathImage)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint32_t, NodeId)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint32_t, ParentId)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint64_t, VersionId)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint64_t, OrderBy)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint64_t, AppSize)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint64_t, SizeOnDisk)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint64_t, ModTime)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint32_t, Flags)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint32_t, AfileId)
TABLE_SHARED_FIELD(VersionTableSharedFields, uint64_t, Offset)
TABLE_SHARED_GUID_FIELD(VersionTableSharedFields, VersionGuid)
TABLE_FIELD(VersionTableFields, V1, uint64_t, ChangeTime)

template <class B>
void VersionTableFields<B>::SetValues(uint16_t idxFlags, uint32_t nameId, uint32_t birthImage, uint32_t deathImage,
                                      uint32_t nodeId, uint32_t parentId, uint64_t versionId, uint64_t orderBy,
                                      uint64_t appSize, uint64_t sizeOnDisk, uint64_t modTime, uint64_t changeTime,
                                      uint32_t flags, uint32_t afileId, uint64_t offset, const char* versionGuid) {
    // Writes all sixteen named fields in V1 order; Spare is not among the arguments.
    this->template Assign<V1>(idxFlags, nameId, birthImage, deathImage, nodeId, parentId, versionId, orderBy, appSize,
                              sizeOnDisk, modTime, changeTime, flags, afileId, offset, versionGuid);
}

void VersionTableRecV0::SetValues(uint16_t idxFlags, uint32_t nameId, uint32_t birthImage, uint32_t deathImage,
                                  uint32_t nodeId, uint32_t parentId, uint64_t versionId, uint64_t orderBy,
                                  uint64_t appSize, uint64_t sizeOnDisk, uint64_t modTime, uint32_t flags,
                                  uint32_t afileId, uint64_t offset, const char* versionGuid) {
    // Takes the same values as the V1 setter without changeTime: fifteen values in V0 order.
    Assign<V0>(idxFlags, nameId, birthImage, deathImage, nodeId, parentId, versionId, orderBy, appSize, sizeOnDisk,
               modTime, flags, afileId, offset, versionGuid);
}

// The members are defined only in this file: the V0 shared fields serve VersionTableRecV0, and the
// V1 ones serve the current record and the cursor.
template class VersionTableSharedFields<TableRecord<TableVarPart::None>, V0>;
template class VersionTableSharedFields<TableRecord<TableVarPart::None>, V1>;
template class VersionTableSharedFields<TableCursor<VersionTableRecV1>, V1>;
template class VersionTableFields<TableRecord<TableVarPart::None>>;
template class VersionTableFields<TableCursor<VersionTableRecV1>>;

uint64_t VersionTableCursor::GetVersionIdFromVersionIdKey() const { return KeyValue<uint64_t>(VersionIdIdx, 0); }
// Part 0 of the NodeOrderByIdx key is NodeId and part 1 is OrderBy, in segment order.
uint32_t VersionTableCursor::GetNodeIdFromNodeOrderByKey() const { return KeyValue<uint32_t>(NodeOrderByIdx, 0); }
uint64_t VersionTableCursor::GetOrderByFromNodeOrderByKey() const { return KeyValue<uint64_t>(NodeOrderByIdx, 1); }

VersionTable::VersionTable() : RecordTable(kVersionTable) {}

VersionTableCursor VersionTable::SearchByVersionId(uint64_t versionId, TTableComparator comparator) {
    return SearchIndex(VersionIdIdx, comparator, {versionId});
}
VersionTableCursor VersionTable::ScanByVersionId(TCursorDirection direction) {
    return ScanIndex(VersionIdIdx, direction);
}
VersionTableCursor VersionTable::SearchByNodeOrderBy(uint32_t nodeId, uint64_t orderBy, TTableComparator comparator) {
    // nodeId and orderBy fill NodeOrderByIdx's two segments in that order.
    return SearchIndex(NodeOrderByIdx, comparator, {nodeId, orderBy});
}
VersionTableCursor VersionTable::ScanByNodeOrderBy(TCursorDirection direction) {
    return ScanIndex(NodeOrderByIdx, direction);
}
VersionTableCursor VersionTable::SearchByVersionGuid(const char* guid, uint64_t length, TTableComparator comparator) {
    // The inner braces make one key value from the GUID pointer and its byte length, for the
    // single segment of VersionGuidIdx.
    return SearchIndex(VersionGuidIdx, comparator, {{guid, length}});
}
VersionTableCursor VersionTable::ScanByVersionGuid(TCursorDirection direction) {
    return ScanIndex(VersionGuidIdx, direction);
}

}  // namespace I2
