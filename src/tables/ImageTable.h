#pragma once
// One record per backup job ("image") the database has indexed: the dense
// image id every other table stores, the host's job id, realm set and job
// type, the job's times, its application GUID and its flags.
#include "tables/TableFramework.h"

namespace I2 {

// The named fields of the image record; shared by the layout and the cursor.
template <class Base> class ImageTableFields : public Base {
public:
    using Base::Base;

    uint32_t GetType() const;
    uint32_t GetFlags() const;
    uint32_t GetImageId() const;
    uint64_t GetJobId() const;
    uint32_t GetStartTime() const;
    uint32_t GetEndTime() const;
    const char* GetAppGuid(uint64_t& length) const;
    uint32_t GetRealmSetNumber() const;
    void SetType(uint32_t v);
    void SetFlags(uint32_t v);
    void SetImageId(uint32_t v);
    void SetJobId(uint64_t v);
    void SetStartTime(uint32_t v);
    void SetEndTime(uint32_t v);
    void SetAppGuid(const char* guid);
    void SetRealmSetNumber(uint32_t v);
    void SetValues(uint32_t type, uint32_t flags, uint32_t imageId, uint64_t jobId, uint32_t startTime,
                   uint32_t endTime, const char* appGuid, uint32_t realmSetNumber);
};

class ImageTableRecV0 : public ImageTableFields<TableRecord<TableVarPart::None>> {};

class ImageTableCursor : public ImageTableFields<TableCursor<ImageTableRecV0>> {
public:
    using ImageTableFields::ImageTableFields;

    uint32_t GetImageIdFromImageIdKey() const;
    uint64_t GetJobIdFromJobRealmSetNumberTypeKey() const;
    uint32_t GetRealmSetNumberFromJobRealmSetNumberTypeKey() const;
    uint32_t GetTypeFromJobRealmSetNumberTypeKey() const;
};

class ImageTable : public RecordTable<ImageTableRecV0, ImageTableCursor> {
public:
    ImageTable();

    ImageTableCursor SearchByImageId(uint32_t imageId, TTableComparator comparator);
    ImageTableCursor ScanByImageId(TCursorDirection direction);
    ImageTableCursor SearchByJobRealmSetNumberType(uint64_t jobId, uint32_t realmSetNumber, uint32_t type,
                                                   TTableComparator comparator);
    ImageTableCursor ScanByJobRealmSetNumberType(TCursorDirection direction);
};

}  // namespace I2
