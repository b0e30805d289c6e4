// Every file and directory the library makes is private to its owner, even
// under a umask that takes nothing away: a job view and an accelerator are
// taken through their life (create, add, flush, compact, upgrade, copy) with
// the debug log, a spilled result set, the directory-tree cache and the
// extent bitmaps beside them, and then every path is checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "CTreeDatabase/DirTreeCache.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/EvDebug.h"
#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoFile.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxsrvutil/ExtentValidator.h"
#include "platform/idxsrvutil/IndexDirManager.h"
#include "platform/idxutil/DbPropsFile.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;

// Every path below `root` whose mode gives anything to group or others.
std::vector<std::string> Exposed(const std::string& root) {
    std::vector<std::string> exposed;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        // A path counts as exposed if lstat fails or if any group or other bit is set. For
        // example, 0644 & 077 is 044, so it is reported, while 0600 & 077 is 0. lstat checks a
        // symlink itself rather than its target.
        if (lstat(entry.path().c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
            char mode[8];
            // The mask 07777 keeps the setuid, setgid and sticky bits next to the permissions.
            // Four octal digits and the terminating NUL fit in the 8-byte buffer. Because st
            // starts zeroed, a failed lstat prints "0000".
            snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
            exposed.push_back(entry.path().string() + " " + mode);
        }
    }
    return exposed;
}

// On failure, the ASSERT inside returns only from the enclosing void function. That is why helpers
// such as UpgradeJobView check HasFatalFailure before going on.
#define ASSERT_OK(expr)                                   \
    do {                                                  \
        CKoError err_ = (expr);                           \
        ASSERT_FALSE(err_.IsError()) << err_.AsString();  \
    } while (0)

class FileModesTest : public ::testing::Test {
protected:
    // umask(0) takes nothing away, so any private mode must come from the library itself. The
    // previous mask is kept so TearDown can restore it.
    void SetUp() override { m_savedMask = umask(0); }
    void TearDown() override {
        (void)EvDebug::SetLogFile("");
        IndexDirManager::Instance().SetIndexTempDir("");
        umask(m_savedMask);
    }

    std::string Path(const std::string& relative) const { return m_root.file(relative); }

    // A job view with images, archive files and dictionary names, closed.
    void BuildJobView(const std::string& path) {
        CommonView view;
        DbViewProps settings;
        ASSERT_OK(view.Create(path, settings));
        view.SetJobInfo(&m_job);
        const char guid[16] = {};
        // Image numbers 1 to 3 each get one image record and one archive-file record.
        for (uint32_t image = 1; image <= 3; ++image) {
            view.GetImageTable()->GetWriter()->SetValues(0x2, 0x2, image, 100 + image, 0, 0, guid, 1);
            ASSERT_EQ(0, view.GetImageTable()->AddRecord());
            view.GetArchiveFileTable()->GetWriter()->SetValues(0, image, 10 + image, 0, 0, 0, 1, image, 0);
            ASSERT_EQ(0, view.GetArchiveFileTable()->AddRecord());
        }
        for (const char* name : {"alpha", "beta", "gamma"}) {
            uint32_t id = 0;
            ASSERT_OK(view.GenerateUniqueId(SI_KEY_BASE_NAME, name, true, id, true));
        }
        ASSERT_OK(view.Close(true));
    }

    // Compacts the view at `from` into `to` and makes the copy a view of its own.
    void CompactJobView(const std::string& from, const std::string& to) {
        CommonView view;
        DbViewProps settings;
        ASSERT_OK(view.Open(from, settings, DBMODE_WRITE, nullptr));
        view.SetJobInfo(&m_job);
        ASSERT_OK(CKoDirectory::Create(to, false));
        Utils::BitMappedValue kept;
        bool flag = true;
        ASSERT_OK(view.Compact(to, kept, Utils::BitMappedValue(), {1, 2, 3}, flag, false));
        ASSERT_OK(view.Close(true));
        // from and to have no trailing slash, so the separator is added here.
        const std::string props = std::string("/") + Utils::DB_VIEW_PROPS_FILE_NAME;
        ASSERT_OK(CKoFile::Copy(from + props, to + props));
    }

    // Puts a version-0 archive-file table in place and upgrades the view.
    void UpgradeJobView(const std::string& path) {
        I2::Test::ReplaceWithOldArchiveFileTable(path);
        // If replacing the table failed partway, the view is not upgraded.
        if (HasFatalFailure()) return;
        CommonView view;
        bool quit = false;
        ASSERT_OK(view.Upgrade(path, &quit));
    }

    // An accelerator with flushed keys, compacted both ways and re-created.
    void BuildAccelerator(const std::string& dir) {
        ASSERT_OK(CKoDirectory::Create(dir, false));
        {
            // The name "acc" is the prefix of the acc_terms.idx and acc_docids.dat files checked
            // in the test.
            SearchAccelerator accel("acc", ACCEL_NUMERIC_IDS, 8, 0);
            ASSERT_OK(accel.Create(dir));
            // This adds 50 keys with 4 ids each, 200 pairs in all. Key 3, for example, gets ids 31
            // to 34.
            for (uint64_t key = 1; key <= 50; ++key) {
                for (uint64_t id = 1; id <= 4; ++id) ASSERT_OK(accel.Add(key, key * 10 + id));
            }
            ASSERT_OK(accel.Flush());
            // The dump lands beside the directory as db/accel.dump.
            ASSERT_OK(accel.DumpToFile((dir + ".dump").c_str(), false));
        }
        ResultSet removed;
        // Id 11 is the first id of key 1.
        removed.Add(uint64_t{11});
        for (const char* way : {"block", "chain"}) {
            const std::string target = dir + "_" + way;
            // Each target is created and given fresh accelerator files before a second instance,
            // initialized from dir, compacts into it.
            ASSERT_OK(CKoDirectory::Create(target, false));
            SearchAccelerator compacted("acc", ACCEL_NUMERIC_IDS, 8, 0);
            ASSERT_OK(compacted.Create(target));
            SearchAccelerator source("acc", ACCEL_NUMERIC_IDS, 8, 0);
            source.Initialize(dir);
            ASSERT_OK(std::strcmp(way, "block") == 0 ? source.BlockCompact(removed, target)
                                                     : source.ChainCompact(removed, target));
        }
        SearchAccelerator again("acc", ACCEL_NUMERIC_IDS, 8, 0);
        again.Initialize(dir);
        // ReCreate rewrites the files in dir itself, so their modes are checked after that too.
        ASSERT_OK(again.ReCreate(dir));
    }

    I2::Test::TempDir m_root;
    BackupJobInfo m_job;
    mode_t m_savedMask = 0;
};

TEST_F(FileModesTest, EveryPathIsPrivateAfterALifeCycleUnderAnOpenUmask) {
    ASSERT_OK(CKoDirectory::Create(Path("log"), false));
    ASSERT_OK(EvDebug::SetLogFile(Path("log/debug.log")));
    // Files made under the temp dir go to tmp/client, after the focus client name set next; the
    // check near the end expects that directory to be non-empty.
    IndexDirManager::Instance().SetIndexTempDir(Path("tmp"));
    OXPI_Focus::setFocusClientName("client");

    const std::string view = Path("db/common");
    BuildJobView(view);
    CompactJobView(view, Path("db/compacted"));
    UpgradeJobView(view);
    // A plain copy checks the mode CKoFile::Copy gives to a file it creates.
    ASSERT_OK(CKoFile::Copy(view + "/ImageTable.dat", Path("db/ImageTable.copy")));

    Indexing::DbProps props;
    ASSERT_OK(Utils::DumpDbPropsToDisk(Path("db"), props));

    DirTreeCache trees;
    ASSERT_OK(trees.AddNode(1, 2, 0, true));
    // With 9 as its second argument, Serialize writes runtime/dirTreeCache inside the view, which
    // is one of the paths checked below.
    ASSERT_OK(trees.Serialize(view + "/" + RUNTIME_DIR, 9));

    ExtentValidator extents;
    extents.SetExtentBit(4, 7);
    // The bitmap goes into runtime/EVCache, which must be non-empty at the end.
    ASSERT_OK(extents.DumpBitmapToDisk(view + "/" + RUNTIME_DIR));

    BuildAccelerator(Path("db/accel"));

    // The spill file is checked while its set still holds it.
    const int32_t savedThreshold = ResultSet::MEMORY_USE_THRESHOLD.load();
    // With the threshold at 1, the set made here takes file form, which is asserted below. The
    // threshold is restored straight after, so only this set spills.
    ResultSet::MEMORY_USE_THRESHOLD = 1;
    ResultSet spilled;
    ASSERT_TRUE(spilled.markAsUnsorted(2));
    ResultSet::MEMORY_USE_THRESHOLD = savedThreshold;
    for (uint64_t id = 1; id <= 100; ++id) spilled.Add(id);
    // The set stays in scope until Exposed has run, so its spill file is still on disk when the
    // modes are read.
    ASSERT_TRUE(spilled.begin() != spilled.end());
    ASSERT_EQ(ResultSet::Form::File, spilled.GetForm());

    (void)EvDebug::SetLogFile("");
    // The life cycle made something of every kind.
    for (const char* made : {"log/debug.log", "db/DbProps.dat", "db/common/DbViewProps.dat", "db/common/ImageTable.dat",
                             "db/common/ImageTable.idx", "db/common/runtime/dirTreeCache", "db/compacted/ImageTable.dat",
                             "db/ImageTable.copy", "db/accel/acc_terms.idx", "db/accel/acc_docids.dat",
                             "db/accel_block/acc_docids.dat", "db/accel_chain/acc_terms.idx", "db/accel.dump"}) {
        // EXPECT rather than ASSERT, so every missing path is reported, not just the first.
        EXPECT_TRUE(fs::exists(Path(made))) << made;
    }
    EXPECT_FALSE(fs::is_empty(Path("tmp/client")));
    EXPECT_FALSE(fs::is_empty(Path("db/common/runtime/EVCache")));
    // The scan covers the whole root, including tmp and the log directory.
    const std::vector<std::string> exposed = Exposed(m_root.path());
    // The lambda joins the exposed paths, one per line, into the failure message.
    EXPECT_TRUE(exposed.empty()) << [&] {
        std::string all;
        for (const std::string& p : exposed) all += "\n  " + p;
        return all;
    }();
}

}  // namespace
}  // namespace I2
