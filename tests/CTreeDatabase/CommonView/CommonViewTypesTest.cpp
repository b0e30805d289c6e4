// The job view's filters and value records.
#include "CTreeDatabase/CommonView/CommonViewTypes.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "tables/ImageTable.h"

namespace I2 {
namespace {

// Filling every field and then calling reset() shows what reset restores: the test expects a
// bitmap of max size 0 to report any id, here 7, as set, so a reset filter admits every id, while
// both ratios return to 0 and both maps are emptied.
TEST(CommonViewTypesTest, ResetFiltersAdmitEveryId) {
    AfileFilter afiles;
    afiles.validAfiles.reset(10);
    afiles.validAfiles.setId(3);
    afiles.selectedRatio = 0.5f;
    afiles.otherRatio = 0.25f;
    const char guid[16] = {1};
    afiles.snapAfiles.emplace(3, SnapAfileInfo(100, guid));
    afiles.imageAfiles[1] = {3, 2};
    afiles.reset();
    EXPECT_EQ(0u, afiles.validAfiles.getMaxSize());
    EXPECT_TRUE(afiles.validAfiles.isIdSet(7));
    EXPECT_EQ(0.0f, afiles.selectedRatio);
    EXPECT_EQ(0.0f, afiles.otherRatio);
    EXPECT_TRUE(afiles.snapAfiles.empty());
    EXPECT_TRUE(afiles.imageAfiles.empty());

    ImageFilter images;
    images.validImages.reset(4);
    images.imagesEndedBeforeFrom.reset(4);
    images.hostImages.reset(4);
    images.imageGuids.emplace(1, BinGuidStr_t(guid));
    images.latestJobs[BinGuidStr_t(guid)].jobId = 9;
    images.reset();
    // The three image bitmaps follow the same rule after reset: size 0, and every id, here 3,
    // reported as set.
    for (const Utils::BitMappedValue* b : {&images.validImages, &images.imagesEndedBeforeFrom, &images.hostImages}) {
        EXPECT_EQ(0u, b->getMaxSize());
        EXPECT_TRUE(b->isIdSet(3));
    }
    EXPECT_TRUE(images.imageGuids.empty());
    EXPECT_TRUE(images.latestJobs.empty());
}

// Each case changes one input: the job id and the realm set must both equal the filter's, and the
// image's 0x1 type bit decides only when type1Only is set.
TEST(CommonViewTypesTest, JobIdFilterTestsJobRealmSetAndTypeBitInOrder) {
    I2::Test::TempDir dir;
    ImageTable table;
    ASSERT_EQ(0, table.Create(dir.file("ImageTable"), TTableAccessWrite));
    const char guid[16] = {};
    // Image 1 carries type bits 0x1 and 0x2 and image 2 only 0x2; both share job 500 and realm set
    // 7, so only the type bit tells them apart.
    table.GetWriter()->SetValues(0x1 | 0x2, 0, 1, 500, 0, 0, guid, 7);
    ASSERT_EQ(0, table.AddRecord());
    table.GetWriter()->SetValues(0x2, 0, 2, 500, 0, 0, guid, 7);
    ASSERT_EQ(0, table.AddRecord());

    struct Case {
        const char* name;
        uint32_t imageId;
        JobIdFilter filter;
        bool in;
    };
    const Case cases[] = {
        {"same job and realm set", 2, {500, 7, false}, true},
        {"other job", 2, {501, 7, false}, false},
        {"other realm set", 2, {500, 8, false}, false},
        {"type1Only, bit 0x1 set", 1, {500, 7, true}, true},
        {"type1Only, bit 0x1 clear", 2, {500, 7, true}, false},
        {"Type ignored without type1Only", 1, {500, 7, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageTableCursor image = table.SearchByImageId(c.imageId, TTableEqual);
        ASSERT_TRUE(image.IsOK());
        EXPECT_EQ(c.in, c.filter.IsImgInFilter(image));
    }
    table.Close();
}

// A copy and an assigned value each get their own details: changing the job id of one and the
// start time of the other leaves the source at job 11 with no start time.
TEST(CommonViewTypesTest, BlockLevelInfoCopiesOwnTheirDetails) {
    Kel::SnapJobDetails details;
    details.set_job_id(11);
    details.set_backup_level(2);
    blocklevel_info_t source(4, details);
    blocklevel_info_t copy(source);
    copy.details.set_job_id(12);
    blocklevel_info_t assigned;
    assigned = source;
    assigned.details.set_start_time(99);
    EXPECT_EQ(4u, copy.imageId);
    EXPECT_EQ(4u, assigned.imageId);
    EXPECT_EQ(11u, source.details.job_id());
    EXPECT_FALSE(source.details.has_start_time());
    EXPECT_EQ(2u, copy.details.backup_level());
}

}  // namespace
}  // namespace I2
