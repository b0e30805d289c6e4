#include "CTreeDatabase/Accelerator/Statistics.h"

#include <algorithm>
#include <cstring>

#include "Utils/ByteOrder.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

void Statistics::SetNumberOfKeys(uint64_t n) {
    numberOfKeys = n;
    buckets.clear();
    buckets.resize(static_cast<size_t>(std::min<uint64_t>(n, bucketCount)));
}

CKoError Statistics::FeedFrequency(const char* key, uint64_t count, uint64_t id) {
    if (numberOfKeys == 0)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Invalid number of entries");
    if (buckets.empty())
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "No bucket to count keys in (bucket count %u)", bucketCount);

    Frequency_t record;
    if (isNumericKey) {
        uint64_t value = 0;
        netorder_bytes_to_host_value(key, value);
        record.key = std::to_string(value);
    } else {
        record.key = key;
    }
    record.count = count;
    record.id = id;

    // Computed in this order in double precision, so that keys split over the
    // buckets the same way on every run. More keys than announced (a term
    // index that outgrew its records) all go to the last bucket.
    auto index = static_cast<size_t>(static_cast<double>(keysFed) / static_cast<double>(numberOfKeys) *
                                     static_cast<double>(buckets.size()));
    index = std::min(index, buckets.size() - 1);
    Bucket_t& bucket = buckets[index];
    bucket.sum += count;
    if (bucket.first.key.empty())
        bucket.first = record;
    bucket.last = record;

    // The first key sets both ends: a fresh record's minimum (count 0) would
    // otherwise never be replaced.
    if (keysFed == 0 || minFrequency.count > count)
        minFrequency = record;
    if (keysFed == 0 || maxFrequency.count < count)
        maxFrequency = record;
    ++keysPerCount[count];
    ++keysFed;
    return CKoError::Success();
}

void Statistics::Consolidate() {
    if (numberOfKeys == 0 || buckets.empty())
        return;
    const auto keys = static_cast<double>(numberOfKeys);
    const auto bucketTotal = static_cast<double>(buckets.size());
    double meanPerKey = 0;
    double meanPerBucket = 0;
    for (const Bucket_t& b : buckets) {
        meanPerKey += static_cast<double>(b.sum) / keys;
        meanPerBucket += static_cast<double>(b.sum) / bucketTotal;
        totalIds += b.sum;
    }
    mean = static_cast<uint64_t>(meanPerKey);

    double varianceSum = 0;
    for (Bucket_t& b : buckets) {
        const double fromKeyMean = static_cast<double>(b.sum) - meanPerKey;
        varianceSum += fromKeyMean * fromKeyMean / keys;
        const double fromBucketMean = static_cast<double>(b.sum) - meanPerBucket;
        b.deviation = static_cast<uint64_t>(fromBucketMean * fromBucketMean);
    }
    variance = static_cast<uint64_t>(varianceSum);

    uint32_t most = 0;
    for (const auto& [count, keysWithIt] : keysPerCount) {
        if (keysWithIt > most) {
            most = keysWithIt;
            mode = count;
        }
    }
}

}  // namespace I2
