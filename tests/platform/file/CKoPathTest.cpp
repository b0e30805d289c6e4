/*
 * Checks CKoPath::Append's joining of a directory and a name, and the two forms of
 * CKoPath::Exists. The bool-returning form is used for simple presence checks. The form with an
 * out-parameter must tell a missing path apart from a lookup that failed. A failed lookup returns
 * the errno and leaves the out-parameter as it was.
 */
#include "platform/file/CKoPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace I2 {
namespace {

TEST(CKoPathTest, AppendJoinsWithOneSlash) {
    struct Case {
        const char* dir;
        const char* name;
        const char* expected;
    };
    // One slash is used whether the directory ends with one, the name starts with one, or both
    // appear. An empty directory yields the bare name, and an empty name leaves a trailing slash.
    const Case cases[] = {
        {"/a/b", "c", "/a/b/c"},    {"/a/b/", "c", "/a/b/c"}, {"/a/b", "/c", "/a/b/c"},
        {"", "c", "c"},             {"/", "c", "/c"},         {"rel", "Accelerators", "rel/Accelerators"},
        {"/a", "", "/a/"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.expected, CKoPath::Append(c.dir, c.name).c_str()) << c.dir << " + " << c.name;
    }
}

TEST(CKoPathTest, ExistsTellsAbsenceFromFailure) {
    I2::Test::TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0700));
    ASSERT_EQ(0, symlink("nowhere", dir.file("dangling").c_str()));
    bool exists = false;
    EXPECT_FALSE(CKoPath::Exists(dir.file("d"), exists).IsError());
    EXPECT_TRUE(exists);
    // A dangling link counts as existing, so the link itself is what is tested, not its target.
    EXPECT_TRUE(CKoPath::Exists(dir.file("dangling")));
    exists = true;
    EXPECT_FALSE(CKoPath::Exists(dir.file("missing"), exists).IsError());
    EXPECT_FALSE(exists);
    // A missing intermediate directory also reads as absent.
    EXPECT_FALSE(CKoPath::Exists(dir.file("d/missing/deeper")));

    if (geteuid() != 0) {  // root reads through any permission
        ASSERT_EQ(0, mkdir(dir.file("closed").c_str(), 0700));
        // With mode 0 nothing under closed can be looked up. Exists must report that EACCES as an
        // error rather than as absence.
        ASSERT_EQ(0, chmod(dir.file("closed").c_str(), 0));
        exists = true;
        CKoError err = CKoPath::Exists(dir.file("closed/x"), exists);
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ(EACCES, err.GetErrNo());
        EXPECT_TRUE(exists);  // left alone on failure
        // Restores search permission on closed.
        chmod(dir.file("closed").c_str(), 0700);
    }
}

}  // namespace
}  // namespace I2
