// FSViewSearch: "parent", "ancestor", "path", their literal forms, and the
// directory pattern search, with the paths each records as not found.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/FSView/FSViewSearchTestUtil.h"

namespace I2 {
namespace {

using namespace I2::Test;

constexpr uint32_t kMountPoint = 1u << 1;

class FSViewSearchPathsTest : public FSViewSearchFixture {
public:
    void Fill(bool caseSensitive) {
        DbViewProps settings;
        settings.caseSensitive = caseSensitive;
        Build(settings);
        (void)File("/top.txt");
        (void)Dir("/data");
        (void)File("/data/a");
        (void)Version("/data/a");
        for (const char* file : {"/data/b", "/data/rep1.txt", "/data/other.txt", "/data/x.b.c"}) (void)File(file);
        (void)Dir("/data/c");
        (void)File("/data/c/d");
        (void)File("/data/c/e.txt");
        (void)Dir("/data/c/empty");
        (void)Dir("/data/x");
        (void)Dir("/data/x/logs");
        (void)File("/data/x/logs/l.log");
        if (caseSensitive) {  // one path in two cases
            (void)Dir("/Data");
            (void)Dir("/Data/x");
            (void)Dir("/Data/x/logs");
            (void)File("/Data/x/logs/u.log");
        }
        (void)Dir("/data/*");  // a folder really named "*"
        (void)File("/data/*/s");
        (void)Dir("/[System State]");
        (void)File("/[System State]/reg");
        (void)Dir("/data/mnt", kMountPoint);
        (void)File("/data/mnt/m");
    }
    // The items directly in /data, and at any depth below it.
    std::set<uint64_t> Direct() const {
        return V({"/data/a", "/data/b", "/data/rep1.txt", "/data/other.txt", "/data/x.b.c", "/data/c", "/data/x",
                  "/data/*", "/data/mnt"});
    }
    std::set<uint64_t> Below() const {
        return Join(Direct(), V({"/data/c/d", "/data/c/e.txt", "/data/c/empty", "/data/x/logs", "/data/x/logs/l.log",
                                 "/data/*/s", "/data/mnt/m"}));
    }
    std::set<std::string> NotFound() const { return m_search.GetPathsNotFound(); }
    static std::set<uint64_t> Join(std::set<uint64_t> a, const std::set<uint64_t>& b) {
        a.insert(b.begin(), b.end());
        return a;
    }
};

struct PathCase {
    std::string query;
    std::set<uint64_t> expected;
    std::set<std::string> notFound;
    // The ancestor terms name their empty directories from the files only.
    bool flushedOnly = false;
};

TEST_F(FSViewSearchPathsTest, ParentAndAncestorOfADirectory) {
    Fill(true);
    const std::set<uint64_t> direct = Direct();
    const std::set<uint64_t> below = Below();
    EXPECT_EQ(direct, Ids("parent:/data"));
    EXPECT_EQ(below, Ids("ancestor:/data"));

    // A mount point below the start is left out with all below it; its own
    // versions are items of /data. The start itself is never tested.
    m_search.setSkipMountPoints(true);
    std::set<uint64_t> skipped = below;
    for (uint64_t id : V({"/data/mnt/m"})) skipped.erase(id);
    EXPECT_EQ(skipped, Ids("ancestor:/data"));
    EXPECT_EQ(V({"/data/mnt/m"}), Ids("ancestor:/data/mnt"));
    m_search.setSkipMountPoints(false);

    // Directories without items are reported by the ancestor term from the
    // accelerator's files.
    Flush();
    EXPECT_EQ(below, Ids("ancestor:/data"));
    EXPECT_EQ((std::set<std::string>{"/data/c/empty"}), NotFound());
    EXPECT_EQ(direct, Ids("parent:/data"));
    EXPECT_TRUE(NotFound().empty());
}

TEST_F(FSViewSearchPathsTest, DirectoriesByLiteralAndWildcardPaths) {
    Fill(true);
    const std::set<uint64_t> inC = V({"/data/c/d", "/data/c/e.txt", "/data/c/empty"});
    const PathCase cases[] = {
        // Taken literally, a star names the folder called "*".
        {"l_parent:/data/*", V({"/data/*/s"}), {}},
        {"l_parent:/data/?", {}, {"/data/?"}},
        {"l_ancestor:/nowhere", {}, {"/nowhere"}},
        {"parent:/data/c/empty", {}, {"/data/c/empty"}},
        {"parent:/data/x/*", V({"/data/x/logs/l.log"}), {}},
        // The wildcard-free prefix follows the view's case rule, the
        // components after it ignore case.
        {"parent:/*/x/logs", V({"/Data/x/logs/u.log", "/data/x/logs/l.log"}), {}},
        {"parent:/Data/*/LOGS", V({"/Data/x/logs/u.log"}), {}},
        {"parent:/data/*/LOGS", V({"/data/x/logs/l.log"}), {}},
        {"parent:/DATA/*/logs", {}, {}},
        // "**" crosses levels, under the view's case rule.
        {"parent:/data/**/logs", V({"/data/x/logs/l.log"}), {}},
        {"parent:/nowhere/*", {}, {}},
        {"parent://data//c/", inC, {}},
        {"parent:{/data/c,/Data/x/logs}", Join(inC, V({"/Data/x/logs/u.log"})), {}},
        {"parent:{/data/c,/missing}", inC, {"/missing"}},
        {"parent:{/data/c/empty,/data/c,/missing,/data/c}", inC, {"/data/c/empty", "/missing"}},
        {"ancestor:{/Data,/data/c}", Join(inC, V({"/Data/x", "/Data/x/logs", "/Data/x/logs/u.log"})),
         {"/data/c/empty"}, true},
        {"ancestor:/D*", Join(Below(), V({"/Data/x", "/Data/x/logs", "/Data/x/logs/u.log"})), {"/data/c/empty"},
         true},
        {"l_ancestor:/D*", {}, {"/D*"}},
    };
    for (const char* state : {"cached", "flushed"}) {
        for (const PathCase& k : cases) {
            EXPECT_EQ(k.expected, Ids(k.query)) << state << " " << k.query;
            if (!k.flushedOnly || state[0] == 'f') {
                EXPECT_EQ(k.notFound, NotFound()) << state << " " << k.query;
            }
        }
        Flush();
    }
    for (const char* term : {"parent", "ancestor", "path", "l_path"})
        EXPECT_EQ("Invalid value for 'path' token", Thrown(std::string(term) + ":[a TO b]"));
}

TEST_F(FSViewSearchPathsTest, ItemsByPath) {
    Fill(true);
    const PathCase cases[] = {
        {"path:/data/a", V({"/data/a"}), {}},
        {"path:/data/missing", {}, {"/data/missing"}},
        {"l_path:/data/*", V({"/data/*"}), {}},
        {"path:\"/[System State]/reg\"", V({"/[System State]/reg"}), {}},
        {"path:\"/[System State]/r*\"", {}, {"/[System State]/r*"}},
        // The last component against the children's name and extension tokens.
        {"path:/data/*.txt", V({"/data/rep1.txt", "/data/other.txt"}), {}},
        {"path:/data/rep*.txt", V({"/data/rep1.txt"}), {}},
        {"path:/data/*.c", V({"/data/x.b.c"}), {}},
        {"path:/data/c/*", V({"/data/c/d", "/data/c/e.txt", "/data/c/empty"}), {}},
        {"path:/*.txt", V({"/top.txt"}), {}},
        {"path:/*/c/e*", V({"/data/c/e.txt", "/data/c/empty"}), {}},  // tokens beginning with e
        {"path:/data/**", V({"/data/c/d", "/data/c/e.txt", "/data/c/empty", "/data/x/logs", "/data/x/logs/l.log",
                             "/data/*/s", "/data/mnt/m"}),
         {}},
        {"path:/missing/*.txt", {}, {"/missing/*.txt"}},
        {"path:{/data/b,/data/c/*.txt,/nope}", V({"/data/b", "/data/c/e.txt"}), {"/nope"}},
    };
    for (const char* state : {"cached", "flushed"}) {
        for (const PathCase& k : cases) {
            EXPECT_EQ(k.expected, Ids(k.query)) << state << " " << k.query;
            EXPECT_EQ(k.notFound, NotFound()) << state << " " << k.query;
        }
        Flush();
    }
}

TEST_F(FSViewSearchPathsTest, CaseInsensitiveView) {
    Fill(false);
    EXPECT_EQ(V({"/data/a"}), Ids("path:/DATA/A"));
    EXPECT_EQ(V({"/data/c/d", "/data/c/e.txt", "/data/c/empty"}), Ids("parent:/DATA/C"));
    EXPECT_EQ(V({"/data/x/logs/l.log"}), Ids("parent:/data/X/*"));
    EXPECT_EQ(V({"/data/c/empty", "/data/c/d", "/data/c/e.txt"}), Ids("parent:/**/C"));
}

}  // namespace
}  // namespace I2
