#pragma once
// Per-job directory trees with folder-size deltas, and the cache of them that
// a view cache keeps from one life to the next through its cache file.
//
// A DirTreeCache holds one DirTree per image (job) id; a tree holds one
// DirTreeRecord per directory node the image touched: its parent, a signed
// size total propagated up from the changes below it, and two flags.
//
// Lock order: the cache's lock before a tree's lock. Both are re-entrant; a
// caller may hold the cache's lock (GetLock) across several cache calls,
// which enter it again. A caller holding a tree's lock must not call into
// the cache.
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "platform/base/CKoError.h"
#include "platform/base/EvDebug.h"
#include "platform/base/OxCriticalSection.h"
#include "platform/base/ThisProcess.h"

namespace I2 {

class CKoFile;
namespace Utils {
class BitMappedValue;
}

// Name of the cache file inside the run-time directory of a view; the host
// may point it elsewhere, and it is read at each use.
extern const char* DIR_TREE_CACHE_FNAME;

// Argument of a folder-size propagation.
struct PropagateToParentProps_t {
    PropagateToParentProps_t(int64_t sizeDelta, bool bringInImage, bool reviveIfDeleted)
        : m_sizeDelta(sizeDelta), m_bringInImage(bringInImage), m_reviveIfDeleted(reviveIfDeleted) {}

    int64_t m_sizeDelta;    // added to every record on the path
    bool m_bringInImage;    // set (never cleared) on every record on the path
    bool m_reviveIfDeleted; // likewise
};

class DirTree {
public:
    // One directory node of an image's tree; the node id is its key in the tree.
    class DirTreeRecord {
    public:
        DirTreeRecord() = default;
        DirTreeRecord(uint32_t parentNodeId, DirTreeRecord* parent, int64_t size)
            : m_parentNodeId(parentNodeId), m_parent(parent), m_size(size) {}

        // Adds the delta and sets the flags the props carry; a flag once set
        // stays set until ClearFlags or a load brings back a clear one.
        void StoreProps(const PropagateToParentProps_t& props);
        // Clears both flags, for a caller that has acted on them.
        void ClearFlags();
        bool ShouldBringInImage() const { return m_bringInImage == '1'; }
        bool ShouldReviveIfDeleted() const { return m_reviveIfDeleted == '1'; }

        int64_t GetSize() const { return m_size; }
        void SetSize(int64_t size) { m_size = size; }
        uint32_t GetParentNodeId() const { return m_parentNodeId; }
        // A new parent id drops the resolved link to the old parent.
        void SetParentNodeId(uint32_t parentNodeId);
        DirTreeRecord* GetParentNodePtr() const { return m_parent; }
        void SetParentNodePtr(DirTreeRecord* parent) { m_parent = parent; }

        // Parent id, size and both flags (the tree writes the node id).
        CKoError Serialize(CKoFile& file) const;
        CKoError UnSerialize(CKoFile& file);

        // The 14 bytes Serialize writes, as they lie in the file.
        static constexpr size_t kSerializedSize = 14;
        void EncodeTo(char* out) const;
        void DecodeFrom(const char* in);

    private:
        uint32_t m_parentNodeId = 0;      // 0: no parent
        DirTreeRecord* m_parent = nullptr;  // resolved parent record; not owned, never saved
        int64_t m_size = 0;
        char m_bringInImage = '0';        // '1' set, anything else clear
        char m_reviveIfDeleted = '0';
    };

    DirTree();
    ~DirTree();
    DirTree(const DirTree&) = delete;
    DirTree& operator=(const DirTree&) = delete;

    // Adds the props to the node's record and every ancestor's. The whole
    // path is resolved and checked for loops and missing parents first, so a
    // failure applies nothing. Moves the last-touched time, even on failure.
    CKoError PropagateToParent(uint32_t nodeId, const PropagateToParentProps_t& props);
    // PropagateToParent's refusal of the node, made without changing a
    // size, a flag or the last-touched time.
    CKoError CheckPropagation(uint32_t nodeId);
    // A node already in the tree keeps its record, parent included.
    CKoError AddNode(uint32_t nodeId, uint32_t parentNodeId);
    // Re-parents a known node; sizes already propagated stay where they are.
    CKoError ReplaceParentNode(uint32_t nodeId, uint32_t newParentNodeId);
    bool NodeExists(uint32_t nodeId);
    // 0xFFFFFFFF for a node not in the tree.
    uint32_t GetParentNodeId(uint32_t nodeId);
    // 0 for a node not in the tree and for every node of a tree untouched
    // for more than a day (kept as the sizes' users expect).
    int64_t GetSize(uint32_t nodeId);
    CKoError ResetSizes();

    // One walk at a time, in ascending node id; no lock taken (hold
    // GetLock() when the tree may change meanwhile). Unchecked by the lock
    // analysis: whether the tree is shared is the caller's to know.
    CKoError GetFirstNodeUnsafe(uint32_t& node, uint32_t& parent, int64_t& size, bool& bringIn, bool& revive)
        NO_THREAD_SAFETY_ANALYSIS;
    CKoError GetNextNodeUnsafe(uint32_t& node, uint32_t& parent, int64_t& size, bool& bringIn, bool& revive)
        NO_THREAD_SAFETY_ANALYSIS;
    DirTreeRecord* FindDirTreeRecordUnSafe(uint32_t nodeId) NO_THREAD_SAFETY_ANALYSIS;
    uint64_t GetNumRecords() const NO_THREAD_SAFETY_ANALYSIS { return m_records.size(); }
    OxCriticalSection* GetLock() RETURN_CAPABILITY(m_lock) { return &m_lock; }

    // One tree's time, count and records, in the cache file's layout.
    CKoError Serialize(CKoFile& file);
    // `expired` tells whether the stored time is more than three days old.
    CKoError UnSerialize(CKoFile& file, bool& expired);

    // The clock the trees read (seconds since the epoch); tests replace it.
    using Clock = time_t (*)();
    static Clock SetClock(Clock clock);
    static time_t Now();

private:
    using RecordMap = std::map<uint32_t, DirTreeRecord>;

    CKoError ResolvePath(DirTreeRecord* start) REQUIRES(m_lock);
    // The node's record with its whole path resolved, or the refusal.
    CKoError ResolvedRecord(uint32_t nodeId, DirTreeRecord*& record) REQUIRES(m_lock);
    void FillWalkOutputs(uint32_t& node, uint32_t& parent, int64_t& size, bool& bringIn, bool& revive) const
        REQUIRES(m_lock);

    OxCriticalSection m_lock;
    RecordMap m_records GUARDED_BY(m_lock);
    RecordMap::iterator m_walk GUARDED_BY(m_lock);
    time_t m_lastTouched GUARDED_BY(m_lock);
};

class DirTreeCache {
public:
    DirTreeCache();
    // A forked child's copy leaves the trees and the lock as they are.
    ~DirTreeCache();
    DirTreeCache(const DirTreeCache&) = delete;
    DirTreeCache& operator=(const DirTreeCache&) = delete;

    OxCriticalSection* GetLock() RETURN_CAPABILITY(m_lock) { return &m_lock; }

    // The image's tree, made when missing and `create` is set; otherwise a
    // missing tree is error 61. The tree may go once the cache's lock is
    // released (RemoveTreeFromCache, Reset, a load).
    CKoError GetTree(uint32_t imageId, DirTree*& tree, bool create);
    // A missing tree without `create` is error 22 here.
    CKoError AddNode(uint32_t imageId, uint32_t nodeId, uint32_t parentNodeId, bool create);
    CKoError ReplaceParentNode(uint32_t imageId, uint32_t nodeId, uint32_t newParentNodeId);
    bool NodeExists(uint32_t imageId, uint32_t nodeId);
    uint32_t GetParentNodeId(uint32_t imageId, uint32_t nodeId);
    // An image without tree succeeds and changes nothing.
    CKoError PropagateToParent(uint32_t imageId, uint32_t nodeId, const PropagateToParentProps_t& props);
    // Whether PropagateToParent would refuse the node; changes nothing.
    CKoError CheckPropagation(uint32_t imageId, uint32_t nodeId);
    int64_t GetSize(uint32_t imageId, uint32_t nodeId);
    // Sum over the trees whose image id `images` admits (null: every tree).
    int64_t GetSize(uint32_t nodeId, const Utils::BitMappedValue* images);
    CKoError ResetSizes();
    CKoError RemoveTreeFromCache(uint32_t imageId);
    void Reset();
    void ResetAndRemove(const std::string& dir);
    uint64_t GetLastSeenVersionId();

    // Replaces the cache file in `dir` with every tree, durably; an empty
    // cache removes the file instead (durably too), so that trees already
    // dealt with are never loaded again. A forked child's copy touches no
    // file and succeeds: the trees and the file are the parent's.
    CKoError Serialize(const std::string& dir, uint64_t lastVersionId);
    // Loads the cache file in `dir`, then deletes it unless keepFile is set
    // (a reader that must write nothing). Only a failure to open the file is
    // returned; a damaged file leaves the cache empty.
    CKoError UnSerialize(const std::string& dir);
    CKoError UnSerialize(const std::string& dir, bool keepFile);

private:
    // onTree(tree) under the cache's lock, or whenMissing for an image without tree.
    template <class R, class F>
    R WithTree(uint32_t imageId, R whenMissing, F&& onTree);
    CKoError WriteFile(CKoFile& file, uint64_t lastVersionId) REQUIRES(m_lock);
    CKoError LoadTrees(CKoFile& file, const std::string& fileName) REQUIRES(m_lock);

    Utils::DbgLogger m_log;
    const MakerProcess m_maker;
    OxCriticalSection m_lock;
    std::map<uint32_t, std::unique_ptr<DirTree>> m_trees GUARDED_BY(m_lock);
    uint64_t m_lastSeenVersionId GUARDED_BY(m_lock) = 0;
};

}  // namespace I2
