/*
 * Implements the validator's rule objects and its scan. Initialize resets the stop flag and
 * progress clock on every call, and on its first successful call checks the view type and builds
 * the subclass's rules. Validate calls it, then walks each registered table with a forward cursor
 * and runs every rule of that table on each record. A finding is appended to the table's results
 * and, under the fix policy, repaired on the same record before the next rule runs. RuleResult
 * formats finding messages and takes the record's text only when a finding is set, and progress
 * lines are throttled by elapsed-time windows.
 */
#include "CTreeDatabase/DbViewValidator.h"

#include <cstdarg>
#include <cstdio>

#include "CTreeDatabase/CTreeDb.h"
#include "platform/base/ErrorCodes.h"
#include "platform/recstore/CTreeTableBase.h"

namespace I2 {

namespace {

using ErrorCode::kCopyLookupFailure;
using ErrorCode::kGeneralFailure;

// Width of a progress window: 600 s elapsed falls in window 2 (600 / 275).
constexpr int32_t PROGRESS_WINDOW_SECONDS = 275;

}  // namespace

// ---------------------------------------------------------------------------
// RuleResult and Rule.

DbViewValidator::RuleResult::RuleResult(CTreeCursorBase& cursor, const std::string& ruleName)
    : m_ruleName(ruleName), m_cursor(&cursor) {}

// Runs once per result: the cursor is dropped after its text is taken, so a second finding keeps
// the first record text, and a stored result never points at a cursor that has moved on.
void DbViewValidator::RuleResult::CaptureRecord() {
    if (m_cursor == nullptr) return;
    m_recordText = m_cursor->ToString();
    m_cursor = nullptr;
}

std::string DbViewValidator::RuleResult::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // A null buffer with size 0 only measures the text; the copy is used because a va_list can be
    // consumed only once.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    // A length of 0 or an encoding error (negative) yields an empty message.
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        // Size n+1 includes the terminator, which fits because std::string keeps room for it at
        // index size().
        vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

CKoError DbViewValidator::Rule::Run(const CTreeCursorBase& cursor, RuleResult* result) const {
    if (!m_check) return CKoError::Success();
    return m_check(cursor, result);
}

CKoError DbViewValidator::Rule::Fix(const CTreeCursorBase& cursor) const {
    // Without the fix policy or a fix callback this succeeds and changes nothing.
    if (m_onError != DB_ON_ERROR_FIX || !m_fix) return CKoError::Success();
    return m_fix(cursor);
}

// ---------------------------------------------------------------------------
// The validator.

DbViewValidator::DbViewValidator(DbView* view) : m_view(view) {}

DbViewValidator::~DbViewValidator() = default;

void DbViewValidator::ClearRules(const std::string& table) {
    auto it = m_rules.find(table);
    if (it != m_rules.end()) it->second.clear();
}

CKoError DbViewValidator::NoViewOfClass() {
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to get database for validation");
}

const char* DbViewValidator::LogFunction(const char* signature) const {
    // The signature is returned only above debug level 1; otherwise the function text is empty.
    return m_logger.getDebugLevel() > 1 ? signature : "";
}

CKoError DbViewValidator::Initialize() {
    // These are reset on every call, so a stop from an earlier run does not carry over and
    // progress windows restart from 0.
    m_stopRequested = false;
    m_startTime = CurrentTime();
    m_elapsedSeconds = 0;
    m_lastProgressWindow = 0;
    if (m_view == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Can't initialize validation, no DB detected");
    }
    // Findings are cleared only here, on the first successful initialization; later runs add to
    // them.
    if (!m_initialized) {
        m_results.clear();
        if (!DoCheckViewType()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Invalid DB type for consistency check.");
        }
        // Rules registered before this point are not the subclass's set.
        ClearRules();
        if (!DoInitRules()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to initialize validator rules.");
        }
        if (m_logger.getDebugLevel() >= 0) {
            m_logger.Debug(LogFunction(__PRETTY_FUNCTION__), "DB View Validator Initialized Successfully");
        }
        m_initialized = true;
    }
    return CKoError::Success();
}

CKoError DbViewValidator::Validate() {
    CKoError err = Initialize();
    if (err.IsError()) return err.Push(FX_LOC);

    const char* fn = __PRETTY_FUNCTION__;
    const std::string& viewPath = m_view->GetPath();
    // Because the count spans all tables, progress lines and percentages use the running total.
    uint64_t count = 0;  // over the whole validation, not per table
    if (m_logger.getDebugLevel() >= 0) {
        m_logger.Debug(LogFunction(fn), "Starting DB [%s] validation", viewPath.c_str());
    }

    for (auto& [tableName, rules] : m_rules) {
        if (m_stopRequested) break;
        if (m_logger.getDebugLevel() >= 0) {
            m_logger.Debug(LogFunction(fn), "Checking table [%s]", tableName.c_str());
        }
        CTreeTableBase* table = nullptr;
        err = m_view->GetTableRef(tableName, &table);
        // A missing table ends validation with an error, and findings recorded so far stay.
        if (err.IsError()) return err.Push(FX_LOC);

        const uint64_t recordCount = table->GetRecordCount();
        CTreeCursorBase cursor = table->BaseScan(TCursorForward);
        while (cursor.IsOK() && !m_stopRequested) {
            if (m_logger.getDebugLevel() >= 2) {
                // A table reporting zero records shows 0 % rather than dividing by zero.
                double percent = recordCount == 0 ? 0.0 : static_cast<double>(count) / recordCount * 100.0;
                m_logger.Debug(LogFunction(fn), "Checking record [%s] from table [%s] - %.2f %%",
                               cursor.ToString().c_str(), tableName.c_str(), percent);
            }
            for (const Rule& rule : rules) {
                if (m_stopRequested) break;
                RuleResult result(cursor, rule.GetName());
                err = rule.Run(cursor, &result);
                if (err.IsError()) return err.Push(FX_LOC);
                if (result.HasSuccess()) {
                    if (m_logger.getDebugLevel() >= 2) {
                        m_logger.Debug(LogFunction(fn), "Record [%s/%llu] rule [%s] - OK", tableName.c_str(),
                                       static_cast<unsigned long long>(count), rule.GetName().c_str());
                    }
                    continue;
                }
                if (m_logger.getDebugLevel() >= 0) {
                    m_logger.Debug(LogFunction(fn), "Inconsistency detected [%s] - %s", rule.GetName().c_str(),
                                   result.GetResultMessage().c_str());
                }
                // The result is stored by value, and its record text was already captured, so it
                // holds no cursor.
                m_results[tableName].push_back(result);
                if (rule.GetOnError() == DB_ON_ERROR_FIX) {
                    err = rule.Fix(cursor);
                    if (err.IsError()) return err.Push(FX_LOC);
                }
                // Setting the flag ends the rule, record and table loops in turn.
                if (m_stopOnError) m_stopRequested = true;
            }
            LogProgress(count, viewPath);
            cursor.GetNext();
            ++count;
        }
        // A scan must end on no-more-records; after a stop the cursor is mid-table, so its code is
        // not checked.
        if (cursor.GetErrorCode() != TTableNoRecord && !m_stopRequested) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "Failed to scan %s table, ctree error [%d]",
                                           tableName.c_str(), cursor.GetCTreeErrorCode());
        }
    }

    if (m_logger.getDebugLevel() >= 0) {
        uint64_t found = 0;
        for (const auto& entry : m_results) found += entry.second.size();
        m_logger.Debug(LogFunction(fn), "End of view [%s] validation - found [%llu] consistency errors.",
                       viewPath.c_str(), static_cast<unsigned long long>(found));
    }
    return CKoError::Success();
}

bool DbViewValidator::IsReadyToLog() {
    // Example: 550 s elapsed gives window 2; if the last window was 1, this returns true and
    // records 2.
    m_elapsedSeconds = static_cast<int32_t>(CurrentTime() - m_startTime);
    auto window = static_cast<int32_t>(static_cast<uint32_t>(m_elapsedSeconds) / PROGRESS_WINDOW_SECONDS);
    if (window == m_lastProgressWindow) return false;
    m_lastProgressWindow = window;
    return true;
}

void DbViewValidator::LogProgress(uint64_t count, const std::string& name) {
    // IsReadyToLog runs first, so the window advances even when the debug level hides the line.
    if (IsReadyToLog() && m_logger.getDebugLevel() >= 2) {
        m_logger.Debug("ConsistencyCheckProgress", "Consistency check: checked [%llu] entries from [%s].",
                       static_cast<unsigned long long>(count), name.c_str());
    }
}

}  // namespace I2
