// A writer killed before its accelerators reached their files: the next open
// that builds its own cache finds the marker and rebuilds them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"

namespace I2 {
namespace {

using namespace I2::Test;

constexpr int kVersions = 200;

std::string NameOf(int i) { return "file" + std::to_string(i) + ".dat"; }

TEST(FSViewCrashTest, KilledWriterIsRebuiltAtTheNextOpen) {
    TempDir dir;
    const std::string commonPath = dir.file("common");
    const std::string viewPath = dir.file("fs");
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Child branch: it reports failure through _exit with a distinct code instead of gtest
    // assertions, so it never falls through into the parent's code below.
    if (child == 0) {
        ::close(ready[0]);
        // Keys stay in the write caches: nothing reaches the accelerator files.
        AccelTest::ScopedAccelMaxMem lagging("1073741824");
        CommonView common;
        FSView view;
        DbViewProps settings;
        if (common.Create(commonPath, settings).IsError() || view.Create(viewPath, settings).IsError()) _exit(1);
        view.SetCommonView(&common);
        for (int i = 1; i <= kVersions; ++i) {
            uint32_t nameId = 0;
            if (view.GenerateBaseNameId(NameOf(i), nameId, true).IsError()) _exit(2);
            // A zeroed 16-byte guid whose leading bytes hold i, so each version gets a different
            // guid.
            char guid[16] = {};
            memcpy(guid, &i, sizeof i);
            view.GetVersionTable().GetWriter()->SetValues(0, nameId, 1, 0, 10 + i, 7, i, i, 1000u * i, 0,
                                                          86400u * i, 0, 0, 11, 0, guid);
            if (view.GetVersionTable().AddRecord() != 0) _exit(3);
            // Same values as the row just written: archive file 11, parent 7, size 1000*i and time
            // 86400*i, which the parent later looks up.
            if (view.AddInAccelerators(i, NameOf(i), 11, 7, 86400u * i, 0, 1000u * i, 1, 0, false).IsError()) _exit(4);
        }
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) _exit(5);
        // The child blocks here for good, so only SIGKILL ends it, and no destructor or Close gets
        // to flush its accelerators.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    // Blocks until the child has written every row, so the kill cannot arrive halfway through the
    // loop.
    char byte = 0;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    ::close(ready[0]);
    ASSERT_EQ(0, ::kill(child, SIGKILL));
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // WIFSIGNALED tells a death by the signal apart from an _exit failure code in the child.
    ASSERT_TRUE(WIFSIGNALED(status));
    // The view was never closed, so its marker file is still there for the next open to find.
    ASSERT_TRUE(std::filesystem::exists(viewPath + "/.dirty"));

    CommonView common;
    DbViewProps settings;
    ASSERT_FALSE(common.Open(commonPath, settings, DBMODE_WRITE, nullptr).IsError());
    FSView view;
    view.SetCommonView(&common);
    // Stderr is captured so that the rebuild message written during Open can be checked.
    testing::internal::CaptureStderr();
    CKoError err = view.Open(viewPath, settings, DBMODE_WRITE, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_NE(std::string::npos, log.find("Accelerators are out of sync at [" + viewPath + "], Rebuilding them"));
    // The last version id found at open equals the number of rows the child added.
    EXPECT_EQ(static_cast<VERSIONTYPE>(kVersions), view.GetVersionId());
    FSViewCache& c = *view.GetCache();
    for (int i = 1; i <= kVersions; ++i) {
        SCOPED_TRACE(i);
        const uint64_t id = static_cast<uint64_t>(i);
        ResultSet name, extension, image, parent, size, mtime;
        ASSERT_FALSE(c.GetFileNameAccelerator().Search(NameOf(i), '/', name).IsError());
        ASSERT_FALSE(c.GetExtensionAccelerator().Search("dat", '/', extension).IsError());
        ASSERT_FALSE(c.GetArchiveFileAccelerator().Search(uint64_t{11}, image).IsError());
        ASSERT_FALSE(c.GetParentAccelerator().Search(uint64_t{7}, parent).IsError());
        // The size accelerator is keyed by bucket, the size shifted right by SIZE_BUCKET_SHIFT;
        // 1000 and 2000 may share a bucket, which is why presence is checked, not an exact set.
        ASSERT_FALSE(c.GetSizeAccelerator().Search((1000ull * i) >> SizeSearchAccelerator::SIZE_BUCKET_SHIFT, size)
                         .IsError());
        // Modified time is looked up by i, not by the 86400*i passed when the keys were added.
        ASSERT_FALSE(c.GetModifiedTimeAccelerator().Search(uint64_t(i), mtime).IsError());
        EXPECT_TRUE(name.IsPresent(id));
        EXPECT_TRUE(extension.IsPresent(id));
        EXPECT_TRUE(image.IsPresent(id));
        EXPECT_TRUE(parent.IsPresent(id));
        EXPECT_TRUE(size.IsPresent(id));
        EXPECT_TRUE(mtime.IsPresent(id));
    }
    EXPECT_FALSE(view.Close(true).IsError());
    EXPECT_FALSE(common.Close(true).IsError());
}

}  // namespace
}  // namespace I2
