/*
 * Checks the object and version GUID functions: each result must be 32 lowercase hex digits, must
 * repeat for the same inputs, and must change when any single input changes. Object and Version
 * wrap the out-parameter calls so that results can be compared directly. VersionInputs holds one
 * default set of inputs, and each case copies it and changes a single field.
 */
#include "platform/idxutil/GuidGenerator.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace I2 {
namespace {

// Accepts only exactly 32 characters from 0-9 and a-f. Upper-case hex, hyphens and a leftover
// placeholder such as the five-character "stale" all fail.
bool WellFormed(const std::string& guid) {
    if (guid.size() != 32) return false;
    for (char c : guid) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string Object(const std::string& path, bool ignoreCase = false, char delimiter = '/') {
    std::string guid;
    GetObjectGuid(path, ignoreCase, delimiter, guid);
    return guid;
}

struct VersionInputs {
    std::string path = "/data/file.txt";
    std::string app = "0123456789ABCDEF0123456789abcdef";
    uint64_t mtime = 1000, ctime = 2000, size = 3000;
    uint32_t flags = 0;
    bool ignoreCase = false;
    char delimiter = '/';
    uint32_t variant = 0;
};

std::string Version(const VersionInputs& v) {
    // Starts from a value that is not a GUID, so a call that left the output untouched fails
    // WellFormed instead of passing.
    std::string guid = "stale";
    GetVersionGuid(v.path, v.app, v.mtime, v.ctime, v.size, v.flags, v.ignoreCase, v.delimiter, guid, v.variant);
    return guid;
}

TEST(GuidGeneratorTest, ObjectGuidsAreStableDistinctAndWellFormed) {
    std::vector<std::string> paths = {"", "/", "/a", "/A", "/a/b", "/ab", "/a/b/", "C:\\a"};
    std::set<std::string> seen;
    for (const std::string& p : paths) {
        std::string g = Object(p);
        EXPECT_TRUE(WellFormed(g)) << p << " " << g;
        EXPECT_EQ(g, Object(p)) << p;
        seen.insert(g);
    }
    // A set smaller than the list means two paths collided, for example "/a" and "/A", which must
    // differ because ignoreCase defaults to false.
    EXPECT_EQ(paths.size(), seen.size());
    EXPECT_EQ(Object("/DIR/File", true), Object("/dir/file", true));
    EXPECT_NE(Object("/DIR/File", false), Object("/dir/file", false));
    EXPECT_NE(Object("/a/b", false, '/'), Object("/a/b", false, '\\'));
}

TEST(GuidGeneratorTest, VersionGuidsDependOnEveryInput) {
    VersionInputs base;
    std::vector<VersionInputs> variants(10, base);
    variants[1].path = "/data/file.txu";
    variants[2].app = "";
    variants[3].mtime = 1001;
    variants[4].ctime = 1999;
    variants[5].size = 0;
    variants[6].flags = 0x20;
    variants[7].variant = 1;
    variants[8].delimiter = '\\';
    variants[9].mtime = 2000;  // mtime and ctime swapped must differ
    variants[9].ctime = 1000;
    std::set<std::string> seen;
    for (const VersionInputs& v : variants) {
        std::string g = Version(v);
        EXPECT_TRUE(WellFormed(g)) << g;
        seen.insert(g);
    }
    // Index 0 is the unchanged base and each other variant changes one input, so ten distinct
    // GUIDs are required.
    EXPECT_EQ(variants.size(), seen.size());

    // The same application GUID with hyphens or in another case is the same application.
    VersionInputs hyphens = base;
    hyphens.app = "01234567-89ab-cdef-0123-456789ABCDEF";
    EXPECT_EQ(Version(base), Version(hyphens));
    VersionInputs folded = base, upper = base;
    folded.ignoreCase = upper.ignoreCase = true;
    upper.path = "/DATA/FILE.TXT";
    EXPECT_EQ(Version(folded), Version(upper));
    // Object and version GUIDs of one path do not collide.
    EXPECT_NE(Object(base.path), Version(base));
}

}  // namespace
}  // namespace I2
