// Compaction and split into a new directory that opens as a whole view, and
// folder sizes from the distinct extent ids of a backup cycle.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "CTreeDatabase/ExtentView/ExtentViewTestUtil.h"
#include "Utils/BitMappedValue.h"
#include "platform/idxutil/DbPropsFile.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;
using I2::Test::AFILE_INVALID;
using I2::Test::AFILE_NO_OFFSET;
using I2::Test::AFILE_OTHER;
using I2::Test::AFILE_VALID;
using I2::Test::ExtentSpec;
using I2::Test::Row;

constexpr uint32_t AFILE_ZERO = 0;  // the id the split's own bitmap spans

// reset sizes the bitmap to cover ids up to `largest` before any id is set, so Bitmap(5, {}) is a
// sized bitmap holding no ids. The cases below expect such a bitmap to keep nothing, while a
// default-constructed bitmap keeps everything.
Utils::BitMappedValue Bitmap(uint64_t largest, std::initializer_list<uint32_t> ids) {
    Utils::BitMappedValue bitmap;
    bitmap.reset(largest);
    for (uint32_t id : ids) bitmap.setId(id);
    return bitmap;
}

// One row in each of the archive files 0, 1, 2, 3 and 5, types 1 and 2 in
// turn, every other one with metadata.
class ExtentCompactTest : public I2::Test::ExtentViewFixture {
protected:
    // n runs from 0 to 4 over the five archive files. Their rows get extent ids 50 to 54 and type
    // bits 1, 2, 1, 2, 1, and the rows at n = 0, 2 and 4 (AFILE_ZERO, AFILE_INVALID and
    // AFILE_OTHER) get metadata.
    void SetUp() override {
        ExtentViewFixture::SetUp();
        AddAfile(AFILE_ZERO, 1, 0, 0, 1000);
        uint32_t n = 0;
        for (uint32_t afile : std::initializer_list<uint32_t>{AFILE_ZERO, AFILE_VALID, AFILE_INVALID, AFILE_NO_OFFSET, AFILE_OTHER}) {
            ExtentSpec spec{.extentId = 50 + n, .afileId = afile, .typeBits = 1u + n % 2};
            if (n % 2 == 0) spec.metadataText = "meta" + std::to_string(n);
            m_byAfile[afile] = Add(spec);
            ++n;
        }
        ASSERT_FALSE(Cache().Flush().IsError());
        // m_source is the reference both for what each destination must hold and for the source
        // staying unchanged.
        m_source = I2::Test::AllRows(*m_view.GetExtentTable());
        // Compact needs the destination directory to exist; MissingDestinationDirectory shows it
        // failing with kCopyLookupFailure otherwise.
        fs::create_directories(Destination());
    }
    std::string Destination() const { return m_dir.file("db/compacted"); }

    // Opens the destination as a view and checks it holds exactly the rows
    // of `afiles`, with their metadata and accelerator terms.
    void ExpectDestinationHolds(const std::set<uint32_t>& afiles) {
        ExtentView copy;
        DbViewProps settings;
        // No cache is passed, so the counter and accelerator checked below come from what the
        // destination holds, not from the source's cache.
        CKoError err = copy.Open(Destination(), settings, DBMODE_WRITE, nullptr);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        std::vector<Row> expected;
        std::vector<uint64_t> term1, term2;
        // expected keeps the source's order and record ids, so the copy must neither reorder nor
        // renumber the rows it keeps.
        for (const Row& row : m_source) {
            if (afiles.count(row.afileId) == 0) continue;
            expected.push_back(row);
            if (row.flags & 1) term1.push_back(row.id);
            if (row.flags & 2) term2.push_back(row.id);
        }
        EXPECT_EQ(expected, I2::Test::AllRows(*copy.GetExtentTable()));
        for (const Row& row : m_source) {
            // Every source row is looked up, so the metadata of a dropped row must be gone as
            // well. Bit 0x8000 of flags is read here as the row having metadata.
            const auto meta = I2::Test::StoredMetadata(*copy.GetMetaDataTable(), row.id);
            const bool kept = afiles.count(row.afileId) != 0;
            EXPECT_EQ(kept && (row.flags & 0x8000) != 0, meta.has_value()) << "record " << row.id;
        }
        auto* cache = static_cast<ExtentViewCache*>(copy.GetCache());
        EXPECT_EQ(term1, I2::Test::TermIds(*cache->GetExtentTypeAccelerator(), 1));
        EXPECT_EQ(term2, I2::Test::TermIds(*cache->GetExtentTypeAccelerator(), 2));
        // The copy goes on from the largest record id it holds.
        const uint64_t last = expected.empty() ? 0 : expected.back().id;
        // An empty copy, as in EmptySourceGivesAnEmptyView, must hand out 1 next.
        EXPECT_EQ(last + 1, cache->GetNewExtentRecId());
        EXPECT_FALSE(copy.Close(true).IsError());
    }

    std::map<uint32_t, uint64_t> m_byAfile;  // archive file -> record id of its row
    std::vector<Row> m_source;
};

// Each case compacts or splits the same source into a fresh destination. Empty bitmaps keep every
// row, even those of AFILE_INVALID and AFILE_NO_OFFSET. In the "beyond" case the keep bitmap is
// sized to 3, so archive file 5 falls outside it and is dropped; the exclusion then drops 3,
// leaving 0, 1 and 2.
TEST_F(ExtentCompactTest, KeptRowsOpenAsAWholeView) {
    const struct {
        const char* name;
        Utils::BitMappedValue keep, exclude;
        bool split;
        std::set<uint32_t> kept;
    } cases[] = {
        {"empty bitmaps keep everything", {}, {}, false, {0, 1, 2, 3, 5}},
        {"exclusion bitmap", {}, Bitmap(5, {2, 3}), false, {0, 1, 5}},
        {"keep bitmap", Bitmap(5, {1, 5}), {}, false, {1, 5}},
        {"archive file beyond the keep bitmap", Bitmap(3, {0, 1, 2, 3}), Bitmap(3, {3}), false, {0, 1, 2}},
        {"split of archive files 0 and 1", Bitmap(5, {0, 1}), {}, true, {0, 1}},
        {"split of archive file 5", Bitmap(5, {5}), {}, true, {5}},
        {"keep bitmap of no archive file", Bitmap(5, {}), {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Destination());
        fs::create_directories(Destination());
        // Compact and SplitTables take the keep bitmap as a modifiable argument, so each case
        // hands them its own copy.
        Utils::BitMappedValue keep = c.keep;
        bool changed = true;
        CKoError err = c.split ? m_view.SplitTables(Destination(), keep, changed)
                               : m_view.Compact(Destination(), keep, c.exclude, {}, changed, false);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_TRUE(changed);
        ExpectDestinationHolds(c.kept);
    }
    // After every case, the source table must still hold exactly the rows it had.
    EXPECT_EQ(m_source, I2::Test::AllRows(*m_view.GetExtentTable()));
}

// The source is rebuilt empty at the same path. Copying its valid extents must still give a
// destination that opens as a view, with no rows and a counter starting at 1.
TEST_F(ExtentCompactTest, EmptySourceGivesAnEmptyView) {
    ASSERT_FALSE(m_view.Close(true).IsError());
    fs::remove_all(ViewPath());
    DbViewProps settings;
    ASSERT_FALSE(m_view.Create(ViewPath(), settings).IsError());
    // Clearing m_source makes ExpectDestinationHolds expect no rows, no metadata and no
    // accelerator terms.
    m_source.clear();
    ASSERT_FALSE(m_view.CopyValidExtents(Destination(), {}, {}).IsError());
    ExpectDestinationHolds({});
}

// With the job's quit flag set, Compact fails without writing a properties file, so the
// destination does not open as a view. The source keeps its rows and its metadata.
TEST_F(ExtentCompactTest, QuitLeavesTheSourceAndNoView) {
    m_job.SetQuitJob(true);
    Utils::BitMappedValue keep;
    bool changed = false;
    CKoError err = m_view.Compact(Destination(), keep, {}, {}, changed, false);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.GetMessage().find("Quit flag received.")) << err.GetMessage();
    EXPECT_FALSE(fs::exists(Destination() + "/" + Utils::DB_VIEW_PROPS_FILE_NAME));
    EXPECT_EQ(m_source, I2::Test::AllRows(*m_view.GetExtentTable()));
    // The AFILE_ZERO row is the n = 0 row of SetUp, which has metadata.
    EXPECT_TRUE(I2::Test::StoredMetadata(*m_view.GetMetaDataTable(), m_byAfile[AFILE_ZERO]).has_value());
    // Without job information nothing asks to quit.
    m_view.SetJobInfo(nullptr);
    // The destination is made anew, since the failed run may have left files in it.
    fs::remove_all(Destination());
    fs::create_directories(Destination());
    // The job still has its quit flag set; only the missing job information lets this run through.
    ASSERT_FALSE(m_view.Compact(Destination(), keep, {}, {}, changed, false).IsError());
}

// With no destination directory, Compact fails while creating its extent table and names the path
// in its message.
TEST_F(ExtentCompactTest, MissingDestinationDirectory) {
    fs::remove_all(Destination());
    Utils::BitMappedValue keep;
    bool changed = false;
    CKoError err = m_view.Compact(Destination(), keep, {}, {}, changed, false);
    EXPECT_EQ(ErrorCode::kCopyLookupFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.GetMessage().find("Unable to create Extent table for compaction at path ["))
        << err.GetMessage();
}

class FolderSizeTest : public I2::Test::ExtentViewFixture {
protected:
    // Image 2 is an older full job of the same application: its archive file
    // 6 is outside the cycle seen from job 1.
    void SetUp() override {
        ExtentViewFixture::SetUp();
        AddImage(2, 0x2, 50, 0xA1);
        AddAfile(6, 2, 0, 0, 1000);
    }
    // size starts at 99 so that a call which never writes it is noticed.
    // UnreadableRowFailsTheCount expects a failing call to leave 0.
    uint64_t Size() {
        uint64_t size = 99;
        CKoError err = m_view.ComputeFolderSize(1, size);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return size;
    }
};

// The size is the number of distinct extent ids among rows of valid archive files in job 1's
// cycle, times `extent`. Ids 5, 5, 9 and 12 give 3, and 0 and 0xFFFFFFFF spread over two files
// give 2. In the last case the rows of archive file 6 (image 2) and of AFILE_INVALID are ignored,
// which leaves only id 5.
TEST_F(FolderSizeTest, DistinctExtentIdsOfTheCycle) {
    const uint64_t extent = 4194304;
    const struct {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> rows;  // (extent id, archive file)
        uint64_t size;
    } cases[] = {
        {"no rows", {}, 0},
        {"extent ids 5, 5, 9 and 12", {{5, AFILE_VALID}, {5, AFILE_OTHER}, {9, AFILE_VALID}, {12, AFILE_OTHER}},
         3 * extent},
        {"extent ids 0 and 0xFFFFFFFF",
         {{0, AFILE_VALID}, {0xFFFFFFFF, AFILE_VALID}, {0, AFILE_OTHER}, {0xFFFFFFFF, AFILE_OTHER}}, 2 * extent},
        {"rows of archive files outside the cycle or invalid",
         {{5, AFILE_VALID}, {5, 6}, {6, 6}, {7, AFILE_INVALID}}, 1 * extent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the view empty at the same path, so rows from an earlier case do not
        // count.
        ASSERT_FALSE(m_view.Close(true).IsError());
        fs::remove_all(ViewPath());
        DbViewProps settings;
        ASSERT_FALSE(m_view.Create(ViewPath(), settings).IsError());
        for (const auto& [extentId, afile] : c.rows) Add(ExtentSpec{.extentId = extentId, .afileId = afile});
        EXPECT_EQ(c.size, Size());
    }
}

// Extent ids 5 and 6 sit in the two archive files asked for, and 7 sits in one that is not asked
// for, so the count is 2.
TEST_F(FolderSizeTest, UniqueExtentsCostWhatTheSetHolds) {
    AddAfile(0xFFFFFFFF, 1, 0, 0, 1000);
    Add(ExtentSpec{.extentId = 5, .afileId = AFILE_VALID});
    Add(ExtentSpec{.extentId = 6, .afileId = 0xFFFFFFFF});
    Add(ExtentSpec{.extentId = 7, .afileId = AFILE_OTHER});
    // The process's peak memory: a buffer sized by the largest id asked for
    // (a flag per id up to 0xFFFFFFFF) would raise it by 512 MiB.
    auto peakKiB = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    };
    // ru_maxrss is a peak, so only growth past the peak reached before this call shows in the
    // difference.
    const long before = peakKiB();
    uint64_t count = 0;
    CKoError err = m_view.GetUniqueExtents({AFILE_VALID, 0xFFFFFFFF}, count);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(2u, count);
    // 64 * 1024 KiB is 64 MiB, far below the 512 MiB a per-id buffer would add.
    EXPECT_LT(peakKiB() - before, 64 * 1024);
}

TEST_F(FolderSizeTest, UnreadableRowFailsTheCount) {
    Add(ExtentSpec{.extentId = 5, .digest = "ffeeddccbbaa99887766554433221100"});
    // The table is closed while its file is cut and reopened afterwards, so the view reads the
    // damaged file. CutRecord finds the record by the digest given to Add above.
    ASSERT_EQ(0, m_view.GetExtentTable()->Close());
    I2::Test::CutRecord(ViewPath() + "/ExtentTable.dat",
                        std::string("\xff\xee\xdd\xcc\xbb\xaa\x99\x88\x77\x66\x55\x44\x33\x22\x11\x00", 16), 44);
    ASSERT_EQ(0, m_view.GetExtentTable()->Open(ViewPath() + "/ExtentTable", TTableAccessWrite));
    uint64_t size = 99;
    CKoError err = m_view.ComputeFolderSize(1, size);
    EXPECT_EQ(ErrorCode::kCopyLookupFailure, err.GetErrNo());
    // A failed count leaves size at 0, not at the 99 it started with.
    EXPECT_EQ(0u, size);
}

}  // namespace
}  // namespace I2
