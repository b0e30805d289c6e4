/*
 * Resets the archive-file and job selection answers to empty: cleared bitmaps, zeroed ratios and
 * emptied maps. Also tests whether an image cursor matches a request's job filter by job id, realm
 * set and, when type1Only is set, Type bit TYPE_1.
 */
#include "CTreeDatabase/CommonView/CommonViewTypes.h"

#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "tables/ImageTable.h"

namespace I2 {

void AfileFilter::reset() {
    validAfiles.reset(0);
    selectedRatio = 0.0f;
    otherRatio = 0.0f;
    snapAfiles.clear();
    imageAfiles.clear();
}

void ImageFilter::reset() {
    validImages.reset(0);
    imagesEndedBeforeFrom.reset(0);
    hostImages.reset(0);
    imageGuids.clear();
    latestJobs.clear();
}

bool JobIdFilter::IsImgInFilter(ImageTableCursor& image) const {
    if (image.GetJobId() != jobId) return false;
    if (image.GetRealmSetNumber() != realmSetNumber) return false;
    if (type1Only && (image.GetType() & ImageType::TYPE_1) == 0) return false;
    return true;
}

}  // namespace I2
