// A file-system view whose version table lost a page. Two connections of
// one process (a search and a compaction) share the table's file, and once
// one of them has met the damage, the other's compaction and walks answer
// "damaged" instead of reading the pages again (a walk across such a page
// aborts inside the store). A writing host that meets the damage first in a
// scan gets 2031 from then on, from its look-ups, adds and compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "Utils/BitMappedValue.h"
#include "platform/base/FixedWidth.h"
#include "support/ZeroedPages.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;
using namespace I2::Test;

constexpr uint64_t kVersions = 400;
constexpr size_t kPage = 4096;
constexpr uint16_t kLeafPage = 0x02;  // LMDB's page flag

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class FSViewDamagedTableTest : public FSViewFixture {
public:
    // The view, with kVersions versions of one image.
    void CreateViewOfVersions() {
        CreateView();
        for (uint64_t id = 1; id <= kVersions; ++id) {
            AddVersion(m_view, {.versionId = id,
                                .nodeId = uint32_t(id),
                                .name = "file" + std::to_string(id) + ".txt",
                                .afileId = AfileOf(1),
                                .orderBy = 1});
        }
    }

    // Full compaction of `view` into a new directory.
    CKoError Compact(FSView& view, const std::string& name) {
        const std::string dest = m_dir.file(name);
        fs::create_directories(dest);
        Utils::BitMappedValue valid, excluded;
        excluded.reset(1);  // excludes nothing
        bool changed = false;
        return view.Compact(dest, valid, excluded, {}, changed, true);
    }

    // The search connection looks every version up until one look-up meets
    // the damage ("" when none does); then the compaction connection's
    // compaction and both connections' walks must answer 2031. "found", then
    // what went wrong.
    std::string AfterTheFirstDamage(const std::string& commonPath) {
        std::ostringstream wrong;
        CommonView common;
        FSView search, compaction;
        DbViewProps settings;
        if (common.Open(commonPath, settings, DBMODE_READ, nullptr).IsError()) return "no job view";
        for (FSView* view : {&search, &compaction}) {
            view->SetCommonView(&common);
            // A page the open reads itself is damage met at once.
            if (view->Open(ViewPath(), settings, DBMODE_READ, nullptr).IsError()) return "";
        }
        int first = 0;
        for (uint64_t id = 1; id <= kVersions && first == 0; ++id) {
            VersionTableCursor c = search.GetVersionTable().SearchByVersionId(id, TTableEqual);
            if (!c.IsOK()) first = c.GetErrorCode();
        }
        if (first == 0) return "";
        wrong << "found";
        if (first != TTableFileDamaged) wrong << "; the look-up answered " << first;
        CKoError err = Compact(compaction, "compacted");
        if (!err.IsError()) wrong << "; the compaction succeeded";
        for (FSView* view : {&search, &compaction}) {
            VersionTableCursor c = view->GetVersionTable().Scan(TCursorForward);
            uint64_t seen = 0;
            for (; c.IsOK() && seen <= kVersions; c++) ++seen;
            if (seen != 0 || c.GetErrorCode() != TTableFileDamaged) {
                wrong << "; a walk answered " << c.GetErrorCode() << " after " << seen << " versions";
            }
        }
        return wrong.str();
    }

    // A writing host: a scan first, then look-ups, adds, a flush and a
    // compaction. Each answer of the version table goes to `answers`.
    void RunHost(const std::string& commonPath, DamageAnswers& answers) {
        CommonView common;
        DbViewProps settings;
        // The names of new items go into the job view's dictionary.
        if (common.Open(commonPath, settings, DBMODE_WRITE, nullptr).IsError()) {
            answers.Wrong() << "no job view";
            return;
        }
        FSView view;
        view.SetCommonView(&common);
        VersionTable& table = view.GetVersionTable();
        // A page the open reads itself is damage met at once.
        CKoError err = view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
        answers.Answer("open", err, table.GetLastError().GetErrNo());
        if (err.IsError()) return;
        VersionTableCursor scan = table.ScanByVersionId(TCursorForward);
        for (uint64_t seen = 0; scan.IsOK() && seen <= kVersions; scan++) ++seen;
        answers.Answer("scan", int(scan.GetErrorCode()));
        for (uint64_t id = 1; id <= kVersions; ++id) {
            VersionTableCursor c = table.SearchByVersionId(id, TTableEqual);
            answers.Answer("look-up of " + std::to_string(id), c.IsOK() ? 0 : int(c.GetErrorCode()));
        }
        for (int n = 0; n < 20; ++n) {
            uint32_t node = 0;
            err = SendItem(view, 2, "/later" + std::to_string(n) + ".txt", false, 10, node);
            answers.Answer("add", err, table.GetLastError().GetErrNo());
        }
        err = view.GetCache()->Flush();
        if (err.IsError()) answers.Wrong() << "; the flush failed: " << err.AsString();
        fs::remove_all(m_dir.file("compacted"));
        err = Compact(view, "compacted");
        answers.Answer("compaction", err, table.GetLastError().GetErrNo());
        answers.Answer("last scan", int(table.ScanByVersionId(TCursorForward).GetErrorCode()));
    }
};

TEST_F(FSViewDamagedTableTest, AfterTheFirstDamageCodeACompactionAndAWalkAnswer2031) {
    CreateViewOfVersions();
    ASSERT_FALSE(Compact(m_view, "whole").IsError());
    ASSERT_FALSE(m_view.Close(true).IsError());
    // The job view is only read from here on, by this process and its children.
    const std::string commonPath = m_dir.file("common");
    ASSERT_FALSE(m_common.Close(true).IsError());
    DbViewProps settings;
    ASSERT_FALSE(m_common.Open(commonPath, settings, DBMODE_READ, nullptr).IsError());

    const std::string file = ViewPath() + "/VersionTable.dat";
    const std::string pristine = ReadFile(file);
    // Every leaf page zeroed in turn.
    size_t found = 0;
    for (size_t page = 2; page < pristine.size() / kPage; ++page) {
        if ((GetLE16(pristine.data() + page * kPage + 10) & kLeafPage) == 0) continue;
        SCOPED_TRACE("page " + std::to_string(page));
        std::string damaged = pristine;
        std::fill_n(damaged.begin() + ptrdiff_t(page * kPage), kPage, '\0');
        WriteFile(file, damaged);
        std::string wrong = RunInChild([&] { return AfterTheFirstDamage(commonPath); });
        if (wrong.rfind("found", 0) == 0) {
            ++found;
            wrong.erase(0, 5);
        }
        EXPECT_EQ(wrong, "");
        fs::remove_all(m_dir.file("compacted"));
    }
    EXPECT_GE(found, 3u);
    WriteFile(file, pristine);
}

TEST_F(FSViewDamagedTableTest, AWritingHostGets2031AfterTheFirstDamageCode) {
    CreateViewOfVersions();
    ASSERT_FALSE(m_view.Close(true).IsError());
    // The children write the job view too: every one starts from the
    // database as it is here.
    ASSERT_FALSE(m_common.Close(true).IsError());
    const std::string commonPath = m_dir.file("common");
    const std::vector<LmdbPage> pages = SamplePages(ViewPath() + "/VersionTable.dat");
    // The records and the three indexes span branch and leaf pages.
    ASSERT_EQ(std::count_if(pages.begin(), pages.end(), [](const LmdbPage& page) { return !page.leaf; }), 4);
    const ZeroedPageRuns runs = ZeroEachPage(m_dir.path(), "fs/VersionTable.dat", pages,
                                             [&](DamageAnswers& answers) { RunHost(commonPath, answers); });
    EXPECT_GE(runs.found, 4u);
}

}  // namespace
}  // namespace I2
