#include "CTreeDatabase/Accelerator/TagHandler.h"

#include <array>
#include <filesystem>
#include <functional>

#include "platform/base/ErrorCodes.h"
#include "platform/base/ProcessLocal.h"

namespace I2 {

namespace {

// A walk or look-up that stopped for another reason than "no record".
CKoError Unreadable(const FXCodeLocation& where, const TagTableCursor& c, const char* what, uint32_t id) {
    return FXErrorUtil::ErrorErrNo(where, ErrorCode::kGeneralFailure,
                                   "Failed to read Tag table for %s [%u] with error code [%u]", what, id,
                                   c.GetErrorCode());
}

bool StoppedAtEnd(const TagTableCursor& c) {
    return c.IsOK() || c.GetErrorCode() == ErrorCode::kNoRecord;
}

// Walks of the table read committed records step by step, so a commit
// falling between two steps would give a mix of states no writer made. The
// handlers of one directory write under the exclusive side of one lock and
// walk under its shared side, so this process's writers never land inside a
// walk; a tight run of commits cannot starve a reader either. The commit
// generation still catches a writer that bypasses the handlers: a walk that
// saw a commit is read again.
constexpr int MAX_WALKS = 64;

template <class Walk>
CKoError ConsistentWalk(TagTable& table, std::vector<uint32_t>& out, Walk&& walk) {
    std::vector<uint32_t> found;
    for (int attempt = 0; attempt < MAX_WALKS; ++attempt) {
        found.clear();
        const uint64_t before = table.GetCommitGeneration();
        CKoError err = walk(found);
        if (err.IsError())
            return err.Push(FX_LOC);
        if (table.GetCommitGeneration() == before) {
            out.insert(out.end(), found.begin(), found.end());
            return CKoError::Success();
        }
    }
    return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                   "Tag table changed during each of [%d] reads", MAX_WALKS);
}

// Striped rather than one per directory, so no registry has to outlive the
// handlers; two directories sharing a stripe only wait for each other. They
// order this process's own walks and writes: a child takes locks of its own
// (ProcessLocal.h), never its copy of one a thread of its parent held.
constexpr size_t WALK_LOCKS = 64;

constinit ProcessLocal<std::array<SharedMutex, WALK_LOCKS>> g_walkLocks;

std::array<SharedMutex, WALK_LOCKS>& WalkLocks() { return g_walkLocks.Get(); }

size_t WalkLockIndex(const std::string& location) {
    // Two spellings of one directory must meet on one lock.
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(location, ec);
    if (ec)
        path = location;
    return std::hash<std::string>{}(path.lexically_normal().string()) % WALK_LOCKS;
}

}  // namespace

FSTagHandler::FSTagHandler() = default;

FSTagHandler::FSTagHandler(const std::string& location)
    : m_location(location), m_walkLock(WalkLockIndex(location)) {}

FSTagHandler::~FSTagHandler() {
    (void)Close();  // always success
}

void FSTagHandler::SetLocation(const std::string& location) {
    m_location = location;
    m_walkLock = WalkLockIndex(location);
}

SharedMutex& FSTagHandler::WalkLock() const {
    return WalkLocks()[m_walkLock];
}

std::string FSTagHandler::TablePath() const {
    return m_location + "/TagTable";
}

CKoError FSTagHandler::Create(bool) {
    const int rc = m_table.Create(TablePath(), TTableAccessWrite);
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Can't create Tag table with error [%d]", rc);
    return CKoError::Success();
}

CKoError FSTagHandler::Open(bool readOnly) {
    const int rc = m_table.Open(TablePath(), readOnly ? TTableAccessRead : TTableAccessWrite);
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Can't create Tag table with error [%d]", rc);
    return CKoError::Success();
}

CKoError FSTagHandler::Close() {
    if (m_table.IsOpen())
        (void)m_table.Close();  // the Part's close reports nothing; the store syncs what it can
    return CKoError::Success();
}

CKoError FSTagHandler::AddTag(NODETYPE node, uint32_t tag) {
    ExclusiveLock writing(WalkLock());
    m_table.GetWriter()->SetValues(0, node, tag);
    const int rc = m_table.AddRecord();
    if (rc == 0)
        return CKoError::Success();
    if (rc != ErrorCode::kDuplicateKey)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                       "Failed to add tag info for node [%u] with error code [%d]", node, rc);
    // The pair exists: revive it when it was removed.
    TagTableCursor c = m_table.SearchByNodeTagId(node, tag, TTableEqual);
    if (!c.IsOK()) {
        if (c.GetErrorCode() == ErrorCode::kNoRecord)
            return CKoError::Success();
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                       "Failed to add tag info for node [%u] with error code [%d]", node,
                                       static_cast<int>(c.GetErrorCode()));
    }
    const uint16_t flags = c.GetFlags();
    if ((flags & REMOVED_FLAG) == 0)
        return CKoError::Success();
    c.SetFlags(static_cast<uint16_t>(flags & ~REMOVED_FLAG));
    const int updated = c.UpdateRecord();
    if (updated != 0)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                       "Failed to add tag info for node [%u] with error code [%d]", node, updated);
    return CKoError::Success();
}

CKoError FSTagHandler::RemoveTag(NODETYPE node, uint32_t tag) {
    ExclusiveLock writing(WalkLock());
    TagTableCursor c = m_table.SearchByNodeTagId(node, tag, TTableEqual);
    if (!StoppedAtEnd(c))
        return Unreadable(FX_LOC, c, "node", node);
    if (!c.IsOK() || c.GetTagId() != tag)
        return CKoError::Success();
    c.SetFlags(static_cast<uint16_t>(c.GetFlags() | REMOVED_FLAG));
    const int updated = c.UpdateRecord();
    if (updated != 0)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                       "Failed to remove add tag  for node [%u] with error code [%d]", node, updated);
    return CKoError::Success();
}

CKoError FSTagHandler::RemoveAllTags(NODETYPE node) {
    ExclusiveLock writing(WalkLock());
    TagTableCursor c = m_table.SearchByNodeTagId(node, 0, TTableGreaterOrEqual);
    for (; c.IsOK() && c.GetNodeId() == node; c++) {
        c.SetFlags(static_cast<uint16_t>(c.GetFlags() | REMOVED_FLAG));
        const int updated = c.UpdateRecord();
        if (updated != 0)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                           "Failed to remove add tags for node [%u] with error code [%d]", node,
                                           updated);
    }
    if (!StoppedAtEnd(c))
        return Unreadable(FX_LOC, c, "node", node);
    return CKoError::Success();
}

CKoError FSTagHandler::GetNodesWithTag(uint32_t tag, std::vector<uint32_t>& nodes) {
    SharedLock walking(WalkLock());
    CKoError err = ConsistentWalk(m_table, nodes, [&](std::vector<uint32_t>& found) {
        TagTableCursor c = m_table.SearchByTagId(tag, TTableGreaterOrEqual);
        for (; c.IsOK() && c.GetTagId() == tag; c++) {
            if ((c.GetFlags() & REMOVED_FLAG) == 0)
                found.push_back(c.GetNodeId());
        }
        if (!StoppedAtEnd(c))
            return Unreadable(FX_LOC, c, "tag", tag);
        return CKoError::Success();
    });
    return err.Push(FX_LOC);
}

CKoError FSTagHandler::GetTagsForNode(NODETYPE node, std::vector<uint32_t>& tags) {
    SharedLock walking(WalkLock());
    CKoError err = ConsistentWalk(m_table, tags, [&](std::vector<uint32_t>& found) {
        TagTableCursor c = m_table.SearchByNodeTagId(node, 0, TTableGreaterOrEqual);
        for (; c.IsOK() && c.GetNodeId() == node; c++) {
            if ((c.GetFlags() & REMOVED_FLAG) == 0)
                found.push_back(c.GetTagId());
        }
        if (!StoppedAtEnd(c))
            return Unreadable(FX_LOC, c, "node", node);
        return CKoError::Success();
    });
    return err.Push(FX_LOC);
}

TagsAccelerator::TagsAccelerator() = default;

TagsAccelerator::~TagsAccelerator() = default;

void TagsAccelerator::Initialize(const std::string& location) {
    SetLocation(location);
}

CKoError TagsAccelerator::Open(bool readOnly) {
    OxCriticalSectionLock lock(m_lock);
    if (m_openCount == 0) {
        CKoError err = FSTagHandler::Open(readOnly);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    ++m_openCount;
    return CKoError::Success();
}

CKoError TagsAccelerator::Close() {
    OxCriticalSectionLock lock(m_lock);
    // A Close without its Open leaves the others' table open.
    if (m_openCount == 0)
        return CKoError::Success();
    if (--m_openCount == 0)
        return FSTagHandler::Close();
    return CKoError::Success();
}

CKoError TagsAccelerator::GetNodesWithTag(uint32_t tag, std::vector<uint32_t>& nodes) {
    OxCriticalSectionLock lock(m_lock);
    CKoError err = FSTagHandler::GetNodesWithTag(tag, nodes);
    return err.Push(FX_LOC);
}

CKoError TagsAccelerator::GetTagsForNode(NODETYPE node, std::vector<uint32_t>& tags) {
    OxCriticalSectionLock lock(m_lock);
    CKoError err = FSTagHandler::GetTagsForNode(node, tags);
    return err.Push(FX_LOC);
}

}  // namespace I2
