// An extent bitmap file is a checked file (CheckedFile.cpp) of kind
// "I2EXTBMP", named "<archive-file id>.evprops" in decimal, whose payload is
// (integers little-endian):
//
//   offset  width  content
//   0       4      run count r
//   4       8 * r  runs: first and last set bit (4 bytes each, inclusive),
//                  ascending, first <= last, each run starting after the
//                  previous one ends
//
// The payload is exactly 4 + 8r bytes long; anything else is damage.
#include "platform/idxsrvutil/ExtentValidator.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <dirent.h>

#include "platform/base/FixedWidth.h"
#include "platform/base/ErrorCodes.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxutil/CheckedFile.h"
#include "platform/idxutil/PathUtil.h"
#include "platform/idxutil/ViewComponentId.h"

namespace I2 {

namespace {

constexpr const char* kFileKind = "I2EXTBMP";
// Alternating bits over all 2^32 extents would need 16 GiB; real bitmaps are
// runs of consecutive extents. The bound keeps a damaged size from making us
// read without limit.
constexpr uint64_t kMaxBitmapBytes = 1ULL << 30;

// The archive-file id of a bitmap file name, or false for any other name
// (temporary files of an interrupted write among them).
bool ParseFileName(const std::string& name, const std::string& suffix, uint32_t& afileId) {
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    std::string digits = name.substr(0, name.size() - suffix.size());
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    afileId = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

HVBBitMap::HVBBitMap() : HVBBitMap(std::string()) {}

HVBBitMap::HVBBitMap(const std::string& name) : m_name(name), m_kind("ExtentBitmap") {}

void HVBBitMap::SetBit(uint32_t bit) { m_bits.add(bit); }

bool HVBBitMap::IsBitSet(uint32_t bit) const { return m_bits.contains(bit); }

uint64_t HVBBitMap::Count() const { return m_bits.cardinality(); }

void HVBBitMap::Union(const HVBBitMap& other) { m_bits |= other.m_bits; }

std::string HVBBitMap::Encode() const {
    // Run by run rather than bit by bit: a bitmap of a few long runs may hold
    // billions of bits.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    if (m_bits.isEmpty()) return std::string(4, '\0');
    // Range tests never reach past the largest bit: the library's range test
    // cannot be trusted beyond its last container.
    const uint64_t maximum = m_bits.maximum();
    RoaringSetBitForwardIterator it = m_bits.begin();
    while (it.i.has_value) {
        const uint64_t first = *it;
        const uint64_t room = maximum - first + 1;  // bits from first to the largest
        uint64_t len = 1;                            // [first, first + len) is set
        while (2 * len <= room && m_bits.containsRange(first, first + 2 * len)) len *= 2;
        uint64_t notSet = std::min(2 * len, room + 1);  // a length known not to be all set, or past the top
        while (notSet - len > 1) {
            uint64_t mid = len + (notSet - len) / 2;
            if (m_bits.containsRange(first, first + mid)) {
                len = mid;
            } else {
                notSet = mid;
            }
        }
        const uint64_t last = first + len - 1;
        runs.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
        if (last == maximum) break;
        it.equalorlarger(static_cast<uint32_t>(last + 1));
    }
    std::string out;
    out.reserve(4 + 8 * runs.size());
    AppendLE32(out, static_cast<uint32_t>(runs.size()));
    for (const auto& [first, last] : runs) {
        AppendLE32(out, first);
        AppendLE32(out, last);
    }
    return out;
}

CKoError HVBBitMap::Decode(const std::string& bytes) {
    if (bytes.size() < 4) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Extent bitmap is shorter than its header");
    }
    uint64_t runs = GetLE32(bytes.data());
    if (bytes.size() != 4 + 8 * runs) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                       "Extent bitmap of [%zu] bytes cannot hold [%llu] runs", bytes.size(),
                                       static_cast<unsigned long long>(runs));
    }
    Roaring bits;
    uint64_t nextFree = 0;  // the first bit a following run may start at
    for (uint64_t i = 0; i < runs; ++i) {
        uint32_t first = GetLE32(bytes.data() + 4 + 8 * i);
        uint32_t last = GetLE32(bytes.data() + 8 + 8 * i);
        if (first < nextFree || last < first) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Extent bitmap run [%u, %u] is out of order", first, last);
        }
        bits.addRange(first, static_cast<uint64_t>(last) + 1);
        nextFree = static_cast<uint64_t>(last) + 1;
    }
    m_bits = std::move(bits);
    return CKoError::Success();
}

ExtentValidator::ExtentValidator() = default;

ExtentValidator::~ExtentValidator() = default;

void ExtentValidator::SetExtentBit(uint32_t afileId, uint32_t extentId) {
    OxCriticalSectionLock lock(m_lock);
    auto it = m_bitmaps.find(afileId);
    if (it == m_bitmaps.end()) {
        it = m_bitmaps.emplace(afileId, Entry{HVBBitMap(std::to_string(afileId)), false}).first;
    }
    if (!it->second.bitmap.IsBitSet(extentId)) {
        it->second.bitmap.SetBit(extentId);
        it->second.dirty = true;
    }
}

bool ExtentValidator::IsExtentBitSet(uint32_t afileId, uint32_t extentId) const {
    OxCriticalSectionLock lock(m_lock);
    auto it = m_bitmaps.find(afileId);
    return it != m_bitmaps.end() && it->second.bitmap.IsBitSet(extentId);
}

CKoError ExtentValidator::DumpBitmapToDisk(const std::string& dir) {
    OxCriticalSectionLock dumpLock(m_dumpLock);
    std::vector<std::pair<uint32_t, std::string>> pending;
    {
        OxCriticalSectionLock lock(m_lock);
        for (auto& [afileId, entry] : m_bitmaps) {
            if (!entry.dirty) continue;
            pending.emplace_back(afileId, entry.bitmap.Encode());
            entry.dirty = false;
        }
    }
    if (pending.empty()) return CKoError::Success();

    CKoError err = CKoDirectory::Create(dir, false);
    if (!err.IsError()) err = CKoDirectory::Create(CacheDir(dir), false);
    size_t written = 0;
    for (; !err.IsError() && written < pending.size(); ++written) {
        const std::string path = CacheDir(dir) + "/" + std::to_string(pending[written].first) + m_suffix;
        err = Utils::WriteCheckedFile(path, kFileKind, pending[written].second);
        if (err.IsError()) break;
    }
    if (!err.IsError()) return CKoError::Success();
    // What was not written stays to be written by the next dump.
    OxCriticalSectionLock lock(m_lock);
    for (size_t i = written; i < pending.size(); ++i) m_bitmaps[pending[i].first].dirty = true;
    return err.Push(FX_LOC);
}

CKoError ExtentValidator::ReadBitmapFromDisk(const std::string& dir) {
    OxCriticalSectionLock dumpLock(m_dumpLock);
    const std::string cacheDir = CacheDir(dir);
    DIR* d = ::opendir(cacheDir.c_str());
    if (d == nullptr) {
        int e = errno;
        if (e == ENOENT) return CKoError::Success();
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Failed to open directory [%s]: %s", cacheDir.c_str(), strerror(e));
    }
    std::vector<uint32_t> ids;
    errno = 0;
    while (dirent* entry = ::readdir(d)) {
        uint32_t afileId = 0;
        if (ParseFileName(entry->d_name, m_suffix, afileId)) ids.push_back(afileId);
        errno = 0;
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, readErr, "Failed to list directory [%s]: %s", cacheDir.c_str(),
                                       strerror(readErr));
    }

    std::map<uint32_t, HVBBitMap> loaded;
    for (uint32_t afileId : ids) {
        const std::string path = cacheDir + "/" + std::to_string(afileId) + m_suffix;
        std::string payload;
        CKoError err = Utils::ReadCheckedFile(path, kFileKind, kMaxBitmapBytes, payload);
        HVBBitMap bitmap(std::to_string(afileId));
        if (!err.IsError()) err = bitmap.Decode(payload);
        if (err.IsError()) return err.Push(FX_LOC, "in extent bitmap file [%s]", path.c_str());
        loaded.emplace(afileId, std::move(bitmap));
    }

    OxCriticalSectionLock lock(m_lock);
    for (auto& [afileId, bitmap] : loaded) {
        auto it = m_bitmaps.find(afileId);
        if (it == m_bitmaps.end()) {
            m_bitmaps.emplace(afileId, Entry{std::move(bitmap), false});
        } else {
            it->second.bitmap.Union(bitmap);
        }
    }
    return CKoError::Success();
}

CKoError GetIdsFromPath(const std::string& path, DbIdentifier& ids, uint32_t pathType) {
    if (pathType != 1 && pathType != 2) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Unknown path type [%u] for path [%s]",
                                       pathType, path.c_str());
    }
    std::string dbPath = Utils::FixPath(path, '/');
    if (dbPath.empty() || dbPath == "/") {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Path [%s] names no index database",
                                       path.c_str());
    }
    DbIdentifier out;
    out.pathType = pathType;
    if (pathType == 2) {
        std::string viewDir;
        Utils::SplitParentBaseName(dbPath, '/', dbPath, viewDir);
        if (dbPath.empty()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "View path [%s] has no database directory", path.c_str());
        }
        if (Utils::DeMangleViewComponentId(viewDir, &out.viewId, &out.componentName).IsError()) {
            out.componentName = viewDir;  // a view directory not named by its id
        }
    }
    out.databasePath = dbPath;
    std::string clientPath;
    Utils::SplitParentBaseName(dbPath, '/', clientPath, out.databaseName);
    Utils::SplitParentBaseName(clientPath, '/', out.indexRoot, out.clientName);
    ids = std::move(out);
    return CKoError::Success();
}

}  // namespace I2
