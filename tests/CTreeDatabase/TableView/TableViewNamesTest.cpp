// Names, directories and paths in both flavours: dictionary ids of names,
// directory rows found by path under the view's case rule (hash collisions
// included), the node id a path already has, and an object's full path.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CTreeDatabase/TableView/TableViewTestUtil.h"
#include "Utils/DirectoryHash.h"
#include "platform/base/ErrorCodes.h"
#include "platform/base/EvDebug.h"

namespace I2::Test {
namespace {

class TableViewNamesTest : public TableViewFixture {
protected:
    // A view of either case rule holding /Org (node 3) and /Org/Account (node 7).
    void MakeDirectories(bool caseSensitive) {
        EXPECT_FALSE(m_view.Close(true).IsError());
        std::filesystem::remove_all(ViewPath());
        DbViewProps settings;
        settings.caseSensitive = caseSensitive;
        CreateView(m_view, settings);
        ASSERT_NE(0u, m_view.AddInDBDirTable(3, 1, "/Org"));
        ASSERT_NE(0u, m_view.AddInDBDirTable(7, 3, "/Org/Account"));
    }
    // An object version under a parent directory: in the extended flavour
    // with a node row for `guid`.
    VERSIONTYPE AddItem(uint32_t job, const std::string& name, NODETYPE node, NODETYPE parent, uint64_t orderBy,
                        unsigned char guid) {
        ItemFields f;
        f.afileNumber = AfileNumber(job);
        f.orderBy = static_cast<int64_t>(orderBy);
        f.guid = GuidText(guid);
        if (Extended()) {
            const BinGuidStr_t objectGuid(GuidText(static_cast<unsigned char>(guid ^ 0xFF)));
            m_view.GetDBNodeTable()->GetWriter()->SetValues(0, node, objectGuid.data());
            m_view.GetDBNodeTable()->AddRecord();  // a node may have several versions
        }
        return Add(job, name, node, parent, f);
    }
};

TEST_P(TableViewNamesTest, NameIdsAreCaseSensitiveOnEveryView) {
    for (const bool caseSensitive : {true, false}) {
        MakeDirectories(caseSensitive);
        uint32_t upper = 0, lower = 0, again = 0;
        ASSERT_FALSE(m_view.GenerateBaseNameId("Contact", upper, true).IsError());
        ASSERT_FALSE(m_view.GenerateBaseNameId("contact", lower, true).IsError());
        ASSERT_FALSE(m_view.GenerateBaseNameId("Contact", again, false).IsError());
        EXPECT_NE(upper, lower);
        EXPECT_EQ(upper, again);
        CKoError err = m_view.GenerateBaseNameId("CONTACT", again, false);
        EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
        EXPECT_NE(std::string::npos, err.GetMessage().find("Failed to find record in SiMetadata table"))
            << err.AsString();
        EXPECT_EQ(0u, again);
    }
}

TEST_P(TableViewNamesTest, DirectoriesAreFoundByPathUnderTheViewsCaseRule) {
    struct Case {
        bool caseSensitive;
        std::string path;
        NODETYPE expected;
    };
    const std::vector<Case> cases = {
        {true, "/Org/Account", 7},  {true, "/org/account", 0},  {true, "/Org", 3},
        {false, "/Org/Account", 7}, {false, "/org/account", 7}, {false, "/ORG", 3},
        {true, "/Org/Accoun", 0},   {true, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.caseSensitive ? " case-sensitive" : " case-insensitive"));
        MakeDirectories(c.caseSensitive);
        EXPECT_EQ(c.expected, m_view.DBDirectoryExists(c.path));
    }

    // A node id that has a row keeps it; a new one gets the path's hash back.
    MakeDirectories(true);
    EXPECT_EQ(0u, m_view.AddInDBDirTable(7, 9, "/Other"));
    EXPECT_EQ(7u, m_view.DBDirectoryExists("/Org/Account"));
    EXPECT_EQ(0u, m_view.DBDirectoryExists("/Other"));
    EXPECT_EQ(Utils::GetHashForDirectory("/Other", true), m_view.AddInDBDirTable(8, 3, "/Other"));
}

TEST_P(TableViewNamesTest, PathsSharingAHashAreEachFoundByTheirOwnText) {
    // Two paths with the same CRC-32 (0xceca0523), found once by search.
    const std::string a = "/org/599430bd25";
    const std::string b = "/org/f7633dd321";
    for (const bool caseSensitive : {true, false}) {
        MakeDirectories(caseSensitive);
        ASSERT_EQ(Utils::GetHashForDirectory(a, caseSensitive), Utils::GetHashForDirectory(b, caseSensitive));
        ASSERT_NE(0u, m_view.AddInDBDirTable(20, 3, a));
        ASSERT_NE(0u, m_view.AddInDBDirTable(21, 3, b));
        EXPECT_EQ(20u, m_view.DBDirectoryExists(a));
        EXPECT_EQ(21u, m_view.DBDirectoryExists(b));
        EXPECT_EQ(0u, m_view.DBDirectoryExists("/org/0000000000"));
    }
}

TEST_P(TableViewNamesTest, PathExistsTable) {
    MakeDirectories(true);
    // Under /Org/Account (7): Name in job 1 as node 31 (order 10) and, in the
    // extended flavour, again as node 32 (order 20); Account also as an item
    // under /Org; Old only in job 1 when job 3 holds other rows.
    ASSERT_NE(0u, AddItem(1, "Name", 31, 7, 10, 0x01));
    ASSERT_NE(0u, AddItem(Extended() ? 1 : 2, "Name", 32, 7, 20, 0x02));
    ASSERT_NE(0u, AddItem(1, "Account", 40, 3, 10, 0x03));
    ASSERT_NE(0u, AddItem(1, "Old", 41, 7, 10, 0x04));
    ASSERT_NE(0u, AddItem(3, "Zeta", 42, 7, 10, 0x05));
    ASSERT_NE(0u, AddItem(3, "Alpha", 43, 3, 10, 0x06));
    NameId("Unused");

    struct Case {
        std::string path;
        NODETYPE expected;
    };
    const std::vector<Case> cases = {
        {"/Org/Account", 7},           // a directory, though an item of that name exists too
        {"/Org/Account/Name", 32},     // the latest: largest order, or newest job
        {"/Org/Account/Old", 41},      // only in an older job
        {"/Org/Account/Zeta", 42},
        {"/Org/Alpha", 43},
        {"/Org/Account/Unused", 0},    // a known name with no row there
        {"/Org/Account/Never", 0},     // a name the dictionary never held
        {"/Org/Contact/Name", 0},      // no directory row for the parent
        {"/Org/Account/name", 0},      // names are case-sensitive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.expected, m_view.PathExists(c.path));
    }
    uint32_t id = 0;
    EXPECT_TRUE(m_view.GenerateBaseNameId("Never", id, false).IsError()) << "a look-up added a name";
}

TEST_P(TableViewNamesTest, ANameNotYetInTheDictionaryIsNoFailure) {
    MakeDirectories(true);
    const int level = EvDebug().getDebugLevel();
    EvDebug::SetDebugLevel(0);
    ASSERT_FALSE(EvDebug::SetLogFile(m_dir.file("log")).IsError());
    EXPECT_EQ(0u, m_view.PathExists("/Org/Account/Never"));
    if (!Extended()) {
        // A new item's node: its path is looked up before its name exists.
        NODETYPE node = 0, parent = 0;
        EXPECT_FALSE(
            m_view.AddNode(1, 1, 10, "/Org/Account/New", "/Org/Account", "", '/', true, false, node, parent).IsError());
        EXPECT_NE(0u, node);
    }
    EXPECT_FALSE(EvDebug::SetLogFile("").IsError());
    EvDebug::SetDebugLevel(level);
    std::ifstream in(m_dir.file("log"));
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(std::string::npos, log.find("Failed to get name Id")) << log;
}

// The tree is the plain flavour's.
class PlainPathTest : public TableViewNamesTest {};

TEST_P(PlainPathTest, PathExistsVisitsEveryJobThatHoldsRows) {
    MakeDirectories(true);
    // 50 jobs (images 1, 3, 5, ...), each holding names around the one sought;
    // the name itself only in the oldest job.
    const uint32_t name = NameId("Target");
    const uint32_t below = NameId("Below");
    const uint32_t above = NameId("Above");
    for (uint32_t j = 0; j < 50; ++j) {
        const uint32_t image = 1 + 2 * j;
        auto add = [&](uint32_t parent, uint32_t nameId, uint32_t node) {
            m_view.GetDBTreeTable()->GetWriter()->SetValues(0, image, node, parent, nameId, 0,
                                                            1000 + 10 * image + node % 10, 0, 1, 0, 0);
            ASSERT_EQ(0, m_view.GetDBTreeTable()->AddRecord());
        };
        add(7, below, 100 + j * 10 + 1);
        add(7, above, 100 + j * 10 + 2);
        add(6, name, 100 + j * 10 + 3);  // the same name under another parent
        add(8, name, 100 + j * 10 + 4);
        if (j == 0) add(7, name, 99);
    }
    EXPECT_EQ(99u, m_view.PathExists("/Org/Account/Target"));
    EXPECT_EQ(100u + 49 * 10 + 2, m_view.PathExists("/Org/Account/Above"));
    EXPECT_EQ(0u, m_view.PathExists("/Org/Target"));  // the name under /Org (3): in no job
}

TEST_P(TableViewNamesTest, ItemPathTable) {
    MakeDirectories(true);
    ASSERT_NE(0u, AddItem(1, "Name", 31, 7, 10, 0x01));
    ASSERT_NE(0u, AddItem(1, "Moved", 33, 7, 10, 0x02));
    ASSERT_NE(0u, AddItem(2, "Moved", 33, 3, 20, 0x03));  // its latest version lies under /Org
    ASSERT_NE(0u, AddItem(1, "Orphan", 34, 9, 10, 0x04));  // parent 9 has no directory row
    // A version whose name id the dictionary does not hold.
    if (Extended()) {
        const BinGuidStr_t guid(GuidText(0xF0));
        m_view.GetDBNodeTable()->GetWriter()->SetValues(0, 35, guid.data());
        ASSERT_EQ(0, m_view.GetDBNodeTable()->AddRecord());
        const char versionGuid[16] = {9};
        m_view.GetDBVersionTable()->GetWriter()->SetValues(0, 1, 0, 35, 7, 4242, 500, 1, 0, 0, 0, 0, 0, 1, 0,
                                                           versionGuid);
        ASSERT_EQ(0, m_view.GetDBVersionTable()->AddRecord());
        m_view.GetDBNodeTable()->GetWriter()->SetValues(0, 36, BinGuidStr_t(GuidText(0xF1)).data());
        ASSERT_EQ(0, m_view.GetDBNodeTable()->AddRecord());  // a node without versions
    }

    struct Case {
        unsigned char objectGuid;  // the node row's GUID is GuidText(guid ^ 0xFF) for items
        int code;
        std::string pathOrMessage;
    };
    const std::vector<Case> cases = {
        {0x01 ^ 0xFF, 0, "/Org/Account/Name"},
        {0x02 ^ 0xFF, 0, "/Org/Moved"},  // node 33 keeps the GUID of its first row
        {0x04 ^ 0xFF, 1005, "Error while fetching the entry from Directory Table for Node [9]"},
        {0x77, 1005,
         "Error while fetching the entry from Node Table for object guid [77777777777777777777777777777777]"},
        {0xF1, 1005, "Error while fetching the entry from Version Table for Node [36]"},
        {0xF0, 1005, "name id [4242]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GuidText(c.objectGuid));
        std::string path = "untouched";
        CKoError err = m_view.getItemPath(BinGuidStr_t(GuidText(c.objectGuid)), path);
        if (!Extended()) {
            // The plain flavour keeps no object GUIDs.
            EXPECT_FALSE(err.IsError());
            EXPECT_EQ("untouched", path);
        } else if (c.code == 0) {
            ASSERT_FALSE(err.IsError()) << err.AsString();
            EXPECT_EQ(c.pathOrMessage, path);
        } else {
            EXPECT_EQ(c.code, err.GetErrNo());
            EXPECT_NE(std::string::npos, err.GetMessage().find(c.pathOrMessage)) << err.GetMessage();
            EXPECT_EQ("untouched", path);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flavours, TableViewNamesTest, ::testing::Bool(), FlavourName);
INSTANTIATE_TEST_SUITE_P(Flavours, PlainPathTest, ::testing::Values(false), FlavourName);

}  // namespace
}  // namespace I2::Test
