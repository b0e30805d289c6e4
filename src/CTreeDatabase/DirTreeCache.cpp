// The directory-tree cache file ("dirTreeCache", DIR_TREE_CACHE_FNAME, in the
// run-time directory of a view) carries the trees of jobs that have not
// committed from one life of a view cache to the next.
//
// Layout: fixed-size fields, no padding, no terminators, every integer
// little-endian. Offsets in bytes.
//
//   file    0   32  header marker "2b3ca3e7-3076-4b14-a212-dcd6680b" (no NUL)
//           32   8  last version id (uint64), the writer's caller's value
//           40   4  tree count (uint32)
//           44  ..  trees, ascending image id
//       end-32  32  footer marker "ba55e75f-8654-420f-805b-c105bb41" (no NUL)
//   tree    0    4  image id (uint32)
//           4    8  last-touched time (time_t, signed 64-bit seconds)
//           12   4  record count (uint32)
//           16  18n records, ascending node id
//   record  0    4  node id (uint32)
//           4    4  parent node id (uint32, 0 = none)
//           8    8  size (int64)
//           16   1  bring-in-image flag ('1' set, any other byte clear)
//           17   1  revive-if-deleted flag (likewise)
//
// A write replaces the file whole and durably (Utils::ReplaceFileDurably), so
// a reader finds the old file or the new one, never a torn one; a write of an
// empty cache removes the file, so that trees already dealt with never come
// back. A load deletes the file whatever it found, unless asked to keep it (a
// reader that writes nothing): a damaged file, a tree whose record names
// itself as parent, or a file cut short anywhere empties the cache rather
// than loading half of it. Trees not touched for three days are dropped at
// load.
#include "CTreeDatabase/DirTreeCache.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "Utils/BitMappedValue.h"
#include "platform/base/FixedWidth.h"
#include "platform/base/ErrorCodes.h"
#include "platform/base/ProcessLocal.h"
#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoFile.h"
#include "platform/file/CKoPath.h"
#include "platform/file/DurableFile.h"
#include "platform/file/SafeFileOps.h"

namespace I2 {

const char* DIR_TREE_CACHE_FNAME = "dirTreeCache";

namespace {

constexpr time_t kStaleAfterSeconds = 86400;      // sizes of an older tree read as 0
constexpr int kLoopCheckDepth = 1000;             // depth whose parent later records are compared with
constexpr int kMaxPathDepth = 1000000;            // longer paths are taken for loops

constexpr time_t kExpireAfterSeconds = 259200;    // trees older than this are dropped at load

constexpr char kHeaderMarker[32] = {'2','b','3','c','a','3','e','7','-','3','0','7','6','-','4','b',
                                    '1','4','-','a','2','1','2','-','d','c','d','6','6','8','0','b'};
constexpr char kFooterMarker[32] = {'b','a','5','5','e','7','5','f','-','8','6','5','4','-','4','2',
                                    '0','f','-','8','0','5','b','-','c','1','0','5','b','b','4','1'};
constexpr size_t kTreeHeaderSize = 12;            // time and record count; the image id is the cache's
constexpr size_t kRecordSize = 4 + DirTree::DirTreeRecord::kSerializedSize;
constexpr uint32_t kRecordsPerChunk = 65536;      // records encoded or decoded per file call

time_t SystemClock() { return std::time(nullptr); }

std::atomic<DirTree::Clock> g_clock{&SystemClock};

// One field at the cursor, which moves past it.
template <class T>
void Put(char*& out, T value) {
    static_assert(std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8));
    if constexpr (sizeof(T) == 1) {
        *out = static_cast<char>(value);
    } else if constexpr (sizeof(T) == 4) {
        PutLE32(out, static_cast<uint32_t>(value));
    } else {
        PutLE64(out, static_cast<uint64_t>(value));
    }
    out += sizeof value;
}

template <class T>
T Take(const char*& in) {
    static_assert(std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8));
    T value;
    if constexpr (sizeof(T) == 1) {
        value = static_cast<T>(*in);
    } else if constexpr (sizeof(T) == 4) {
        value = static_cast<T>(GetLE32(in));
    } else {
        value = static_cast<T>(GetLE64(in));
    }
    in += sizeof value;
    return value;
}

// Reads exactly n bytes; fewer means the file was cut short.
CKoError ReadExact(CKoFile& file, void* buffer, uint64_t n) {
    uint64_t got = 0;
    CKoError err = file.Read(buffer, n, &got);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    if (got != n) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "EOF reached");
    }
    return CKoError::Success();
}

CKoError FailIfAtEnd(CKoFile& file) {
    bool atEnd = false;
    CKoError err = file.IsEOF(&atEnd);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    return atEnd ? FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "EOF reached") : CKoError::Success();
}

// Bytes between the file position and its end.
CKoError RemainingBytes(CKoFile& file, uint64_t& remaining) {
    CKoFile::offset position = 0, size = 0;
    CKoError err = file.Tell(&position);
    if (!err.IsError()) {
        err = file.Size(&size);
    }
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    remaining = size > position ? uint64_t(size - position) : 0;
    return CKoError::Success();
}

}  // namespace

// ---- DirTree::DirTreeRecord ------------------------------------------------

void DirTree::DirTreeRecord::StoreProps(const PropagateToParentProps_t& props) {
    m_size += props.m_sizeDelta;
    if (props.m_bringInImage) {
        m_bringInImage = '1';
    }
    if (props.m_reviveIfDeleted) {
        m_reviveIfDeleted = '1';
    }
}

void DirTree::DirTreeRecord::ClearFlags() {
    m_bringInImage = '0';
    m_reviveIfDeleted = '0';
}

void DirTree::DirTreeRecord::SetParentNodeId(uint32_t parentNodeId) {
    if (parentNodeId != m_parentNodeId) {
        m_parentNodeId = parentNodeId;
        m_parent = nullptr;
    }
}

void DirTree::DirTreeRecord::EncodeTo(char* out) const {
    Put(out, m_parentNodeId);
    Put(out, m_size);
    Put(out, m_bringInImage);
    Put(out, m_reviveIfDeleted);
}

// Leaves the parent link alone: a loaded record has none until a
// propagation resolves it.
void DirTree::DirTreeRecord::DecodeFrom(const char* in) {
    m_parentNodeId = Take<uint32_t>(in);
    m_size = Take<int64_t>(in);
    m_bringInImage = Take<char>(in) == '1' ? '1' : '0';
    m_reviveIfDeleted = Take<char>(in) == '1' ? '1' : '0';
}

CKoError DirTree::DirTreeRecord::Serialize(CKoFile& file) const {
    char bytes[kSerializedSize];
    EncodeTo(bytes);
    CKoError err = file.Write(bytes, sizeof bytes, nullptr);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError DirTree::DirTreeRecord::UnSerialize(CKoFile& file) {
    char bytes[kSerializedSize];
    CKoError err = ReadExact(file, bytes, sizeof bytes);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    DecodeFrom(bytes);
    return CKoError::Success();
}

// ---- DirTree ---------------------------------------------------------------

DirTree::Clock DirTree::SetClock(Clock clock) { return g_clock.exchange(clock ? clock : &SystemClock); }

time_t DirTree::Now() { return g_clock.load()(); }

DirTree::DirTree() : m_walk(m_records.end()), m_lastTouched(Now()) {}

DirTree::~DirTree() = default;

CKoError DirTree::ResolvePath(DirTreeRecord* start) {
    // The depth rules catch a loop that the walk is already in by depth 1000
    // (the record there names a parent that comes round again) and cap
    // everything else at a million levels.
    uint32_t remembered = 0;
    int depth = 0;
    for (DirTreeRecord* rec = start;;) {
        ++depth;
        if (depth == kLoopCheckDepth) {
            remembered = rec->GetParentNodeId();
        } else if (depth > kLoopCheckDepth && rec->GetParentNodeId() == remembered) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Loop detected for node [%u] at depth [%d] with node at depth 1000",
                                           remembered, depth);
        } else if (depth > kMaxPathDepth) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Possible Loop detected for node [%u] (path is longer that %d elements)",
                                           rec->GetParentNodeId(), depth);
        }
        if (rec->GetParentNodePtr() != nullptr) {
            rec = rec->GetParentNodePtr();
            continue;
        }
        const uint32_t parentId = rec->GetParentNodeId();
        if (parentId == 0) {
            return CKoError::Success();
        }
        auto it = m_records.find(parentId);
        if (it == m_records.end()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Failed to find DirTree record for [%u]", parentId);
        }
        if (it->second.GetParentNodeId() == parentId) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Loop detected for node [%u]", parentId);
        }
        rec->SetParentNodePtr(&it->second);
        rec = &it->second;
    }
}

CKoError DirTree::ResolvedRecord(uint32_t nodeId, DirTreeRecord*& record) {
    auto it = m_records.find(nodeId);
    if (it == m_records.end()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Failed to find DirTree record for [%u]",
                                       nodeId);
    }
    // Resolve and check the whole path before touching a size: a loop or a
    // missing parent must not leave half a path updated, nor a loop count a
    // delta twice.
    CKoError err = ResolvePath(&it->second);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    record = &it->second;
    return CKoError::Success();
}

CKoError DirTree::PropagateToParent(uint32_t nodeId, const PropagateToParentProps_t& props) {
    OxCriticalSectionLock lock(m_lock);
    m_lastTouched = Now();
    DirTreeRecord* start = nullptr;
    CKoError err = ResolvedRecord(nodeId, start);
    if (err.IsError()) {
        return err;
    }
    // Every link on the path is now resolved and the last record has none.
    for (DirTreeRecord* rec = start; rec != nullptr; rec = rec->GetParentNodePtr()) {
        rec->StoreProps(props);
    }
    return CKoError::Success();
}

CKoError DirTree::CheckPropagation(uint32_t nodeId) {
    OxCriticalSectionLock lock(m_lock);
    DirTreeRecord* start = nullptr;
    return ResolvedRecord(nodeId, start);
}

CKoError DirTree::AddNode(uint32_t nodeId, uint32_t parentNodeId) {
    OxCriticalSectionLock lock(m_lock);
    if (nodeId == parentNodeId) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Node Id and Parent Node Id are same [%u]",
                                       nodeId);
    }
    m_records.try_emplace(nodeId, parentNodeId, nullptr, 0);
    return CKoError::Success();
}

CKoError DirTree::ReplaceParentNode(uint32_t nodeId, uint32_t newParentNodeId) {
    OxCriticalSectionLock lock(m_lock);
    if (nodeId == newParentNodeId) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Node Id and Parent Node Id are same [%u]",
                                       nodeId);
    }
    auto it = m_records.find(nodeId);
    if (it != m_records.end()) {
        it->second.SetParentNodeId(newParentNodeId);
    }
    return CKoError::Success();
}

bool DirTree::NodeExists(uint32_t nodeId) {
    OxCriticalSectionLock lock(m_lock);
    return m_records.count(nodeId) != 0;
}

uint32_t DirTree::GetParentNodeId(uint32_t nodeId) {
    OxCriticalSectionLock lock(m_lock);
    auto it = m_records.find(nodeId);
    return it == m_records.end() ? 0xFFFFFFFFu : it->second.GetParentNodeId();
}

int64_t DirTree::GetSize(uint32_t nodeId) {
    OxCriticalSectionLock lock(m_lock);
    if (m_lastTouched < Now() - kStaleAfterSeconds) {
        return 0;
    }
    auto it = m_records.find(nodeId);
    return it == m_records.end() ? 0 : it->second.GetSize();
}

CKoError DirTree::ResetSizes() {
    OxCriticalSectionLock lock(m_lock);
    for (auto& [node, rec] : m_records) {
        rec.SetSize(0);
    }
    return CKoError::Success();
}

void DirTree::FillWalkOutputs(uint32_t& node, uint32_t& parent, int64_t& size, bool& bringIn, bool& revive) const {
    node = m_walk->first;
    parent = m_walk->second.GetParentNodeId();
    size = m_walk->second.GetSize();
    bringIn = m_walk->second.ShouldBringInImage();
    revive = m_walk->second.ShouldReviveIfDeleted();
}

CKoError DirTree::GetFirstNodeUnsafe(uint32_t& node, uint32_t& parent, int64_t& size, bool& bringIn, bool& revive) {
    if (m_records.empty()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "TreeMap is empty");
    }
    m_walk = m_records.begin();
    FillWalkOutputs(node, parent, size, bringIn, revive);
    return CKoError::Success();
}

CKoError DirTree::GetNextNodeUnsafe(uint32_t& node, uint32_t& parent, int64_t& size, bool& bringIn, bool& revive) {
    if (m_walk != m_records.end()) {
        ++m_walk;
    }
    if (m_walk == m_records.end()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "End of TreeMap");
    }
    FillWalkOutputs(node, parent, size, bringIn, revive);
    return CKoError::Success();
}

DirTree::DirTreeRecord* DirTree::FindDirTreeRecordUnSafe(uint32_t nodeId) {
    auto it = m_records.find(nodeId);
    return it == m_records.end() ? nullptr : &it->second;
}

CKoError DirTree::Serialize(CKoFile& file) {
    OxCriticalSectionLock lock(m_lock);
    // Records are encoded a chunk at a time so that a large tree costs a few
    // big writes rather than one per field.
    std::vector<char> buffer(std::max(kTreeHeaderSize, size_t(std::min<uint64_t>(m_records.size(), kRecordsPerChunk)) * kRecordSize));
    char* out = buffer.data();
    Put(out, int64_t(m_lastTouched));
    Put(out, uint32_t(m_records.size()));
    CKoError err = file.Write(buffer.data(), kTreeHeaderSize, nullptr);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    auto it = m_records.begin();
    while (it != m_records.end()) {
        out = buffer.data();
        for (uint32_t n = 0; n < kRecordsPerChunk && it != m_records.end(); ++n, ++it) {
            Put(out, it->first);
            it->second.EncodeTo(out);
            out += DirTreeRecord::kSerializedSize;
        }
        err = file.Write(buffer.data(), uint64_t(out - buffer.data()), nullptr);
        if (err.IsError()) {
            return err.Push(FX_LOC);
        }
    }
    return CKoError::Success();
}

CKoError DirTree::UnSerialize(CKoFile& file, bool& expired) {
    OxCriticalSectionLock lock(m_lock);
    m_records.clear();
    m_walk = m_records.end();
    char header[kTreeHeaderSize];
    CKoError err = ReadExact(file, header, sizeof header);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    const char* in = header;
    m_lastTouched = time_t(Take<int64_t>(in));
    // The stamp comes from the file: compare without adding to it, so that a
    // stamp near the top of the range cannot overflow.
    expired = m_lastTouched < Now() - kExpireAfterSeconds;
    uint32_t count = Take<uint32_t>(in);

    // The count comes from the file: check it against what is there before
    // reading on it.
    uint64_t remaining = 0;
    err = RemainingBytes(file, remaining);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    if (uint64_t(count) * kRecordSize > remaining) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "EOF reached");
    }
    std::vector<char> buffer(size_t(std::min(count, kRecordsPerChunk)) * kRecordSize);
    while (count > 0) {
        uint32_t chunk = std::min(count, kRecordsPerChunk);
        err = ReadExact(file, buffer.data(), uint64_t(chunk) * kRecordSize);
        if (err.IsError()) {
            return err.Push(FX_LOC);
        }
        in = buffer.data();
        for (uint32_t n = 0; n < chunk; ++n, in += DirTreeRecord::kSerializedSize) {
            uint32_t nodeId = Take<uint32_t>(in);
            DirTreeRecord rec;
            rec.DecodeFrom(in);
            // Such a record would stop every propagation that reaches it.
            if (rec.GetParentNodeId() == nodeId) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                               "Node Id and Parent Node Id are same [%u]", nodeId);
            }
            // A node id met twice keeps its first record.
            m_records.emplace_hint(m_records.end(), nodeId, rec);
        }
        count -= chunk;
    }
    return CKoError::Success();
}

// ---- DirTreeCache ----------------------------------------------------------

DirTreeCache::DirTreeCache() { Reset(); }

DirTreeCache::~DirTreeCache() NO_THREAD_SAFETY_ANALYSIS {
    // A child's copy leaves the lock and the trees as they were, unchecked by
    // the lock analysis: a thread of the parent may have held the one or been
    // changing the other at the fork (DbViewCache, CTreeDb.h).
    if (m_maker.Inherited()) {
        Abandon(m_trees);
        Abandon(m_lock);
        return;
    }
    Reset();
}

CKoError DirTreeCache::GetTree(uint32_t imageId, DirTree*& tree, bool create) {
    OxCriticalSectionLock lock(m_lock);
    tree = nullptr;
    auto it = m_trees.find(imageId);
    if (it == m_trees.end()) {
        if (!create) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kNoData, "DirTree not found for imageId [%u]", imageId);
        }
        it = m_trees.emplace(imageId, std::make_unique<DirTree>()).first;
    }
    tree = it->second.get();
    return CKoError::Success();
}

CKoError DirTreeCache::AddNode(uint32_t imageId, uint32_t nodeId, uint32_t parentNodeId, bool create) {
    OxCriticalSectionLock lock(m_lock);
    DirTree* tree = nullptr;
    if (create) {
        CKoError err = GetTree(imageId, tree, true);
        if (err.IsError()) {
            return err.Push(FX_LOC);
        }
    } else {
        auto it = m_trees.find(imageId);
        if (it == m_trees.end()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "DirTree not found for imageId [%u]",
                                           imageId);
        }
        tree = it->second.get();
    }
    return tree->AddNode(nodeId, parentNodeId);
}

template <class R, class F>
R DirTreeCache::WithTree(uint32_t imageId, R whenMissing, F&& onTree) {
    OxCriticalSectionLock lock(m_lock);
    auto it = m_trees.find(imageId);
    return it == m_trees.end() ? whenMissing : onTree(*it->second);
}

CKoError DirTreeCache::ReplaceParentNode(uint32_t imageId, uint32_t nodeId, uint32_t newParentNodeId) {
    return WithTree(imageId, CKoError::Success(),
                    [&](DirTree& tree) { return tree.ReplaceParentNode(nodeId, newParentNodeId); });
}

bool DirTreeCache::NodeExists(uint32_t imageId, uint32_t nodeId) {
    return WithTree(imageId, false, [&](DirTree& tree) { return tree.NodeExists(nodeId); });
}

uint32_t DirTreeCache::GetParentNodeId(uint32_t imageId, uint32_t nodeId) {
    return WithTree(imageId, 0xFFFFFFFFu, [&](DirTree& tree) { return tree.GetParentNodeId(nodeId); });
}

CKoError DirTreeCache::PropagateToParent(uint32_t imageId, uint32_t nodeId, const PropagateToParentProps_t& props) {
    return WithTree(imageId, CKoError::Success(),
                    [&](DirTree& tree) { return tree.PropagateToParent(nodeId, props); });
}

CKoError DirTreeCache::CheckPropagation(uint32_t imageId, uint32_t nodeId) {
    return WithTree(imageId, CKoError::Success(), [&](DirTree& tree) { return tree.CheckPropagation(nodeId); });
}

int64_t DirTreeCache::GetSize(uint32_t imageId, uint32_t nodeId) {
    return WithTree(imageId, int64_t(0), [&](DirTree& tree) { return tree.GetSize(nodeId); });
}

int64_t DirTreeCache::GetSize(uint32_t nodeId, const Utils::BitMappedValue* images) {
    OxCriticalSectionLock lock(m_lock);
    int64_t total = 0;
    for (auto& [image, tree] : m_trees) {
        if (images == nullptr || images->isIdSet(image)) {
            total += tree->GetSize(nodeId);
        }
    }
    return total;
}

CKoError DirTreeCache::ResetSizes() {
    OxCriticalSectionLock lock(m_lock);
    for (auto& [image, tree] : m_trees) {
        // Cannot fail.
        (void)tree->ResetSizes();
    }
    return CKoError::Success();
}

CKoError DirTreeCache::RemoveTreeFromCache(uint32_t imageId) {
    OxCriticalSectionLock lock(m_lock);
    m_trees.erase(imageId);
    return CKoError::Success();
}

void DirTreeCache::Reset() {
    OxCriticalSectionLock lock(m_lock);
    m_trees.clear();
    m_lastSeenVersionId = 0;
}

void DirTreeCache::ResetAndRemove(const std::string& dir) {
    OxCriticalSectionLock lock(m_lock);
    Reset();
    // A file that cannot be removed is found by the next load, which
    // deletes it again.
    (void)Utils::safeRemove(CKoPath::Append(dir, DIR_TREE_CACHE_FNAME).c_str());
}

uint64_t DirTreeCache::GetLastSeenVersionId() {
    OxCriticalSectionLock lock(m_lock);
    return m_lastSeenVersionId;
}

}  // namespace I2

namespace I2 {

CKoError DirTreeCache::Serialize(const std::string& dir, uint64_t lastVersionId) {
    if (m_maker.Inherited()) return CKoError::Success();
    OxCriticalSectionLock lock(m_lock);
    const std::string fileName = CKoPath::Append(dir, DIR_TREE_CACHE_FNAME).c_str();
    if (m_trees.empty()) {
        // A file left by an earlier write holds trees that are gone now.
        CKoError err = Utils::RemoveFileDurably(fileName);
        return err.Push(FX_LOC);
    }
    CKoError err = CKoDirectory::Create(dir, false);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    if (m_log.getDebugLevel() >= 3) {
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__),
                    "Serializing Directory Tree Cache to file [%s] with last VersionId [%llu]", fileName.c_str(),
                    static_cast<unsigned long long>(lastVersionId));
    }
    err = Utils::ReplaceFileDurably(fileName,
                                    [&](CKoFile& file) REQUIRES(m_lock) { return WriteFile(file, lastVersionId); });
    return err.Push(FX_LOC);
}

CKoError DirTreeCache::WriteFile(CKoFile& file, uint64_t lastVersionId) {
    char header[sizeof kHeaderMarker + 8 + 4];
    std::memcpy(header, kHeaderMarker, sizeof kHeaderMarker);
    char* out = header + sizeof kHeaderMarker;
    Put(out, lastVersionId);
    Put(out, uint32_t(m_trees.size()));
    CKoError err = file.Write(header, sizeof header, nullptr);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    for (auto& [image, tree] : m_trees) {
        err = file.Write(&image, sizeof image, nullptr);
        if (!err.IsError()) {
            err = tree->Serialize(file);
        }
        if (err.IsError()) {
            return err.Push(FX_LOC);
        }
    }
    err = file.Write(kFooterMarker, sizeof kFooterMarker, nullptr);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError DirTreeCache::UnSerialize(const std::string& dir) { return UnSerialize(dir, false); }

CKoError DirTreeCache::UnSerialize(const std::string& dir, bool keepFile) {
    OxCriticalSectionLock lock(m_lock);
    Reset();
    const std::string fileName = CKoPath::Append(dir, DIR_TREE_CACHE_FNAME).c_str();
    CKoFile file;
    CKoError err = file.Open(fileName, O_RDONLY, 0);
    if (err.IsError()) {
        // No file is the usual case of a fresh view; any other failure loses
        // the pending folder sizes and is worth a line.
        if (err.GetErrNo() != ENOENT && m_log.getDebugLevel() >= 0) {
            m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "Unable to Unserialize DirTreeCache from file [%s], err [%s]",
                        fileName.c_str(), err.AsString().c_str());
        }
        return err.Push(FX_LOC);
    }
    if (m_log.getDebugLevel() >= 3) {
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "UnSerializing Directory Tree Cache from file [%s]",
                    fileName.c_str());
    }
    err = LoadTrees(file, fileName);
    if (err.IsError()) {
        Reset();
        // Level 0: the folder sizes of every pending job are lost with it.
        if (m_log.getDebugLevel() >= 0) {
            m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "Unable to Unserialize DirTreeCache from file [%s], err [%s]",
                        fileName.c_str(), err.AsString().c_str());
        }
    }
    // Nothing was written to the file: a failed close loses nothing.
    (void)file.Close();
    if (!keepFile) {
        // The file has served its one load either way; a failed removal only
        // leaves a file the next load deals with.
        (void)Utils::safeRemove(fileName);
    }
    return CKoError::Success();
}

CKoError DirTreeCache::LoadTrees(CKoFile& file, const std::string& fileName) {
    char marker[sizeof kHeaderMarker];
    CKoError err = ReadExact(file, marker, sizeof marker);
    if (!err.IsError() && std::memcmp(marker, kHeaderMarker, sizeof marker) != 0) {
        err = FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                      "DirTreeCache file [%s] is corrupted, Header Mismatch", fileName.c_str());
    }
    char counts[8 + 4];
    if (!err.IsError()) {
        err = ReadExact(file, counts, sizeof counts);
    }
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    const char* in = counts;
    m_lastSeenVersionId = Take<uint64_t>(in);
    if (m_log.getDebugLevel() >= 3) {
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "last seen versionId set to [%llu]",
                    static_cast<unsigned long long>(m_lastSeenVersionId));
    }
    const uint32_t treeCount = Take<uint32_t>(in);
    for (uint32_t t = 0; t < treeCount; ++t) {
        uint32_t image = 0;
        err = FailIfAtEnd(file);
        if (!err.IsError()) {
            err = ReadExact(file, &image, sizeof image);
        }
        if (err.IsError()) {
            return err.Push(FX_LOC);
        }
        auto tree = std::make_unique<DirTree>();
        bool expired = false;
        err = tree->UnSerialize(file, expired);
        if (err.IsError()) {
            return err.Push(FX_LOC);
        }
        if (expired) {
            if (m_log.getDebugLevel() >= 0) {
                m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "DirTree Cache expired for image [%d]", int(image));
            }
            continue;
        }
        m_trees.emplace(image, std::move(tree));
    }
    err = ReadExact(file, marker, sizeof marker);
    if (!err.IsError() && std::memcmp(marker, kFooterMarker, sizeof marker) != 0) {
        err = FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                      "DirTreeCache file [%s] is corrupted, Footer Mismatch", fileName.c_str());
    }
    return err.IsError() ? err.Push(FX_LOC) : err;
}

}  // namespace I2
