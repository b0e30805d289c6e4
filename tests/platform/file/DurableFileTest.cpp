/*
 * Covers Utils::CreateNewFile, ReplaceFileDurably, RemoveFileDurably, SyncDirectory and
 * SyncParentDirectory, together with the modes given by CKoFile::Open and CKoDirectory::Create.
 * New files are checked to be 0600 and new directories 0700 under several umasks. CreateNewFile
 * must refuse any name already present, including links. A replace must install the full new
 * content and leave no temporary file behind. A replace that fails keeps the old file. Replacing a
 * link swaps the name and leaves the target alone. Removal succeeds on a missing file and refuses
 * a directory.
 */
#include "platform/file/DurableFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/ErrorCodes.h"
#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoFile.h"
#include "platform/file/CKoPath.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the file, or truncates it, and writes the bytes in binary mode.
void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// lstat reports the mode of a link itself rather than its target. The 07777 mask keeps the setuid,
// setgid and sticky bits along with the permissions.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// Lists the entries other than "." and "..". A directory that cannot be opened gives an empty
// list.
std::vector<std::string> Names(const std::string& directory) {
    std::vector<std::string> names;
    DIR* d = opendir(directory.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (d) closedir(d);
    return names;
}

// Sets the process umask for one scope.
class Umask {
public:
    // umask returns the previous mask, which the destructor puts back.
    explicit Umask(mode_t mask) : m_old(umask(mask)) {}
    ~Umask() { umask(m_old); }

private:
    mode_t m_old;
};

TEST(DurableFileTest, NewFilesAndDirectoriesArePrivateWhateverTheUmask) {
    I2::Test::TempDir dir;
    int n = 0;
    // The masks cover no mask, the usual 022, and 0277, which clears owner write and every group
    // and other bit.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        Umask scoped(mask);
        // The tag keeps each mask's files apart.
        const std::string tag = std::to_string(n++);
        CKoFile created;
        ASSERT_FALSE(Utils::CreateNewFile(dir.file("new" + tag), O_RDWR, created).IsError());
        EXPECT_TRUE(created.IsValid());
        EXPECT_EQ(0600u, ModeOf(dir.file("new" + tag))) << "umask " << mask;
        ASSERT_FALSE(Utils::ReplaceFileDurably(dir.file("replaced" + tag), "x").IsError());
        EXPECT_EQ(0600u, ModeOf(dir.file("replaced" + tag))) << "umask " << mask;
        CKoFile opened;
        ASSERT_FALSE(opened.Open(dir.file("opened" + tag), 0x42, 0777).IsError());
        // Even with mode 0777 and a zero umask, Open leaves no group or other bits.
        EXPECT_EQ(0u, ModeOf(dir.file("opened" + tag)) & 077) << "umask " << mask;
        ASSERT_FALSE(CKoDirectory::Create(dir.file("d" + tag + "/a/b"), true).IsError());
        for (const char* sub : {"", "/a", "/a/b"}) {
            EXPECT_EQ(0700u, ModeOf(dir.file("d" + tag + sub))) << "umask " << mask << " " << sub;
        }
    }
}

TEST(DurableFileTest, CreateNewFileRefusesEveryExistingName) {
    I2::Test::TempDir dir;
    WriteAll(dir.file("victim"), "precious");
    WriteAll(dir.file("existing"), "old");
    ASSERT_EQ(0, symlink(dir.file("victim").c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()));
    // An existing file, a link to an existing file and a dangling link are all refused, and no
    // file object is left open.
    for (const char* name : {"existing", "link", "dangling"}) {
        CKoFile file;
        CKoError err = Utils::CreateNewFile(dir.file(name), O_WRONLY, file);
        EXPECT_TRUE(err.IsError()) << name;
        EXPECT_FALSE(file.IsValid()) << name;
        EXPECT_NE(std::string::npos, err.AsString().find(dir.file(name))) << err.AsString();
    }
    EXPECT_EQ("precious", ReadAll(dir.file("victim")));
    EXPECT_EQ("old", ReadAll(dir.file("existing")));
    // The dangling link's target was not created through the link.
    EXPECT_FALSE(CKoPath::Exists(dir.file("nowhere")));
}

TEST(DurableFileTest, ReplaceWritesWholeContentAndLeavesNoTemporary) {
    I2::Test::TempDir dir;
    // The explicit length keeps the embedded NUL, so the content must be written by length, not as
    // a C string.
    ASSERT_FALSE(Utils::ReplaceFileDurably(dir.file("f"), std::string("first\0x", 7)).IsError());
    EXPECT_EQ(std::string("first\0x", 7), ReadAll(dir.file("f")));
    ASSERT_FALSE(Utils::ReplaceFileDurably(dir.file("f"), "2").IsError());
    EXPECT_EQ("2", ReadAll(dir.file("f")));
    // The callback form gets the open temporary file and passes back the first write error. Three
    // writes give "ababab".
    ASSERT_FALSE(Utils::ReplaceFileDurably(dir.file("f"), [](CKoFile& file) {
                     for (int i = 0; i < 3; ++i) {
                         CKoError err = file.Write("ab", 2, nullptr);
                         if (err.IsError()) return err;
                     }
                     return CKoError::Success();
                 }).IsError());
    EXPECT_EQ("ababab", ReadAll(dir.file("f")));
    // Only f is left in the directory, so no temporary file remains.
    EXPECT_EQ(std::vector<std::string>{"f"}, Names(dir.path()));
}

TEST(DurableFileTest, FailedReplaceKeepsTheOldFile) {
    I2::Test::TempDir dir;
    WriteAll(dir.file("f"), "old");
    // The writer writes some bytes and then returns its own error. That code comes back from the
    // call, and f keeps its old content.
    CKoError err = Utils::ReplaceFileDurably(dir.file("f"), [](CKoFile& file) {
        CKoError written = file.Write("partial", 7, nullptr);
        if (written.IsError()) return written;
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "stopped by the writer");
    });
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("old", ReadAll(dir.file("f")));
    EXPECT_EQ(std::vector<std::string>{"f"}, Names(dir.path()));

    // No directory to put the temporary in.
    err = Utils::ReplaceFileDurably(dir.file("none/f"), "x");
    EXPECT_EQ(ENOENT, err.GetErrNo());
}

TEST(DurableFileTest, ReplaceOfALinkReplacesTheNameNotTheTarget) {
    I2::Test::TempDir dir;
    WriteAll(dir.file("victim"), "precious");
    ASSERT_EQ(0, symlink(dir.file("victim").c_str(), dir.file("f").c_str()));
    // f is a link to victim, and replacing it leaves f as a regular file while victim keeps its
    // content.
    ASSERT_FALSE(Utils::ReplaceFileDurably(dir.file("f"), "new").IsError());
    EXPECT_EQ("precious", ReadAll(dir.file("victim")));
    EXPECT_EQ("new", ReadAll(dir.file("f")));
    struct stat st {};
    ASSERT_EQ(0, lstat(dir.file("f").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(DurableFileTest, RemoveAndSync) {
    I2::Test::TempDir dir;
    WriteAll(dir.file("f"), "x");
    EXPECT_FALSE(Utils::RemoveFileDurably(dir.file("f")).IsError());
    EXPECT_TRUE(Names(dir.path()).empty());
    // Removing a file that is already gone still succeeds.
    EXPECT_FALSE(Utils::RemoveFileDurably(dir.file("f")).IsError());  // already gone
    ASSERT_FALSE(CKoDirectory::Create(dir.file("sub"), false).IsError());
    EXPECT_EQ(EISDIR, Utils::RemoveFileDurably(dir.file("sub")).GetErrNo());
    EXPECT_FALSE(Utils::SyncDirectory(dir.path()).IsError());
    // The parent of sub/anything is sub, which exists, so the sync succeeds even though the file
    // itself does not exist.
    EXPECT_FALSE(Utils::SyncParentDirectory(dir.file("sub/anything")).IsError());
    EXPECT_EQ(ENOENT, Utils::SyncDirectory(dir.file("missing")).GetErrNo());
}

}  // namespace
}  // namespace I2
