// FSView paths, names and existence tests.
#include <gtest/gtest.h>

#include <string>

#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"

namespace I2 {
namespace {

using namespace I2::Test;

// The tree: / (node 1), /a (2), /a/b (3); file /a/b/f.txt (node 4) with
// versions 11 and 12, the lower one named as the path says; version 13 of
// node 5 named "f.txt" too, under /a/b.
class FSViewPathsTest : public FSViewFixture {
public:
    // Builds the same tree for both test modes; the GUID helper receives the opposite of
    // caseSensitive, so only the view setting differs between the two builds. Directory rows chain
    // 3 to 2 to 1 to 0, which gives the parent walk used by the path lookups.
    void Build(bool caseSensitive) {
        DbViewProps settings;
        settings.caseSensitive = caseSensitive;
        CreateView(settings);
        AddNode(m_view, 1, ObjectGuidBytes("/", !caseSensitive));
        AddNode(m_view, 2, ObjectGuidBytes("/a", !caseSensitive));
        AddNode(m_view, 3, ObjectGuidBytes("/a/b", !caseSensitive));
        AddNode(m_view, 4, ObjectGuidBytes("/a/b/F.txt", !caseSensitive));
        AddDirectory(m_view, 1, 0, "/", caseSensitive);
        AddDirectory(m_view, 2, 1, "/a", caseSensitive);
        AddDirectory(m_view, 3, 2, "/a/b", caseSensitive);
        // Versions are added in the order 12, 11, 13, so the lowest id is not the first one
        // inserted. Only version 11 gets the HAS_METADATA bit, which matches the single valid
        // metadata row added below.
        for (auto [version, node] : {std::pair<uint64_t, uint32_t>{12, 5}, {11, 4}, {13, 5}}) {
            const VersionRow row{.versionId = version, .nodeId = node, .parentId = 3, .name = "F.txt",
                                 .idxFlags = static_cast<uint16_t>(version == 11 ? 1u << VersionIdxFlag::HAS_METADATA : 0)};
            AddVersion(m_view, row);
            // ASSERT inside a void helper only leaves Build, not the test, so a failure here lets
            // the calling test go on with a partial tree.
            ASSERT_FALSE(m_view.AddInAccelerators(version, row.name, 0, 3, 0, 0, 0, 0xFFFFFFFF, 0, false).IsError());
        }
        // A file right under the root.
        AddVersion(m_view, {.versionId = 15, .nodeId = 6, .parentId = 1, .name = "top.txt"});
        ASSERT_FALSE(m_view.AddInAccelerators(15, "top.txt", 0, 1, 0, 0, 0, 0xFFFFFFFF, 0, false).IsError());
        IdxMetadata::IdxMetaData m;
        m.mutable_owner()->mutable_owner_and_times()->set_user_name("bob");
        AddMetadata(m_view, 11, m);
        // Version 14 gets three raw bytes instead of a serialized message; NamesAndMetadata
        // expects these to be rejected with kInvalidArgument.
        AddMetadataBytes(m_view, 14, "\xff\xff\xff");
    }
};

TEST_F(FSViewPathsTest, ExistenceTests) {
    Build(true);
    EXPECT_EQ(4u, m_view.NodeExists(ObjectGuidBytes("/a/b/F.txt", false).data()));
    EXPECT_EQ(0u, m_view.NodeExists(ObjectGuidBytes("/nowhere", false).data()));
    EXPECT_EQ(3u, m_view.DirectoryExists("/a/b"));
    EXPECT_EQ(0u, m_view.DirectoryExists("/A/b"));

    // The dictionary is counted before and after the PathExists calls to show that lookups never
    // add names, including the lookup of "unknown".
    SIMetaDataTable& dictionary = *m_common.GetSIMetaDataTable();
    auto entries = [&] {
        int n = 0;
        for (SIMetaDataTableCursor c = dictionary.Scan(TCursorForward); c.IsOK(); c++) ++n;
        return n;
    };
    const int before = entries();
    struct Case {
        const char* path;
        NODETYPE node;
    };
    const Case cases[] = {
        {"/a/b", 3},        // a directory, without the dictionary or the accelerator
        {"/a/b/F.txt", 4},  // two nodes carry the name: the lower version id's
        {"/a/b/unknown", 0},  // not in the dictionary: nothing added
        {"/a/x/F.txt", 0},  // no such parent
        {"/a/b/f.txt", 0},  // case counts in a case-sensitive view
        {"/top.txt", 6},    // under the root
    };
    // The path is streamed after the check so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(c.node, m_view.PathExists(c.path)) << c.path;
    EXPECT_EQ(before, entries());
}

TEST_F(FSViewPathsTest, ACaseInsensitiveViewFindsAFileInOtherCase) {
    Build(false);
    // In a case-insensitive view, a directory path given in another case still resolves to node 3.
    EXPECT_EQ(3u, m_view.PathExists("/A/B"));
    EXPECT_EQ(4u, m_view.PathExists("/a/b/F.txt"));
    // The name id misses; the node's object GUID follows the view's rule.
    EXPECT_EQ(4u, m_view.PathExists("/A/b/f.TXT"));
    EXPECT_EQ(0u, m_view.PathExists("/a/b/g.txt"));
}

TEST_F(FSViewPathsTest, FullPathsOfRelativePaths) {
    Build(true);
    struct Case {
        NODETYPE dir;
        const char* relative;
        const char* full;  // null: false
    };
    const Case cases[] = {
        {3, "../../x", "/x"},     {3, "../../../x", nullptr}, {3, "x", "/a/b/x"},
        {3, "y/../x", "/a/b/x"},  {3, "./x", "/a/b/x"},       {3, "../y/../../x", "/x"},
        {1, "x", "/x"},           {1, "../x", "/x"},          {99, "x", nullptr},
    };
    // Each case begins from a fresh copy and a sentinel value; failing cases must return false and
    // leave the output string untouched.
    for (const Case& c : cases) {
        std::string relative = c.relative;
        std::string full = "untouched";
        const bool found = m_view.GetFullPathForFile(c.dir, relative, full);
        EXPECT_EQ(c.full != nullptr, found) << c.relative;
        // From /a/b, three ".." steps give false, yet from the root a single ".." still gives
        // "/x". The cases pin both of these results.
        EXPECT_EQ(c.full ? c.full : "untouched", full) << c.relative;
    }
}

TEST_F(FSViewPathsTest, NamesAndMetadata) {
    Build(true);
    const uint32_t name = NameId("F.txt");
    std::string path = "p";
    std::string base = "b";
    // Directory 0 has no path, so the result is the bare name with no leading delimiter. The "p"
    // and "b" values check that both outputs are overwritten.
    ASSERT_FALSE(m_view.GetPathAndBaseName(0, name, '/', path, base).IsError());
    EXPECT_EQ("F.txt", path);
    EXPECT_EQ("F.txt", base);
    // The root's own name is empty: its path is the delimiter.
    ASSERT_FALSE(m_view.GetPathAndBaseName(0, NameId(""), '\\', path, base).IsError());
    EXPECT_EQ("\\", path);
    EXPECT_EQ("", base);
    ASSERT_FALSE(m_view.GetPathAndBaseName(1, name, '/', path, base).IsError());
    EXPECT_EQ("/F.txt", path);
    ASSERT_FALSE(m_view.GetPathAndBaseName(3, name, '/', path, base).IsError());
    EXPECT_EQ("/a/b/F.txt", path);
    // Directory 99 was never added, so the call fails with kGeneralFailure, and the message
    // carries the node id in brackets.
    CKoError err = m_view.GetPathAndBaseName(99, name, '/', path, base);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to find Path for directory node [99]"));
    // The name id 987654 was never stored, so the error message reports it.
    err = m_view.GetPathAndBaseName(0, 987654, '/', path, base);
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to find name for nameId [987654]"));

    path = "kept";
    // The expected result for node 4 is false, and the caller's string must be left unchanged.
    EXPECT_FALSE(m_view.GetPathForFile(4, path));
    EXPECT_EQ("kept", path);

    IdxMetadata::IdxMetaData m;
    ASSERT_FALSE(m_view.GetMetaDataVal(11, m).IsError());
    EXPECT_EQ("bob", m.owner().owner_and_times().user_name());
    // Version 12 has no metadata row, so the expected result is kNotFound with the version id in
    // the message.
    err = m_view.GetMetaDataVal(12, m);
    EXPECT_EQ(ErrorCode::kNotFound, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Metadata not found for versionId 12"));
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.GetMetaDataVal(14, m).GetErrNo());
}

}  // namespace
}  // namespace I2
