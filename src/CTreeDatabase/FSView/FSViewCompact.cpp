// FSView: compaction and split into a directory the host names, the savings
// estimate that decides a fast compaction, and the accelerators of the new
// directory (compacted from the view's own, or rebuilt from the new tables).
//
// The view itself is only read: a crash at any point leaves it as it was,
// and what the destination holds is the host's to keep or discard.
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/BitMappedValue.h"
#include "platform/base/ErrorCodes.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxutil/ConfigLoader.h"
#include "platform/idxutil/DbPropsFile.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// The nine in the order compaction walks them and a split rebuilds them.
const char* const kCompactionOrder[] = {FSAccelName::FNAME,  FSAccelName::MTIME,         FSAccelName::SIZE,
                                        FSAccelName::IMAGE,  FSAccelName::PARENT,        FSAccelName::EXTN,
                                        FSAccelName::PREFIXNUMKEYS, FSAccelName::FILETYPE, FSAccelName::DELTIME};

// One accelerator of compaction: a new object that only makes the
// destination's files, and the view's own of the same name.
struct AcceleratorPair {
    std::unique_ptr<SearchAccelerator> target;
    SearchAccelerator& source;
};

std::vector<AcceleratorPair> Pairs(FSViewCache& c) {
    std::vector<AcceleratorPair> pairs;
    pairs.push_back({std::make_unique<FnameSearchAccelerator>(), c.GetFileNameAccelerator()});
    pairs.push_back({std::make_unique<ModTimeSearchAccelerator>(), c.GetModifiedTimeAccelerator()});
    pairs.push_back({std::make_unique<SizeSearchAccelerator>(), c.GetSizeAccelerator()});
    pairs.push_back({std::make_unique<AfileSearchAccelerator>(), c.GetArchiveFileAccelerator()});
    pairs.push_back({std::make_unique<ParentSearchAccelerator>(), c.GetParentAccelerator()});
    pairs.push_back({std::make_unique<ExtnSearchAccelerator>(), c.GetExtensionAccelerator()});
    pairs.push_back({std::make_unique<PrefixNumKeySearchAccelerator>(), c.GetPrefixNumKeyAccelerator()});
    pairs.push_back({std::make_unique<PrefixNumKeySearchAccelerator>(FSAccelName::FILETYPE),
                     c.GetPrefixImageIdNumKeyFileTypeAccelerator()});
    pairs.push_back({std::make_unique<DelTimeSearchAccelerator>(), c.GetDeletedTimeAccelerator()});
    return pairs;
}

// The saving a fast compaction would bring, in percent of the version ids
// the "image" keys hold. Repeats already counted by earlier fast compactions
// (`correction`) are taken off; when they outnumber the removable ids the
// saving is 0, not a negative figure.
float SavingPercent(uint64_t removable, uint64_t total, int64_t correction) {
    if (correction > 0 && static_cast<uint64_t>(correction) > removable) return 0.0f;
    const int64_t numerator = (static_cast<int64_t>(removable) - correction) * 100;
    const int64_t denominator = static_cast<int64_t>(total) + 1;
    return static_cast<float>(numerator) / static_cast<float>(denominator);
}

// The ids up to `top` that no kept version holds.
ResultSet NotKept(ResultSet& kept, uint64_t top) {
    ResultSet removed;
    removed.SetValidUpTo(rs_node_t(top));
    (void)removed.AndNot(removed, kept);
    return removed;
}

}  // namespace

CKoError FSView::CopyStep(const char* verb, const char* table, const std::function<CKoError()>& copy) {
    LogAt(3, __PRETTY_FUNCTION__, "%s %s table for Db [%s].", verb, table, m_path.c_str());
    CKoError err = copy();
    if (err.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "Error [%s] in %s %s table for Db [%s].", err.AsString().c_str(), verb, table,
              m_path.c_str());
    }
    return err;
}

CKoError FSView::GetCompactionSkipList(std::vector<std::string>&) { return CKoError::Success(); }

CKoError FSView::EstimateSavingsOnCompaction(const Utils::BitMappedValue& validAfiles, uint64_t& removable,
                                             uint64_t& total, const Utils::BitMappedValue& excludedAfiles) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = m_cache->CheckNotRebuilding(FSAccelName::IMAGE);
    if (err.IsError()) return err.Push(FX_LOC);
    std::vector<std::pair<uint64_t, uint64_t>> frequencies;
    err = m_cache->GetArchiveFileAccelerator().GetNumericKeysAndFrequencies(frequencies);
    if (err.IsError()) return err.Push(FX_LOC);
    // As the copiers read the bitmaps: an empty exclusion bitmap excludes none.
    const bool excludeAny = excludedAfiles.getMaxSize() != 0;
    removable = 0;
    total = 0;
    for (const auto& [afileId, count] : frequencies) {
        total += count;
        if (!validAfiles.isIdSet(afileId) || (excludeAny && excludedAfiles.isIdSet(afileId))) removable += count;
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::Compact(const std::string& dest, Utils::BitMappedValue& validAfiles,
                         const Utils::BitMappedValue& excludedAfiles, const std::set<uint32_t>&, bool& removeComponent,
                         bool full) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    const char* const source = m_path.c_str();
    // Unread properties would be written into the destination for its next
    // open to misread: nothing is written without them.
    Indexing::DbViewProps props;
    err = Utils::ReadDbViewPropsFromDisk(m_path, props);
    if (err.IsError()) {
        LogAt(-1, "FSView::Compact", "Can't read view properties file");
        return err.Push(FX_LOC);
    }
    uint64_t removable = 0, total = 0;
    err = EstimateSavingsOnCompaction(validAfiles, removable, total, excludedAfiles);
    if (err.IsError()) return err.Push(FX_LOC);
    const float percent = SavingPercent(removable, total, props.fast_compaction_correction());
    if (!full) {
        int minimum = 0;
        (void)Utils::ConfigLoader().GetProperty(CONFIGID_FAST_COMPACTION_MIN_PERCENT_SAVING, "", minimum);
        LogAt(3, "CompactLocations", "Estimated location table size reduction [%f]%%", static_cast<double>(percent));
        if (static_cast<int32_t>(percent) < minimum) {
            LogAt(5, "CompactLocations", "Skipping Fast compaction as percent saving is < [%d]%%", minimum);
            return CKoError::Success();
        }
    }

    ResultSet keptLocations, dropped, keptNodes;
    err = CopyStep("Compacting", "location",
                   [&] { return copyValidLocations(dest, validAfiles, keptLocations, props, excludedAfiles); });
    if (err.IsError()) return err.Push(FX_LOC);
    err = CopyStep("Compacting", "extent",
                   [&] { return copyValidExtents(dest, validAfiles, props, excludedAfiles); });
    if (err.IsError()) return err.Push(FX_LOC);
    if (full) props.set_fast_compaction_correction(0);
    err = Utils::DumpDbViewPropsToDisk(dest, props);
    if (err.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "Error [%s] in writing view properties for Db [%s].", err.AsString().c_str(),
              source);
        return err.Push(FX_LOC);
    }
    if (!full) return CKoError::Success();

    uint64_t kept = 0;
    ResultSet copied;
    err = CopyStep("Compacting", "version", [&] {
        return CopyVersions(dest, validAfiles, keptLocations, dropped, keptNodes, excludedAfiles, kept, &copied);
    });
    if (err.IsError()) return err.Push(FX_LOC);
    if (kept == 0) {
        removeComponent = true;
        LogAt(3, __PRETTY_FUNCTION__, "No version is valid so marking the component to be removed [%s].", source);
        return CKoError::Success();
    }
    if (dropped.Size() == 0) {
        LogAt(3, __PRETTY_FUNCTION__, "No verion is invalid so skipping compacting other tables for Db [%s].", source);
        return CKoError::Success();
    }
    err = CopyStep("Compacting", "stub", [&] { return copyValidStubs(dest, dropped); });
    if (err.IsError()) return err.Push(FX_LOC);
    err = CopyStep("Compacting", "metadata", [&] { return copyValidMetadata(dest, dropped); });
    if (err.IsError()) return err.Push(FX_LOC);
    LogAt(3, __PRETTY_FUNCTION__, "Compacting accelerators for Db [%s].", source);
    std::vector<std::string> failed;
    err = CompactAccelerators(dest, dropped, &copied, failed);
    if (!err.IsError() && !failed.empty()) {
        LogAt(3, __PRETTY_FUNCTION__, "Compacting accelerators for Db [%s].", source);
        err = RebuildInDestination(dest, failed);
    }
    if (err.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "Error [%s] in Compacting accelerators for Db [%s].", err.AsString().c_str(),
              source);
        return err.Push(FX_LOC);
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::copyValidAccelerators(const std::string& dest, const ResultSet& dropped, Utils::BitMappedValue,
                                       const Utils::BitMappedValue&, std::vector<std::string>& failed) {
    return CompactAccelerators(dest, dropped, nullptr, failed);
}

CKoError FSView::CompactAccelerators(const std::string& dest, const ResultSet& dropped, ResultSet* kept,
                                     std::vector<std::string>& failed) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    const std::string directory = FSViewCache::AcceleratorDirectory(dest);
    err = CKoDirectory::Create(directory, true);
    if (err.IsError()) return err.Push(FX_LOC);
    // Not only the dropped ids go: renumbering leaves keys under old ids,
    // and a failed renumbering under an id no version took. Once the
    // versions above them are dropped, the destination's counter, which
    // starts at its highest version, would hand those ids out again, and
    // their keys would answer the new versions.
    ResultSet read;
    if (kept == nullptr) {
        kept = &read;
        err = DestinationVersionIds(dest, read);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    uint64_t highest = 0;
    err = HighestFiledId(dropped, highest);
    if (err.IsError()) return err.Push(FX_LOC);
    const bool fnameDisabled = m_cache->IsFileNameAcceleratorDisabled();
    for (AcceleratorPair& pair : Pairs(*m_cache)) {
        if (fnameDisabled && &pair.source == &m_cache->GetFileNameAccelerator()) continue;
        const std::string& name = pair.source.getName();
        err = pair.target->Create(directory);
        // A half-built source would hand on only part of its ids; ids still
        // in its write cache would be lost: flushed first, under its own lock.
        // Files that failed may hold damage the copy would carry over.
        if (!err.IsError()) err = m_cache->CheckNotRebuilding(name);
        if (!err.IsError() && pair.source.FilesFailed()) {
            err = FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "accelerator [%s] failed on its files",
                                          name.c_str());
        }
        if (!err.IsError()) err = pair.source.Flush();
        // The counter read after the flush covers every id the files hold:
        // an id is drawn before any key is filed under it.
        if (!err.IsError()) {
            err = pair.source.Compact(NotKept(*kept, std::max(highest, m_cache->GetLastVersionId())), directory,
                                      nullptr);
        }
        if (!err.IsError()) continue;
        err.Push(FX_LOC);
        LogAt(-1, "copyValidAccelerators", "Error in compaction Accelerator [%s] with error [%s]", name.c_str(),
              err.AsString().c_str());
        failed.push_back(name);
        // Rebuilt from the destination's tables next.
        (void)pair.target->Delete(directory);
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::RebuildInDestination(const std::string& dest, std::vector<std::string>& names) {
    FSView temp;
    temp.m_cache = new FSViewCache(dest);
    // The keys follow the view's own rules (tokens, paths).
    temp.m_cache->SetIsCaseSensitive(GetIsCaseSensitive());
    temp.m_cache->SetDelimiter(GetDelimiter());
    temp.m_cache->DisableFileNameAccelerator(m_cache->IsFileNameAcceleratorDisabled());
    temp.m_path = dest;
    temp.m_mode = DBMODE_READ;
    // Names are read through the job view while the keys are refilled.
    temp.m_commonView = m_commonView;
    // A table that did not open would be rebuilt from as empty.
    CKoError err = temp.OpenTables({{"VersionTable", &temp.m_versionTable},
                                    {"LocationTable", &temp.m_locationTable},
                                    {"MetadataTable", &temp.m_metaDataTable}},
                                   TTableAccessRead);
    if (!err.IsError()) err = temp.RebuildAccelerators(names);
    temp.m_commonView = nullptr;
    temp.CloseTables();
    delete temp.m_cache;
    temp.m_cache = nullptr;
    return err.Push(FX_LOC);
}

CKoError FSView::SplitTables(const std::string& dest, const Utils::BitMappedValue& selectedAfiles,
                             bool& emptyComponent) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    const char* const source = m_path.c_str();
    Indexing::DbViewProps props;
    err = Utils::ReadDbViewPropsFromDisk(m_path, props);
    if (err.IsError()) {
        LogAt(-1, "FSView::SplitComponent", "Can't read view properties file");
        return err.Push(FX_LOC);
    }
    // Two clear bits: an exclusion bitmap that holds no archive file.
    Utils::BitMappedValue none;
    none.reset(1);
    ResultSet keptLocations, dropped, keptNodes;
    err = CopyStep("Spliting", "location",
                   [&] { return copyValidLocations(dest, selectedAfiles, keptLocations, props, none); });
    if (err.IsError()) return err.Push(FX_LOC);
    err = CopyStep("Spliting", "extent", [&] { return copyValidExtents(dest, selectedAfiles, props, none); });
    if (err.IsError()) return err.Push(FX_LOC);
    uint64_t kept = 0;
    err = CopyStep("Spliting", "version",
                   [&] { return copyValidVersions(dest, selectedAfiles, keptLocations, dropped, keptNodes, none, kept); });
    if (err.IsError()) return err.Push(FX_LOC);
    if (kept == 0) {
        emptyComponent = true;
        LogAt(3, __PRETTY_FUNCTION__, "No version is valid so skipping the component [%s].", source);
        return CKoError::Success();
    }
    err = CopyStep("Spliting", "stub", [&] { return copyValidStubs(dest, dropped); });
    if (err.IsError()) return err.Push(FX_LOC);
    err = CopyStep("Spliting", "metadata", [&] { return copyValidMetadata(dest, dropped); });
    if (err.IsError()) return err.Push(FX_LOC);
    err = CKoDirectory::Create(FSViewCache::AcceleratorDirectory(dest), true);
    if (err.IsError()) return err.Push(FX_LOC);
    LogAt(3, __PRETTY_FUNCTION__, "Rebuilding accelerators for Db [%s].", source);
    std::vector<std::string> all(std::begin(kCompactionOrder), std::end(kCompactionOrder));
    err = RebuildInDestination(dest, all);
    if (err.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "Error [%s] in rebuilding accelerators for Db [%s].", err.AsString().c_str(),
              source);
        return err.Push(FX_LOC);
    }
    // Without properties the new component would open as a first-version
    // view and be refused (1008). Written last: a split that failed earlier
    // does not open as a view.
    Indexing::DbViewProps written;
    written.set_view_type(m_viewType);
    written.set_view_version(m_currentVersion);
    written.set_fast_compaction_correction(0);
    if (props.has_case_sensitive()) written.set_case_sensitive(props.case_sensitive());
    if (props.has_path_delimiter()) written.set_path_delimiter(props.path_delimiter());
    return Utils::DumpDbViewPropsToDisk(dest, written).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
