// The accelerator kinds of the file-system view: construction and adds.
#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"

#include <algorithm>

#include "Utils/BitOps.h"
#include "Utils/ByteOrder.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

namespace {

// Add(imageId, itemFlags, versionId) walks this array in its stored order, so the check keeps a
// version's file-type keys going to the engine in ascending flag order.
static_assert(std::is_sorted(FileTypeAccelerator::m_supportedFlags.begin(),
                             FileTypeAccelerator::m_supportedFlags.end()),
              "file-type flags are walked in ascending order");

}  // namespace

// The base arguments are the file-name prefix, key kind, key length and write-cache bucket mask
// listed in the header's table.
FnameSearchAccelerator::FnameSearchAccelerator() : SearchAccelerator("fname", ACCEL_TEXT_TOKENS, 24, 0xFFFF) {}
FnameSearchAccelerator::~FnameSearchAccelerator() = default;

CKoError FnameSearchAccelerator::Add(const std::string& name, VERSIONTYPE versionId) {
    CKoError err = SearchAccelerator::Add(name, versionId);
    return err.Push(FX_LOC);
}

ExtnSearchAccelerator::ExtnSearchAccelerator() : SearchAccelerator("extn", ACCEL_TEXT_TOKENS, 8, 0xFF) {}
ExtnSearchAccelerator::~ExtnSearchAccelerator() = default;

CKoError ExtnSearchAccelerator::Add(const std::string& extension, VERSIONTYPE versionId) {
    CKoError err = SearchAccelerator::Add(extension, versionId);
    return err.Push(FX_LOC);
}

AfileSearchAccelerator::AfileSearchAccelerator() : SearchAccelerator("image", ACCEL_NUMERIC_IDS, 8, 0xFF) {}
AfileSearchAccelerator::~AfileSearchAccelerator() = default;

CKoError AfileSearchAccelerator::AddDocIds(uint64_t afileId, std::vector<uint64_t>& versionIds) {
    // The sort reorders the caller's own vector. Sorted ids such as {9, 3, 5} become {3, 5, 9},
    // which the payload of DocIdPayload.h can hold as growing running values 3, 5, 9 with no zero
    // restart between them.
    std::sort(versionIds.begin(), versionIds.end());
    // The engine's add returns a refused file lock of the flush it may run
    // as an error, so nothing is thrown at the host from here.
    return SearchAccelerator::AddDocIds(afileId, versionIds);
}

ParentSearchAccelerator::ParentSearchAccelerator() : SearchAccelerator("parent", ACCEL_NUMERIC_IDS, 8, 0xFFFF) {}
ParentSearchAccelerator::~ParentSearchAccelerator() = default;

SizeSearchAccelerator::SizeSearchAccelerator() : SearchAccelerator("size", ACCEL_BUCKETED_NUMBERS, 8, 0xFFF) {}
SizeSearchAccelerator::~SizeSearchAccelerator() = default;

CKoError SizeSearchAccelerator::Add(uint64_t size, VERSIONTYPE versionId) {
    // Example: a size of 300,000 bytes shifted right by 17 gives bucket 2, which covers sizes
    // 262,144 to 393,215.
    return SearchAccelerator::Add(size >> SIZE_BUCKET_SHIFT, versionId);
}

BaseTimeSearchAccelerator::BaseTimeSearchAccelerator(const std::string& name, uint32_t granularity)
    : SearchAccelerator(name, ACCEL_BUCKETED_NUMBERS, 8, 0xFFF), m_granularity(granularity) {}
BaseTimeSearchAccelerator::~BaseTimeSearchAccelerator() = default;

CKoError BaseTimeSearchAccelerator::Add(uint32_t time, VERSIONTYPE versionId) {
    // This test comes before the division below, so a granularity of 0 returns an error instead of
    // dividing by zero.
    if (m_granularity == 0)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                       "Time accelerator [%s] has no granularity", getName().c_str());
    // Example with the mtime granularity of 86400: a time of 172,800 gets key 2, and 172,799 gets
    // key 1.
    return SearchAccelerator::Add(time / m_granularity, versionId);
}

ModTimeSearchAccelerator::ModTimeSearchAccelerator() : BaseTimeSearchAccelerator("mtime", GRANULARITY) {}
ModTimeSearchAccelerator::~ModTimeSearchAccelerator() = default;

DelTimeSearchAccelerator::DelTimeSearchAccelerator() : BaseTimeSearchAccelerator("deltime", GRANULARITY) {}
DelTimeSearchAccelerator::~DelTimeSearchAccelerator() = default;

AddTimeSearchAccelerator::AddTimeSearchAccelerator(const std::string& name, uint32_t granularity)
    : BaseTimeSearchAccelerator(name, granularity) {}
AddTimeSearchAccelerator::~AddTimeSearchAccelerator() = default;

PrefixNumKeySearchAccelerator::PrefixNumKeySearchAccelerator() : PrefixNumKeySearchAccelerator("prefixnumkeys") {}
PrefixNumKeySearchAccelerator::PrefixNumKeySearchAccelerator(const std::string& name)
    : SearchAccelerator(name, ACCEL_PREFIXED_NUMBERS, PREFIXED_KEY_BYTES, 0xFFFF) {}
PrefixNumKeySearchAccelerator::~PrefixNumKeySearchAccelerator() = default;

void PrefixNumKeySearchAccelerator::MakeKey(uint16_t prefix, uint64_t value, char (&key)[PREFIXED_KEY_BYTES]) {
    // The prefix goes in bytes 0-1 and the value in bytes 2-9, both big-endian. So a byte
    // comparison of two images orders them by prefix, then by value. Example: (3, 1) gives 00 03
    // then seven 00 bytes and 01.
    host_value_to_netorder_bytes(prefix, key);
    host_value_to_netorder_bytes(value, key + 2);
}

void PrefixNumKeySearchAccelerator::FiledKey(uint16_t prefix, uint64_t value, char (&key)[PREFIXED_KEY_BYTES]) {
    // Example: CREATE_TIME with 200,000 seconds is filed under day 2. A non-day prefix keeps its
    // value unchanged.
    MakeKey(prefix, KEY_PREFIX::IsDayPrefix(prefix) ? value / KEY_PREFIX::SECONDS_PER_DAY : value, key);
}

CKoError PrefixNumKeySearchAccelerator::Add(uint16_t prefix, uint64_t value, VERSIONTYPE versionId) {
    char key[PREFIXED_KEY_BYTES];
    FiledKey(prefix, value, key);
    return AddPrefixKeyToken(key, versionId);
}

void PrefixNumKeySearchAccelerator::Keys::Add(uint16_t prefix, uint64_t value) {
    char key[PREFIXED_KEY_BYTES];
    FiledKey(prefix, value, key);
    // Each key adds exactly PREFIXED_KEY_BYTES bytes, which keeps size() equal to the buffer
    // length divided by that count.
    m_images.insert(m_images.end(), key, key + PREFIXED_KEY_BYTES);
}

CKoError PrefixNumKeySearchAccelerator::Add(const Keys& keys, VERSIONTYPE versionId) {
    // An empty set returns success without calling the engine.
    if (keys.empty())
        return CKoError::Success();
    CKoError err = AddPrefixKeyTokens(keys.data(), keys.size(), versionId);
    return err.Push(FX_LOC);
}

FileTypeAccelerator::FileTypeAccelerator() : PrefixNumKeySearchAccelerator("prefiximageidnumkeyfiletype") {}
FileTypeAccelerator::~FileTypeAccelerator() = default;

CKoError FileTypeAccelerator::Add(uint16_t flagBit, uint64_t imageId, VERSIONTYPE versionId) {
    char key[PREFIXED_KEY_BYTES];
    // MakeKey is used here, not FiledKey, so the image id is never divided into days, even when a
    // flag bit's number equals a day prefix.
    MakeKey(flagBit, imageId, key);
    return AddPrefixKeyToken(key, versionId);
}

bool FileTypeAccelerator::CanAddToFileTypeAccelerator(const uint32_t& itemFlags) {
    // This returns true as soon as one supported bit is set in the item flags.
    return std::any_of(m_supportedFlags.begin(), m_supportedFlags.end(),
                       [&](Indexing::FSItemFlag f) { return Utils::TestBit(itemFlags, f); });
}

CKoError FileTypeAccelerator::Add(const uint32_t& imageId, const uint32_t& itemFlags, const VERSIONTYPE& versionId) {
    for (Indexing::FSItemFlag f : m_supportedFlags) {
        if (!Utils::TestBit(itemFlags, f))
            continue;
        CKoError err = Add(static_cast<uint16_t>(f), static_cast<uint64_t>(imageId), versionId);
        // The first failed add ends the loop. Keys already added for earlier flags stay in the
        // accelerator.
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    // This is also reached when no supported bit is set, in which case nothing was added.
    return CKoError::Success();
}

}  // namespace I2
