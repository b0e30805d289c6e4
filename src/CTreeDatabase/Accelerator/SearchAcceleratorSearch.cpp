// Searches by key: the write cache's part, and the exact and multi-key
// searches of the files.
#include <algorithm>
#include <cstring>

#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "platform/base/FixedWidth.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

namespace {

const char* const ONE_KEY_MESSAGE = "Header corrupted in DocOffset file at offset [%lld], Accelerator Version %d";
const char* const KEY_LIST_MESSAGE = "Header corrupted in DocOffset file at offset [%lld], Accelerator Versoin [%d]";

// Adds the ids of the key whose record is at `at`.
CKoError FetchKey(AccelSearch::ReadSession& files, int64_t at, const char* message, ResultSet& result) {
    DocIdOffsetRec record;
    CKoError err = files.ReadRecord(at, message, record);
    if (!err.IsError())
        err = files.FetchChain(static_cast<int64_t>(record.m_newestBlock), result);
    return err.Push(FX_LOC);
}

// The image of a key given as bytes: cut to the key length, zero-filled.
// Lower-casing folds A-Z only, as the tokenizer does: the locale never
// changes which key is meant.
std::string ByteImage(const std::string& key, uint32_t keyLength, bool lowerCase) {
    std::string image = key.substr(0, keyLength);
    image.resize(keyLength, '\0');
    if (lowerCase) {
        for (char& c : image) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return image;
}

// The write cache's ids of a key given as its image, found the way the key's
// kind is cached: text by its token, numbers by their value, prefixed keys
// by their bytes.
CKoError SearchImageInCache(SearchAccelerator& accel, const std::string& image, ResultSet& result) {
    switch (accel.GetType()) {
    case ACCEL_TEXT_TOKENS:
        return accel.SearchTokenInCache(std::string(image.c_str()), result);
    case ACCEL_NUMERIC_IDS:
    case ACCEL_BUCKETED_NUMBERS:
        if (image.size() < sizeof(uint64_t))
            return CKoError::Success();  // no such key can be cached
        return accel.SearchInCache(GetBE64(image.data()), result);
    default:
        return accel.SearchPrefixTokenInCache(image.data(), result);
    }
}

// A small request is looked up key by key; one larger than a tenth of the
// stored keys is merged with a single walk over the index.
bool UsePerKeyLookups(uint64_t requested, uint32_t stored) {
    return stored == 0 || requested * 10 <= stored;
}

// The numeric vector search, with or without the missing-key list. Every
// key is found before the first chain is read.
CKoError FindNumericKeys(AccelSearch::ReadSession& files, const std::vector<uint64_t>& keys,
                         std::vector<int64_t>& chains, std::vector<uint64_t>* missing) {
    DocIdOffsetRec record;
    auto take = [&](uint64_t key, int64_t at) {
        CKoError err = files.ReadRecord(at, AccelSearch::RECORD_MESSAGE, record);
        if (err.IsError())
            return err.Push(FX_LOC);
        if (missing != nullptr && record.m_totalIds == 0)
            missing->push_back(key);
        chains.push_back(static_cast<int64_t>(record.m_newestBlock));
        return CKoError::Success();
    };

    if (UsePerKeyLookups(keys.size(), files.NumKeys())) {
        for (uint64_t key : keys) {
            char image[8];
            host_value_to_netorder_bytes(key, image);
            int64_t at = 0;
            CKoError err = files.FindKey(image, at);
            if (!err.IsError() && at != 0)
                err = take(key, at);
            if (err.IsError())
                return err.Push(FX_LOC);
            if (at == 0 && missing != nullptr)
                missing->push_back(key);
        }
        return CKoError::Success();
    }

    char image[8 + 1] = {};
    size_t next = 0;
    CKoError err = files.WalkKeys(image, nullptr, true, [&](const char* key, int64_t at, bool& more) {
        uint64_t stored = 0;
        netorder_bytes_to_host_value(key, stored);
        for (; next < keys.size() && keys[next] < stored; ++next) {
            if (missing != nullptr)
                missing->push_back(keys[next]);
        }
        // A key requested twice is taken twice, as the lookups would.
        for (; next < keys.size() && keys[next] == stored; ++next) {
            CKoError step = take(stored, at);
            if (step.IsError())
                return step.Push(FX_LOC);
        }
        more = next < keys.size();
        return CKoError::Success();
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    // Past the end of the index: whatever was not reached is not on disk.
    if (missing != nullptr)
        missing->insert(missing->end(), keys.begin() + static_cast<std::ptrdiff_t>(next), keys.end());
    return CKoError::Success();
}

// The numeric vector searches, with or without the missing-key list.
CKoError SearchNumericKeys(SearchAccelerator& accel, const Utils::DbgLogger& log, std::vector<uint64_t>& keys,
                           ResultSet& result, std::vector<uint64_t>* missing) {
    std::sort(keys.begin(), keys.end());
    CKoError err = AccelSearch::RequireKeyLength(accel, 8, "A numeric search");
    if (err.IsError())
        return err.Push(FX_LOC);
    err = accel.SearchInCache(keys, result);
    if (err.IsError())
        AccelSearch::LogCacheError(log, __PRETTY_FUNCTION__, err);

    AccelSearch::ReadSession files(accel);
    err = files.Open();
    std::vector<int64_t> chains;
    if (!err.IsError())
        err = FindNumericKeys(files, keys, chains, missing);
    if (!err.IsError())
        err = files.FetchChains(chains, result);
    return err.Push(FX_LOC);
}

}  // namespace

CKoError SearchAccelerator::SearchTokenInCache(const std::string& token, ResultSet& result) {
    CKoError err = m_termMap.SearchToken(compute_hash(token), token.c_str(), result);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::SearchPrefixTokenInCache(const char* key, ResultSet& result) {
    CKoError err = m_termMap.SearchPrefixToken(compute_hash(key, m_keyLength), key, result);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::SearchInCache(std::vector<uint64_t>& keys, ResultSet& result) {
    CKoError err = m_termMap.Search(keys, result);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::SearchInCache(ResultSet& keys, ResultSet& result) {
    CKoError err = m_termMap.Search(keys, result);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::SearchInCache(uint64_t key, ResultSet& result) {
    std::vector<uint64_t> keys{key};
    CKoError err = SearchInCache(keys, result);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::PatternSearchInCache(const std::string& pattern, char delimiter, ResultSet& result) {
    CKoError err = m_termMap.PatternSearch(pattern, delimiter, result);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::RangeSearchInCache(const uint64_t& low, bool lowPartial, const uint64_t& high,
                                               bool highPartial, ResultSet& exact, ResultSet& boundary) {
    CKoError err = m_termMap.RangeSearch(low, lowPartial, high, highPartial, exact, boundary);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::Search(const std::string& key, ResultSet& result) {
    if (key.empty())
        return CKoError::Success();
    // A binary key shorter than the key length would be read past its end.
    if (m_type != ACCEL_TEXT_TOKENS && key.size() < m_keyLength)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Key of [%zu] bytes is shorter than the [%u] of accelerator [%s]",
                                       key.size(), m_keyLength, m_name.c_str());
    CKoError err = m_type == ACCEL_TEXT_TOKENS ? SearchTokenInCache(key, result)
                                               : SearchImageInCache(*this, key, result);
    if (err.IsError())
        AccelSearch::LogCacheError(m_log, __PRETTY_FUNCTION__, err);

    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    const std::string image = ByteImage(key, m_keyLength, false);
    int64_t at = 0;
    err = files.FindKey(image.data(), at);
    if (!err.IsError() && at != 0)
        err = FetchKey(files, at, ONE_KEY_MESSAGE, result);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::Search(const std::vector<std::string>& keys, ResultSet& result) {
    // The write cache first, key by key, so that a key's ids are found
    // whether they are cached or flushed.
    std::vector<std::string> images;
    for (const std::string& key : keys) {
        if (key.empty())
            continue;
        images.push_back(ByteImage(key, m_keyLength, m_type == ACCEL_TEXT_TOKENS));
        CKoError err = SearchImageInCache(*this, images.back(), result);
        if (err.IsError())
            AccelSearch::LogCacheError(m_log, __PRETTY_FUNCTION__, err);
    }

    AccelSearch::ReadSession files(*this);
    CKoError err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    for (const std::string& image : images) {
        int64_t at = 0;
        err = files.FindKey(image.data(), at);
        if (!err.IsError() && at != 0)
            err = FetchKey(files, at, KEY_LIST_MESSAGE, result);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

CKoError SearchAccelerator::Search(uint64_t key, ResultSet& result) {
    CKoError err = AccelSearch::RequireKeyLength(*this, 8, "A numeric search");
    if (err.IsError())
        return err.Push(FX_LOC);
    err = SearchInCache(key, result);
    if (err.IsError())
        AccelSearch::LogCacheError(m_log, __PRETTY_FUNCTION__, err);

    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    char image[8];
    host_value_to_netorder_bytes(key, image);
    int64_t at = 0;
    err = files.FindKey(image, at);
    if (!err.IsError() && at != 0)
        err = FetchKey(files, at, AccelSearch::RECORD_MESSAGE, result);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::Search(std::vector<uint64_t>& keys, ResultSet& result) {
    CKoError err = SearchNumericKeys(*this, m_log, keys, result, nullptr);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::SearchAndReturnMissingKeys(std::vector<uint64_t>& keys, ResultSet& result,
                                                       std::vector<uint64_t>& missing) {
    CKoError err = SearchNumericKeys(*this, m_log, keys, result, &missing);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::Search(ResultSet& keys, ResultSet& result) {
    CKoError err = AccelSearch::RequireKeyLength(*this, 8, "A numeric search");
    if (err.IsError())
        return err.Push(FX_LOC);
    err = SearchInCache(keys, result);
    if (err.IsError())
        AccelSearch::LogCacheError(m_log, __PRETTY_FUNCTION__, err);

    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);

    // Here each chain is read as soon as its key is found.
    if (UsePerKeyLookups(keys.Size(), files.NumKeys())) {
        for (ResultSetIterator it = keys.iterator(), stop = keys.end(); it != stop; ++it) {
            char image[8];
            host_value_to_netorder_bytes(*it, image);
            int64_t at = 0;
            err = files.FindKey(image, at);
            if (!err.IsError() && at != 0)
                err = FetchKey(files, at, AccelSearch::RECORD_MESSAGE, result);
            if (err.IsError())
                return err.Push(FX_LOC);
        }
        return CKoError::Success();
    }

    const uint64_t largest = keys.Max();
    char image[8 + 1] = {};
    err = files.WalkKeys(image, nullptr, true, [&](const char* key, int64_t at, bool& more) {
        uint64_t stored = 0;
        netorder_bytes_to_host_value(key, stored);
        more = stored <= largest;
        if (!more || !keys.IsPresent(stored))
            return CKoError::Success();
        CKoError step = FetchKey(files, at, AccelSearch::RECORD_MESSAGE, result);
        return step.Push(FX_LOC);
    });
    return err.Push(FX_LOC);
}

}  // namespace I2
