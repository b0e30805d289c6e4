#pragma once
// What the views' compactions share: a destination table filled by bulk
// load, and the errors a copy stops with.
#include <ctime>
#include <string>

#include "platform/base/CKoError.h"
#include "platform/base/EvDebug.h"
#include "platform/base/ErrorCodes.h"
#include "platform/recstore/CTreeCursorBase.h"
#include "platform/recstore/CTreeTableBase.h"

namespace I2 {

inline CKoError QuitReceived(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, ErrorCode::kGeneralFailure, "Quit flag received.");
}

// A scan that ended on anything but the end of the table (`what`: "extent
// table", ...).
inline CKoError ScanFailed(const FXCodeLocation& where, const char* what, const CTreeCursorBase& cursor) {
    return FXErrorUtil::ErrorErrNo(where, ErrorCode::kCopyLookupFailure, "Failed to scan %s, ctree error [%d]", what,
                                   cursor.GetCTreeErrorCode());
}

// The progress line of one long copy ("CompactionProgress", with the copied
// count and a path), at most once per 300 seconds; the clock is read only
// when the count is a multiple of 100000.
class CopyProgress {
public:
    CopyProgress(const EvDebug& log, const char* format, const std::string& path)
        : m_log(log), m_format(format), m_path(path), m_last(std::time(nullptr)) {}
    void Row(uint64_t copied) {
        if (copied % kEvery != 0) return;
        const time_t now = std::time(nullptr);
        if (now - m_last <= kSeconds) return;
        m_last = now;
        if (m_log.getDebugLevel() >= 2) {
            m_log.Debug("CompactionProgress", m_format, static_cast<unsigned long long>(copied), m_path.c_str());
        }
    }

private:
    static constexpr uint64_t kEvery = 100000;
    static constexpr time_t kSeconds = 300;
    const EvDebug& m_log;
    const char* m_format;
    const std::string& m_path;
    time_t m_last;
};

// A destination table filled by bulk load: its indexes are built once, from
// the rows, when the load ends. With a source table, each add writes the row
// the source's cursor last read, as it is; without, the table's own writer
// record.
class BulkCopy {
public:
    explicit BulkCopy(CTreeTableBase& table) : m_table(table) {}
    ~BulkCopy() { (void)m_table.Close(); }  // a failed copy is the host's to discard
    BulkCopy(const BulkCopy&) = delete;
    BulkCopy& operator=(const BulkCopy&) = delete;

    // Create and suspend indexing: 1005 on failure. `what` names the table
    // in the messages ("Extent table").
    CKoError Start(const std::string& file, const char* what, CTreeTableBase* source) {
        m_what = what;
        if (m_table.Create(file, TTableAccessWrite) != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kCopyLookupFailure,
                                           "Unable to create %s for compaction at path [%s]", what, file.c_str());
        }
        if (m_table.SuspendIndexing() != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kCopyLookupFailure,
                                           "Failed to suspend indexing for %s", what);
        }
        if (source != nullptr) m_table.OverrideWriteBuffer(source->GetReadBuffer());
        return CKoError::Success();
    }
    int Add() { return m_table.AddRecord(); }
    // Rebuild the indexes and make the file durable. The source's rows are
    // unique, so a duplicate key met by the rebuild is damage, like any
    // other refusal: 1005.
    CKoError Finish(const std::string& file) {
        m_table.OverrideWriteBuffer(nullptr);
        if (m_table.ResumeIndexingAndRebuild() != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kCopyLookupFailure, "Failed to rebuild index for %s",
                                           m_what);
        }
        const int rc = m_table.Close();
        if (rc != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "Can't close table [%s], rc [%d]", file.c_str(), rc);
        }
        return CKoError::Success();
    }

private:
    CTreeTableBase& m_table;
    const char* m_what = "";
};

}  // namespace I2
