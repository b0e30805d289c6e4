// FSView: the copy-children command. The data below selected folders was
// copied into further archive files; each node's version whose data is in
// the copy gets the target archive file as a further location.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitOps.h"
#include "platform/base/CKoString.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// Searched with TTableLessOrEqual, this key lands on the record with the greatest offset for the
// given version and archive file. The cursor can also land on another version's or file's record,
// so each search below checks the key it found.
constexpr uint64_t kLargestOffset = 0xFFFFFFFFFFFFFFFFull;
constexpr uint32_t kNoOwnAfile = 0xFFFFFFFF;  // a version whose data lives in location records only

// One selected folder: its path in the view's delimiter and the target.
struct Selection {
    // The selection's path exactly as the request gave it, kept only for tracing.
    std::string received;
    // The path with every '/' and '\\' turned into the view's delimiter, so it compares with the
    // stored directory texts.
    std::string path;
    // The archive file number from the request. It becomes an archive file id, together with the
    // job's realm set, only after a version matches.
    uint32_t target;
};

// Whether a parent path lies at or below a selected folder: equal to it, or
// continuing with the delimiter right after it. A bare prefix would take the
// items of /data2 for those of /data.
bool Below(const std::string& parent, const std::string& selected, char delimiter) {
    // Also false when parent is shorter than the selection, because the compared part of parent is
    // then shorter.
    if (parent.compare(0, selected.size(), selected) != 0) return false;
    // With delimiter '/', selected "/data" takes parent "/data" here and "/data/x" through the
    // character check below. It rejects "/data2" because the next character is '2'. A selection
    // "/" matches every parent that starts with "/".
    if (parent.size() == selected.size()) return true;
    // A selection that ends with the delimiter already ends a component.
    return (!selected.empty() && selected.back() == delimiter) || parent[selected.size()] == delimiter;
}

}  // namespace

// Walks all version records backward by node order. It picks each version's source from the listed
// archive files, or the live version when the list is empty, and matches its parent folder against
// the selections. The version is then shifted by the shift helper or given one more location
// record. Once a node gets a location, its following records are skipped, and any failure returns
// at once.
CKoError FSView::CopySelectedChildren(std::vector<unsigned int>& sourceAfiles, uint32_t jobId, bool shiftFlag,
                                      std::vector<Indexing::IdxCommandCopyChildren>* selections) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    // Every version that reaches the matching reads the first selection.
    if (selections == nullptr || selections->empty()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No selected path to copy children of");
    }
    const char delimiter = GetDelimiter();
    const std::string& first = (*selections)[0].path();
    // Only the first selection is tested for the root, and before its separators are normalized.
    // When it is the root, every version takes the first selection's target and the other
    // selections are ignored.
    const bool everything = first == "/" || first == "\\";
    std::vector<Selection> selected;
    for (const Indexing::IdxCommandCopyChildren& s : *selections) {
        std::string path = s.path();
        for (char& c : path)
            if (c == '/' || c == '\\') c = delimiter;
        selected.push_back({s.path(), path, static_cast<uint32_t>(s.target_afile_number())});
    }
    // Target numbers name archive files within the job's realm set; another
    // set's file of the same number would take the copy.
    if (m_jobInfo == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "No job information: the realm set of the target archive files is unknown");
    }
    // Read once before the scan, and every matched target number is resolved against this set.
    const uint32_t realmSet = m_jobInfo->GetRealmSetNumber();
    // trace formats only when the debug level exceeds 3, so runs without tracing build no
    // messages.
    const bool tracing = m_log.getDebugLevel() > 3;
    auto trace = [&](const char* format, auto... values) {
        if (tracing) LogAt(4, __PRETTY_FUNCTION__, "%s", CKoString::Format(format, values...).c_str());
    };

    // The node whose handling ended. Because it holds one node, it skips that node's records only
    // while they follow one another in the scan.
    NODETYPE lastEnded = 0;
    VersionTableCursor v = m_versionTable.ScanByNodeOrderBy(TCursorBackward);
    for (; v.IsOK(); v++) {
        const NODETYPE node = v.GetNodeId();
        const uint64_t versionId = v.GetVersionId();
        if (node == lastEnded) {
            trace("Skip node [{1}] version [{2}] because this node was already migrated of not needed", node, versionId);
            continue;
        }
        trace("Processing node [{1}] version [{2}]", node, versionId);

        uint32_t sourceAfile = 0;
        uint64_t sourceOffset = 0;
        bool latest = true;
        // With source files given, birth and death images are not consulted, and a version
        // qualifies only through one of those files.
        if (!sourceAfiles.empty()) {
            const uint32_t own = v.GetAfileId();
            // latest stays true when the version's own archive file is listed: its own offset is
            // the source and the shift path below is taken.
            if (std::find(sourceAfiles.begin(), sourceAfiles.end(), own) != sourceAfiles.end()) {
                sourceAfile = own;
                sourceOffset = v.GetOffset();
            } else {
                latest = false;
                // The first listed file that has a location record for this version supplies the
                // source at its highest offset. If no file has one, sourceAfile stays 0 and the
                // node is not ended, so its older versions are still tried.
                for (uint32_t afile : sourceAfiles) {
                    LocationTableCursor l =
                        m_locationTable.SearchByVersionAfileOffset(versionId, afile, kLargestOffset, TTableLessOrEqual);
                    if (l.IsOK() && l.GetVersionId() == versionId && l.GetAfileId() == afile) {
                        sourceAfile = afile;
                        sourceOffset = l.GetOffset();
                        break;
                    }
                }
            }
        } else if (v.GetBirthImage() == jobId) {
            // A version born in this job counts as already copied and a deleted one as needing
            // nothing. Both end the node.
            lastEnded = node;
            trace("    node [{1}] version [{2}] is not selected for further processing because it is already copied",
                  node, versionId);
            continue;
        } else if (v.GetDeathImage() != 0) {
            lastEnded = node;
            trace("    node [{1}] version [{2}] is not selected for further processing because it is deleted", node,
                  versionId);
            continue;
        } else {
            sourceAfile = v.GetAfileId();
            sourceOffset = v.GetOffset();
            if (sourceAfile == kNoOwnAfile) {
                // The version's own offset is a placeholder: its bytes sit at
                // the offset of its newest location record, and the copy
                // keeps that offset.
                LocationTableCursor l =
                    m_locationTable.SearchByVersionAfileOffset(versionId, kNoOwnAfile, kLargestOffset, TTableLessOrEqual);
                // Only the version id is checked, so this may be the version's record with the
                // greatest archive file id and offset. sourceAfile stays kNoOwnAfile, which is not
                // 0, so the version passes the check below.
                if (l.IsOK() && l.GetVersionId() == versionId) sourceOffset = l.GetOffset();
            }
        }
        // Also reached when the version's own archive file id is 0 and the source list is empty.
        if (sourceAfile == 0) {
            trace("    node [{1}] version [{2}] is not selected for further processing", node, versionId);
            continue;
        }
        if (latest) {
            trace("    node [{1}] version [{2}] selected latest location", node, versionId);
        } else {
            trace("    node [{1}] version [{2}] selected one of the previous locations with aFile [{3}]", node, versionId,
                  sourceAfile);
        }

        bool matched = false;
        uint32_t target = 0;
        if (everything) {
            matched = true;
            target = selected[0].target;
        } else {
            // A parent with no directory record matches no selection.
            DirectoryTableCursor d = m_directoryTable.SearchByNodeId(v.GetParentId(), TTableEqual);
            if (d.IsOK()) {
                const std::string parentPath = d.GetDirectory();
                // The loop does not stop at the first match, so the last matching selection
                // decides. With "/data" to file 5 then "/data/sub" to file 7, items of
                // "/data/sub/x" go to 7; with the order reversed they go to 5.
                for (const Selection& s : selected) {
                    if (!Below(parentPath, s.path, delimiter)) continue;
                    matched = true;
                    target = s.target;
                    trace("    node [{1}] version [{2}] parent path [{3}] in child of the copy path [{4}]", node,
                          versionId, parentPath, s.received);
                }
            }
        }
        // A skipped version does not end its node, so the node's next record is still examined.
        if (!matched || target == 0) {
            trace("    node [{1}] version [{2}] skipped because it is not child of any path received", node, versionId);
            continue;
        }

        uint32_t targetId = 0;
        err = m_commonView->GetAfileId(target, realmSet, targetId);
        if (err.IsError()) return err.Push(FX_LOC);
        // Searching GreaterOrEqual from offset 0 finds the version's first record for the target
        // file. The id check shows whether the copy is already recorded, and if so the node ends
        // untouched.
        LocationTableCursor present = m_locationTable.SearchByVersionAfileOffset(versionId, targetId, 0, TTableGreaterOrEqual);
        if (present.IsOK() && present.GetVersionId() == versionId && present.GetAfileId() == targetId) {
            trace("    node [{1}] version [{2}] already have location for the selected archive file", node, versionId);
            lastEnded = node;
            continue;
        }
        trace("    node [{1}] add new location for version [{2}]", node, versionId);

        if (latest) {
            bool revived = false, afileFlag = false;
            const VERSIONTYPE shifted = ShiftVersionToLocationTableAndUpdateVersion(
                jobId, v, targetId, sourceOffset, v.GetOrderBy(), shiftFlag, false, 1, revived, afileFlag, nullptr);
            // A zero result from the shift helper aborts the command.
            if (shifted == 0) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                               "Failed to update location [%lu] : [%llu] for version Id [%llu]",
                                               static_cast<unsigned long>(v.GetAfileId()),
                                               static_cast<unsigned long long>(v.GetOffset()),
                                               static_cast<unsigned long long>(versionId));
            }
        } else {
            // The version keeps its own copy: the target becomes one more
            // location record beside it.
            m_locationTable.GetWriter()->SetValues(0, targetId, versionId, sourceOffset);
            // A duplicate key counts as success, so an existing record with the same key does not
            // fail the command.
            const int added = m_locationTable.AddRecord();
            if (added != 0 && added != TTableDuplicateKey) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                               "Failed to add location [%lu] : [%llu] for version Id [%llu] ,ret [%d]",
                                               static_cast<unsigned long>(v.GetAfileId()),
                                               static_cast<unsigned long long>(v.GetOffset()),
                                               static_cast<unsigned long long>(versionId), added);
            }
            // HAS_LOCATIONS is bit number 1, so 1 << 1 is set in IdxFlags, and the version record
            // is rewritten through the scan cursor.
            uint16_t idxFlags = v.GetIdxFlags();
            Utils::SetBit(idxFlags, VersionIdxFlag::HAS_LOCATIONS);
            v.SetIdxFlags(idxFlags);
            const int updated = v.UpdateRecord();
            if (updated != 0) {
                return FXErrorUtil::ErrorErrNo(
                    FX_LOC, kGeneralFailure,
                    "Failed to update location [%lu] : [%llu] for version Id [%llu] , table error code [%d]",
                    static_cast<unsigned long>(v.GetAfileId()), static_cast<unsigned long long>(v.GetOffset()),
                    static_cast<unsigned long long>(versionId), updated);
            }
            (void)m_cache->GetArchiveFileAccelerator().Add(targetId, versionId);
        }
        // Every path that adds a location ends the node here.
        lastEnded = node;
    }
    // TTableNoRecord is the normal end of the scan, and any other cursor code is reported through
    // ScanEnd.
    if (v.GetErrorCode() != TTableNoRecord) return ScanEnd(v, "VersionTable").Push(FX_LOC);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    // A std::runtime_error thrown anywhere in the command becomes the error LockRefused builds.
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
