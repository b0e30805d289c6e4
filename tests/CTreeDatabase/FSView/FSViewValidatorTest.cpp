// FSView consistency rules: each rule against a crafted bad record, with and
// without stop-on-error, a clean view, and a path that cannot be built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "CTreeDatabase/FSView/FSViewValidator.h"

namespace I2 {
namespace {

using namespace I2::Test;

constexpr uint32_t kFolder = 1u << Indexing::FSITEM_DIRECTORY;

VersionRow Row(uint32_t node, uint32_t parent, const char* name, uint32_t flags = 0, uint16_t idxFlags = 0,
               uint32_t afileId = 0) {
    VersionRow r;
    r.versionId = 10;
    r.nodeId = node;
    r.parentId = parent;
    r.name = name;
    r.flags = flags;
    r.idxFlags = idxFlags;
    r.afileId = afileId;
    return r;
}

class FSViewValidatorTest : public FSViewFixture {
public:
    // /, /a and /a/b with their nodes, a folder version of /a and of /a/b
    // and a file /a/f.txt: a view the rules find nothing in.
    void Clean() {
        AddNode(m_view, 1, ObjectGuidBytes("/", false));
        AddNode(m_view, 2, ObjectGuidBytes("/a", false));
        AddNode(m_view, 3, ObjectGuidBytes("/a/b", false));
        AddNode(m_view, 4, ObjectGuidBytes("/a/f.txt", false));
        AddDirectory(m_view, 1, 0, "/");
        AddDirectory(m_view, 2, 1, "/a");
        AddDirectory(m_view, 3, 2, "/a/b");
        AddVersion(m_view, {.versionId = 1, .nodeId = 2, .parentId = 1, .name = "a", .flags = kFolder});
        AddVersion(m_view, {.versionId = 2, .nodeId = 3, .parentId = 2, .name = "b", .flags = kFolder});
        AddVersion(m_view, {.versionId = 3,
                            .nodeId = 4,
                            .parentId = 2,
                            .name = "f.txt",
                            .flags = 1u << Indexing::FSITEM_STUB,
                            .idxFlags = (1u << VersionIdxFlag::HAS_LOCATIONS) | (1u << VersionIdxFlag::HAS_METADATA)});
        AddStub(m_view, 3);
        AddLocation(m_view, 3, 12, 0);
        AddMetadata(m_view, 3, IdxMetadata::IdxMetaData());
    }

    // (rule, message) of every finding.
    static std::vector<std::pair<std::string, std::string>> Findings(const FSViewValidator& v) {
        std::vector<std::pair<std::string, std::string>> all;
        for (const auto& [table, results] : v.GetResults()) {
            for (const auto& r : results) all.emplace_back(r.GetRuleName(), r.GetResultMessage());
        }
        return all;
    }
};

TEST_F(FSViewValidatorTest, ACleanViewPasses) {
    CreateView();
    Clean();
    FSViewValidator validator(&m_view);
    CKoError err = validator.Validate();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_TRUE(Findings(validator).empty());
    EXPECT_FALSE(m_view.IsConsistent(false).IsError());
}

TEST_F(FSViewValidatorTest, EachRuleReportsItsBadRecord) {
    struct Case {
        const char* name;
        VersionRow row;
        std::string node;  // a node record with this path's GUID; empty: none
        // Every finding of the record, in rule order; stop-on-error keeps the first.
        std::vector<std::pair<std::string, std::string>> findings;
    };
    const uint16_t locations = 1u << VersionIdxFlag::HAS_LOCATIONS;
    const Case cases[] = {
        // The other rules still look at the record.
        {"node equal to parent", Row(2, 2, "a", kFolder), "",
         {{"ParentNodeRelation", "wrong node [2] and parent [2] relation for version [10]"},
          {"NodePath", "on version [10], node [2] is not contained in parent's path [2] - (/a not in /a)"}}},
        // /a/b recorded under / instead of /a.
        {"folder outside its parent", Row(3, 1, "b", kFolder),
         "", {{"NodePath", "on version [10], node [3] is not contained in parent's path [1] - (/a/b not in /)"}}},
        {"GUID mismatch", Row(20, 2, "g.txt"), "/a/other.txt",
         {{"NodePath",
           "object [/a/g.txt] can't be found or is not present in database, but is represented by version[10] and "
           "node [20]"}}},
        {"missing stub", Row(20, 2, "s", 1u << Indexing::FSITEM_STUB),
         "", {{"StubInStubTable", "stub entry not found for version [10]"}}},
        // The first location key at or above version 10's belongs to version 11.
        {"missing location",
         Row(20, 2, "l", 0, locations, 11), "",
         {{"LocationInLocationTable", "location entry not found for version[10] and afile [11] - flags [2]"}}},
        {"missing metadata",
         Row(20, 2, "m", 0, 1u << VersionIdxFlag::HAS_METADATA),
         "", {{"VersionMetadata", "metadata entry not found for version [10]"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateView();
        Clean();
        AddVersion(m_view, c.row);
        AddLocation(m_view, 11, 13, 0);  // a location of a later version
        if (!c.node.empty()) AddNode(m_view, 20, ObjectGuidBytes(c.node, false));
        for (bool stop : {false, true}) {
            FSViewValidator validator(&m_view);
            validator.SetStopOnError(stop);
            CKoError err = validator.Validate();
            ASSERT_FALSE(err.IsError()) << err.AsString();
            auto expected = c.findings;
            if (stop) expected.resize(1);
            EXPECT_EQ(expected, Findings(validator));
        }
        EXPECT_FALSE(m_view.IsConsistent(true).IsError());
        ASSERT_FALSE(m_view.Close(true).IsError());
        std::filesystem::remove_all(ViewPath());
    }
}

TEST_F(FSViewValidatorTest, StopOnErrorEndsAtTheFirstFinding) {
    CreateView();
    Clean();
    AddVersion(m_view, {.versionId = 10, .nodeId = 2, .parentId = 2, .name = "a", .flags = kFolder});
    AddVersion(m_view, {.versionId = 11, .nodeId = 3, .parentId = 3, .name = "b", .flags = kFolder});
    FSViewValidator all(&m_view);
    ASSERT_FALSE(all.Validate().IsError());
    EXPECT_EQ(4u, Findings(all).size());
    FSViewValidator first(&m_view);
    first.SetStopOnError(true);
    ASSERT_FALSE(first.Validate().IsError());
    EXPECT_EQ(1u, Findings(first).size());
}

TEST_F(FSViewValidatorTest, AFilePathThatCannotBeBuiltEndsTheCheck) {
    CreateView();
    Clean();
    // Parent 9 has no directory entry.
    AddVersion(m_view, {.versionId = 10, .nodeId = 20, .parentId = 9, .name = "lost.txt"});
    FSViewValidator validator(&m_view);
    CKoError err = validator.Validate();
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to find Path for directory node [9]")) << err.AsString();
    EXPECT_TRUE(m_view.IsConsistent(false).IsError());
}

// Items at the top of the volume, ingested as a host sends them (the split
// of "/d" and "/top.txt" names no parent): every path builds again and
// matches its node's GUID, the root's own included.
TEST_F(FSViewValidatorTest, TopLevelItemsIngestedAsAHostSendsThemPass) {
    CreateView();
    for (const auto& [path, folder] : std::vector<std::pair<std::string, bool>>{
             {"/d", true}, {"/d/f.txt", false}, {"/top.txt", false}, {"/", true}}) {
        (void)HostItem(1, path, folder, folder ? 0 : 10);
    }
    FSViewValidator validator(&m_view);
    CKoError err = validator.Validate();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{}), Findings(validator));
}

}  // namespace
}  // namespace I2
