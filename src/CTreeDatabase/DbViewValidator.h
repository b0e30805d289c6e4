#pragma once
// The base of a view's deep consistency check. A subclass registers rules per
// record table; Validate scans each such table once, runs every rule of the
// table on every record, and records what the rules report.
//
// Inconsistencies are findings, not failures: Validate succeeds when its
// scans complete (or stop on the first finding, when asked to) and keeps the
// findings in GetResults(). Only a failure of the machinery - no view, a view
// of the wrong kind, rules that cannot be built, a table that cannot be found
// or scanned, a rule that returns an error - makes Validate fail.
//
// A validator is used by one thread; it reads the view's tables while the
// caller keeps the view open.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/base/CKoError.h"
#include "platform/base/EvDebug.h"
#include "platform/recstore/CTreeCursorBase.h"

namespace I2 {

class DbView;

enum DbValidatorOnError_t : int32_t {
    DB_ON_ERROR_REPORT = 0,  // record the inconsistency only
    DB_ON_ERROR_FIX = 1,     // record it, then run the rule's fix on the same record
};

class DbViewValidator {
public:
    // The outcome of one rule on one record.
    class RuleResult {
    public:
        RuleResult(CTreeCursorBase& cursor, const std::string& ruleName);

        bool HasSuccess() const { return m_success; }
        const std::string& GetRuleName() const { return m_ruleName; }
        const std::string& GetResultMessage() const { return m_message; }
        // The record the rule looked at, in its table's text form.
        const std::string& GetRecordText() const { return m_recordText; }

        // Marks the record inconsistent with a printf-style message of any
        // length. Arguments are integers and NUL-terminated strings.
        template <class... Args> void SetConsistencyError(const std::string& format, Args... args) {
            static_assert(((std::is_arithmetic_v<Args> || std::is_pointer_v<Args>)&&...),
                          "messages take integers and C strings");
            m_success = false;
            m_message = Format(format.c_str(), args...);
            CaptureRecord();
        }

    private:
        static std::string Format(const char* format, ...);
        // The record's text is made only for a finding: formatting every
        // record for every rule cost more than the rules themselves.
        void CaptureRecord();

        bool m_success = true;
        std::string m_ruleName;
        std::string m_message;
        std::string m_recordText;
        CTreeCursorBase* m_cursor;  // the record being checked, until its text is taken
    };

    using CheckCallback = std::function<CKoError(const CTreeCursorBase&, RuleResult*)>;
    using FixCallback = std::function<CKoError(const CTreeCursorBase&)>;

    class Rule {
    public:
        Rule(const std::string& name, DbValidatorOnError_t onError) : m_name(name), m_onError(onError) {}

        const std::string& GetName() const { return m_name; }
        DbValidatorOnError_t GetOnError() const { return m_onError; }
        // Runs the check; a rule without one finds nothing.
        CKoError Run(const CTreeCursorBase& cursor, RuleResult* result) const;
        // Runs the fix when the policy is DB_ON_ERROR_FIX and one is set.
        CKoError Fix(const CTreeCursorBase& cursor) const;

        template <class T>
        void SetRuleCallback(const T* owner, CKoError (T::*method)(const CTreeCursorBase&, RuleResult*) const) {
            m_check = [owner, method](const CTreeCursorBase& cursor, RuleResult* result) {
                return (owner->*method)(cursor, result);
            };
        }
        template <class T> void SetFixCallback(const T* owner, CKoError (T::*method)(const CTreeCursorBase&) const) {
            m_fix = [owner, method](const CTreeCursorBase& cursor) { return (owner->*method)(cursor); };
        }

    private:
        std::string m_name;
        CheckCallback m_check;
        DbValidatorOnError_t m_onError;
        FixCallback m_fix;
    };

    explicit DbViewValidator(DbView* view);
    virtual ~DbViewValidator();
    DbViewValidator(const DbViewValidator&) = delete;
    DbViewValidator& operator=(const DbViewValidator&) = delete;

    // Accepts the view and builds the rules on first use; later calls keep
    // both and the earlier findings.
    CKoError Initialize();
    CKoError Validate();
    bool HasConsistencyErrors() const { return !m_results.empty(); }
    // Every inconsistency recorded, per table in the order found.
    const std::map<std::string, std::vector<RuleResult>>& GetResults() const { return m_results; }
    // Stop at the first inconsistency; set before Validate.
    void SetStopOnError(bool stop) { m_stopOnError = stop; }

    void ClearRules() { m_rules.clear(); }
    // Empties the table's list; the table is still scanned.
    void ClearRules(const std::string& table);

    template <class T>
    void AddRule(const T* owner, const std::string& table, const std::string& ruleName,
                 CKoError (T::*check)(const CTreeCursorBase&, RuleResult*) const) {
        Rule rule(ruleName, DB_ON_ERROR_REPORT);
        rule.SetRuleCallback(owner, check);
        m_rules[table].push_back(rule);
    }
    // A rule whose findings are repaired on the spot by `fix`.
    template <class T>
    void AddRule(const T* owner, const std::string& table, const std::string& ruleName,
                 CKoError (T::*check)(const CTreeCursorBase&, RuleResult*) const,
                 CKoError (T::*fix)(const CTreeCursorBase&) const) {
        Rule rule(ruleName, DB_ON_ERROR_FIX);
        rule.SetRuleCallback(owner, check);
        rule.SetFixCallback(owner, fix);
        m_rules[table].push_back(rule);
    }

    // The view as the subclass's own view class; fails when it is another.
    template <class TDbView> CKoError GetView(TDbView** out) const {
        *out = dynamic_cast<TDbView*>(m_view);
        if (*out == nullptr) return NoViewOfClass();
        return CKoError::Success();
    }

    // At most one progress line per 275-second window.
    bool IsReadyToLog();
    void LogProgress(uint64_t count, const std::string& name);

protected:
    virtual bool DoCheckViewType() = 0;
    virtual bool DoInitRules() = 0;
    // Wall-clock seconds; the progress throttle's clock.
    virtual int64_t CurrentTime() const { return static_cast<int64_t>(time(nullptr)); }

    Utils::DbgLogger m_logger;

private:
    static CKoError NoViewOfClass();
    // The function text of a log line: the signature only at the verbose levels.
    const char* LogFunction(const char* signature) const;

    int64_t m_startTime = 0;
    int32_t m_elapsedSeconds = 0;
    int32_t m_lastProgressWindow = 0;
    DbView* m_view;  // not owned
    std::unordered_map<std::string, std::vector<Rule>> m_rules;
    bool m_initialized = false;
    bool m_stopOnError = false;
    std::atomic<bool> m_stopRequested{false};
    std::map<std::string, std::vector<RuleResult>> m_results;
};

}  // namespace I2
