// ExtentView: compaction and split into a new view directory, and folder
// sizes from the distinct extents of a backup cycle.
#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "CTreeDatabase/BulkCopy.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/ExtentView/ExtentView.h"
#include "Utils/BitMappedValue.h"
#include "platform/base/ErrorCodes.h"
#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoPath.h"
#include "platform/idxutil/DbPropsFile.h"
#include "platform/idxutil/RSetWrapper.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr uint64_t kProgressEvery = 100000;  // rows between looks at the clock
constexpr time_t kProgressSeconds = 300;     // at most one progress line this often
constexpr unsigned kExtentSizeShift = 22;    // an extent counts as 4 MiB
constexpr size_t kAcceleratorBatch = 1 << 20;  // ids handed to the accelerator at once

// Distinct 32-bit ids, held as a compressed bitmap. Ids arrive in any order;
// inserting each into the bitmap would shift its container array for every
// new container, so they are gathered in batches, each sorted (radix, four
// byte-wide passes), stripped of repeats and joined to the bitmap at once.
class DistinctIds {
public:
    void Add(uint32_t id) {
        m_batch.push_back(id);
        if (m_batch.size() == kBatch) Merge();
    }
    uint64_t Count() {
        Merge();
        return m_ids.cardinality();
    }

private:
    static constexpr size_t kBatch = size_t(1) << 20;

    void Merge() {
        if (m_batch.empty()) return;
        m_scratch.resize(m_batch.size());
        for (unsigned shift = 0; shift < 32; shift += 8) {
            size_t offsets[256] = {};
            for (uint32_t id : m_batch) ++offsets[(id >> shift) & 0xFF];
            size_t start = 0;
            for (size_t& offset : offsets) start += std::exchange(offset, start);
            for (uint32_t id : m_batch) m_scratch[offsets[(id >> shift) & 0xFF]++] = id;
            m_batch.swap(m_scratch);
        }
        m_batch.erase(std::unique(m_batch.begin(), m_batch.end()), m_batch.end());
        Roaring sorted;
        sorted.addMany(m_batch.size(), m_batch.data());
        m_ids |= sorted;
        m_batch.clear();
    }

    std::vector<uint32_t> m_batch;
    std::vector<uint32_t> m_scratch;
    Roaring m_ids;
};

// Writes the progress line of a long copy at most once per kProgressSeconds.
class Progress {
public:
    explicit Progress(const EvDebug& log) : m_log(log), m_last(std::time(nullptr)) {}
    void Row(uint64_t total) {
        if (total % kProgressEvery != 0) return;
        const time_t now = std::time(nullptr);
        if (now - m_last <= kProgressSeconds) return;
        m_last = now;
        if (m_log.getDebugLevel() >= 3) {
            m_log.Debug("CompactionProgress", "Copied [%llu] Extent entries", static_cast<unsigned long long>(total));
        }
    }

private:
    const EvDebug& m_log;
    time_t m_last;
};

}  // namespace

CKoError ExtentView::Compact(const std::string& destination, Utils::BitMappedValue& validAfiles,
                             const Utils::BitMappedValue& excludedAfiles, const std::set<uint32_t>&, bool&, bool) {
    return CopyValidExtents(destination, validAfiles, excludedAfiles);
}

CKoError ExtentView::SplitTables(const std::string& destination, const Utils::BitMappedValue& selectedAfiles,
                                 bool&) {
    // Two clear bits: an exclusion bitmap that holds no archive file.
    Utils::BitMappedValue none;
    none.reset(1);
    return CopyValidExtents(destination, selectedAfiles, none);
}

CKoError ExtentView::CopyValidExtents(const std::string& destination, const Utils::BitMappedValue& keepAfiles,
                                      const Utils::BitMappedValue& excludeAfiles) try {
    RSetWrapper kept, type1, type2;
    CKoError err = CopyExtentRows(destination, keepAfiles, excludeAfiles, kept, type1, type2);
    if (err.IsError()) return err.Push(FX_LOC);
    err = CopyMetadataRows(destination, kept);
    if (err.IsError()) return err.Push(FX_LOC);
    err = RebuildAccelerator(destination, type1, type2);
    if (err.IsError()) return err.Push(FX_LOC);
    // Last: a destination left by a failed copy does not open as a view.
    Indexing::DbViewProps props;
    props.set_view_type(m_viewType);
    props.set_view_version(m_currentVersion);
    return Utils::DumpDbViewPropsToDisk(destination, props).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError ExtentView::CopyExtentRows(const std::string& destination, const Utils::BitMappedValue& keepAfiles,
                                    const Utils::BitMappedValue& excludeAfiles, RSetWrapper& kept,
                                    RSetWrapper& type1, RSetWrapper& type2) {
    const std::string file = destination + "/" + m_knownFiles[0];
    ExtentTable table;
    BulkCopy copy(table);
    CKoError err = copy.Start(file, "Extent table", &m_extentTable);
    if (err.IsError()) return err.Push(FX_LOC);

    // An empty exclusion bitmap excludes nothing; the empty keep bitmap keeps
    // every archive file, by the bitmap's own rule.
    const bool excludeAny = excludeAfiles.getMaxSize() != 0;
    Progress progress(m_log);
    uint64_t total = 0;
    uint64_t dropped = 0;
    ExtentTableCursor row = m_extentTable.Scan(TCursorForward);
    for (; row.IsOK(); row++) {
        if (QuitRequested()) return QuitReceived(FX_LOC);
        const uint32_t afileId = row.GetAfileId();
        if (keepAfiles.isIdSet(afileId) && !(excludeAny && excludeAfiles.isIdSet(afileId))) {
            const uint64_t id = row.GetId();
            const uint16_t flags = row.GetFlags();
            if (copy.Add() != 0) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Unable to add record [%s] to extent table",
                                               row.ToString().c_str());
            }
            kept.Add(id);
            if ((flags & ExtentFlag::TYPE_1) != 0) type1.Add(id);
            if ((flags & ExtentFlag::TYPE_2) != 0) type2.Add(id);
        } else {
            ++dropped;
        }
        progress.Row(++total);
    }
    if (row.GetErrorCode() != TTableNoRecord) return ScanFailed(FX_LOC, "extent table", row);
    err = copy.Finish(file);
    if (err.IsError()) return err.Push(FX_LOC);
    if (m_log.getDebugLevel() >= 3) {
        m_log.Debug("CompactionSummary", "extent entries total [%lld] and [%lld] dropped",
                    static_cast<long long>(total), static_cast<long long>(dropped));
    }
    return CKoError::Success();
}

CKoError ExtentView::CopyMetadataRows(const std::string& destination, const RSetWrapper& kept) {
    const std::string file = destination + "/" + m_knownFiles[1];
    MetaDataTable table;
    BulkCopy copy(table);
    CKoError err = copy.Start(file, "MetaData table", &m_metaDataTable);
    if (err.IsError()) return err.Push(FX_LOC);
    MetaDataTableCursor row = m_metaDataTable.Scan(TCursorForward);
    for (; row.IsOK(); row++) {
        if (QuitRequested()) return QuitReceived(FX_LOC);
        if (!kept.IsPresent(row.GetVersionId())) continue;
        if (copy.Add() != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Unable to add record [%s] to metadata table",
                                           row.ToString().c_str());
        }
    }
    if (row.GetErrorCode() != TTableNoRecord) return ScanFailed(FX_LOC, "metadata table", row);
    return copy.Finish(file).Push(FX_LOC);
}

CKoError ExtentView::RebuildAccelerator(const std::string& destination, const RSetWrapper& type1,
                                        const RSetWrapper& type2) {
    const std::string directory = std::string(CKoPath::Append(destination, "Accelerators"));
    CKoError err = CKoDirectory::Create(directory, true);
    if (err.IsError()) return err.Push(FX_LOC);
    ExtentTypeAccelerator accelerator;
    err = accelerator.Create(directory);
    if (err.IsError()) return err.Push(FX_LOC);
    std::vector<uint64_t> batch;
    for (const auto& [term, ids] : {std::pair{ExtentTypeAccelerator::TERM_TYPE_1, &type1},
                                    std::pair{ExtentTypeAccelerator::TERM_TYPE_2, &type2}}) {
        for (RSetWrapperIterator it = ids->begin(); it != ids->end();) {
            batch.clear();
            for (; it != ids->end() && batch.size() < kAcceleratorBatch; ++it) batch.push_back(*it);
            err = accelerator.AddDocIds(term, batch);
            if (err.IsError()) return err.Push(FX_LOC);
        }
    }
    return accelerator.Flush().Push(FX_LOC);
}

CKoError ExtentView::GetUniqueExtents(const std::set<uint32_t>& afileIds, uint64_t& count) {
    count = 0;
    if (afileIds.empty()) return CKoError::Success();
    // The ids asked for, sorted, looked up per row: sized by the set, not by
    // its largest id (a flag per id up to 0xFFFFFFFF is 512 MiB).
    const std::vector<uint32_t> asked(afileIds.begin(), afileIds.end());
    // A sparse set: extent ids spread over 32 bits cost what they hold, not
    // a bit per possible id.
    DistinctIds extents;
    ExtentTableCursor row = m_extentTable.Scan(TCursorForward);
    for (; row.IsOK(); row++) {
        const uint32_t afileId = row.GetAfileId();
        if (std::binary_search(asked.begin(), asked.end(), afileId)) extents.Add(row.GetExtentId());
    }
    if (row.GetErrorCode() != TTableNoRecord) return ScanFailed(FX_LOC, "extent table", row);
    count = extents.Count();
    return CKoError::Success();
}

CKoError ExtentView::ComputeFolderSize(uint32_t jobId, uint64_t& size) {
    size = 0;
    if (m_commonView == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Extent view has no job view");
    }
    std::set<uint32_t> afileIds;
    CKoError err = m_commonView->GetLatestCycleAfileId(jobId, afileIds, true);
    if (err.IsError()) return err.Push(FX_LOC);
    if (afileIds.empty()) return CKoError::Success();
    uint64_t count = 0;
    err = GetUniqueExtents(afileIds, count);
    if (err.IsError()) return err.Push(FX_LOC);
    size = count << kExtentSizeShift;
    return CKoError::Success();
}

}  // namespace I2
