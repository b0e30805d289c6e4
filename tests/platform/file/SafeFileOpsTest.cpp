/*
 * Checks Utils::safeRemove, safeRename and safeRmDir on files in a TempDir. Removal and directory
 * removal succeed when the path is already gone, and safeRemove refuses a directory with EISDIR.
 * safeRename moves a file to a free name but refuses with EEXIST to overwrite one, and the
 * destination keeps its content.
 */
#include "platform/file/SafeFileOps.h"

#include <gtest/gtest.h>

#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoFile.h"
#include "platform/file/CKoPath.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// A failed ASSERT returns only from this helper; f's destructor closes the file.
void Write(const std::string& path, const std::string& text) {
    CKoFile f;
    ASSERT_FALSE(f.Open(path, 0x241, 0600).IsError());  // write-only, create, truncate
    ASSERT_FALSE(f.Write(text.data(), text.size(), nullptr).IsError());
}

// Returns "<missing>" when the open fails, otherwise at most 64 bytes of content.
std::string Read(const std::string& path) {
    CKoFile f;
    if (f.Open(path, 0, 0).IsError()) return "<missing>";
    char buf[64];
    uint64_t got = 0;
    EXPECT_FALSE(f.Read(buf, sizeof buf, &got).IsError());
    return std::string(buf, got);
}

TEST(SafeFileOpsTest, RemoveSucceedsWhenGoneAndRefusesDirectories) {
    I2::Test::TempDir dir;
    Write(dir.file("f"), "x");
    EXPECT_FALSE(Utils::safeRemove(dir.file("f")).IsError());
    EXPECT_FALSE(CKoPath::Exists(dir.file("f")));
    EXPECT_FALSE(Utils::safeRemove(dir.file("f")).IsError());
    ASSERT_FALSE(CKoDirectory::Create(dir.file("d"), false).IsError());
    CKoError err = Utils::safeRemove(dir.file("d"));
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(EISDIR, err.GetErrNo());
    EXPECT_TRUE(CKoPath::Exists(dir.file("d")));
}

TEST(SafeFileOpsTest, RenameMovesButNeverReplaces) {
    I2::Test::TempDir dir;
    Write(dir.file("DBMetaDataTable.dat"), "old");
    // The two names differ only in one letter's case, and the move to the new spelling must
    // succeed.
    ASSERT_FALSE(Utils::safeRename(dir.file("DBMetaDataTable.dat"), dir.file("DBMetadataTable.dat")).IsError());
    EXPECT_EQ("old", Read(dir.file("DBMetadataTable.dat")));
    EXPECT_FALSE(CKoPath::Exists(dir.file("DBMetaDataTable.dat")));

    Write(dir.file("other"), "new");
    // The destination already exists, so the rename is refused. The error names the destination,
    // and the destination's content is unchanged.
    CKoError err = Utils::safeRename(dir.file("other"), dir.file("DBMetadataTable.dat"));
    EXPECT_EQ(EEXIST, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find(dir.file("DBMetadataTable.dat")));
    EXPECT_EQ("old", Read(dir.file("DBMetadataTable.dat")));
    // A missing source gives ENOENT.
    EXPECT_EQ(ENOENT, Utils::safeRename(dir.file("gone"), dir.file("x")).GetErrNo());
}

TEST(SafeFileOpsTest, RmDirOfMissingDirectorySucceeds) {
    I2::Test::TempDir dir;
    ASSERT_FALSE(CKoDirectory::Create(dir.file("v/Accelerators"), true).IsError());
    Write(dir.file("v/Accelerators/a"), "x");
    // The tree v, including the nested Accelerators directory and its file, is removed. A second
    // call on the now missing v also succeeds.
    EXPECT_FALSE(Utils::safeRmDir(dir.file("v"), true, false).IsError());
    EXPECT_FALSE(CKoPath::Exists(dir.file("v")));
    EXPECT_FALSE(Utils::safeRmDir(dir.file("v"), true, false).IsError());
}

}  // namespace
}  // namespace I2
