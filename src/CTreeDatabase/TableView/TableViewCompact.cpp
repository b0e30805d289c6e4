// Compaction and split of the structured-object view: a fresh copy of the
// version (or tree), relation and metadata rows whose data is still reachable
// through a valid archive file, plus the node and directory tables whole and
// the properties file, so the destination opens and answers as the source.
// Also the row checks the copies use, and the missing ancestors of a set of
// directories.
#include <ctime>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CTreeDatabase/BulkCopy.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "CTreeDatabase/TableView/TableView.h"
#include "Utils/BitMappedValue.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"
#include "platform/idxutil/DbPropsFile.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr uint32_t kKeepBit = 1u << 17;      // version Flags: kept although its archive file is pruned

// What the job view says of archive files and jobs, asked once per id for
// the length of one copy: the answers do not change meanwhile.
class JobFacts {
public:
    explicit JobFacts(CommonView* commonView) : m_commonView(commonView) {}

    // The archive file exists, is not invalid, is not being pruned, and holds
    // `offset`. Its bit 14 is not consulted.
    bool Holds(uint32_t afileId, uint64_t offset) {
        auto it = m_afiles.find(afileId);
        if (it == m_afiles.end()) it = m_afiles.emplace(afileId, LookUpAfile(afileId)).first;
        return it->second.usable && offset <= it->second.validOffset;
    }
    // The job exists and is committed.
    bool Committed(uint32_t imageId) {
        auto it = m_images.find(imageId);
        if (it == m_images.end()) it = m_images.emplace(imageId, LookUpImage(imageId)).first;
        return it->second;
    }
    // The first look-up that failed other than by finding no row (a damaged
    // job view): the answers are "no" from then on, and a copy that asked
    // must fail rather than drop the rows they decided.
    const CKoError& Failure() const { return m_failure; }

private:
    struct Afile {
        bool usable = false;
        uint64_t validOffset = 0;
    };
    Afile LookUpAfile(uint32_t afileId) {
        Afile a;
        if (m_commonView == nullptr) return a;
        ArchiveFileTableCursor c = m_commonView->GetArchiveFileTable()->SearchByAfileId(afileId, TTableEqual);
        if (!c.IsOK()) {
            Note(c, "ArchiveFile");
            return a;
        }
        a.usable = (c.GetFlags() & AfileFlag::INVALID) == 0 && (c.GetIdxFlags() & AfileIdxFlag::PRUNE_MARK) == 0;
        a.validOffset = c.GetValidOffset();
        return a;
    }
    bool LookUpImage(uint32_t imageId) {
        if (m_commonView == nullptr) return false;
        ImageTableCursor c = m_commonView->GetImageTable()->SearchByImageId(imageId, TTableEqual);
        if (!c.IsOK()) Note(c, "Image");
        return c.IsOK() && (c.GetFlags() & ImageFlag::COMMITTED) != 0;
    }
    void Note(const CTreeCursorBase& c, const char* table) {
        if (c.GetErrorCode() == TTableNoRecord || m_failure.IsError()) return;
        m_failure = FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                            "ERROR: unable to lookup in %s table, error code [%d] ctree error [%d]",
                                            table, static_cast<int>(c.GetErrorCode()), c.GetCTreeErrorCode());
    }

    CommonView* m_commonView;
    std::unordered_map<uint32_t, Afile> m_afiles;
    std::unordered_map<uint32_t, bool> m_images;
    CKoError m_failure;
};

template <class Cursor> bool Located(JobFacts& facts, Cursor& row, const Utils::BitMappedValue* validAfiles) {
    const uint32_t afileId = row.GetAfileId();
    if (validAfiles != nullptr && !validAfiles->isIdSet(afileId)) return false;
    return facts.Holds(afileId, row.GetOffset());
}

bool Deleted(JobFacts& facts, DBVersionTableCursor& row, const Utils::BitMappedValue* images) {
    const uint32_t death = row.GetDeathImage();
    if (death == 0) return false;
    if (images != nullptr && !images->isIdSet(death)) return false;
    return facts.Committed(death);
}

// An empty prune bitmap prunes nothing.
bool Pruned(const Utils::BitMappedValue& prune, uint32_t afileId) {
    return prune.getMaxSize() != 0 && prune.isIdSet(afileId);
}

// One forward scan of `source` into a bulk-loaded `target`; keep(row) picks
// the rows, with `facts` when given, whose failure stops the copy. The
// progress check follows every scanned row, or with `progressPerCopied`
// every copied one.
template <class Table, class Keep>
CKoError CopyRows(Table& source, CTreeTableBase& target, const std::string& file, const char* what,
                  const IndexingJobInfo* job, CopyProgress& progress, bool progressPerCopied, Keep keep,
                  const JobFacts* facts = nullptr) {
    BulkCopy copy(target);
    CKoError err = copy.Start(file, what, &source);
    if (err.IsError()) return err.Push(FX_LOC);
    uint64_t copied = 0;
    auto row = source.Scan(TCursorForward);
    for (; row.IsOK(); row++) {
        if (job != nullptr && job->ShouldQuitJob()) return QuitReceived(FX_LOC);
        const bool kept = keep(row);
        if (facts != nullptr && facts->Failure().IsError()) return CKoError(facts->Failure()).Push(FX_LOC);
        if (kept) {
            if (copy.Add() != 0) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Unable to add record [%s] to %s.",
                                               row.ToString().c_str(), what);
            }
            ++copied;
        }
        if (kept || !progressPerCopied) progress.Row(copied);
    }
    if (row.GetErrorCode() != TTableNoRecord) return ScanFailed(FX_LOC, what, row);
    return copy.Finish(file).Push(FX_LOC);
}

// The largest id of an index through `search` (last key at or below the
// largest value): `found` false for an empty table; 1005 on other failures.
template <class Cursor, class Get>
CKoError Largest(Cursor cursor, Get get, const char* table, uint64_t& largest, bool& found) {
    found = cursor.IsOK();
    if (found) {
        largest = get(cursor);
        return CKoError::Success();
    }
    if (cursor.GetErrorCode() == TTableNoRecord) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "ERROR: unable to lookup in %s table. ctree error [%d]",
                                   table, cursor.GetCTreeErrorCode());
}

}  // namespace

bool TableView::HasValidLocation(DBTreeTableCursor& cursor, const Utils::BitMappedValue* validAfiles) try {
    JobFacts facts(m_commonView);
    return Located(facts, cursor, validAfiles);
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return false;
}

bool TableView::HasValidLocation(DBVersionTableCursor& cursor, const Utils::BitMappedValue* validAfiles) try {
    JobFacts facts(m_commonView);
    return Located(facts, cursor, validAfiles);
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return false;
}

bool TableView::IsDeletedVersion(DBVersionTableCursor& cursor, const Utils::BitMappedValue* images) try {
    JobFacts facts(m_commonView);
    return Deleted(facts, cursor, images);
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return false;
}

CKoError TableView::Compact(const std::string& destination, Utils::BitMappedValue& validAfiles,
                            const Utils::BitMappedValue& prune, const std::set<uint32_t>&, bool&, bool) {
    return CompactInto(destination, validAfiles, prune, false);
}

CKoError TableView::SplitTables(const std::string& destination, const Utils::BitMappedValue& selectedAfiles,
                                bool&) {
    // Two clear bits: a prune bitmap that holds no archive file.
    Utils::BitMappedValue none;
    none.reset(1);
    return CompactInto(destination, selectedAfiles, none, true);
}

CKoError TableView::CompactInto(const std::string& destination, const Utils::BitMappedValue& validAfiles,
                                const Utils::BitMappedValue& prune, bool split) try {
    const char* fn = __PRETTY_FUNCTION__;
    const char* verb = split ? "Spliting" : "Compacting";
    Utils::BitMappedValue dropped;
    struct Step {
        const char* table;
        bool extendedWording;  // level 1 and "for DB [%s]"; else level 2 and "for Db [%s]."
        std::function<CKoError()> run;
    };
    std::vector<Step> steps;
    if (m_extended) {
        steps.push_back({"DBVersionTable", true, [&] {
                             return CopyValidVersionsForExtendedView(destination, validAfiles, dropped, prune);
                         }});
        steps.push_back({"DBRelationsTable", true,
                         [&] { return CopyValidRelationsForExtendedView(destination, validAfiles, prune); }});
    } else {
        steps.push_back(
            {"DBTreeTable", false, [&] { return CopyValidVersions(destination, validAfiles, dropped, prune); }});
    }
    steps.push_back({"DBMetaDataTable", false, [&] { return CopyValidMetadata(destination, dropped); }});
    // Node and directory rows are permanent: every one is kept.
    const IndexingJobInfo* job = GetJobInfo();
    if (m_extended) {
        steps.push_back({"DBNodeTable", false, [&] {
                             DBNodeTable table;
                             CopyProgress progress(m_log, "Copied [%llu] DBNode entries from [%s].", m_path);
                             return CopyRows(m_nodeTable, table, destination + "/DBNodeTable", "DBNode table", job,
                                             progress, false, [](auto&) { return true; });
                         }});
    }
    steps.push_back({"DBDirectoryTable", false, [&] {
                         DBDirectoryTable table;
                         table.SetIsCaseSensitive(m_directoryTable.IsCaseSensitive());
                         CopyProgress progress(m_log, "Copied [%llu] DBDirectory entries from [%s].", m_path);
                         return CopyRows(m_directoryTable, table, destination + "/DBDirectoryTable",
                                         "DBDirectory table", job, progress, false, [](auto&) { return true; });
                     }});
    // Last: a destination left by a failed copy does not open as a view.
    steps.push_back({"view properties", false, [&] {
                         Indexing::DbViewProps props;
                         props.set_view_type(m_viewType);
                         props.set_view_version(m_currentVersion);
                         return Utils::DumpDbViewPropsToDisk(destination, props);
                     }});
    for (const Step& step : steps) {
        if (step.extendedWording) {
            LogAt(1, fn, "%s %s for DB [%s]", verb, step.table, m_path.c_str());
        } else {
            LogAt(2, fn, "%s %s for Db [%s].", verb, step.table, m_path.c_str());
        }
        CKoError err = step.run();
        if (err.IsError()) {
            LogAt(-1, fn, "Error [%s] in %s %s for Db [%s].", err.AsString().c_str(), verb, step.table,
                  m_path.c_str());
            return err.Push(FX_LOC);
        }
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError TableView::CopyValidVersionsForExtendedView(const std::string& destination,
                                                     const Utils::BitMappedValue& validAfiles,
                                                     Utils::BitMappedValue& dropped,
                                                     const Utils::BitMappedValue& prune) try {
    uint64_t largest = 0;
    bool found = false;
    CKoError err = Largest(m_versionTable.SearchByVersionId(UINT64_MAX, TTableLessOrEqual),
                           [](auto& c) { return c.GetVersionId(); }, "DBVersion", largest, found);
    if (err.IsError()) return err.Push(FX_LOC);
    if (found) dropped.reset(largest);
    JobFacts facts(m_commonView);
    CopyProgress progress(m_log, "Copied [%llu] DBVersion entries from [%s].", m_path);
    DBVersionTable table;
    return CopyRows(m_versionTable, table, destination + "/DBVersionTable", "DBVersion table", GetJobInfo(),
                    progress, false,
                    [&](DBVersionTableCursor& row) {
                        const bool kept = Located(facts, row, &validAfiles) &&
                                          (!Pruned(prune, row.GetAfileId()) || Deleted(facts, row, nullptr) ||
                                           (row.GetFlags() & kKeepBit) != 0);
                        if (!kept) dropped.setId(row.GetVersionId());
                        return kept;
                    },
                    &facts)
        .Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError TableView::CopyValidVersions(const std::string& destination, const Utils::BitMappedValue& validAfiles,
                                      Utils::BitMappedValue& dropped, const Utils::BitMappedValue& prune) try {
    uint64_t largest = 0;
    bool found = false;
    CKoError err = Largest(m_treeTable.SearchByVersion(UINT64_MAX, TTableLessOrEqual),
                           [](auto& c) { return c.GetVersionId(); }, "DBTree", largest, found);
    if (err.IsError()) return err.Push(FX_LOC);
    if (found) dropped.reset(largest);
    JobFacts facts(m_commonView);
    CopyProgress progress(m_log, "Copied [%llu] DBTree entries from [%s].", m_path);
    DBTreeTable table;
    return CopyRows(m_treeTable, table, destination + "/DBTreeTable", "DBTree table", GetJobInfo(), progress, false,
                    [&](DBTreeTableCursor& row) {
                        // Tree rows carry no death image.
                        const bool kept = Located(facts, row, &validAfiles) &&
                                          (!Pruned(prune, row.GetAfileId()) || (row.GetFlags() & kKeepBit) != 0);
                        if (!kept) dropped.setId(row.GetVersionId());
                        return kept;
                    },
                    &facts)
        .Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError TableView::CopyValidRelationsForExtendedView(const std::string& destination,
                                                      const Utils::BitMappedValue& validAfiles,
                                                      const Utils::BitMappedValue& prune) try {
    if (m_commonView == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No job view is linked to the view at [%s]",
                                       m_path.c_str());
    }
    // The jobs whose archive files stay: their relation rows go along. An
    // empty job table leaves the filter empty, which admits every job.
    Utils::BitMappedValue jobs;
    uint64_t largest = 0;
    bool found = false;
    CKoError err = Largest(m_commonView->GetImageTable()->SearchByImageId(UINT32_MAX, TTableLessOrEqual),
                           [](auto& c) { return uint64_t(c.GetImageId()); }, "image", largest, found);
    if (err.IsError()) return err.Push(FX_LOC);
    if (found) jobs.reset(largest);
    ArchiveFileTableCursor afile = m_commonView->GetArchiveFileTable()->Scan(TCursorForward);
    for (; afile.IsOK(); afile++) {
        if (QuitRequested()) return QuitReceived(FX_LOC);
        const uint32_t afileId = afile.GetAfileId();
        if (validAfiles.isIdSet(afileId) && !Pruned(prune, afileId)) jobs.setId(afile.GetImageId());
    }
    // A filter built from part of the archive files would drop relations
    // that must stay.
    if (afile.GetErrorCode() != TTableNoRecord) return ScanFailed(FX_LOC, "ArchiveFile table", afile);

    CopyProgress progress(m_log, "Copied [%llu] DBRelations entries from [%s].", m_path);
    DBRelationsTable table;
    return CopyRows(m_relationsTable, table, destination + "/DBRelationsTable", "DBRelations table", GetJobInfo(),
                    progress, false, [&](DBRelationsTableCursor& row) { return jobs.isIdSet(row.GetImageId()); })
        .Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError TableView::CopyValidMetadata(const std::string& destination, const Utils::BitMappedValue& dropped) try {
    CopyProgress progress(m_log, "Copied [%llu] metadata entries from [%s].", m_path);
    DBMetaDataTable table;
    return CopyRows(m_metadataTable, table, destination + "/DBMetadataTable", "DBMetadata table", GetJobInfo(),
                    progress, true, [&](DBMetaDataTableCursor& row) { return !dropped.isIdSet(row.GetVersionId()); })
        .Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError TableView::GetMissingDirs(const Utils::BitMappedValue& directories, Utils::BitMappedValue& missing) try {
    std::unordered_set<NODETYPE> passed;
    const uint64_t size = directories.getMaxSize();
    for (uint64_t id = 1; id < size; ++id) {
        if (QuitRequested()) return QuitReceived(FX_LOC);
        if (!directories.isIdSet(id)) continue;
        passed.clear();
        NODETYPE current = static_cast<NODETYPE>(id);
        for (;;) {
            // An ancestor the missing bitmap cannot hold is not recorded, so
            // only this set notices damaged rows that lead in a circle.
            if (!passed.insert(current).second) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Directory loop at node [%u]", current);
            }
            DBDirectoryTableCursor row = m_directoryTable.SearchByNodeId(current, TTableEqual);
            if (!row.IsOK()) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                               "Unable to find directory entry for node [%lu], Error [%d] ctree error [%d]",
                                               static_cast<unsigned long>(current), static_cast<int>(row.GetErrorCode()),
                                               row.GetCTreeErrorCode());
            }
            const NODETYPE parent = row.GetParentNodeId();
            if (parent == 0 || missing.isIdSet(parent) || directories.isIdSet(parent)) break;
            missing.setId(parent);
            current = parent;
        }
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
