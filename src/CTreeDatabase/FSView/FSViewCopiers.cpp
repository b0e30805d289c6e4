// FSView: the record copiers of compaction and split. Each writes one table
// of the view's name into a destination directory by bulk load, from a
// forward scan of the view's own table, keeping the records still wanted.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "CTreeDatabase/BulkCopy.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/BitMappedValue.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// Stored as the copied version's archive file id, with its offset set to 0, when the version's own
// archive file is dropped but a kept location record still holds the version.
constexpr uint32_t kNoOwnAfile = 0xFFFFFFFF;  // a version whose data lives in location records only
// 65536 ids per batch: a destination of 150000 versions adds two full batches of 65536 and then a
// last one of 18928.
constexpr size_t kIdBatch = 1 << 16;          // ids read before they join a set

// Written only at debug level 3 or above, so the count is formatted only when it would be shown.
void Summary(const EvDebug& log, const char* format, unsigned long long count) {
    if (log.getDebugLevel() >= 3) log.Debug("CompactionSummary", format, count);
}

// The code is the caller's: the version, location, extent, node and directory copiers pass
// kGeneralFailure, while the stub and metadata copiers pass kQuitRequested.
CKoError QuitWith(const FXCodeLocation& where, int code) {
    return FXErrorUtil::ErrorErrNo(where, code, "Quit flag received.");
}

// An archive file compaction keeps: admitted by the valid bitmap (an empty
// one admits all) and not held by the exclusion bitmap. An empty exclusion
// bitmap excludes nothing: read by the bitmap's own rule it would exclude
// every archive file, and a host passing it to exclude none would lose every
// location, extent and most versions.
struct AfileRule {
    const Utils::BitMappedValue& valid;
    const Utils::BitMappedValue& excluded;
    // An empty exclusion bitmap makes this false for every id, whatever isIdSet would answer.
    bool Excluded(uint32_t afileId) const { return excluded.getMaxSize() != 0 && excluded.isIdSet(afileId); }
    // Both tests must pass: an archive file the valid bitmap holds is still dropped if the
    // exclusion bitmap holds it.
    bool Keeps(uint32_t afileId) const { return valid.isIdSet(afileId) && !Excluded(afileId); }
};

}  // namespace

// The newest version id of the view's table: found is false for an empty
// table, any other failure is 1005.
static CKoError NewestVersion(VersionTable& versions, bool& found, uint64_t& newest) {
    // A less-or-equal search from the largest possible id lands on the last record, which is the
    // highest version id.
    VersionTableCursor last = versions.SearchByVersionId(std::numeric_limits<uint64_t>::max(), TTableLessOrEqual);
    found = last.IsOK();
    if (found) {
        newest = last.GetVersionId();
        return CKoError::Success();
    }
    // No record means an empty table: success with found false, and newest keeps the caller's
    // value.
    if (last.GetErrorCode() == TTableNoRecord) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "ERROR: unable to lookup in version table. ctree error [%d]",
                                   last.GetCTreeErrorCode());
}

// An empty table at `file`, as the copiers leave it when there is nothing
// to copy.
static CKoError CreateEmpty(CTreeTableBase& table, const std::string& file, const char* what) {
    // Created for writing and closed at once, so the destination holds a valid empty table rather
    // than no file.
    if (table.Create(file, TTableAccessWrite) != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "Unable to create %s for compaction at path [%s]",
                                       what, file.c_str());
    }
    const int rc = table.Close();
    // The close's own return code becomes the error code.
    if (rc != 0) return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "Can't close table [%s], rc [%d]", file.c_str(), rc);
    return CKoError::Success();
}

static CKoError AddFailed(const FXCodeLocation& where, const char* format, CTreeCursorBase& source) {
    // The message carries the source cursor's text of the record the bulk load refused.
    return FXErrorUtil::ErrorErrNo(where, kGeneralFailure, format, source.ToString().c_str());
}

CKoError FSView::copyValidVersions(const std::string& dest, const Utils::BitMappedValue& validAfiles,
                                   const ResultSet& keptLocations, ResultSet& dropped, ResultSet& keptNodes,
                                   const Utils::BitMappedValue& excludedAfiles, uint64_t& keptCount) {
    // No id set is filled: only the compaction path asks for the copied ids.
    return CopyVersions(dest, validAfiles, keptLocations, dropped, keptNodes, excludedAfiles, keptCount, nullptr);
}

// Scans every version of the view, keeps those whose own archive file stays or that a kept
// location record still holds, and bulk-loads them into the destination. Dropped ids go to
// `dropped` and the node and parent ids of kept versions go to `keptNodes`. keptLocations must
// already be filled by copyValidLocations, which is why location records are copied first.
CKoError FSView::CopyVersions(const std::string& dest, const Utils::BitMappedValue& validAfiles,
                              const ResultSet& keptLocations, ResultSet& dropped, ResultSet& keptNodes,
                              const Utils::BitMappedValue& excludedAfiles, uint64_t& keptCount,
                              ResultSet* copiedIds) try {
    bool any = false;
    uint64_t newest = 0;
    CKoError err = NewestVersion(m_versionTable, any, newest);
    if (err.IsError()) return err.Push(FX_LOC);
    // dropped is cleared only when the view holds a version; on an empty table it keeps whatever
    // the caller passed in.
    if (any) dropped.Clear();
    NodeTableCursor lastNode = m_nodeTable.SearchByNodeId(std::numeric_limits<NODETYPE>::max(), TTableLessOrEqual);
    // A node-table lookup failure other than an empty table stops the copy before anything is
    // written.
    if (!lastNode.IsOK() && lastNode.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "ERROR: unable to lookup in node table. ctree error [%d]",
                                       lastNode.GetCTreeErrorCode());
    }

    const std::string file = dest + "/VersionTable";
    VersionTable table;
    // The destination table compares keys the same way as the view's own table.
    table.SetIsCaseSensitive(GetIsCaseSensitive());
    BulkCopy copy(table);
    err = copy.Start(file, "Version table", &m_versionTable);
    if (err.IsError()) return err.Push(FX_LOC);

    const AfileRule rule{validAfiles, excludedAfiles};
    CopyProgress progress(m_log, "Copied [%llu] version entries from [%s].", m_path);
    uint64_t copied = 0;
    VersionTableCursor v = m_versionTable.Scan(TCursorForward);
    for (; v.IsOK(); v++) {
        if (QuitRequested()) return QuitWith(FX_LOC, kGeneralFailure);
        const uint64_t versionId = v.GetVersionId();
        const uint32_t afileId = v.GetAfileId();
        // Example: archive file 7 is valid and excluded; the version stays on its own file only if
        // FSITEM_KEEP_OWN_AFILE is set in its flags.
        bool ownStays = validAfiles.isIdSet(afileId) &&
                        (!rule.Excluded(afileId) || Utils::TestBit(v.GetFlags(), Indexing::FSITEM_KEEP_OWN_AFILE));
        // The deletion test reads the job view: asked only where it decides.
        if (validAfiles.isIdSet(afileId) && !ownStays) {
            err = DeletionCommitted(v, nullptr, ownStays);
            if (err.IsError()) return err.Push(FX_LOC);
        }
        // Filled by copyValidLocations from location records it kept, so a version with no kept
        // location record reads false here.
        const bool hasKeptLocation = keptLocations.IsPresent(versionId);
        if (!ownStays && !hasKeptLocation) {
            dropped.Add(versionId);
            // Progress is still reported for a dropped row, with the copied count unchanged.
            progress.Row(copied);
            continue;
        }
        // The changes go into the scan's own record buffer, which is what
        // the bulk load writes; the view's stored record is untouched.
        if (!ownStays) {
            v.SetAfileId(kNoOwnAfile);
            v.SetOffset(0);
        }
        // With no kept location, HAS_LOCATIONS is cleared so the copy does not claim location
        // records the destination lacks; the flags are written back only when the bit was set.
        if (!hasKeptLocation) {
            uint16_t idxFlags = v.GetIdxFlags();
            if (Utils::TestBit(idxFlags, VersionIdxFlag::HAS_LOCATIONS)) {
                Utils::ClearBit(idxFlags, VersionIdxFlag::HAS_LOCATIONS);
                v.SetIdxFlags(idxFlags);
            }
        }
        // Node and parent are read before the record is added; both join keptNodes, so each kept
        // version keeps its parent's node id too.
        const uint32_t nodeId = v.GetNodeId();
        const uint32_t parentId = v.GetParentId();
        if (copy.Add() != 0) return AddFailed(FX_LOC, "Unable to add record [%s] to Version table.", v);
        keptNodes.Add(nodeId);
        keptNodes.Add(parentId);
        if (copiedIds != nullptr) copiedIds->Add(versionId);
        ++copied;
        // Added to, not reset: the count starts from the caller's value, which Compact and
        // SplitTables set to 0.
        ++keptCount;
        progress.Row(copied);
    }
    // Only the end-of-table code ends a scan normally; any other code returns before Finish,
    // leaving the destination table unfinished.
    if (v.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "Failed to scan version table, ctree error [%d]",
                                       v.GetCTreeErrorCode());
    }
    err = copy.Finish(file);
    if (err.IsError()) return err.Push(FX_LOC);
    Summary(m_log, "Version entries [%llu] dropped", static_cast<unsigned long long>(dropped.Size()));
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    // Runtime errors thrown under this call are turned into the lock-refusal error rather than
    // escaping.
    return LockRefused(FX_LOC, e);
}

// The highest version id any of three sources names: the view's newest version, the version id of
// the last location record by its (version, archive file, offset) key, and the highest dropped id.
// Example: newest version 90, last location 95, highest dropped 80 gives 95.
CKoError FSView::HighestFiledId(const ResultSet& dropped, uint64_t& highest) try {
    bool any = false;
    uint64_t newest = 0;
    CKoError err = NewestVersion(m_versionTable, any, newest);
    if (err.IsError()) return err.Push(FX_LOC);
    LocationTableCursor last = m_locationTable.SearchByVersionAfileOffset(
        std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint32_t>::max(),
        std::numeric_limits<uint64_t>::max(), TTableLessOrEqual);
    // An empty location table is not an error: it adds 0 to the maximum.
    if (!last.IsOK() && last.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "ERROR: unable to lookup in location table. ctree error [%d]",
                                       last.GetCTreeErrorCode());
    }
    highest = std::max({newest, last.IsOK() ? last.GetVersionId() : 0, dropped.Max()});
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Reads back the version ids of a version table already written to the destination, for callers
// that did not collect them during the copy.
CKoError FSView::DestinationVersionIds(const std::string& dest, ResultSet& ids) try {
    const std::string file = dest + "/VersionTable";
    VersionTable table;
    table.SetIsCaseSensitive(GetIsCaseSensitive());
    if (table.Open(file, TTableAccessRead) != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "Unable to open Version table for compaction at path [%s]",
                                       file.c_str());
    }
    // Captured inside the block so the cursor is gone before the table is closed.
    uint32_t end = 0;
    int engineError = 0;
    {
        // Bulk-loaded in id order: batches of ascending ids add fastest.
        std::vector<uint64_t> batch;
        batch.reserve(kIdBatch);
        VersionTableCursor v = table.Scan(TCursorForward);
        for (; v.IsOK(); v++) {
            batch.push_back(v.GetVersionId());
            if (batch.size() == kIdBatch) {
                ids.AddMany(batch.data(), batch.size());
                batch.clear();
            }
        }
        // The last, partial batch; it is empty when the count is an exact multiple of the batch
        // size.
        ids.AddMany(batch.data(), batch.size());
        end = v.GetErrorCode();
        engineError = v.GetCTreeErrorCode();
    }
    // The table is closed even after a failed scan; a scan error is reported before a close error.
    const int rc = table.Close();
    if (end != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "Failed to scan version table at [%s], ctree error [%d]",
                                       file.c_str(), engineError);
    }
    if (rc != 0) return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "Can't close table [%s], rc [%d]", file.c_str(), rc);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::copyValidLocations(const std::string& dest, const Utils::BitMappedValue& validAfiles,
                                    ResultSet& keptLocations, Indexing::DbViewProps& props,
                                    const Utils::BitMappedValue& excludedAfiles) try {
    const std::string file = dest + "/LocationTable";
    LocationTable table;
    bool any = false;
    uint64_t newest = 0;
    CKoError err = NewestVersion(m_versionTable, any, newest);
    if (err.IsError()) return err.Push(FX_LOC);
    // With no version in the view, an empty table is written and neither keptLocations nor the
    // properties change.
    if (!any) return CreateEmpty(table, file, "Location table").Push(FX_LOC);

    BulkCopy copy(table);
    err = copy.Start(file, "Location table", &m_locationTable);
    if (err.IsError()) return err.Push(FX_LOC);
    const AfileRule rule{validAfiles, excludedAfiles};
    CopyProgress progress(m_log, "Copied [%llu] location entries from [%s].", m_path);
    uint64_t copied = 0, dropped = 0, repeated = 0;
    ResultSet droppedVersions;
    LocationTableCursor l = m_locationTable.Scan(TCursorForward);
    for (; l.IsOK(); l++) {
        if (QuitRequested()) return QuitWith(FX_LOC, kGeneralFailure);
        const uint64_t versionId = l.GetVersionId();
        // Written after the copy began: not ours to judge.
        if (versionId > newest) continue;
        // Records of versions newer than the newest seen at the start were skipped above and count
        // neither as copied nor as dropped.
        if (rule.Keeps(l.GetAfileId())) {
            if (copy.Add() != 0) return AddFailed(FX_LOC, "Unable to add record [%s] to Location table", l);
            ++copied;
            keptLocations.Add(versionId);
        } else {
            // Counts dropped records beyond the first for each version: three dropped locations of
            // version 12 give dropped 3 and repeated 2.
            if (droppedVersions.IsPresent(versionId)) ++repeated;
            ++dropped;
            droppedVersions.Add(versionId);
        }
        progress.Row(copied);
    }
    if (l.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                       "Failed to scan Location file table, error %d, ctree error [%d]",
                                       static_cast<int>(l.GetErrorCode()), l.GetCTreeErrorCode());
    }
    err = copy.Finish(file);
    if (err.IsError()) return err.Push(FX_LOC);
    if (m_log.getDebugLevel() >= 3) {
        m_log.Debug("CompactionSummary", "Location entries [%lld] dropped", static_cast<long long>(dropped));
    }
    // The correction grows by the repeats, and the savings percentage takes it off the removable
    // ids; a full compaction resets it to 0.
    props.set_fast_compaction_correction(props.fast_compaction_correction() + static_cast<int64_t>(repeated));
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Same rule and newest-version cut-off as the location copier; the properties are not changed
// here.
CKoError FSView::copyValidExtents(const std::string& dest, const Utils::BitMappedValue& validAfiles,
                                  Indexing::DbViewProps&, const Utils::BitMappedValue& excludedAfiles) try {
    const std::string file = dest + "/FSExtentTable";
    FSExtentTable table;
    bool any = false;
    uint64_t newest = 0;
    CKoError err = NewestVersion(m_versionTable, any, newest);
    if (err.IsError()) return err.Push(FX_LOC);
    if (!any) return CreateEmpty(table, file, "extent table").Push(FX_LOC);

    BulkCopy copy(table);
    err = copy.Start(file, "extent table", &m_fsExtentTable);
    if (err.IsError()) return err.Push(FX_LOC);
    const AfileRule rule{validAfiles, excludedAfiles};
    CopyProgress progress(m_log, "Copied [%llu] extent entries from [%s].", m_path);
    uint64_t copied = 0, dropped = 0;
    FSExtentTableCursor x = m_fsExtentTable.Scan(TCursorForward);
    for (; x.IsOK(); x++) {
        if (QuitRequested()) return QuitWith(FX_LOC, kGeneralFailure);
        // Extents of versions written after the newest was read are left out.
        if (x.GetVersionId() > newest) continue;
        if (rule.Keeps(x.GetAfileId())) {
            if (copy.Add() != 0) return AddFailed(FX_LOC, "Unable to add record [%s] to extent table", x);
            ++copied;
        } else {
            ++dropped;
        }
        progress.Row(copied);
    }
    if (x.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                       "Failed to scan extent file table, error %d, ctree error [%d]",
                                       static_cast<int>(x.GetErrorCode()), x.GetCTreeErrorCode());
    }
    err = copy.Finish(file);
    if (err.IsError()) return err.Push(FX_LOC);
    if (m_log.getDebugLevel() >= 3) {
        m_log.Debug("CompactionSummary", "extent entries [%lld] dropped", static_cast<long long>(dropped));
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Copies every stub record whose version was not dropped; unlike the location and extent copiers,
// it has no empty-table shortcut.
CKoError FSView::copyValidStubs(const std::string& dest, const ResultSet& dropped) try {
    const std::string file = dest + "/StubTable";
    StubTable table;
    BulkCopy copy(table);
    CKoError err = copy.Start(file, "Stub table", &m_stubTable);
    if (err.IsError()) return err.Push(FX_LOC);
    uint32_t skipped = 0;
    StubTableCursor s = m_stubTable.Scan(TCursorForward);
    for (; s.IsOK(); s++) {
        if (QuitRequested()) return QuitWith(FX_LOC, kQuitRequested);
        // Stubs of dropped versions are counted and left out.
        if (dropped.IsPresent(s.GetVersionId())) {
            ++skipped;
            continue;
        }
        if (copy.Add() != 0) return AddFailed(FX_LOC, "Unable to add record [%s] to Stub table.", s);
    }
    if (s.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "Failed to scan stub table, ctree error [%d]",
                                       s.GetCTreeErrorCode());
    }
    err = copy.Finish(file);
    if (err.IsError()) return err.Push(FX_LOC);
    if (m_log.getDebugLevel() >= 3) m_log.Debug("CompactionSummary", "Stubs entries [%u] dropped", skipped);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Like the stub copier, keeps every record whose version id is not in `dropped`.
CKoError FSView::copyValidMetadata(const std::string& dest, const ResultSet& dropped) try {
    const std::string file = dest + "/MetadataTable";
    MetaDataTable table;
    BulkCopy copy(table);
    CKoError err = copy.Start(file, "Metadata table", &m_metaDataTable);
    if (err.IsError()) return err.Push(FX_LOC);
    CopyProgress progress(m_log, "Copied [%llu] metadata entries from [%s].", m_path);
    uint64_t copied = 0, skipped = 0;
    MetaDataTableCursor m = m_metaDataTable.Scan(TCursorForward);
    for (; m.IsOK(); m++) {
        if (QuitRequested()) return QuitWith(FX_LOC, kQuitRequested);
        if (dropped.IsPresent(m.GetVersionId())) {
            ++skipped;
            continue;
        }
        if (copy.Add() != 0) return AddFailed(FX_LOC, "Unable to add record [%s] to Metadata table.", m);
        // Progress is reported with the count after this record.
        progress.Row(++copied);
    }
    if (m.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "Failed to scan Metadata file table, ctree error [%d]",
                                       m.GetCTreeErrorCode());
    }
    err = copy.Finish(file);
    if (err.IsError()) return err.Push(FX_LOC);
    Summary(m_log, "Metadata entries [%llu] dropped", skipped);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Copies only node records whose id the set holds; records of other nodes are left out without
// being counted.
CKoError FSView::copyValidNodes(const std::string& dest, const ResultSet& nodes) try {
    const std::string file = dest + "/NodeTable";
    NodeTable table;
    BulkCopy copy(table);
    CKoError err = copy.Start(file, "Node table", &m_nodeTable);
    if (err.IsError()) return err.Push(FX_LOC);
    NodeTableCursor n = m_nodeTable.Scan(TCursorForward);
    for (; n.IsOK(); n++) {
        if (QuitRequested()) return QuitWith(FX_LOC, kGeneralFailure);
        if (!nodes.IsPresent(n.GetNodeId())) continue;
        if (copy.Add() != 0) return AddFailed(FX_LOC, "Unable to add record [%s] to Node table.", n);
    }
    if (n.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "Failed to scan Node table, ctree error [%d]",
                                       n.GetCTreeErrorCode());
    }
    return copy.Finish(file).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Keeps directory records by node id, with the same filter as the node copier.
CKoError FSView::copyValidDirectories(const std::string& dest, const ResultSet& nodes) try {
    const std::string file = dest + "/DirectoryTable";
    DirectoryTable table;
    BulkCopy copy(table);
    CKoError err = copy.Start(file, "Directory table", &m_directoryTable);
    if (err.IsError()) return err.Push(FX_LOC);
    DirectoryTableCursor d = m_directoryTable.Scan(TCursorForward);
    for (; d.IsOK(); d++) {
        if (QuitRequested()) return QuitWith(FX_LOC, kGeneralFailure);
        if (!nodes.IsPresent(d.GetNodeId())) continue;
        if (copy.Add() != 0) return AddFailed(FX_LOC, "Unable to add record [%s] to Directory table.", d);
    }
    if (d.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "could not scan Directory table, ctree error [%d]",
                                       d.GetCTreeErrorCode());
    }
    return copy.Finish(file).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// For each id in `nodes`, climbs the directory table's parent chain and adds to `missing` every
// ancestor neither set holds. Example: nodes {40, 41}, 40 under 30 under 5 under the root 0, and
// 41 under 30: climbing from 40 adds 30 and 5; climbing from 41 stops at 30.
CKoError FSView::GetMissingDirs(ResultSet& nodes, ResultSet& missing) try {
    CKoError err = CKoError::Success();
    CKoError walkErr = nodes.ForEachId([&](uint64_t id) {
        // Returning false stops the walk; err carries the reason out of the lambda.
        if (QuitRequested()) {
            err = QuitWith(FX_LOC, kGeneralFailure);
            return false;
        }
        // Climb until an ancestor one of the sets holds: shared ancestors
        // are looked up once.
        for (NODETYPE n = static_cast<NODETYPE>(id); n != 0;) {
            // Each node on the climb needs a directory record, including the ids in `nodes`
            // themselves; one missing record fails the whole call.
            DirectoryTableCursor d = m_directoryTable.SearchByNodeId(n, TTableEqual);
            if (!d.IsOK()) {
                err = FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                              "Unable to find directory entry for node [%lu], Error [%d] ctree error [%d]",
                                              static_cast<unsigned long>(n), static_cast<int>(d.GetErrorCode()),
                                              d.GetCTreeErrorCode());
                return false;
            }
            const NODETYPE p = d.GetParentNodeId();
            // Parent 0 ends the climb at the root; an ancestor already in either set ends it
            // because its own chain is or will be walked.
            if (p == 0 || missing.IsPresent(p) || nodes.IsPresent(p)) break;
            missing.Add(p);
            n = p;
        }
        return true;
    });
    // A failure raised inside the lambda is returned in preference to the walk's own result.
    if (err.IsError()) return err;
    return walkErr.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
