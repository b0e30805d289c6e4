/*
 * Exercises DbViewValidator through a FakeView that serves real VersionTable and TagTable files
 * from a temporary directory, and a VersionRules subclass whose public switches decide how the
 * view check answers and which rules DoInitRules registers. Validate checks the view, builds the
 * rules, then scans each table and runs its rules record by record, keeping each finding under its
 * table name. SetUp writes five version records with known faults, so each test can check exact
 * messages, scan order, stop-on-error, fixes, error codes and messages, accumulation across runs,
 * progress throttling and message formatting.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CTreeDatabase/CTreeDb.h"
#include "CTreeDatabase/DbViewValidator.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"
#include "tables/TagTable.h"
#include "tables/VersionTable.h"

namespace I2 {
namespace {

// A view that holds a version table and a tag table, each known by name.
class FakeView : public DbView {
public:
    // Passes the FS_VIEW kind to the base and sets the path; every other override below is a no-op
    // that returns success or null.
    explicit FakeView(const std::string& path) : DbView(Indexing::FS_VIEW) { SetPath(path); }

    CKoError Create(const std::string&, DbViewProps&) override { return {}; }
    CKoError Open(const std::string&, DbViewProps&, DBMODE, DbViewCache*) override { return {}; }
    CKoError Close(bool) override { return {}; }
    CKoError GetKnownFiles(std::vector<std::string>&) override { return {}; }
    CKoError Compact(const std::string&, Utils::BitMappedValue&, const Utils::BitMappedValue&,
                     const std::set<uint32_t>&, bool&, bool) override {
        return {};
    }
    CKoError IsCorrupt() override { return {}; }
    DbViewCache* GetCache() override { return nullptr; }
    using DbView::Upgrade;
    CKoError Upgrade(const std::string&, uint32_t, bool*) override { return {}; }
    std::vector<std::string> GetTableList(uint32_t) override { return {}; }
    CTreeTableBase* GetTableObj(const std::string&) override { return nullptr; }
    CKoError SplitTables(const std::string&, const Utils::BitMappedValue&, bool&) override { return {}; }

    // Tables in the map are handed out directly; any other name goes to the base lookup, which the
    // "unknown table" case expects to fail with "Table [NoSuchTable] reference not found".
    CKoError GetTableRef(const std::string& name, CTreeTableBase** out) override {
        auto it = tables.find(name);
        if (it == tables.end()) return DbView::GetTableRef(name, out);
        *out = it->second;
        return {};
    }

    // Raw pointers to tables owned by the fixture, which keeps them open for the life of each
    // test.
    std::map<std::string, CTreeTableBase*> tables;
};

// A second FakeView class, so GetView can be shown to succeed only for the exact class asked for.
class OtherView : public FakeView {
public:
    using FakeView::FakeView;
};

// Rules of the test's own over version records: a version must have a name,
// and may not die before it was born.
class VersionRules : public DbViewValidator {
public:
    explicit VersionRules(DbView* view) : DbViewValidator(view) {}

    bool acceptView = true;
    bool buildRules = true;
    bool withFix = false;
    bool tagTableToo = false;
    std::string unknownTable;
    // With the default -1, no version id matches and HasName never fails.
    int failOnVersion = -1;  // a rule returns an error on this version id
    int64_t now = 1000;
    // Mutable because the rule and fix callbacks are const; they log fixed ids and every rule call
    // here.
    mutable std::vector<uint64_t> fixed;
    mutable std::vector<std::string> calls;

protected:
    // GetView fails when the view is not a FakeView, as with a null view; acceptView set to false
    // stands in for the "wrong kind" case.
    bool DoCheckViewType() override {
        FakeView* v = nullptr;
        return acceptView && !GetView(&v).IsError();
    }
    // Returning false makes Validate fail with "Failed to initialize validator rules.".
    // Registration order is the order rules run on each record, so HasName runs before
    // DiesAfterBirth.
    bool DoInitRules() override {
        if (!buildRules) return false;
        if (withFix) {
            AddRule(this, "VersionTable", "HasName", &VersionRules::HasName, &VersionRules::GiveName);
        } else {
            AddRule(this, "VersionTable", "HasName", &VersionRules::HasName);
        }
        AddRule(this, "VersionTable", "DiesAfterBirth", &VersionRules::DiesAfterBirth);
        if (tagTableToo) AddRule(this, "TagTable", "NotRemoved", &VersionRules::NotRemoved);
        // Registers a rule under a table name the view may not resolve, so Validate has to fail
        // while looking it up.
        if (!unknownTable.empty()) AddRule(this, unknownTable, "Nothing", &VersionRules::NotRemoved);
        return true;
    }
    // Replaces the real clock so the progress test can step time by hand.
    int64_t CurrentTime() const override { return now; }

private:
    // The call is logged before the failure check, so the log shows exactly how far a scan went.
    CKoError HasName(const CTreeCursorBase& cursor, RuleResult* result) const {
        VersionTableCursor c(cursor);
        calls.push_back("HasName " + std::to_string(c.GetVersionId()));
        if (static_cast<int>(c.GetVersionId()) == failOnVersion) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kNoData, "rule broke on %d", failOnVersion);
        }
        // A name id of 0 counts as no name: records 2 and 4.
        if (c.GetNameId() == 0)
            result->SetConsistencyError("version %llu has no name", (unsigned long long)c.GetVersionId());
        return {};
    }
    CKoError DiesAfterBirth(const CTreeCursorBase& cursor, RuleResult* result) const {
        VersionTableCursor c(cursor);
        calls.push_back("DiesAfterBirth " + std::to_string(c.GetVersionId()));
        // A death image of 0 means still alive. Record 3 dies in 2 after birth in 4 and is
        // reported; record 5 (birth 1, death 2) passes.
        if (c.GetDeathImage() != 0 && c.GetDeathImage() < c.GetBirthImage()) {
            result->SetConsistencyError("died in %u before birth in %u (%s)", c.GetDeathImage(), c.GetBirthImage(),
                                        "VersionTable");
        }
        return {};
    }
    // Only logs the id of each record it would fix; nothing is written back.
    CKoError GiveName(const CTreeCursorBase& cursor) const {
        fixed.push_back(VersionTableCursor(cursor).GetVersionId());
        return {};
    }
    CKoError NotRemoved(const CTreeCursorBase& cursor, RuleResult* result) const {
        TagTableCursor c(cursor);
        // Reports tag records with the 2 bit set in their flags.
        if (c.GetFlags() & 2) result->SetConsistencyError("pair of node %u removed", c.GetNodeId());
        return {};
    }
};

class DbViewValidatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, versions.Create(dir.file("VersionTable"), TTableAccessWrite));
        ASSERT_EQ(0, tags.Create(dir.file("TagTable"), TTableAccessWrite));
        view.tables["VersionTable"] = &versions;
        view.tables["TagTable"] = &tags;
        // id, name, birth, death: 2 lacks a name, 3 dies before birth, 4 has both faults.
        for (auto [id, name, birth, death] : std::vector<std::tuple<uint64_t, uint32_t, uint32_t, uint32_t>>{
                 {1, 5, 1, 0}, {2, 0, 1, 0}, {3, 5, 4, 2}, {4, 0, 9, 3}, {5, 5, 1, 2}}) {
            // Only the first byte of the guid differs (the id); the rest are zero.
            char guid[16] = {static_cast<char>(id)};
            versions.GetWriter()->SetValues(0, name, birth, death, 1, 0, id, id, 0, 0, 0, 0, 0, 0, 0, guid);
            ASSERT_EQ(0, versions.AddRecord());
        }
    }
    void TearDown() override {
        versions.Close();
        tags.Close();
    }

    // Returns "rule: message" for each result of the table, in stored order, or an empty list when
    // the table has no results.
    static std::vector<std::string> Found(const VersionRules& v, const std::string& table) {
        std::vector<std::string> out;
        auto it = v.GetResults().find(table);
        if (it == v.GetResults().end()) return out;
        for (const auto& r : it->second) out.push_back(r.GetRuleName() + ": " + r.GetResultMessage());
        return out;
    }

    I2::Test::TempDir dir;
    VersionTable versions;
    TagTable tags;
    FakeView view{"/views/fs"};
};

TEST_F(DbViewValidatorTest, EveryInconsistencyIsRecordedInScanOrder) {
    VersionRules v(&view);
    ASSERT_FALSE(v.Validate().IsError());
    EXPECT_TRUE(v.HasConsistencyErrors());
    // Findings follow the scan: record 2's HasName, record 3's DiesAfterBirth, then both of record
    // 4's in rule order.
    EXPECT_EQ((std::vector<std::string>{
                  "HasName: version 2 has no name", "DiesAfterBirth: died in 2 before birth in 4 (VersionTable)",
                  "HasName: version 4 has no name", "DiesAfterBirth: died in 3 before birth in 9 (VersionTable)"}),
              Found(v, "VersionTable"));
    const auto& first = v.GetResults().at("VersionTable").front();
    EXPECT_FALSE(first.HasSuccess());
    // Record 2's id is written twice in a row by SetValues, so its record text carries it twice.
    EXPECT_NE(std::string::npos, first.GetRecordText().find(", 2, 2, ")) << first.GetRecordText();
    EXPECT_EQ(10u, v.calls.size());  // both rules on all five records
}

TEST_F(DbViewValidatorTest, StopOnErrorEndsAtTheFirstFinding) {
    VersionRules v(&view);
    v.tagTableToo = true;
    v.SetStopOnError(true);
    ASSERT_FALSE(v.Validate().IsError());
    EXPECT_TRUE(v.HasConsistencyErrors());
    size_t total = 0;
    for (const auto& entry : v.GetResults()) total += entry.second.size();
    // Across all tables only one result is kept once stopping on error is set.
    EXPECT_EQ(1u, total);
    // The tag table is empty, so whichever table comes first the finding is this one.
    EXPECT_EQ((std::vector<std::string>{"HasName: version 2 has no name"}), Found(v, "VersionTable"));
    // The second rule of the failing record never ran, nor anything after it.
    EXPECT_EQ("HasName 2", v.calls.back());
}

TEST_F(DbViewValidatorTest, FixRunsOnlyOnFindingsOfRulesThatAskForIt) {
    VersionRules v(&view);
    v.withFix = true;
    ASSERT_FALSE(v.Validate().IsError());
    // The fix runs for records 2 and 4, the two HasName findings; DiesAfterBirth has no fix, so
    // record 3 is never fixed.
    EXPECT_EQ((std::vector<uint64_t>{2, 4}), v.fixed);

    // A rule whose policy is to report never calls its fix.
    int called = 0;
    struct Owner {
        int* called;
        CKoError Fix(const CTreeCursorBase&) const {
            ++*called;
            return {};
        }
    } owner{&called};
    DbViewValidator::Rule rule("ReportOnly", DB_ON_ERROR_REPORT);
    rule.SetFixCallback(&owner, &Owner::Fix);
    // A default cursor is enough because Owner::Fix never reads it.
    CTreeCursorBase cursor;
    EXPECT_FALSE(rule.Fix(cursor).IsError());
    EXPECT_EQ(0, called);
    DbViewValidator::Rule fixing("Fixing", DB_ON_ERROR_FIX);
    fixing.SetFixCallback(&owner, &Owner::Fix);
    EXPECT_FALSE(fixing.Fix(cursor).IsError());
    EXPECT_EQ(1, called);
}

TEST_F(DbViewValidatorTest, FailuresOfTheMachinery) {
    struct Case {
        const char* name;
        DbView* view;
        void (*setup)(VersionRules&);
        int code;
        const char* message;
    };
    OtherView other("/views/other");
    const std::vector<Case> cases = {
        {"no view", nullptr, [](VersionRules&) {}, 1001, "Can't initialize validation, no DB detected"},
        {"wrong kind", &view, [](VersionRules& v) { v.acceptView = false; }, 1001,
         "Invalid DB type for consistency check."},
        {"no rules", &view, [](VersionRules& v) { v.buildRules = false; }, 1001,
         "Failed to initialize validator rules."},
        {"unknown table", &view, [](VersionRules& v) { v.unknownTable = "NoSuchTable"; }, 1001,
         "Table [NoSuchTable] reference not found"},
        {"rule fails", &view, [](VersionRules& v) { v.failOnVersion = 3; }, 61, "rule broke on 3"},
    };
    // A fresh validator per case, so one case's switches never leak into the next.
    for (const Case& c : cases) {
        VersionRules v(c.view);
        c.setup(v);
        CKoError err = v.Validate();
        ASSERT_TRUE(err.IsError()) << c.name;
        EXPECT_EQ(c.code, err.GetErrNo()) << c.name;
        EXPECT_EQ(c.message, err.GetMessage()) << c.name;
    }
    // Findings before a failing rule stay.
    VersionRules v(&view);
    v.failOnVersion = 3;
    ASSERT_TRUE(v.Validate().IsError());
    EXPECT_EQ((std::vector<std::string>{"HasName: version 2 has no name"}), Found(v, "VersionTable"));

    // GetView of another class.
    VersionRules onOther(&other);
    OtherView* asOther = nullptr;
    // The view really is an OtherView, so the cast succeeds.
    EXPECT_FALSE(onOther.GetView(&asOther).IsError());
    VersionRules onFake(&view);
    // A FakeView is not an OtherView: the call fails and the out pointer is set to null.
    EXPECT_TRUE(onFake.GetView(&asOther).IsError());
    EXPECT_EQ(nullptr, asOther);
}

TEST_F(DbViewValidatorTest, ScanEndingWithAnErrorFails) {
    VersionRules v(&view);
    // Closing the tag table makes its scan fail, which Validate reports with kCopyLookupFailure
    // and a message naming the table.
    tags.Close();  // a table that can no longer be scanned
    v.tagTableToo = true;
    CKoError err = v.Validate();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ErrorCode::kCopyLookupFailure, err.GetErrNo());
    EXPECT_EQ(0u, err.GetMessage().find("Failed to scan TagTable table, ctree error ["));
}

TEST_F(DbViewValidatorTest, EmptiedAndEmptyTablesAreScannedWithoutFindings) {
    VersionRules v(&view);
    v.tagTableToo = true;  // the tag table is empty
    // Initialize builds the rules first so ClearRules has something to remove; clearing a table
    // with no rules is harmless.
    ASSERT_FALSE(v.Initialize().IsError());
    v.ClearRules("VersionTable");
    v.ClearRules("NoSuchTable");
    ASSERT_FALSE(v.Validate().IsError());
    EXPECT_FALSE(v.HasConsistencyErrors());
    // VersionTable has no rules left and TagTable has no records, so no rule runs at all.
    EXPECT_TRUE(v.calls.empty());
}

TEST_F(DbViewValidatorTest, SecondValidationAddsToTheFirst) {
    VersionRules v(&view);
    ASSERT_FALSE(v.Validate().IsError());
    ASSERT_FALSE(v.Validate().IsError());
    // Results are not reset between runs: 4 findings from each of two runs gives 8.
    EXPECT_EQ(8u, v.GetResults().at("VersionTable").size());
}

TEST_F(DbViewValidatorTest, ProgressIsThrottledTo275SecondWindows) {
    VersionRules v(&view);
    ASSERT_FALSE(v.Initialize().IsError());  // starts the clock at 1000
    struct Step {
        int64_t now;
        bool ready;
    };
    // At 1275 the first 275 s window ends and a new one starts, so 1549 is not ready but 1550 is.
    // A longer gap counts once: 3000 is ready, and the window restarts there, so 3001 is not.
    for (const Step& s : {Step{1000, false}, Step{1274, false}, Step{1275, true}, Step{1300, false}, Step{1549, false},
                          Step{1550, true}, Step{3000, true}, Step{3001, false}}) {
        v.now = s.now;
        EXPECT_EQ(s.ready, v.IsReadyToLog()) << s.now;
    }
}

TEST_F(DbViewValidatorTest, ResultMessagesOfAnyLength) {
    VersionTableCursor cursor = versions.Scan(TCursorForward);
    ASSERT_TRUE(cursor.IsOK());
    DbViewValidator::RuleResult result(cursor, "Long");
    EXPECT_TRUE(result.HasSuccess());
    std::string big(5000, 'q');
    // A message of over 5000 characters comes back whole; 1ull << 40 prints as 1099511627776.
    result.SetConsistencyError("%s|%u|%llu|%hu", big.c_str(), 7u, 1ull << 40, static_cast<unsigned short>(3));
    EXPECT_FALSE(result.HasSuccess());
    EXPECT_EQ(big + "|7|1099511627776|3", result.GetResultMessage());
    EXPECT_EQ("Long", result.GetRuleName());
}

}  // namespace
}  // namespace I2
