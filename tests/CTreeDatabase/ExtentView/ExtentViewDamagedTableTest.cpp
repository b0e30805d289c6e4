// An extent view whose extent table lost a page, driven as a writing host
// drives it: open, scan, look up, add, flush, compact. Once an operation has
// answered a damage code, every later one answers 2031 and nothing reads the
// table's pages again: the compaction stops instead of walking into the
// damage (a walk across a zeroed page aborts inside the store).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "CTreeDatabase/ExtentView/ExtentViewTestUtil.h"
#include "Utils/BitMappedValue.h"
#include "support/ZeroedPages.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;
using namespace I2::Test;

constexpr uint32_t kExtents = 1000;
constexpr uint32_t kLaterAdds = 50;

class ExtentViewDamagedTableTest : public ExtentViewFixture {
public:
    // Each answer of the extent table goes to `answers`.
    void RunHost(const std::string& commonPath, DamageAnswers& answers) {
        CommonView common;
        DbViewProps settings;
        if (common.Open(commonPath, settings, DBMODE_READ, nullptr).IsError()) {
            answers.Wrong() << "no job view";
            return;
        }
        ExtentView view;
        view.SetJobInfo(&m_job);
        view.SetCommonView(&common);
        ExtentTable& table = *view.GetExtentTable();
        // A page the open reads itself is damage met at once.
        CKoError err = view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
        answers.Answer("open", err, table.GetLastError().GetErrNo());
        if (err.IsError()) return;

        ExtentTableCursor scan = table.ScanById(TCursorForward);
        for (uint64_t seen = 0; scan.IsOK() && seen <= kExtents; scan++) ++seen;
        answers.Answer("scan", int(scan.GetErrorCode()));
        for (uint64_t id = 1; id <= kExtents; ++id) {
            ExtentTableCursor c = table.SearchById(id, TTableEqual);
            answers.Answer("look-up of " + std::to_string(id), c.IsOK() ? 0 : int(c.GetErrorCode()));
        }
        for (uint32_t n = 0; n < kLaterAdds; ++n) {
            Indexing::IdxItem item = MakeItem({.extentId = kExtents + 1 + n, .typeBits = 1});
            err = view.AddExtentNode(&item);
            answers.Answer("add", err, table.GetLastError().GetErrNo());
        }
        err = view.GetCache()->Flush();
        if (err.IsError()) answers.Wrong() << "; the flush failed: " << err.AsString();
        const std::string destination = m_dir.file("db/compacted");
        fs::remove_all(destination);
        fs::create_directories(destination);
        Utils::BitMappedValue keep, none;
        none.reset(1);
        bool changed = false;
        err = view.Compact(destination, keep, none, {}, changed, true);
        answers.Answer("compaction", err, table.GetLastError().GetErrNo());
        answers.Answer("last scan", int(table.ScanById(TCursorForward).GetErrorCode()));
    }
};

TEST_F(ExtentViewDamagedTableTest, AfterTheFirstDamageCodeEveryOperationAnswers2031) {
    for (uint32_t n = 1; n <= kExtents; ++n) Add({.extentId = n, .typeBits = 1 + n % 2});
    ASSERT_FALSE(m_view.Close(true).IsError());
    // The job view is only read from here on, by this process and its children.
    const std::string commonPath = m_dir.file("db/common");
    ASSERT_FALSE(m_common.Close(true).IsError());
    DbViewProps settings;
    ASSERT_FALSE(m_common.Open(commonPath, settings, DBMODE_READ, nullptr).IsError());

    const std::vector<LmdbPage> pages = SamplePages(ViewPath() + "/ExtentTable.dat");
    // The records and both indexes span branch and leaf pages.
    ASSERT_EQ(std::count_if(pages.begin(), pages.end(), [](const LmdbPage& page) { return !page.leaf; }), 3);
    const ZeroedPageRuns runs = ZeroEachPage(ViewPath(), "ExtentTable.dat", pages,
                                             [&](DamageAnswers& answers) { RunHost(commonPath, answers); });
    EXPECT_GE(runs.found, 4u);
}

}  // namespace
}  // namespace I2
