/*
 * Exercises CKoDirectory::Create and CKoDirectory::Remove inside a scratch directory from TempDir,
 * and checks the errno that each failure carries. Create is tried without and with parent
 * creation, on a path with doubled and trailing slashes, on directories that already exist, on an
 * existing regular file and on an empty path. Remove is tried as a non-recursive call, as a
 * contents-only clear, as a full removal, and on a missing path and a file. The tree it removes
 * holds a symbolic link to a sibling directory, whose contents must survive.
 */
#include "platform/file/CKoDirectory.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file/CKoFile.h"
#include "platform/file/CKoPath.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// Creates the file with flags 0x41 and mode 0600; f's destructor closes it. A failed ASSERT here
// returns only from this helper, so the calling test carries on.
void Touch(const std::string& path) {
    CKoFile f;
    ASSERT_FALSE(f.Open(path, 0x41, 0600).IsError());
}

TEST(CKoDirectoryTest, CreateMakesParentsOnlyWhenAskedAndAcceptsExisting) {
    I2::Test::TempDir dir;
    CKoError err = CKoDirectory::Create(dir.file("a/b/c"), false);
    EXPECT_EQ(ENOENT, err.GetErrNo());
    // The error text must name the path that failed, not just carry the errno.
    EXPECT_NE(std::string::npos, err.AsString().find(dir.file("a/b/c")));
    // The doubled and trailing slashes still produce a/b/c, as the next check shows.
    ASSERT_FALSE(CKoDirectory::Create(dir.file("a//b/c/"), true).IsError());
    EXPECT_TRUE(CKoPath::Exists(dir.file("a/b/c")));
    EXPECT_FALSE(CKoDirectory::Create(dir.file("a/b/c"), true).IsError());
    EXPECT_FALSE(CKoDirectory::Create(dir.file("a/b"), false).IsError());
    Touch(dir.file("file"));
    EXPECT_EQ(EEXIST, CKoDirectory::Create(dir.file("file"), false).GetErrNo());
    // An empty path is an error even when parents may be created.
    EXPECT_TRUE(CKoDirectory::Create("", true).IsError());
}

TEST(CKoDirectoryTest, RemoveRecursiveDoesNotFollowLinks) {
    I2::Test::TempDir dir;
    ASSERT_FALSE(CKoDirectory::Create(dir.file("keep"), false).IsError());
    Touch(dir.file("keep/precious"));
    ASSERT_FALSE(CKoDirectory::Create(dir.file("v/Accelerators"), true).IsError());
    Touch(dir.file("v/table.dat"));
    Touch(dir.file("v/Accelerators/terms.idx"));
    // v/link points at keep, so a recursive removal of v that followed links would delete
    // keep/precious.
    ASSERT_EQ(0, symlink(dir.file("keep").c_str(), dir.file("v/link").c_str()));

    // A non-recursive removal of a non-empty directory is refused with ENOTEMPTY.
    EXPECT_EQ(ENOTEMPTY, CKoDirectory::Remove(dir.file("v"), false, false).GetErrNo());
    ASSERT_FALSE(CKoDirectory::Remove(dir.file("v"), true, true).IsError());  // contents only
    EXPECT_TRUE(CKoPath::Exists(dir.file("v")));
    EXPECT_FALSE(CKoPath::Exists(dir.file("v/table.dat")));
    Touch(dir.file("v/again"));
    ASSERT_FALSE(CKoDirectory::Remove(dir.file("v"), true, false).IsError());
    EXPECT_FALSE(CKoPath::Exists(dir.file("v")));
    // keep/precious is still there, so the link was removed as a name and not followed.
    EXPECT_TRUE(CKoPath::Exists(dir.file("keep/precious")));

    EXPECT_EQ(ENOENT, CKoDirectory::Remove(dir.file("v"), true, false).GetErrNo());
    // A regular file is refused with ENOTDIR even when the recursive flag is set.
    EXPECT_EQ(ENOTDIR, CKoDirectory::Remove(dir.file("keep/precious"), true, false).GetErrNo());
}

}  // namespace
}  // namespace I2
