// FSView: flushing the accelerators, rebuilding them from the tables, and the
// test that each opens whole.
#include <stdexcept>

#include "CTreeDatabase/FSView/FSView.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;

namespace {

using VersionFeeder = CKoError (FSView::*)(VersionTableCursor&);
using LocationFeeder = CKoError (FSView::*)(LocationTableCursor&);

// What a rebuild does for one name: the accelerator to recreate and the
// feeders that refill it from each table (null: none from that table).
struct RebuildRow {
    const char* name;
    SearchAccelerator& (*accelerator)(FSViewCache&);
    VersionFeeder fromVersion;
    LocationFeeder fromLocation;
};

const RebuildRow kRebuildRows[] = {
    {FSAccelName::PARENT, [](FSViewCache& c) -> SearchAccelerator& { return c.GetParentAccelerator(); },
     &FSView::AddToParentSearchAccelerator, nullptr},
    {FSAccelName::FNAME, [](FSViewCache& c) -> SearchAccelerator& { return c.GetFileNameAccelerator(); },
     &FSView::AddToFnameSearchAccelerator, nullptr},
    {FSAccelName::EXTN, [](FSViewCache& c) -> SearchAccelerator& { return c.GetExtensionAccelerator(); },
     &FSView::AddToExtnSearchAccelerator, nullptr},
    {FSAccelName::IMAGE, [](FSViewCache& c) -> SearchAccelerator& { return c.GetArchiveFileAccelerator(); },
     static_cast<VersionFeeder>(&FSView::AddToAfileSearchAccelerator),
     static_cast<LocationFeeder>(&FSView::AddToAfileSearchAccelerator)},
    {FSAccelName::MTIME, [](FSViewCache& c) -> SearchAccelerator& { return c.GetModifiedTimeAccelerator(); },
     &FSView::AddToMtimeSearchAccelerator, nullptr},
    {FSAccelName::PREFIXNUMKEYS, [](FSViewCache& c) -> SearchAccelerator& { return c.GetPrefixNumKeyAccelerator(); },
     &FSView::AddToPrefixNumKeySearchAccelerator, nullptr},
    {FSAccelName::SIZE, [](FSViewCache& c) -> SearchAccelerator& { return c.GetSizeAccelerator(); },
     &FSView::AddToSizeSearchAccelerator, nullptr},
    {FSAccelName::FILETYPE,
     [](FSViewCache& c) -> SearchAccelerator& { return c.GetPrefixImageIdNumKeyFileTypeAccelerator(); },
     static_cast<VersionFeeder>(&FSView::AddToPrefixImageIdNumKeyFileTypeSearchAccelerator),
     static_cast<LocationFeeder>(&FSView::AddToPrefixImageIdNumKeyFileTypeSearchAccelerator)},
    {FSAccelName::DELTIME, [](FSViewCache& c) -> SearchAccelerator& { return c.GetDeletedTimeAccelerator(); },
     &FSView::AddToDelTimeSearchAccelerator, nullptr},
};

const RebuildRow* FindRow(const std::string& name) {
    for (const RebuildRow& row : kRebuildRows)
        if (name == row.name) return &row;
    return nullptr;
}

}  // namespace

CKoError FSView::RequireCache(const FXCodeLocation& where) const {
    if (m_cache != nullptr) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(where, kInvalidArgument, "FSView at [%s] has no cache: it is not open",
                                   m_path.c_str());
}

CKoError FSView::RequireCommonView(const FXCodeLocation& where) const {
    if (m_commonView != nullptr) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(where, kInvalidArgument, "FSView at [%s] has no job view", m_path.c_str());
}

CKoError FSView::BeginTableChange(FSViewCache::TableChange& change) {
    if (m_cache == nullptr || !IsWritingMode(m_mode)) return CKoError::Success();
    return change.Begin(*m_cache).Push(FX_LOC);
}

CKoError FSView::ScanEnd(const CTreeCursorBase& cursor, const char* table) {
    if (cursor.GetErrorCode() == TTableNoRecord) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(cursor.GetErrorCode()),
                                   "Scan of [%s] stopped before its end, ret [%u]", table, cursor.GetErrorCode());
}

CKoError FSView::FlushAccelerators() try {
    if (m_cache == nullptr) return CKoError::Success();
    std::vector<std::string> failed;
    CKoError err = m_cache->FlushAccelerators(failed);
    // The rebuild's own closing flush starts no further rebuild.
    if (!failed.empty()) err = RebuildAccelerators(failed);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::RebuildAccelerators(std::vector<std::string>& names) try {
    LogAt(0, __PRETTY_FUNCTION__, "Begin Rebuild");
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    // Every name before anything changes: an accelerator recreated and then
    // left empty would answer every search with nothing.
    std::vector<const RebuildRow*> rows;
    for (const std::string& name : names) {
        const RebuildRow* row = FindRow(name);
        if (row == nullptr) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Unknown Accelerator name passed [%s]",
                                           name.c_str());
        }
        rows.push_back(row);
    }
    // From the first recreation until the closing flush the accelerators hold
    // less than the tables: a crash meanwhile must find the marker.
    if (!rows.empty()) {
        err = m_cache->MarkDirty();
        if (err.IsError()) return err.Push(FX_LOC);
    }

    const std::string accelerators = FSViewCache::AcceleratorDirectory(m_cache->GetPath());
    std::vector<VersionFeeder> versionFeeders;
    std::vector<LocationFeeder> locationFeeders;
    for (const RebuildRow* row : rows) {
        m_cache->SetRebuilding(row->name, true);
        // The recreation leaves the write cache as it is: ids it holds are
        // written again with those of the scan. Searches see each id once;
        // key statistics may count it twice.
        err = row->accelerator(*m_cache).ReCreate(accelerators);
        if (err.IsError()) return err.Push(FX_LOC);
        versionFeeders.push_back(row->fromVersion);
        if (row->fromLocation != nullptr) locationFeeders.push_back(row->fromLocation);
    }
    // One pass per table however many are rebuilt; no quit test: a rebuild
    // left half done would cost a whole one at the next open.
    if (!versionFeeders.empty()) {
        VersionTableCursor version = m_versionTable.Scan(TCursorForward);
        for (; version.IsOK(); version++) {
            for (VersionFeeder feeder : versionFeeders) {
                err = (this->*feeder)(version);
                if (err.IsError()) return err.Push(FX_LOC);
            }
        }
        err = ScanEnd(version, "VersionTable");
        if (err.IsError()) return err.Push(FX_LOC);
    }
    if (!locationFeeders.empty()) {
        LocationTableCursor location = m_locationTable.Scan(TCursorForward);
        for (; location.IsOK(); location++) {
            for (LocationFeeder feeder : locationFeeders) {
                err = (this->*feeder)(location);
                if (err.IsError()) return err.Push(FX_LOC);
            }
        }
        err = ScanEnd(location, "LocationTable");
        if (err.IsError()) return err.Push(FX_LOC);
    }

    // The cache's flush, not this view's: it starts no rebuild of its own.
    // It lowers the flags of those it writes before it decides on the
    // marker, so a rebuild that succeeds removes it.
    std::vector<std::string> failed;
    std::vector<std::string> rebuilt;
    for (const RebuildRow* row : rows) rebuilt.emplace_back(row->name);
    err = m_cache->FlushAccelerators(failed, rebuilt);
    if (err.IsError()) return err.Push(FX_LOC);
    LogAt(0, __PRETTY_FUNCTION__, "Rebuild Success");
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::IsCorrupt() try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    // Mode 3 readers may not write, so they report what a rebuild would mend.
    const bool report = m_mode == DBMODE_READ_NO_WRITER;
    FSViewCache& c = *m_cache;
    struct Tested {
        const char* name;
        SearchAccelerator& accelerator;
        const char* format;
    };
    const char* const withPeriod = "%s Accelerator is corrupted, err %s.";
    const char* const withoutPeriod = "%s Accelerator is corrupted, err %s";
    const Tested inOrder[] = {
        {FSAccelName::MTIME, c.GetModifiedTimeAccelerator(), withPeriod},
        {FSAccelName::SIZE, c.GetSizeAccelerator(), withPeriod},
        {FSAccelName::FNAME, c.GetFileNameAccelerator(), withPeriod},
        {FSAccelName::IMAGE, c.GetArchiveFileAccelerator(), withPeriod},
        {FSAccelName::PARENT, c.GetParentAccelerator(), withPeriod},
        {FSAccelName::EXTN, c.GetExtensionAccelerator(), withPeriod},
        {FSAccelName::PREFIXNUMKEYS, c.GetPrefixNumKeyAccelerator(), withPeriod},
        {FSAccelName::FILETYPE, c.GetPrefixImageIdNumKeyFileTypeAccelerator(), withoutPeriod},
        {FSAccelName::DELTIME, c.GetDeletedTimeAccelerator(), withoutPeriod},
    };
    std::vector<std::string> failed;
    for (const Tested& t : inOrder) {
        // A disabled "fname" has no files by design (a writing open removes
        // them): testing it would fail every time.
        if (&t.accelerator == &c.GetFileNameAccelerator() && c.IsFileNameAcceleratorDisabled()) continue;
        CKoError tested = t.accelerator.isCorrupt(report);
        // Files that open whole may still have failed an add, a flush or a
        // search, or a rebuild may have left the accelerator half filled:
        // both are rebuilt (or reported) like files that fail the test.
        if (!tested.IsError() && t.accelerator.FilesFailed()) {
            tested = FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "its files failed an add, a flush or a search");
        }
        if (!tested.IsError()) tested = c.CheckNotRebuilding(t.name);
        if (!tested.IsError()) continue;
        LogAt(0, __PRETTY_FUNCTION__, t.format, t.name, tested.AsString().c_str());
        failed.push_back(t.name);
    }
    if (failed.empty()) return CKoError::Success();
    if (report) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "[%llu] accelerators are opened for write.",
                                       static_cast<unsigned long long>(failed.size()));
    }
    return RebuildAccelerators(failed).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
