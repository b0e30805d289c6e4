// The side records of a version: link handling, stub, metadata, location and
// extent records, and stub resolution.
#include <cstring>
#include <string>
#include <vector>

#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"

namespace I2::Test {
namespace {

using namespace ErrorCode;

// Turns a bit number into its mask; for example, Bit(3) is 8. The flag enums below are bit
// numbers, not masks.
constexpr uint32_t Bit(uint32_t n) { return 1u << n; }

// A GUID text of 32 hexadecimal digits made from one seed digit.
std::string GuidText(char digit) { return std::string(32, digit); }

// Converts 32 hexadecimal digits to the 16 raw bytes the tables store. The conversion's result is
// only checked with EXPECT, so a bad text still returns the 16-byte buffer.
std::string GuidBytes(const std::string& text) {
    std::string bytes(16, '\0');
    EXPECT_TRUE(Utils::md5_str_to_bytes(text, bytes.data()));
    return bytes;
}

// The fixture creates a view and attaches job 501 with realm set 7. HandleLinks remembers link
// heads per job, and AddFSExtent needs the job's realm set to turn an archive file number into an
// id.
class FSViewSideDataTest : public FSViewFixture {
public:
    void SetUp() override {
        FSViewFixture::SetUp();
        CreateView();
        m_job.SetJobId(501);
        m_job.SetRealmSetNumber(7);
        m_view.SetJobInfo(&m_job);
    }

    // A version with its GUID, own archive file and offset.
    void PutVersion(uint64_t versionId, const std::string& guidText, uint32_t afileId, uint64_t offset,
                    uint32_t flags = 0, uint16_t idxFlags = 0) {
        // Only the version id, flags, index flags, archive file id, offset and GUID bytes vary
        // between calls; every other position gets a fixed value.
        const std::string guid = GuidBytes(guidText);
        m_view.GetVersionTable().GetWriter()->SetValues(idxFlags, 0, 1, 0, 100 + static_cast<uint32_t>(versionId), 0,
                                                        versionId, 1, 0, 0, 0, 0, flags, afileId, offset,
                                                        guid.data());
        // AddRecord returns 0 on success, which the ASSERT requires.
        ASSERT_EQ(0, m_view.GetVersionTable().AddRecord());
    }
    // Rewrites a stored version's offset in place, so a test can tell whether a lookup reads the
    // table or a value it remembered earlier.
    void SetStoredOffset(uint64_t versionId, uint64_t offset) {
        VersionTableCursor v = m_view.GetVersionTable().SearchByVersionId(versionId, TTableEqual);
        ASSERT_TRUE(v.IsOK());
        v.SetOffset(offset);
        ASSERT_EQ(0, v.UpdateRecord());
    }
    // Adds a stub record that links a version to a data GUID, with a chosen stub type.
    void PutStub(uint64_t versionId, const std::string& dataGuidText, uint16_t stubType = 0) {
        const std::string guid = GuidBytes(dataGuidText);
        m_view.GetStubTable().GetWriter()->SetValues(stubType, 0, versionId, guid.data());
        ASSERT_EQ(0, m_view.GetStubTable().AddRecord());
    }
    // UINT64_MAX is the failure value of GetRecordCount, so the check catches a count that could
    // not be read.
    uint64_t Count(CTreeTableBase& table) {
        const uint64_t n = table.GetRecordCount();
        EXPECT_NE(UINT64_MAX, n);
        return n;
    }
    // The extent table is fetched by name from the view and cast to its type; a failed lookup is
    // recorded by the EXPECT.
    FSExtentTable& Extents() {
        CTreeTableBase* table = nullptr;
        EXPECT_FALSE(m_view.GetTableRef("FSExtentTable", &table).IsError());
        return *static_cast<FSExtentTable*>(table);
    }

    IndexingJobInfo m_job;
};

// The rejected characters sit just outside each accepted range ('/' and ':' around the digits, '@'
// and 'G', '`' and 'g'). A high-bit byte must not be taken as a digit. IsGuid wants exactly 32
// digits, with no hyphens and no prefix.
TEST(FSViewGuidText, HexCharAndGuid) {
    for (char c : std::string("0123456789abcdefABCDEF")) EXPECT_TRUE(IsHexChar(c)) << c;
    // The explicit length 10 keeps the final '\0' in the string, so NUL is tested as well.
    for (char c : std::string("/:@G`g -x\0", 10)) EXPECT_FALSE(IsHexChar(c)) << int(c);
    EXPECT_FALSE(IsHexChar(static_cast<char>(0xC1)));

    struct Case {
        std::string text;
        bool guid;
    };
    const std::vector<Case> cases = {
        {GuidText('a'), true},
        {"0123456789ABCDEFabcdef0123456789", true},
        {GuidText('a').substr(1), false},
        {GuidText('a') + "0", false},
        {"01234567-89ab-cdef-0123-456789abcdef", false},
        {"mirn_" + GuidText('a'), false},
        {GuidText('a').replace(31, 1, "g"), false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.guid, IsGuid(c.text)) << c.text;
}

// Link handling, one item per case, against heads stored in archive files
// 11 and 12.
TEST_F(FSViewSideDataTest, Links) {
    const std::string inOwn = GuidText('1');      // head in 11 at 700
    const std::string atZero = GuidText('2');     // head in 11 at 0
    const std::string elsewhere = GuidText('3');  // head in 11, copies in 12 at 40 and 90, in 13 at 0
    const std::string symHead = GuidText('4');    // a symbolic link in 11 at 800
    PutVersion(1, inOwn, AfileOf(1), 700);
    PutVersion(2, atZero, AfileOf(1), 0);
    // Version 3's own copy is in the first archive file at offset 5. The location records give it
    // two copies in the second file and one at offset 0 in the third.
    PutVersion(3, elsewhere, AfileOf(1), 5);
    AddLocation(m_view, 3, AfileOf(2), 0, 40);
    AddLocation(m_view, 3, AfileOf(2), 0, 90);
    AddLocation(m_view, 3, AfileOf(3), 0, 0);
    // The head of version 4 is flagged as a symbolic link, and its metadata holds a target, which
    // a hard link to it must take over.
    PutVersion(4, symHead, AfileOf(1), 800, Bit(Indexing::FSITEM_SYMLINK));
    IdxMetadata::IdxMetaData headMeta;
    headMeta.mutable_attributes()->set_symlink_target("/target/of/head");
    AddMetadata(m_view, 4, headMeta);

    const uint32_t hard = Bit(Indexing::FSITEM_HARDLINK);
    const uint32_t sym = Bit(Indexing::FSITEM_SYMLINK);
    const uint32_t suppressed = Bit(Indexing::FSITEM_LINK_SUPPRESSED);
    // These index flags are the expected result whenever a symbolic link is handled: the link is
    // marked handled and metadata is present.
    const uint16_t symIdx = Bit(VersionIdxFlag::SYMLINK_HANDLED) | Bit(VersionIdxFlag::HAS_METADATA);
    struct Case {
        const char* name;
        uint32_t flags;
        std::string link;
        uint32_t afileId;
        int code;  // 0: success
        uint64_t offset;
        uint16_t idxFlags;
        uint32_t flagsAfter;
        const char* target;  // null: the item has no metadata afterwards
    };
    const std::vector<Case> cases = {
        {"head text with hyphens: ignored", hard, "11111111-1111-1111-1111-111111111111", AfileOf(1), 0, 0, 0, hard,
         nullptr},
        {"head in the link's archive file", hard, inOwn, AfileOf(1), 0, 700, 0, hard, nullptr},
        {"head at offset 0 in the link's archive file", hard, atZero, AfileOf(1), 0, 0, 0, hard, nullptr},
        {"head elsewhere: its largest copy in the link's file", hard, elsewhere, AfileOf(2), 0, 90, 0, hard, nullptr},
        {"head with no copy in the link's file", hard, inOwn, AfileOf(2), kGeneralFailure, 0, 0, hard, nullptr},
        {"head whose copy there is at offset 0", hard, elsewhere, AfileOf(3), kGeneralFailure, 0, 0, hard, nullptr},
        {"head not stored", hard, GuidText('9'), AfileOf(1), kGeneralFailure, 0, 0, hard, nullptr},
        {"head is a symbolic link", hard, symHead, AfileOf(1), 0, 800, 0, hard | sym, "/target/of/head"},
        {"symbolic link keeps its offset", sym, "/some/target", AfileOf(1), 0, 1234, symIdx, sym, "/some/target"},
        {"suppressed hard link that is a symbolic link", hard | sym | suppressed, "/t", AfileOf(1), 0, 1234, symIdx,
         hard | sym | suppressed, "/t"},
        {"suppressed hard link: a plain file", hard | suppressed, inOwn, AfileOf(1), 0, 1234, 0, hard | suppressed,
         nullptr},
        {"no link at all", 0, inOwn, AfileOf(1), 0, 1234, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Indexing::IdxItem item;
        item.mutable_fs_item()->set_flags(c.flags);
        item.mutable_fs_item()->set_link_info(c.link);
        item.mutable_fs_item()->set_version_guid(GuidText('e'));
        // Every case starts at offset 1234, so a case that expects 1234 shows the offset was kept.
        // Cases expecting another value show HandleLinks replaced it, including the hyphenated
        // head text that leaves 0.
        uint64_t offset = 1234;
        uint16_t idxFlags = 0;
        // In another archive file the head's largest-offset copy is used (90 of 40 and 90). A copy
        // at offset 0 there counts as no copy and fails, while a head at offset 0 in the link's
        // own file succeeds.
        CKoError err = m_view.HandleLinks(offset, idxFlags, &item, c.afileId);
        // 0 stands for success. After a failure the remaining outputs are not checked.
        EXPECT_EQ(c.code, err.IsError() ? err.GetErrNo() : 0) << err.AsString();
        if (c.code != 0) continue;
        EXPECT_EQ(c.offset, offset);
        EXPECT_EQ(c.idxFlags, idxFlags);
        EXPECT_EQ(c.flagsAfter, item.fs_item().flags());
        EXPECT_EQ(c.target != nullptr, item.has_metadata());
        if (c.target != nullptr) {
            EXPECT_EQ(c.target, item.metadata().attributes().symlink_target());
        }
    }
}

// A head once found is remembered per archive file until the view's job
// changes (another job object, or another job id).
TEST_F(FSViewSideDataTest, LinkHeadsAreRememberedForOneJob) {
    const std::string head = GuidText('1');
    PutVersion(1, head, AfileOf(1), 700);
    AddLocation(m_view, 1, AfileOf(2), 0, 40);
    // Resolves a hard link to the head from the given archive file and returns the offset
    // HandleLinks chose.
    auto link = [&](uint32_t afileId) {
        Indexing::IdxItem item;
        item.mutable_fs_item()->set_flags(Bit(Indexing::FSITEM_HARDLINK));
        item.mutable_fs_item()->set_link_info(head);
        uint64_t offset = 0;
        uint16_t idxFlags = 0;
        CKoError err = m_view.HandleLinks(offset, idxFlags, &item, afileId);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return offset;
    };
    EXPECT_EQ(700u, link(AfileOf(1)));
    EXPECT_EQ(40u, link(AfileOf(2)));

    // The stored head moves: the same job still reads the remembered offset.
    SetStoredOffset(1, 701);
    // The stored offset is now 701, but the same job still gets the remembered 700, and the copy
    // in the other file still gives 40.
    EXPECT_EQ(700u, link(AfileOf(1)));
    EXPECT_EQ(40u, link(AfileOf(2)));

    // Changing only the job id on the same job object drops the remembered heads, so the table's
    // 701 is read.
    m_job.SetJobId(502);
    EXPECT_EQ(701u, link(AfileOf(1)));

    SetStoredOffset(1, 702);
    IndexingJobInfo other;
    other.SetJobId(502);
    // A different job object with the same id 502 also starts afresh and reads 702.
    m_view.SetJobInfo(&other);
    EXPECT_EQ(702u, link(AfileOf(1)));

    SetStoredOffset(1, 703);
    // With no job attached, heads are still remembered: 703 is read once and kept after the table
    // moves to 704.
    m_view.SetJobInfo(nullptr);
    EXPECT_EQ(703u, link(AfileOf(1)));
    SetStoredOffset(1, 704);
    EXPECT_EQ(703u, link(AfileOf(1)));
}

// LinkHeadCache holds entries keyed by head text and archive file for one job pointer and id.
// Inserting past its capacity empties it before adding, and ForJob with another id or another
// pointer empties it; ForJob with the same pair keeps the entries.
TEST(LinkHeadCacheTest, EmptiedWhenFullAndWhenTheJobChanges) {
    LinkHeadCache cache(2);
    int job = 0;
    cache.ForJob(&job, 1);
    cache.Insert("a", 1, {10, ""});
    cache.Insert("a", 2, {20, "t"});
    ASSERT_NE(nullptr, cache.Find("a", 2));
    EXPECT_EQ(20u, cache.Find("a", 2)->offset);
    EXPECT_EQ("t", cache.Find("a", 2)->target);
    EXPECT_EQ(nullptr, cache.Find("b", 1));

    cache.Insert("b", 1, {30, ""});  // past two entries: starts afresh
    EXPECT_EQ(1u, cache.Size());
    EXPECT_EQ(nullptr, cache.Find("a", 1));
    ASSERT_NE(nullptr, cache.Find("b", 1));

    // The same job pointer and id as before, so the single entry survives.
    cache.ForJob(&job, 1);
    EXPECT_EQ(1u, cache.Size());
    cache.ForJob(&job, 2);
    EXPECT_EQ(0u, cache.Size());
    cache.Insert("b", 1, {30, ""});
    int otherJob = 0;
    cache.ForJob(&otherJob, 2);
    EXPECT_EQ(0u, cache.Size());
}

// AddStubdata stores, for a version, the 16 bytes of the data GUID with one "mirn_" prefix
// removed. A malformed GUID gives kInvalidArgument, a missing stub field gives kGeneralFailure,
// and a second call for a stored version succeeds but keeps the first record. New records have
// type NOT_RESOLVED and flags 0.
TEST_F(FSViewSideDataTest, Stubs) {
    const std::string data = GuidText('d');
    struct Case {
        const char* name;
        uint64_t versionId;
        bool stubInfo;  // metadata field 11 present
        std::string dataGuid;
        int code;
        std::string stored;  // the data GUID text stored for the version afterwards; empty: no record
    };
    const std::vector<Case> cases = {
        {"plain GUID", 1, true, data, 0, data},
        {"\"mirn_\" dropped", 2, true, "mirn_" + GuidText('c'), 0, GuidText('c')},
        {"second record for a version: the first stays", 1, true, GuidText('b'), 0, data},
        {"no stub information", 3, false, data, kGeneralFailure, ""},
        {"empty GUID text", 4, true, "", kInvalidArgument, ""},
        {"GUID with hyphens", 5, true, "dddddddd-dddd-dddd-dddd-dddddddddddd", kInvalidArgument, ""},
        {"\"mirn_\" only", 6, true, "mirn_", kInvalidArgument, ""},
        {"31 digits after \"mirn_\"", 7, true, "mirn_" + data.substr(1), kInvalidArgument, ""},
        {"prefix twice", 8, true, "mirn_mirn_" + data, kInvalidArgument, ""},
        {"not hexadecimal", 9, true, data.substr(1) + "z", kInvalidArgument, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Indexing::IdxItem item;
        item.mutable_fs_item()->set_version_guid(GuidText('e'));
        // A change time gives the item metadata even when the stub field is absent, so the "no
        // stub information" case tests the missing field, not a missing metadata block.
        item.mutable_metadata()->mutable_attributes()->set_change_time(5);
        if (c.stubInfo) item.mutable_metadata()->mutable_stub_and_deletion()->set_data_version_guid(c.dataGuid);
        CKoError err = m_view.AddStubdata(c.versionId, &item);
        EXPECT_EQ(c.code, err.IsError() ? err.GetErrNo() : 0) << err.AsString();
        StubTableCursor stub = m_view.GetStubTable().SearchByVersionId(c.versionId, TTableEqual);
        ASSERT_EQ(!c.stored.empty(), stub.IsOK());
        if (!stub.IsOK()) continue;
        uint64_t length = 0;
        // GetDataVersionGuid returns a pointer to the stored GUID, of which 16 bytes are compared.
        EXPECT_EQ(GuidBytes(c.stored), std::string(stub.GetDataVersionGuid(length), 16));
        EXPECT_EQ(StubType::NOT_RESOLVED, stub.GetStubType());
        EXPECT_EQ(0u, stub.GetFlags());
    }
    // Only versions 1 and 2 got records; the second call for version 1 added none.
    EXPECT_EQ(2u, Count(m_view.GetStubTable()));

    Indexing::IdxItem bare;
    // An item without metadata is a general failure and a null item is an invalid argument;
    // neither adds a record.
    EXPECT_EQ(kGeneralFailure, m_view.AddStubdata(10, &bare).GetErrNo());
    EXPECT_EQ(kInvalidArgument, m_view.AddStubdata(10, nullptr).GetErrNo());
    EXPECT_EQ(2u, Count(m_view.GetStubTable()));
}

// A metadata record is written once, rewritten only when its bytes change,
// and its keys are fed every time.
TEST_F(FSViewSideDataTest, MetadataRecord) {
    // Creation-time keys are day numbers: a creation time of 10 * 86400 seconds stores key 10.
    constexpr uint64_t kDay = 86400;
    PrefixNumKeySearchAccelerator& keys = Cache().GetPrefixNumKeyAccelerator();
    auto created = [&](uint64_t day) {
        ResultSet ids;
        EXPECT_FALSE(keys.Search(KEY_PREFIX::CREATE_TIME, day, ids).IsError());
        return ids.IsPresent(7);
    };
    auto stored = [&]() {
        IdxMetadata::IdxMetaData m;
        EXPECT_FALSE(m_view.GetMetaDataVal(7, m).IsError());
        return m.owner().owner_and_times().creation_time();
    };
    auto add = [&](uint64_t creation) {
        Indexing::IdxItem item;
        item.mutable_metadata()->mutable_owner()->mutable_owner_and_times()->set_creation_time(
            static_cast<int64_t>(creation));
        CKoError err = m_view.AddMetadata(7, &item);
        EXPECT_FALSE(err.IsError()) << err.AsString();
    };

    add(10 * kDay);
    EXPECT_EQ(10 * kDay, static_cast<uint64_t>(stored()));
    EXPECT_TRUE(created(10));

    // The same bytes again: no write, but the keys are fed again (emptied
    // here first to see it).
    ASSERT_FALSE(keys.Flush().IsError());
    // Re-creating the flushed accelerator leaves it empty, so the next check can see whether
    // AddMetadata feeds the key again.
    ASSERT_FALSE(keys.ReCreate(FSViewCache::AcceleratorDirectory(ViewPath())).IsError());
    ASSERT_FALSE(created(10));
    // An unchanged commit generation after the second add shows the identical bytes were not
    // written again.
    const uint64_t generation = m_view.GetMetaDataTable().GetCommitGeneration();
    add(10 * kDay);
    EXPECT_EQ(generation, m_view.GetMetaDataTable().GetCommitGeneration());
    EXPECT_TRUE(created(10));

    // Other bytes replace the record.
    add(12 * kDay);
    EXPECT_EQ(12 * kDay, static_cast<uint64_t>(stored()));
    EXPECT_TRUE(created(12));
    // The new bytes replaced version 7's record rather than adding a second one.
    EXPECT_EQ(1u, Count(m_view.GetMetaDataTable()));

    // No metadata in the item: nothing written.
    Indexing::IdxItem bare;
    // An item with no metadata succeeds without writing anything.
    EXPECT_FALSE(m_view.AddMetadata(8, &bare).IsError());
    EXPECT_EQ(1u, Count(m_view.GetMetaDataTable()));
    EXPECT_EQ(kInvalidArgument, m_view.AddMetadata(8, nullptr).GetErrNo());
}

// The same location twice gives one record and feeds "image" once.
TEST_F(FSViewSideDataTest, Locations) {
    // The image accelerator maps an archive file id to the versions that have a copy in it.
    AfileSearchAccelerator& image = Cache().GetArchiveFileAccelerator();
    auto inImage = [&](uint32_t afileId, uint64_t versionId) {
        ResultSet ids;
        EXPECT_FALSE(image.Search(static_cast<uint64_t>(afileId), ids).IsError());
        return ids.IsPresent(versionId);
    };
    // Flags 4, archive file 2, offset 30 and version 5; the flags are read back below.
    ASSERT_FALSE(m_view.AddLocationForVersion(4, AfileOf(2), 30, 5).IsError());
    EXPECT_TRUE(inImage(AfileOf(2), 5));
    ASSERT_FALSE(image.Flush().IsError());
    ASSERT_FALSE(image.ReCreate(FSViewCache::AcceleratorDirectory(ViewPath())).IsError());
    // After the accelerator is emptied, the same location is neither stored again nor fed again,
    // so the count stays at one.
    ASSERT_FALSE(m_view.AddLocationForVersion(4, AfileOf(2), 30, 5).IsError());
    EXPECT_FALSE(inImage(AfileOf(2), 5));
    EXPECT_EQ(1u, Count(m_view.GetLocationTable()));

    // Another offset is another copy.
    ASSERT_FALSE(m_view.AddLocationForVersion(0, AfileOf(2), 31, 5).IsError());
    EXPECT_TRUE(inImage(AfileOf(2), 5));
    EXPECT_EQ(2u, Count(m_view.GetLocationTable()));
    LocationTableCursor loc = m_view.GetLocationTable().SearchByVersionAfileOffset(5, AfileOf(2), 30, TTableEqual);
    ASSERT_TRUE(loc.IsOK());
    // The first record keeps flags 4; the second add did not change it.
    EXPECT_EQ(4u, loc.GetFlags());
}

// A stub's data location, by version id or by version GUID text.
TEST_F(FSViewSideDataTest, DataLocationOfStub) {
    const std::string stub = GuidText('c');
    // Version 5 is a stub whose GUID the text cases refer to. Upper-case digits match it because
    // the text is compared as bytes.
    PutVersion(5, stub, AfileOf(1), 0, Bit(Indexing::FSITEM_STUB));
    struct Case {
        const char* name;
        bool byId;  // else by `guid`
        std::string guid;
        uint64_t offset;
        int code;
    };
    const std::vector<Case> cases = {
        {"by id", true, "", 10, 0},
        {"by GUID", false, stub, 11, 0},
        {"by GUID with \"mirn_\"", false, "mirn_" + stub, 12, 0},
        {"upper-case digits", false, std::string(32, 'C'), 13, 0},
        {"no version has the GUID", false, GuidText('6'), 14, kNotFound},
        {"GUID with hyphens", false, "cccccccc-cccc-cccc-cccc-cccccccccccc", 15, kInvalidArgument},
        {"empty text", false, "", 16, kInvalidArgument},
        {"33 digits", false, stub + "c", 17, kInvalidArgument},
    };
    // Counts the cases that stored a record, so the final total shows the failing cases added
    // nothing.
    uint64_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // uint64_t{5} selects the overload that takes a version id; the other call passes GUID
        // text.
        CKoError err = c.byId ? m_view.AddDataLocationForStubVersion(AfileOf(2), c.offset, uint64_t{5})
                              : m_view.AddDataLocationForStubVersion(AfileOf(2), c.offset, c.guid);
        EXPECT_EQ(c.code, err.IsError() ? err.GetErrNo() : 0) << err.AsString();
        LocationTableCursor loc =
            m_view.GetLocationTable().SearchByVersionAfileOffset(5, AfileOf(2), c.offset, TTableEqual);
        // Success means a record at this offset flagged as stub data, and failure means no record.
        EXPECT_EQ(c.code == 0, loc.IsOK());
        if (loc.IsOK()) {
            EXPECT_EQ(Bit(LocationFlag::STUB_DATA), loc.GetFlags());
            ++expected;
        }
    }
    EXPECT_EQ(expected, Count(m_view.GetLocationTable()));
}

// Stub resolution over a data version D with two stubs, and a third stub of
// a GUID no version carries.
class FSViewStubResolutionTest : public FSViewSideDataTest {
public:
    // Version 10 holds data with the HAS_LOCATIONS flag and two location copies, one with flags 0
    // and one with flags 4. Stubs 20 and 21 refer to it and stub 22 to a GUID no version carries.
    // Stub 20 also has a flag-0 location that must not count as stub data.
    void SetUp() override {
        FSViewSideDataTest::SetUp();
        PutVersion(10, m_data, AfileOf(1), 5, 0, Bit(VersionIdxFlag::HAS_LOCATIONS));
        AddLocation(m_view, 10, AfileOf(3), 0, 9);
        AddLocation(m_view, 10, AfileOf(2), 4, 7);  // any flags: a copy of the data
        PutVersion(20, GuidText('2'), AfileOf(1), 1, Bit(Indexing::FSITEM_STUB));
        PutVersion(21, GuidText('3'), AfileOf(1), 2, Bit(Indexing::FSITEM_STUB));
        PutVersion(22, GuidText('4'), AfileOf(1), 3, Bit(Indexing::FSITEM_STUB));
        // Stub 21 is stored before stub 20, so the expected copy order comes from version ids, not
        // from insertion order.
        PutStub(21, m_data, 5);
        PutStub(20, m_data, 5);
        PutStub(22, m_absent, 5);
        AddLocation(m_view, 20, AfileOf(2), 1, 100);
        AddLocation(m_view, 20, AfileOf(1), 0, 50);  // not stub data
        AddLocation(m_view, 20, AfileOf(1), 1, 60);
        AddLocation(m_view, 21, AfileOf(3), 1, 3);
        AddLocation(m_view, 22, AfileOf(1), 1, 8);
    }
    // Reads the stub types of versions 20, 21 and 22, in that order.
    std::vector<uint16_t> StubTypes() {
        std::vector<uint16_t> types;
        for (uint64_t id : {20, 21, 22}) {
            StubTableCursor s = m_view.GetStubTable().SearchByVersionId(id, TTableEqual);
            EXPECT_TRUE(s.IsOK());
            types.push_back(s.GetStubType());
        }
        return types;
    }

    const std::string m_data = GuidText('a');
    const std::string m_absent = GuidText('b');
};

TEST_F(FSViewStubResolutionTest, CopiesOfADataVersion) {
    using Copies = std::vector<TAfileOffsetHolder>;
    Copies copies;
    VersionTableCursor cursor;
    // For the data GUID this lists stub 20's two stub-data copies and stub 21's copy, then the
    // data version's own copy (5) and its two location copies. The flag-0 location of stub 20 at
    // 50 is left out.
    ASSERT_FALSE(m_view.findRecordForResolve(GuidBytes(m_data).data(), cursor, copies).IsError());
    // Stubs by version id, each ascending; then the data version's own copy
    // and its location records.
    const Copies expected = {{AfileOf(1), 60}, {AfileOf(2), 100}, {AfileOf(3), 3},
                             {AfileOf(1), 5},  {AfileOf(2), 7},   {AfileOf(3), 9}};
    EXPECT_EQ(expected, copies);
    ASSERT_TRUE(cursor.IsOK());
    EXPECT_EQ(10u, cursor.GetVersionId());

    // Without the location bit only the version's own copy counts.
    cursor.SetIdxFlags(0);
    ASSERT_EQ(0, cursor.UpdateRecord());
    copies.clear();
    ASSERT_FALSE(m_view.findRecordForResolve(GuidBytes(m_data).data(), cursor, copies).IsError());
    const Copies ownOnly = {{AfileOf(1), 60}, {AfileOf(2), 100}, {AfileOf(3), 3}, {AfileOf(1), 5}};
    EXPECT_EQ(ownOnly, copies);

    // No version carries the GUID: success, the cursor on nothing, and the
    // stubs' copies still listed.
    copies.assign({{1, 1}});
    ASSERT_FALSE(m_view.findRecordForResolve(GuidBytes(m_absent).data(), cursor, copies).IsError());
    EXPECT_FALSE(cursor.IsOK());
    // Stub 22's copy at offset 8 is listed although no version carries its GUID.
    EXPECT_EQ((Copies{{1, 1}, {AfileOf(1), 8}}), copies);

    // Nobody refers to it and nothing carries it.
    copies.clear();
    ASSERT_FALSE(m_view.findRecordForResolve(GuidBytes(GuidText('c')).data(), cursor, copies).IsError());
    EXPECT_FALSE(cursor.IsOK());
    EXPECT_TRUE(copies.empty());

    // One stub's own copies, appended.
    copies.assign({{1, 1}});
    ASSERT_FALSE(m_view.getExistingDataRecordsForStub(20, copies).IsError());
    EXPECT_EQ((Copies{{1, 1}, {AfileOf(1), 60}, {AfileOf(2), 100}}), copies);
    // Version 10 has no stub-data locations, so nothing is appended to the three copies.
    ASSERT_FALSE(m_view.getExistingDataRecordsForStub(10, copies).IsError());  // no stub data
    EXPECT_EQ(3u, copies.size());
}

// Every stub of the given GUID is reset to type 0, while other stubs keep type 5. A GUID with no
// stubs changes nothing and still succeeds.
TEST_F(FSViewStubResolutionTest, MarkStubsNotResolved) {
    ASSERT_FALSE(m_view.MarkAllStubsAsNotResolvedForGUID(GuidBytes(m_data).data(), m_data, "/d").IsError());
    EXPECT_EQ((std::vector<uint16_t>{0, 0, 5}), StubTypes());
    ASSERT_FALSE(m_view.MarkAllStubsAsNotResolvedForGUID(GuidBytes(GuidText('c')).data(), "", "").IsError());
    EXPECT_EQ((std::vector<uint16_t>{0, 0, 5}), StubTypes());
    ASSERT_FALSE(m_view.MarkAllStubsAsNotResolvedForGUID(GuidBytes(m_absent).data(), m_absent, "/x").IsError());
    EXPECT_EQ((std::vector<uint16_t>{0, 0, 0}), StubTypes());
}

// AddFSExtent turns the extent's archive file number into an archive file id through the job's
// realm set. Number 200 becomes AfileOf(2) and 100 becomes AfileOf(1). It stores only the low 16
// bits of the flags, so 0x12345 becomes 0x2345. An unknown number gives kInvalidArgument and
// stores nothing.
TEST_F(FSViewSideDataTest, Extents) {
    struct Case {
        const char* name;
        int64_t afileNumber;
        uint32_t flags;
        int code;
        uint32_t afileId;
        uint16_t flagsStored;
    };
    const std::vector<Case> cases = {
        {"archive file of image 2", 200, 0x3, 0, AfileOf(2), 0x3},
        {"flags keep their low 16 bits", 100, 0x12345, 0, AfileOf(1), 0x2345},
        {"archive file number unknown", 900, 0, kInvalidArgument, 0, 0},
    };
    // Each case gets its own version (41 to 43), so the lookup by version and backup time finds
    // only that case's extent.
    uint64_t version = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++version;
        Indexing::FSExtentItem extent;
        extent.set_extent_id(0xFFFFFFF0u);
        extent.set_afile_number(c.afileNumber);
        extent.set_offset(4096);
        extent.set_backup_time(1700000123);
        extent.set_extent_flags(c.flags);
        CKoError err = m_view.AddFSExtent(extent, 3, version);
        EXPECT_EQ(c.code, err.IsError() ? err.GetErrNo() : 0) << err.AsString();
        FSExtentTableCursor e = Extents().SearchByVersionIdBackupTime(version, 1700000123, TTableEqual);
        ASSERT_EQ(c.code == 0, e.IsOK());
        if (!e.IsOK()) continue;
        EXPECT_EQ(c.afileId, e.GetAfileId());
        EXPECT_EQ(c.flagsStored, e.GetFlags());
        EXPECT_EQ(0xFFFFFFF0u, e.GetExtentId());
        EXPECT_EQ(4096u, e.GetOffset());
    }
    EXPECT_EQ(2u, Count(Extents()));

    // The archive file cannot be resolved without the job's realm set.
    m_view.SetJobInfo(nullptr);
    Indexing::FSExtentItem extent;
    extent.set_afile_number(100);
    // The failed call adds no record, so the table still holds the two extents from the table of
    // cases.
    EXPECT_EQ(kInvalidArgument, m_view.AddFSExtent(extent, 3, 60).GetErrNo());
    EXPECT_EQ(2u, Count(Extents()));
}

}  // namespace
}  // namespace I2::Test
