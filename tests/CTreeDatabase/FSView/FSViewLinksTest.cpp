// Browse links, stub data, parents of version sets, directory maps, archive
// files present, tags, and accelerator statistics.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "platform/base/FixedWidth.h"

namespace I2::Test {
namespace {

// Exercises FSView queries over hand-built rows: browse-link resolution, stub data locations,
// parent sets, archive-file presence, snapshot archive files, directory child maps, tag requests
// and accelerator statistics. Each test inserts rows through the fixture's Add helpers or Folder,
// rebuilds only the accelerators it needs, and then calls the view. Several tests then damage
// state to check which error a query returns: they mark accelerators as rebuilding, rewrite a
// dictionary record, or overwrite a word in an accelerator file. Bit builds single-bit masks for
// flags and archive-file sets.
constexpr uint32_t Bit(uint32_t n) { return 1u << n; }
// The link tests show the role of bit 4. "/O" carries the same metadata as "/A" but only Bit(0),
// and it yields no target.
constexpr uint32_t kLinkFolder = Bit(4) | Bit(0);

class FSViewLinksTest : public FSViewFixture {
public:
    void SetUp() override {
        // The base SetUp runs first, so CreateView has the fixture's directory and job view; every
        // test then starts on an open, empty view.
        FSViewFixture::SetUp();
        CreateView();
    }
    // A directory (node = id) with one latest version, and its metadata.
    void Folder(uint32_t node, uint32_t parent, const std::string& path, uint32_t flags,
                const IdxMetadata::IdxMetaData* metadata = nullptr) {
        // The version id is 100 + node, so version and node ids never coincide (node 2 gets
        // version 102), and any metadata is attached to that version.
        AddDirectory(m_view, node, parent, path);
        AddVersion(m_view, VersionRow{.versionId = 100 + node, .nodeId = node, .parentId = parent, .name = {},
                                      .flags = flags, .orderBy = 1});
        if (metadata != nullptr) AddMetadata(m_view, 100 + node, *metadata);
    }
    std::vector<std::string> Tags(NODETYPE node) {
        // The vector starts empty because GetTagsForNode appends; a failed call fails the test and
        // returns whatever was gathered.
        std::vector<std::string> tags;
        EXPECT_FALSE(m_view.GetTagsForNode(node, tags).IsError());
        return tags;
    }
};

TEST_F(FSViewLinksTest, BrowseLinkTargets) {
    auto link = [](const std::string& path) {
        IdxMetadata::IdxMetaData m;
        m.mutable_browse_link()->set_link_path(path);
        return m;
    };
    IdxMetadata::IdxMetaData query;
    query.mutable_browse_link()->set_query_text("kind:photo");
    IdxMetadata::IdxMetaData other;
    other.mutable_linked_database()->set_db_guid("0123456789abcdef0123456789abcdef");
    other.mutable_linked_database()->set_target("/elsewhere");
    const IdxMetadata::IdxMetaData a = link("/B");
    const IdxMetadata::IdxMetaData up = link("../x");
    const IdxMetadata::IdxMetaData middle = link("/a/../b");
    const IdxMetadata::IdxMetaData dot = link("/a/./b");
    Folder(1, 0, "/", Bit(0));
    Folder(2, 1, "/A", kLinkFolder, &a);
    Folder(3, 1, "/Q", kLinkFolder, &query);
    Folder(4, 1, "/D", kLinkFolder, &other);
    Folder(5, 1, "/O", Bit(0), &a);  // metadata, but not a link folder
    // These link paths are relative or contain "." or ".." segments. The expected key set below
    // shows that none of "/R1", "/R2" or "/R3" produces a target.
    Folder(6, 1, "/R1", kLinkFolder, &up);
    Folder(7, 1, "/R2", kLinkFolder, &middle);
    Folder(8, 1, "/R3", kLinkFolder, &dot);

    browseViewTargetMap_t targets;
    // "/none/k" lies under no directory, "/O/k" under a folder without the link flag, and "/k"
    // directly under the root; none of them produces an entry.
    ASSERT_FALSE(m_view.FetchBrowseViewLinkTargets({"/A/x/y", "/Q", "/Q/p1", "/Q/p2", "/D/z", "/O/k", "/none/k",
                                                    "/R1/f", "/R2/f", "/R3/f", "/k"},
                                                   '/', targets)
                     .IsError());
    // A query folder's entry is keyed by the folder itself, so "/Q", "/Q/p1" and "/Q/p2" together
    // make the single key "/Q".
    EXPECT_EQ((std::set<std::string>{"/A/x/y", "/Q", "/D/z"}), [&] {
        std::set<std::string> keys;
        for (const auto& [k, v] : targets) keys.insert(k);
        return keys;
    }());
    // For a path link, the link target replaces the folder's own path: "/A/x/y" becomes "/B" +
    // "/x/y".
    EXPECT_EQ(1u, targets["/A/x/y"].type);
    EXPECT_EQ("/B/x/y", targets["/A/x/y"].target);
    const browseViewTarget_t& q = targets["/Q"];
    // The names below the query folder, "p1" and "p2", are collected in request order into
    // filterFiles; "/Q" itself adds none.
    EXPECT_EQ(2u, q.type);
    EXPECT_EQ("kind:photo", q.target);
    EXPECT_EQ("iPhoto-Album/Q", q.queryFolder);
    EXPECT_EQ((std::list<std::string>{"p1", "p2"}), q.filterFiles);
    EXPECT_EQ(3u, targets["/D/z"].type);
    EXPECT_EQ("/elsewhere", targets["/D/z"].target);
    EXPECT_EQ("0123456789abcdef0123456789abcdef", targets["/D/z"].targetDbGuid);

    // A path below the query folder alone makes the same entry.
    browseViewTargetMap_t one;
    // The entry comes from the child path alone, without "/Q" in the request, and filterFiles
    // holds only that child.
    ASSERT_FALSE(m_view.FetchBrowseViewLinkTargets({"/Q/p1"}, '/', one).IsError());
    ASSERT_EQ(1u, one.count("/Q"));
    EXPECT_EQ((std::list<std::string>{"p1"}), one["/Q"].filterFiles);
    EXPECT_EQ("iPhoto-Album/Q", one["/Q"].queryFolder);
}

TEST_F(FSViewLinksTest, StubDataLocation) {
    constexpr uint16_t kHas = Bit(VersionIdxFlag::HAS_LOCATIONS);
    const uint32_t stub = Bit(Indexing::FSITEM_STUB) | Bit(16) | Bit(18);
    // Three stub versions of node 9, whose own archive file is AfileOf(1). Version 52 also carries
    // Bit(0).
    AddVersion(m_view, VersionRow{.versionId = 50, .nodeId = 9, .name = {}, .flags = stub, .idxFlags = kHas,
                                  .afileId = AfileOf(1)});
    AddVersion(m_view, VersionRow{.versionId = 51, .nodeId = 9, .name = {}, .flags = stub, .idxFlags = kHas,
                                  .afileId = AfileOf(1)});
    AddVersion(m_view, VersionRow{.versionId = 52, .nodeId = 9, .name = {}, .flags = stub | Bit(0),
                                  .idxFlags = kHas, .afileId = AfileOf(1)});
    // Versions 50 and 52 have a location marked as stub data in AfileOf(2). Version 51's location
    // in AfileOf(3) lacks that flag.
    for (uint64_t v : {50, 52}) AddLocation(m_view, v, AfileOf(2), Bit(LocationFlag::STUB_DATA));
    AddLocation(m_view, 51, AfileOf(3), 0);  // not stub data
    char dataGuid[16];
    memset(dataGuid, 'D', sizeof dataGuid);
    // A stub row for version 50 that names dataGuid as its data version.
    m_view.GetStubTable().GetWriter()->SetValues(0, 0, 50, dataGuid);
    ASSERT_EQ(0, m_view.GetStubTable().AddRecord());

    AfileFilter filter;
    VersionTableCursor cursor;
    // The cursor comes back describing the data: the archive file of the stub-data location rather
    // than the stub's own AfileOf(1), flags 0, and the GUID from the stub row.
    CKoError err = m_view.GetDataLocationForStub(50, cursor, filter);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(AfileOf(2), cursor.GetAfileId());
    EXPECT_EQ(0u, cursor.GetFlags());
    uint64_t length = 0;
    EXPECT_EQ(std::string(dataGuid, 16), std::string(cursor.GetVersionGuid(length), 16));

    struct Case {
        uint64_t versionId;
        const char* message;
    } failures[] = {{51, "No valid data location record"}, {52, "not suitable for restore"},
                    {999, "Failed to locate Stub Version [999]"}};
    for (const Case& c : failures) {
        err = m_view.GetDataLocationForStub(c.versionId, cursor, filter);
        EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << c.versionId;
        EXPECT_NE(std::string::npos, err.AsString().find(c.message)) << err.AsString();
    }
    // The filter's archive files decide too.
    filter.validAfiles.reset(20);
    filter.validAfiles.setId(AfileOf(3));
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.GetDataLocationForStub(50, cursor, filter).GetErrNo());
}

TEST_F(FSViewLinksTest, ParentsDirectoryMapsAndArchiveFiles) {
    // 100 versions, parent (id % 7) + 1, in archive file 11.
    std::set<uint64_t> all;
    for (uint64_t id = 1; id <= 100; ++id) {
        // Parent is id % 7 + 1: version 3 gets parent 4, version 13 gets parent 7.
        AddVersion(m_view, VersionRow{.versionId = id, .nodeId = static_cast<uint32_t>(id),
                                      .parentId = static_cast<uint32_t>(id % 7 + 1), .name = {},
                                      .afileId = AfileOf(1)});
    }
    std::vector<std::string> names = {"parent", "image"};
    ASSERT_FALSE(m_view.RebuildAccelerators(names).IsError());
    // The sets hold 3, 13, 23 … For 9 ids (3 to 83) the parents are 4, 7, 3, 6, 2, 5, 1, 4, 7, so
    // all seven parents already appear; for 10 ids the expected set is the same.
    for (uint64_t count : {9, 10}) {
        ResultSet set;
        std::set<uint64_t> expected;
        for (uint64_t i = 0; i < count; ++i) {
            set.Add(3 + i * 10);
            expected.insert((3 + i * 10) % 7 + 1);
        }
        std::set<uint64_t> parents;
        CKoError err = m_view.FindMatchingParents(set, parents);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(expected, parents) << set.Size() << " versions";
    }

    Utils::BitMappedValue empty;
    Utils::BitMappedValue only12;
    only12.reset(20);
    only12.setId(AfileOf(2));
    Utils::BitMappedValue only11;
    only11.reset(20);
    only11.setId(AfileOf(1));
    // Every version lies in AfileOf(1). A set holding only AfileOf(2) finds nothing, one holding
    // AfileOf(1) finds the versions, and the empty bitmap also answers true.
    for (auto [bitmap, expected] : std::vector<std::pair<Utils::BitMappedValue*, bool>>{
             {&empty, true}, {&only12, false}, {&only11, true}}) {
        // exists starts as the opposite of the expected answer, so a pass proves that the call
        // wrote it.
        bool exists = !expected;
        ASSERT_FALSE(m_view.AnyAfileExists(*bitmap, exists).IsError());
        EXPECT_EQ(expected, exists);
    }

    // While an accelerator is rebuilt its readers answer 1001, never a part.
    ResultSet large;
    for (uint64_t id = 1; id <= 20; ++id) large.Add(id);
    ResultSet small;
    small.Add(4);
    Cache().SetRebuilding("parent", true);
    Cache().SetRebuilding("image", true);
    std::set<uint64_t> parents;
    bool exists = false;
    Statistics stats;
    EXPECT_EQ(ErrorCode::kGeneralFailure, m_view.FindMatchingParents(large, parents).GetErrNo());
    // A single version is answered without the accelerator and succeeds, while the 20-version set
    // above fails.
    EXPECT_FALSE(m_view.FindMatchingParents(small, parents).IsError());  // the table answers
    EXPECT_EQ(ErrorCode::kGeneralFailure, m_view.AnyAfileExists(empty, exists).GetErrNo());
    std::vector<uint32_t> snaps;
    ValidSnapAfilesInDbMap_t snapMap;
    EXPECT_EQ(ErrorCode::kGeneralFailure, m_view.GetValidSnapAfiles(snaps, snapMap).GetErrNo());
    EXPECT_EQ(ErrorCode::kGeneralFailure, m_view.GetSearchAcceleratorStatistics("parent", stats).GetErrNo());
    EXPECT_EQ(ErrorCode::kGeneralFailure,
              m_view.GetSearchAcceleratorStatisticsByNode("image", stats, nullptr).GetErrNo());
    // The flags are cleared so the later calls in this test read the accelerators again.
    Cache().SetRebuilding("parent", false);
    Cache().SetRebuilding("image", false);

    // Snapshot archive files: only those of the map, ascending.
    const char appGuid[16] = {};
    // The map names AfileOf(1) and AfileOf(3), but only AfileOf(1) holds versions, so it alone is
    // returned.
    snapMap.emplace(AfileOf(1), SnapAfileInfo(0, appGuid));
    snapMap.emplace(AfileOf(3), SnapAfileInfo(0, appGuid));
    ASSERT_FALSE(m_view.GetValidSnapAfiles(snaps, snapMap).IsError());
    EXPECT_EQ(std::vector<uint32_t>{AfileOf(1)}, snaps);

    // Directory maps: / (1), /a (2), /a/b (3), /a/c (4).
    AddDirectory(m_view, 1, 0, "/");
    AddDirectory(m_view, 2, 1, "/a");
    AddDirectory(m_view, 3, 2, "/a/b");
    AddDirectory(m_view, 4, 2, "/a/c");
    // The expected map shows that 3, 4 and 99 each get an entry, empty when childless or unknown.
    // Node 0 gets no entry of its own and instead brings in root 1 and folder 2 with their
    // children.
    std::set<uint64_t> nodes = {0, 3, 4, 99};
    std::map<uint32_t, std::vector<uint32_t>> children;
    ASSERT_FALSE(m_view.PopulateParentToChildDirNodesMap(nodes, children).IsError());
    const std::map<uint32_t, std::vector<uint32_t>> expected = {
        {1, {2}}, {2, {3, 4}}, {3, {}}, {4, {}}, {99, {}}};
    EXPECT_EQ(expected, children);
}

TEST_F(FSViewLinksTest, ParentsOfAnEmptyTable) {
    ResultSet set;
    set.Add(1);
    // The call leaves an existing entry in place on an empty table, so it adds to parents rather
    // than clearing it.
    std::set<uint64_t> parents = {7};
    ASSERT_FALSE(m_view.FindMatchingParents(set, parents).IsError());
    EXPECT_EQ(std::set<uint64_t>{7}, parents);
}

TEST_F(FSViewLinksTest, TagRequests) {
    const std::string guid7(16, '\x17');
    AddNode(m_view, 7, guid7);
    AddNode(m_view, 9, std::string(16, '\0'));  // the zero GUID must never be looked up
    char text7[33];
    // text7 is guid7's text form, as requests carry it; 33 characters leave room for the
    // terminator.
    Utils::md5_bytes_to_str(guid7.data(), text7);
    auto request = [](std::vector<std::pair<const char*, std::vector<std::string>>> entries) {
        Indexing::IdxLiveUpdateReq r;
        for (auto& [guid, texts] : entries) {
            Indexing::IdxLiveUpdateTag* tag = r.add_tags();
            // A null GUID leaves object_guid unset, which the first case uses.
            if (guid != nullptr) tag->set_object_guid(guid);
            for (const std::string& t : texts) tag->add_tags(t);
        }
        return r;
    };
    enum Op { Add, Override, Remove };
    struct Case {
        const char* name;
        Op op;
        Indexing::IdxLiveUpdateReq req;
        int errNo;
        std::vector<std::string> tags7;  // afterwards
        std::vector<std::string> tags9;
    };
    // A four-byte tag text with an embedded NUL, built with an explicit length so the NUL is kept.
    const std::string bad = std::string("t\0wo", 4);
    std::vector<Case> cases;
    // None of these entries names a stored node, yet the request succeeds and no node gains tags.
    cases.push_back({"no GUID, unknown GUID, bad GUID text, zero GUID", Add,
                     request({{nullptr, {"a"}},
                              {"0123456789abcdef0123456789abcdef", {"a"}},
                              {"xyz", {"a"}},
                              {"00000000000000000000000000000000", {"a"}}}),
                     0, {}, {}});
    // Spellings are matched without regard to case; the first spelling is the one stored.
    cases.push_back({"two spellings give one tag", Add, request({{text7, {"Holiday", "holiday"}}}), 0, {"Holiday"}, {}});
    // Removal also ignores case, and a tag the node lacks is skipped without error.
    cases.push_back({"remove, also a tag never had", Remove, request({{text7, {"HOLIDAY", "never"}}}), 0, {}, {}});
    cases.push_back({"revive", Add, request({{text7, {"holiday", "beach"}}}), 0, {"Holiday", "beach"}, {}});
    cases.push_back({"override with an empty list", Override, request({{text7, {}}}), 0, {}, {}});
    // The request stops at the bad text: "one" stays added, and "three" is never reached.
    cases.push_back({"failure at the second of three", Add, request({{text7, {"one", bad, "three"}}}),
                     ErrorCode::kInvalidArgument, {"one"}, {}});
    // The cases run in order, and each starts from the tags the previous one left, which tags7
    // states after each case.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKoError err = c.op == Add        ? m_view.AddTagInfo(&c.req)
                       : c.op == Override ? m_view.OverrideTagInfo(&c.req)
                                          : m_view.RemoveTagInfo(&c.req);
        EXPECT_EQ(c.errNo, err.GetErrNo()) << err.AsString();
        EXPECT_EQ(c.tags7, Tags(7));
        EXPECT_EQ(c.tags9, Tags(9));
    }
    // Removing a tag the node never had left its text in the dictionary;
    // the tag after the failure was never made.
    uint32_t id = 0;
    EXPECT_FALSE(m_common.GenerateUniqueId(SI_KEY_TAG, "never", false, id, false).IsError());
    EXPECT_NE(0u, id);
    id = 0;
    (void)m_common.GenerateUniqueId(SI_KEY_TAG, "three", false, id, false);
    EXPECT_EQ(0u, id);
    // GetTagsForNode appends.
    std::vector<std::string> tags = {"x"};
    ASSERT_FALSE(m_view.GetTagsForNode(7, tags).IsError());
    // "one" is what the failed case left on node 7, appended after the existing "x".
    EXPECT_EQ((std::vector<std::string>{"x", "one"}), tags);
}

TEST_F(FSViewLinksTest, TagNamesTheDictionaryCannotGive) {
    AddNode(m_view, 7, std::string(16, '\x17'));
    ASSERT_FALSE(m_view.AddTag(7, "lost").IsError());
    uint32_t id = 0;
    ASSERT_FALSE(m_common.GenerateUniqueId(SI_KEY_TAG, "lost", false, id, false).IsError());
    // The tag's dictionary record is rewritten under another id, so the tag
    // store names an id the dictionary no longer has.
    SIMetaDataTable& dictionary = *m_common.GetSIMetaDataTable();
    SIMetaDataTableCursor entry = dictionary.SearchById(id, TTableEqual);
    ASSERT_TRUE(entry.IsOK());
    // The record is rewritten with id + 1000, keeping its hash and its four-byte text, so the tag
    // store's id finds nothing.
    ASSERT_FALSE(dictionary.GetWriter()->SetValues(id + 1000, entry.GetValueHash(), "lost", 4).IsError());
    ASSERT_EQ(0, dictionary.ModifyRecord());
    auto* names = static_cast<CommonViewCache*>(m_common.GetCache());
    // Cached names are dropped so the next lookup has to read the dictionary table.
    names->ClearNames();
    std::vector<std::string> tags;
    CKoError err = m_view.GetTagsForNode(7, tags);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to find name")) << err.AsString();

    // A dictionary that cannot be read is the store's error, not an absent name.
    ASSERT_EQ(0, dictionary.Close());
    names->ClearNames();
    err = m_view.GetTagsForNode(7, tags);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(std::string::npos, err.AsString().find("Failed to find name")) << err.AsString();
    // On the table error no partial result is appended to tags.
    EXPECT_TRUE(tags.empty());
}

TEST_F(FSViewLinksTest, Statistics) {
    // Ten versions of "parent" key 1 over nodes 2 and 3.
    for (uint64_t id = 1; id <= 10; ++id) {
        // Odd ids go to node 3 and even ids to node 2, five versions each, all under parent 1.
        AddVersion(m_view, VersionRow{.versionId = id, .nodeId = static_cast<uint32_t>(2 + id % 2), .parentId = 1,
                                      .name = "f.txt", .afileId = AfileOf(1)});
    }
    AddNode(m_view, 2, std::string(16, 'a'));
    AddNode(m_view, 3, std::string(16, 'b'));
    ASSERT_FALSE(m_view.RebuildAllAccelerators().IsError());

    // Names: exact, in case; the numeric switch by kind.
    for (const char* name : {"fname", "extn", "image", "mtime", "parent", "prefixnumkeys", "size",
                             "prefiximageidnumkeyfiletype", "deltime", "FNAME", "nope"}) {
        // Names are matched case-sensitively, so "FNAME" is unknown like "nope"; only "fname" and
        // "extn" are text keys, and every other known name reports a numeric key.
        const bool known = std::string(name) != "FNAME" && std::string(name) != "nope";
        const bool text = std::string(name) == "fname" || std::string(name) == "extn";
        for (bool byNode : {false, true}) {
            Statistics stats;
            CKoError err = byNode ? m_view.GetSearchAcceleratorStatisticsByNode(name, stats, nullptr)
                                  : m_view.GetSearchAcceleratorStatistics(name, stats);
            EXPECT_EQ(known ? 0 : ErrorCode::kInvalidArgument, err.GetErrNo()) << name << ": " << err.AsString();
            EXPECT_EQ(known && !text, stats.isNumericKey) << name;
        }
    }

    Statistics byVersion;
    ASSERT_FALSE(m_view.GetSearchAcceleratorStatistics("parent", byVersion).IsError());
    // Counted by version, key 1 has all ten versions.
    EXPECT_EQ(10u, byVersion.maxFrequency.count);
    Statistics plain;
    ASSERT_FALSE(m_view.GetSearchAcceleratorStatisticsByNode("parent", plain, nullptr).IsError());
    // Counted by node, the ten versions collapse onto nodes 2 and 3, so the single key counts 2.
    EXPECT_EQ(1u, plain.keysFed);
    EXPECT_EQ(2u, plain.maxFrequency.count);
    EXPECT_EQ(3u, plain.maxFrequency.id);  // the table walk goes down: node 3 (version 9) is counted last

    FSVersionNodeCache memo;
    memo.view = &m_view;
    // Sized GetNumVersions() + 1 so version ids up to the last index the memo directly.
    memo.nodeIds.assign(m_view.GetNumVersions() + 1, 0);
    Statistics withMemo;
    ASSERT_FALSE(m_view.GetSearchAcceleratorStatisticsByNode("parent", withMemo, &memo).IsError());
    EXPECT_EQ(2u, withMemo.maxFrequency.count);
    EXPECT_EQ(2u, withMemo.maxFrequency.id);  // the memo goes up: node 2 (version 2) is counted last
    // The memo was filled during the walk: version 1 is odd, so it maps to node 3.
    EXPECT_EQ(3u, memo.nodeIds[1]);

    // Outside the memo, or without a version record: node 0.
    FSVersionNodeCache shortMemo;
    shortMemo.view = &m_view;
    // Five slots cover ids 0 to 4. Id 7 lies beyond them and gives 0, while id 4 is even and gives
    // node 2.
    shortMemo.nodeIds.assign(5, 0);
    EXPECT_EQ(0u, shortMemo.GetNodeId(7));
    EXPECT_EQ(2u, shortMemo.GetNodeId(4));
    FSVersionNodeCache gap;
    gap.view = &m_view;
    gap.nodeIds.assign(20, 0);
    // Only versions 1 to 10 exist, so version 15 has no record and gives 0 even though it lies
    // inside the memo.
    EXPECT_EQ(0u, gap.GetNodeId(15));
    Statistics partial;
    // Versions outside the short memo still reach nodes 2 and 3, so the count stays 2.
    ASSERT_FALSE(m_view.GetSearchAcceleratorStatisticsByNode("parent", partial, &shortMemo).IsError());
    EXPECT_EQ(2u, partial.maxFrequency.count);
}

TEST_F(FSViewLinksTest, StatisticsWalkStopsAtADamagedKey) {
    // "parent" keys 1..6, key k with k versions (and so k ids): the record
    // whose total is 5 is key 5's.
    uint64_t id = 0;
    // Parent k gets k versions, so ids run 1 to 21; each version has its own node.
    for (uint32_t parent = 1; parent <= 6; ++parent) {
        for (uint32_t n = 0; n < parent; ++n) {
            ++id;
            AddVersion(m_view, VersionRow{.versionId = id, .nodeId = static_cast<uint32_t>(id), .parentId = parent,
                                          .name = {}, .afileId = AfileOf(1)});
            AddNode(m_view, static_cast<uint32_t>(id), std::string(16, static_cast<char>(id)));
        }
    }
    std::vector<std::string> names = {"parent"};
    ASSERT_FALSE(m_view.RebuildAccelerators(names).IsError());
    SearchAccelerator& parent = Cache().GetParentAccelerator();
    const AccelTest::Bytes records = AccelTest::ReadAll(parent.DocOffsetsPath());
    uint64_t block = 0;
    // The offsets file is read as 24-byte records after a 4-byte header. The big-endian word at
    // +16 is compared with 5 (per the comment above, the key's total), and the word at +8 is taken
    // as that record's block position in the ids file.
    for (size_t at = 4; at + 24 <= records.size(); at += 24) {
        if (GetBE64(records.data() + at + 16) == 5) block = GetBE64(records.data() + at + 8);
    }
    ASSERT_NE(0u, block);
    AccelTest::Patch(parent.DocIdsPath(), block, AccelTest::Word(0x12345678));  // the block's magic

    FSVersionNodeCache memo;
    memo.view = &m_view;
    memo.nodeIds.assign(id + 1, 0);
    // The damage is checked on both paths, the table walk without a memo and the memo walk.
    for (FSVersionNodeCache* nodes : {static_cast<FSVersionNodeCache*>(nullptr), &memo}) {
        SCOPED_TRACE(nodes == nullptr ? "table" : "memo");
        Statistics stats;
        CKoError err = m_view.GetSearchAcceleratorStatisticsByNode("parent", stats, nodes);
        EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << err.AsString();
        // Keys 1 to 4 are fed before damaged key 5 stops the walk, so key 6 is never reached. The
        // largest count comes from key 4, with four versions on four nodes.
        EXPECT_EQ(4u, stats.keysFed);
        EXPECT_EQ(0u, stats.totalIds);  // never consolidated as if whole
        EXPECT_EQ(4u, stats.maxFrequency.count);
    }
}

}  // namespace
}  // namespace I2::Test
