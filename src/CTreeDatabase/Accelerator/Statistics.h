#pragma once
// How an accelerator's ids spread over its keys: keys are fed one at a time,
// in key order, into at most bucketCount buckets of consecutive keys; the
// record keeps the smallest and largest key, a histogram of id counts and,
// after Consolidate, mean, variance, mode and total.
//
// Use: SetIsNumericKey (if keys are numbers), SetNumberOfKeys, one
// FeedFrequency per key, Consolidate once. SetNumberOfKeys resets only the
// buckets and Consolidate adds to totalIds, so a reused record accumulates.
// No lock: a record belongs to the thread that fills it.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/CKoError.h"

namespace I2 {

class Statistics {
public:
    struct Frequency_t {
        std::string key;  // text, or the decimal value of a numeric key
        uint64_t count = 0;
        uint64_t id = 0;  // an id kept with the key (its largest, for an accelerator walk)
    };

    struct Bucket_t {
        uint64_t sum = 0;        // of the counts fed into the bucket
        uint64_t deviation = 0;  // (sum - mean bucket sum)^2, set by Consolidate
        Frequency_t first;
        Frequency_t last;
    };

    static constexpr uint8_t DEFAULT_BUCKET_COUNT = 100;

    explicit Statistics(uint8_t buckets = DEFAULT_BUCKET_COUNT) : bucketCount(buckets) {}

    // Makes min(n, bucketCount) empty buckets.
    void SetNumberOfKeys(uint64_t n);
    uint64_t GetNumberOfKeys() const { return numberOfKeys; }
    void SetIsNumericKey(bool numeric) { isNumericKey = numeric; }
    // Files one key: a zero-terminated text, or with the numeric switch at
    // least 8 bytes read as a big-endian number. 22 when no keys were
    // announced or there is no bucket to hold the key.
    CKoError FeedFrequency(const char* key, uint64_t count, uint64_t id);
    void Consolidate();

    std::vector<Bucket_t> buckets;
    std::unordered_map<uint64_t, uint32_t> keysPerCount;  // id count -> keys with it
    Frequency_t minFrequency;
    Frequency_t maxFrequency;
    uint64_t keysFed = 0;
    uint64_t numberOfKeys = 0;
    uint64_t mean = 0;
    uint64_t mode = 0;
    uint64_t variance = 0;
    uint64_t totalIds = 0;
    uint8_t bucketCount;
    bool isNumericKey = false;
};

}  // namespace I2
