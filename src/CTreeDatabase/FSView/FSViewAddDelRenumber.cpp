// FSView: out-of-order renumbering. Walks over version ids run from the
// highest id down and subtree deletion acts on the first version of a node
// such a walk meets, so a node's ids must ascend with its order-by. A job
// played back out of order can add a version ordered before versions that
// hold smaller ids; those then get fresh ids, with their side records and
// accelerator keys following.
//
// Accelerator entries under a renumbered version's old id stay: no version
// answers to that id any more, so they match nothing a search reads back.
// They must not outlive the id's last use, though: a full compaction drops
// every id that no kept version holds, since the compacted view's counter
// may start below them.
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;
using Utils::TestBit;

namespace {

constexpr uint32_t kNoImage = 0xFFFFFFFF;
constexpr uint32_t kNoOwnAfile = 0xFFFFFFFF;

// A cursor that ended on a read failure rather than on the end of the
// records: the walk must not pass for a whole one.
CKoError ReadFailure(const CTreeCursorBase& cursor, const char* table) {
    if (cursor.IsOK() || cursor.GetErrorCode() == static_cast<uint32_t>(kNoRecord)) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to read %s table [%u]", table,
                                   cursor.GetErrorCode());
}

}  // namespace

// ---- Re-keying one side table ----------------------------------------------

CKoError FSView::SearchAndUpdateVersionId(MetaDataTable& table, VERSIONTYPE oldId, VERSIONTYPE newId,
                                          bool feed) try {
    MetaDataTableCursor record = table.SearchByVersionId(oldId, TTableEqual);
    if (!record.IsOK()) return ReadFailure(record, "metadata");
    if (feed) {
        uint64_t length = 0;
        const char* bytes = record.GetValue(length);
        IdxMetadata::IdxMetaData metadata;
        // A value that does not parse feeds nothing; the record still moves.
        if (!UnserializeBinary(metadata, bytes, length).IsError()) {
            (void)AddInMetadataAccelerators(newId, &metadata, true);
        }
    }
    record.SetVersionId(newId);
    const int rc = record.UpdateRecord();
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to change version Id in metadata table[%d]",
                                       rc);
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::SearchAndUpdateVersionId(LocationTable& table, VERSIONTYPE oldId, VERSIONTYPE newId,
                                          bool feed) try {
    // Each written record leaves the old id's key range, so every search
    // finds the next one left.
    for (;;) {
        LocationTableCursor record = table.SearchByVersionAfileOffset(oldId, 0, 0, TTableGreaterOrEqual);
        if (!record.IsOK()) return ReadFailure(record, "location");
        if (record.GetVersionId() != oldId) return CKoError::Success();
        if (feed && m_cache != nullptr) {
            (void)m_cache->GetArchiveFileAccelerator().Add(static_cast<uint64_t>(record.GetAfileId()), newId);
        }
        record.SetVersionId(newId);
        const int rc = record.UpdateRecord();
        if (rc != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to change version Id in location table [%d]",
                                           rc);
        }
    }
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::SearchAndUpdateVersionId(StubTable& table, VERSIONTYPE oldId, VERSIONTYPE newId) {
    StubTableCursor record = table.SearchByVersionId(oldId, TTableEqual);
    if (!record.IsOK()) return ReadFailure(record, "stub");
    record.SetVersionId(newId);
    const int rc = record.UpdateRecord();
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to change version Id in stub table [%d]", rc);
    }
    return CKoError::Success();
}

CKoError FSView::SearchAndUpdateVersionId(FSExtentTable& table, int, VERSIONTYPE oldId, VERSIONTYPE newId) {
    for (;;) {
        FSExtentTableCursor record = table.SearchByVersionIdBackupTime(oldId, UINT64_MAX, TTableLessOrEqual);
        if (!record.IsOK()) return ReadFailure(record, "fsExtent");
        if (record.GetVersionId() != oldId) return CKoError::Success();
        record.SetVersionId(newId);
        const int rc = record.UpdateRecord();
        if (rc != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to change version Id in fsExtent table [%d]",
                                           rc);
        }
    }
}

// ---- Renumbering -----------------------------------------------------------

CKoError FSView::RekeySideRecords(uint16_t idxFlags, uint32_t flags, NODETYPE nodeId, VERSIONTYPE from,
                                  VERSIONTYPE to, bool feed, SideTables& moved) {
    struct Step {
        SideTables table;
        bool present;
    };
    const Step steps[] = {{SideTables::METADATA, TestBit(idxFlags, VersionIdxFlag::HAS_METADATA)},
                          {SideTables::LOCATIONS, TestBit(idxFlags, VersionIdxFlag::HAS_LOCATIONS)},
                          {SideTables::STUB, TestBit(flags, Indexing::FSITEM_STUB)},
                          {SideTables::EXTENTS, TestBit(flags, Indexing::FSITEM_EXTENTS_PRESENT)}};
    for (const Step& step : steps) {
        if (!step.present) continue;
        CKoError err;
        switch (step.table) {
            case SideTables::METADATA: err = SearchAndUpdateVersionId(m_metaDataTable, from, to, feed); break;
            case SideTables::LOCATIONS: err = SearchAndUpdateVersionId(m_locationTable, from, to, feed); break;
            case SideTables::STUB: err = SearchAndUpdateVersionId(m_stubTable, from, to); break;
            default: err = SearchAndUpdateVersionId(m_fsExtentTable, static_cast<int>(nodeId), from, to); break;
        }
        // A table of several records per version may have moved some before
        // the refusal; the one record of the others has not moved.
        if (!err.IsError() || step.table == SideTables::LOCATIONS || step.table == SideTables::EXTENTS) {
            moved = static_cast<SideTables>(static_cast<uint32_t>(moved) | static_cast<uint32_t>(step.table));
        }
        if (err.IsError()) return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

CKoError FSView::RenumberVersion(VersionTableCursor& version, NODETYPE nodeId) {
    const VERSIONTYPE oldId = version.GetVersionId();
    const uint16_t idxFlags = version.GetIdxFlags();
    const uint32_t flags = version.GetFlags();
    const uint32_t afileId = version.GetAfileId();
    const VERSIONTYPE newId = m_cache->GetNewVersionId();

    std::string name;
    CKoError err = BaseNameOf(version, name);
    // Nothing of this version has changed yet; the drawn id stays unused.
    if (err.IsError()) return err;
    // The file-type keys need the job of the version's archive file, for
    // every kept type: a container file or block-level metadata file left
    // without its key under the new id would drop out of file-type searches
    // until a rebuild, which files it. Only a failed object has always
    // required the archive file; for the others a missing one means no key.
    uint32_t imageId = kNoImage;
    if (afileId != kNoOwnAfile && FileTypeAccelerator::CanAddToFileTypeAccelerator(flags)) {
        ArchiveFileTableCursor afile = m_commonView->GetArchiveFileTable()->SearchByAfileId(afileId, TTableEqual);
        if (afile.IsOK()) {
            imageId = afile.GetImageId();
        } else if (TestBit(flags, Indexing::FSITEM_FAILED_OBJECT)) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to find image id for the afile id [%u]",
                                           afileId);
        }
    }
    // A placeholder takes under its new id only the keys its writer gave it
    // (below, once the record holds that id), as a rebuild files it.
    const bool placeholder = IsPlaceholderVersion(idxFlags, version.GetModTime());
    const uint64_t modTime = SearchableTime(static_cast<int64_t>(version.GetModTime()));
    if (!placeholder) {
        (void)AddInAccelerators(newId, name, afileId, version.GetParentId(), static_cast<uint32_t>(modTime),
                                static_cast<uint32_t>(version.GetOrderBy()), version.GetAppSize(), imageId, flags,
                                false);
    }

    SideTables moved = SideTables::NONE;
    err = RekeySideRecords(idxFlags, flags, nodeId, oldId, newId, true, moved);
    if (!err.IsError()) {
        version.SetVersionId(newId);
        const int rc = version.UpdateRecord();
        if (rc != 0) {
            err = FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to change version Id in version table[%d]",
                                          rc);
        }
    }
    if (err.IsError()) {
        // The keys fed under the new id stay behind without a version. A
        // marker that cannot be kept is only logged: the renumbering's own
        // error is the answer.
        CKoError kept = m_cache->KeepMarkerForStrayKeys();
        if (kept.IsError()) {
            LogAt(-1, __PRETTY_FUNCTION__, "Can't keep the dirty marker for the keys of [%llu]: %s",
                  static_cast<unsigned long long>(newId), kept.AsString().c_str());
        }
        // Back to the old id in the tables this call moved records in, and
        // only there: a record that held the new id before (a damaged view)
        // belongs to another version and must not take the old one. The
        // version record holds the old id still.
        const auto has = [&](SideTables t) { return (static_cast<uint32_t>(moved) & static_cast<uint32_t>(t)) != 0; };
        uint16_t undoIdx = 0;
        uint32_t undoFlags = 0;
        if (has(SideTables::METADATA)) Utils::SetBit(undoIdx, VersionIdxFlag::HAS_METADATA);
        if (has(SideTables::LOCATIONS)) Utils::SetBit(undoIdx, VersionIdxFlag::HAS_LOCATIONS);
        if (has(SideTables::STUB)) Utils::SetBit(undoFlags, Indexing::FSITEM_STUB);
        if (has(SideTables::EXTENTS)) Utils::SetBit(undoFlags, Indexing::FSITEM_EXTENTS_PRESENT);
        SideTables undone = SideTables::NONE;
        CKoError undo = RekeySideRecords(undoIdx, undoFlags, nodeId, newId, oldId, false, undone);
        if (undo.IsError()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kRenumberRevertFailed, "Failed to revert version id updates, err [%s]",
                                           err.AsString().c_str());
        }
        return err;
    }
    // Unchecked, as AddInAccelerators above: the version is renumbered
    // already, and a key missing meanwhile comes back with a rebuild.
    if (placeholder) {
        (void)AddToParentSearchAccelerator(version);
        (void)AddToPrefixImageIdNumKeyFileTypeSearchAccelerator(version);
    }
    // A deleted version stays findable by its deletion time under its new id,
    // as a rebuild would file it.
    (void)AddToDelTimeSearchAccelerator(version);
    LogAt(3, __PRETTY_FUNCTION__, "Switched VersionId [%llu] with [%llu]", static_cast<unsigned long long>(oldId),
          static_cast<unsigned long long>(newId));
    return CKoError::Success();
}

CKoError FSView::CheckAndHandleOutOfOrderVersions(NODETYPE nodeId, uint64_t orderBy, VERSIONTYPE versionId) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    FSViewCache::TableChange change;
    err = BeginTableChange(change);
    if (err.IsError()) return err.Push(FX_LOC);
    // Comparator "greater" passes over every version with exactly this
    // order-by, the one just added among them.
    VersionTableCursor cursor = m_versionTable.SearchByNodeOrderBy(nodeId, orderBy, TTableGreater);
    for (; cursor.IsOK() && cursor.GetNodeId() == nodeId && cursor.GetVersionId() < versionId; cursor++) {
        err = RenumberVersion(cursor, nodeId);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    return ReadFailure(cursor, "version").Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
