/*
 * Defines the single layout of the image table and binds its named fields, key reads and two index
 * searches to the framework. There is one version and no upgrade, so records are read and written
 * in that layout as they are. ImageTable passes kImageTable to RecordTable, and the cursor reads
 * key segments by the positions the indexes give.
 */
#include "tables/ImageTable.h"

namespace I2 {

namespace {

using namespace TableLayout;

struct V0 {
    // Positions in fields; Segment selects key fields by them.
    enum : uint16_t { Spare, Type, Flags, ImageId, JobId, StartTime, EndTime, AppGuid, RealmSetNumber };
    static constexpr FieldDef_t fields[] = {
        Field("Spare", FIELD_TYPE_UINT32),     Field("Type", FIELD_TYPE_UINT32),
        Field("Flags", FIELD_TYPE_UINT32),     Field("ImageId", FIELD_TYPE_UINT32),
        Field("JobId", FIELD_TYPE_UINT64),     Field("StartTime", FIELD_TYPE_UINT32),
        Field("EndTime", FIELD_TYPE_UINT32),   Field("AppGuid", FIELD_TYPE_BYTES16),
        Field("RealmSetNumber", FIELD_TYPE_UINT32),
    };
    static constexpr SegmentDef_t segs[] = {
        Segment(fields, ImageId),
        Segment(fields, JobId),
        Segment(fields, RealmSetNumber),
        Segment(fields, Type),
    };
    // ImageIdIdx is segs[0], ImageId, and JobRealmSetNumberTypeIdx is segs[1..3], JobId,
    // RealmSetNumber and Type. Both are unique, so no two images share all three of the second
    // key's values.
    static constexpr IndexDef_t idx[] = {
        Index("ImageIdIdx", segs, 0, 1, UNIQUE),
        Index("JobRealmSetNumberTypeIdx", segs, 1, 3, UNIQUE),
    };
};
// Positions in idx, in that array's order.
enum : uint32_t { ImageIdIdx, JobRealmSetNumberTypeIdx };

// The fields sum to 4+4+4+4+8+4+4+16+4 = 52 bytes.
static_assert(FixedLength<V0>() == 52);

// The only version, with no upgrade.
constexpr TableVersionDef kVersions[] = {DescribeVersion<V0>()};
constexpr TableDefinition kImageTable(kVersions);

}  // namespace

TABLE_FIELD(ImageTableFields, V0, uint32_t, Type)
TABLE_FIELD(ImageTableFields, V0, uint32_t, Flags)
TABLE_FIELD(ImageTableFields, V0, uint32_t, ImageId)
TABLE_FIELD(ImageTableFields, V0, uint64_t, JobId)
TABLE_FIELD(ImageTableFields, V0, uint32_t, StartTime)
TABLE_FIELD(ImageTableFields, V0, uint32_t, EndTime)
TABLE_GUID_FIELD(ImageTableFields, V0, AppGuid)
TABLE_FIELD(ImageTableFields, V0, uint32_t, RealmSetNumber)

template <class B>
void ImageTableFields<B>::SetValues(uint32_t type, uint32_t flags, uint32_t imageId, uint64_t jobId,
                                    uint32_t startTime, uint32_t endTime, const char* appGuid,
                                    uint32_t realmSetNumber) {
    // Values go in V0's order, Type through RealmSetNumber; the 32-bit Spare is not set.
    this->template Assign<V0>(type, flags, imageId, jobId, startTime, endTime, appGuid, realmSetNumber);
}

template class ImageTableFields<TableRecord<TableVarPart::None>>;
template class ImageTableFields<TableCursor<ImageTableRecV0>>;

// KeyValue reads segment n of the current key: ImageId is at 0 of its index, and JobId,
// RealmSetNumber and Type are at 0, 1 and 2 of the other.
uint32_t ImageTableCursor::GetImageIdFromImageIdKey() const { return KeyValue<uint32_t>(ImageIdIdx, 0); }
uint64_t ImageTableCursor::GetJobIdFromJobRealmSetNumberTypeKey() const {
    return KeyValue<uint64_t>(JobRealmSetNumberTypeIdx, 0);
}
uint32_t ImageTableCursor::GetRealmSetNumberFromJobRealmSetNumberTypeKey() const {
    return KeyValue<uint32_t>(JobRealmSetNumberTypeIdx, 1);
}
uint32_t ImageTableCursor::GetTypeFromJobRealmSetNumberTypeKey() const {
    return KeyValue<uint32_t>(JobRealmSetNumberTypeIdx, 2);
}

ImageTable::ImageTable() : RecordTable(kImageTable) {}

ImageTableCursor ImageTable::SearchByImageId(uint32_t imageId, TTableComparator comparator) {
    return SearchIndex(ImageIdIdx, comparator, {imageId});
}
ImageTableCursor ImageTable::ScanByImageId(TCursorDirection direction) { return ScanIndex(ImageIdIdx, direction); }
ImageTableCursor ImageTable::SearchByJobRealmSetNumberType(uint64_t jobId, uint32_t realmSetNumber, uint32_t type,
                                                           TTableComparator comparator) {
    // Key values must follow segment order: job, realm set number, then type.
    return SearchIndex(JobRealmSetNumberTypeIdx, comparator, {jobId, realmSetNumber, type});
}
ImageTableCursor ImageTable::ScanByJobRealmSetNumberType(TCursorDirection direction) {
    return ScanIndex(JobRealmSetNumberTypeIdx, direction);
}

}  // namespace I2
