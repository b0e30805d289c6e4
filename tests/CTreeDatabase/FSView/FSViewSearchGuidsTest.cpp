// FSViewSearch: the object and version GUID terms, their tree forms (which
// resolve a GUID to its item's path and rewrite the query to show it), and
// the tag term, also with tags changing on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/FSView/FSViewSearchTestUtil.h"

namespace I2 {
namespace {

using namespace I2::Test;

// The GUID texts the record writer gives: a version's GUID holds its id.
std::string VersionGuid(uint64_t versionId) {
    char bytes[16] = {};
    memcpy(bytes, &versionId, sizeof versionId);
    char text[33] = {};
    Utils::md5_bytes_to_str(bytes, text);
    return text;
}
std::string ObjectGuid(const std::string& path) {
    char text[33] = {};
    Utils::md5_bytes_to_str(ObjectGuidBytes(path, false).data(), text);
    return text;
}
const std::string kUnknown(32, 'a');

// /d holds a.txt (two versions), b.doc and the folder sub, which holds c.txt;
// /e holds x.txt; /d/m was moved to /e after its first version and holds k.txt.
class FSViewSearchGuidsTest : public FSViewSearchFixture {
public:
    void SetUp() override {
        FSViewSearchFixture::SetUp();
        Build();
        (void)Dir("/d");
        a1 = File("/d/a.txt");
        a2 = Version("/d/a.txt");
        b = File("/d/b.doc");
        (void)Dir("/d/sub");
        c = File("/d/sub/c.txt");
        (void)Dir("/e");
        x = File("/e/x.txt");
        (void)Dir("/d/m");
        (void)Version("/d/m", 1u, "/e");
        k = File("/d/m/k.txt");
    }
    // The query's answer and its term's value afterwards.
    std::pair<std::set<uint64_t>, std::string> Rewritten(const std::string& query) {
        QueryParser parser(query);
        std::unique_ptr<QExpression> tree = parser.QParse(0);
        ResultSet result;
        CKoError err = m_search.Evaluate(tree.get(), result, nullptr);
        EXPECT_FALSE(err.IsError()) << query << ": " << err.AsString();
        return {IdsOf(result), tree->str()};
    }

    uint64_t a1 = 0, a2 = 0, b = 0, c = 0, x = 0, k = 0;
};

TEST_F(FSViewSearchGuidsTest, ObjectAndVersionGuidsNameTheirVersions) {
    for (const char* state : {"cached", "flushed"}) {
        SCOPED_TRACE(state);
        if (std::string(state) == "flushed") Flush();
        EXPECT_EQ((std::set<uint64_t>{a1, a2}), Ids("object_guid:{" + ObjectGuid("/d/a.txt") + "," + kUnknown + "}"));
        EXPECT_EQ((std::set<uint64_t>{a1, a2, b}),
                  Ids("object_guid:" + ObjectGuid("/d/a.txt") + " OR object_guid:" + ObjectGuid("/d/b.doc")));
        EXPECT_EQ(std::set<uint64_t>{b}, Ids("version_guid:" + VersionGuid(b)));
        EXPECT_EQ(std::set<uint64_t>{a1}, Ids("version_guid:{" + VersionGuid(a1) + "," + VersionGuid(a1) + "}"));
        // Texts that are no GUID name nothing.
        for (const std::string& text : {std::string("xyz"), std::string(32, 'z'), VersionGuid(b) + "0"}) {
            EXPECT_TRUE(Ids("version_guid:" + text).empty()) << text;
            EXPECT_TRUE(Ids("object_guid:" + text).empty()) << text;
        }
    }
    for (const char* term : {"object_guid", "version_guid", "object_guid_parent", "version_guid_parent",
                             "object_guid_ancestor", "version_guid_ancestor"}) {
        EXPECT_EQ("Invalid value for 'object_guid' token", Thrown(std::string(term) + ":[a TO b]")) << term;
    }
}

TEST_F(FSViewSearchGuidsTest, TreeFormsSearchTheResolvedPathsAndShowThem) {
    const std::string d = VersionGuid(*V({"/d"}).begin());
    struct Case {
        std::string query;
        std::string same;       // the path query with the same answer
        std::string rewritten;  // the term afterwards
    };
    const std::vector<Case> cases = {
        {"version_guid_parent:" + d, "parent:/d", "version_guid_parent:/d"},
        {"object_guid_parent:{" + ObjectGuid("/d") + "," + ObjectGuid("/e") + "}", "parent:{/d,/e}",
         "object_guid_parent:( /d /e ) "},
        {"object_guid_ancestor:" + ObjectGuid("/d"), "ancestor:/d", "object_guid_ancestor:/d"},
        {"version_guid_ancestor:{" + d + "," + VersionGuid(x) + "}", "ancestor:{/d,/e/x.txt}",
         "version_guid_ancestor:( /d /e/x.txt ) "},
        // The moved folder's first version decides: /d/m, not /e/m.
        {"object_guid_parent:" + ObjectGuid("/d/m"), "parent:/d/m", "object_guid_parent:/d/m"},
        // A file resolves to its own path, which holds nothing.
        {"version_guid_parent:" + VersionGuid(c), "parent:/d/sub/c.txt", "version_guid_parent:/d/sub/c.txt"},
    };
    for (const char* state : {"cached", "flushed"}) {
        SCOPED_TRACE(state);
        if (std::string(state) == "flushed") Flush();
        for (const Case& row : cases) {
            const auto [ids, shown] = Rewritten(row.query);
            EXPECT_EQ(Ids(row.same), ids) << row.query;
            EXPECT_EQ(row.rewritten, shown) << row.query;
        }
    }
    EXPECT_EQ(std::set<uint64_t>{k}, Ids("object_guid_parent:" + ObjectGuid("/d/m")));
}

TEST_F(FSViewSearchGuidsTest, UnresolvedGuidsAreRecordedAndNotSearchedAsPaths) {
    // A folder whose path is a GUID text: searched as a path, the unknown
    // GUID would find its items.
    (void)Dir(kUnknown);
    const uint64_t z = File(kUnknown + "/z.txt");
    ASSERT_EQ(std::set<uint64_t>{z}, Ids("parent:" + kUnknown));
    const std::string d = VersionGuid(*V({"/d"}).begin());
    const auto [ids, shown] = Rewritten("version_guid_parent:{" + kUnknown + "," + d + ",nonsense}");
    EXPECT_EQ((std::set<std::string>{kUnknown, "nonsense"}), m_search.GetPathsNotFound());
    EXPECT_EQ(Ids("parent:/d"), ids);
    EXPECT_EQ("version_guid_parent:( " + kUnknown + " /d nonsense ) ", shown);
    const auto [none, alone] = Rewritten("object_guid_ancestor:" + kUnknown);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ("object_guid_ancestor:" + kUnknown, alone);
    EXPECT_EQ(std::set<std::string>{kUnknown}, m_search.GetPathsNotFound());
}

TEST_F(FSViewSearchGuidsTest, AParentListWhoseFolderHoldsOnlyUnflushedItems) {
    Flush();
    (void)Dir("/n");
    const uint64_t fresh = File("/n/fresh.txt");
    const std::string query =
        "version_guid_parent:{" + VersionGuid(*V({"/n"}).begin()) + "," + VersionGuid(*V({"/e"}).begin()) + "}";
    std::set<uint64_t> expected{x, fresh};
    expected.insert(*V({"/d/m"}).rbegin());  // the moved folder's second version is under /e
    EXPECT_EQ(expected, Ids(query));
    EXPECT_TRUE(m_search.GetPathsNotFound().empty());
}

TEST_F(FSViewSearchGuidsTest, TagsSelectTheVersionsOfTheirNodes) {
    ASSERT_FALSE(m_view.AddTag(Node("/d/a.txt"), "Red").IsError());
    ASSERT_FALSE(m_view.AddTag(Node("/d/b.doc"), "red").IsError());
    ASSERT_FALSE(m_view.AddTag(Node("/e/x.txt"), "blue").IsError());
    EXPECT_EQ((std::set<uint64_t>{a1, a2, b}), Ids("tag:red"));
    ASSERT_FALSE(m_view.RemoveTag(Node("/d/a.txt"), "red").IsError());
    EXPECT_EQ(std::set<uint64_t>{b}, Ids("tag:RED"));
    EXPECT_EQ((std::set<uint64_t>{x, b}), Ids("tag:blue OR tag:red"));
    EXPECT_TRUE(Ids("tag:green").empty());
    EXPECT_EQ("Invalid value for 'tag' token", Thrown("tag:{red,blue}"));
    EXPECT_EQ("Invalid value for 'tag' token", Thrown("tag:[a TO b]"));
}

TEST_F(FSViewSearchGuidsTest, ATagStoreThatCannotBeOpenedFailsTheTerm) {
    ASSERT_FALSE(m_view.AddTag(Node("/d/b.doc"), "red").IsError());
    std::map<std::string, std::string> saved;
    for (const char* name : {"/TagTable.dat", "/TagTable.idx"}) {
        const std::string file = ViewPath() + name;
        std::ifstream in(file, std::ios::binary);
        saved[file].assign(std::istreambuf_iterator<char>(in), {});
        std::filesystem::remove(file);
        std::ofstream(file) << "not a table";
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(0u, Thrown("tag:red").find("Error while evaluating 'tag' token: ")) << attempt;
    }
    // The failed opens left the shared store closed: once the files are back
    // the term answers again.
    for (const auto& [file, bytes] : saved) std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(std::set<uint64_t>{b}, Ids("tag:red"));
}

TEST_F(FSViewSearchGuidsTest, TagSearchesWhileAnotherConnectionChangesTags) {
    ASSERT_FALSE(m_view.AddTag(Node("/d/b.doc"), "hot").IsError());
    Flush();
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Searchers: b.doc keeps its tag throughout; a.txt comes and goes.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            Connect(DBMODE_READ, [&](FSView& view) {
                FSViewSearch search(&view);
                while (!done.load()) {
                    ResultSet result;
                    CKoError err = RunQuery(search, "tag:hot", result);
                    ASSERT_FALSE(err.IsError()) << err.AsString();
                    const std::set<uint64_t> ids = IdsOf(result);
                    EXPECT_TRUE(ids.count(b));
                    EXPECT_TRUE(ids == std::set<uint64_t>{b} || ids == (std::set<uint64_t>{a1, a2, b}));
                }
            });
        });
    }
    threads.emplace_back([&] {
        Connect(DBMODE_WRITE, [&](FSView& view) {
            for (int i = 0; i < 40; ++i) {
                EXPECT_FALSE(view.AddTag(Node("/d/a.txt"), "hot").IsError());
                EXPECT_FALSE(view.RemoveTag(Node("/d/a.txt"), "hot").IsError());
            }
        });
        done = true;
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::set<uint64_t>{b}, Ids("tag:hot"));
}

}  // namespace
}  // namespace I2
