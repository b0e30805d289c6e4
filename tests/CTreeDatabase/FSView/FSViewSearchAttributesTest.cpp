// FSViewSearch: the archive-file, item-flag, classification, mount-point,
// owner and access terms, before and after a flush, and how they fail.
#include <gtest/gtest.h>

#include <string>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"

#include "CTreeDatabase/FSView/FSViewSearchRowsTestUtil.h"

namespace I2 {
namespace {

using namespace I2::Test;

using FSViewSearchAttributesTest = FSViewSearchRowsFixture;

// Item-flag bits handed to Add through .flags. The tests below pair each with its term:
// kExtentsBit with hasExtent, kFailedBit with failed, kBlockMetadataBit with bl_metadata_file and
// kMountPointBit with mountpoint. The shifts are on 1u so that bit 31 stays an unsigned value.
constexpr uint32_t kExtentsBit = 1u << 28;
constexpr uint32_t kFailedBit = 1u << 10;
constexpr uint32_t kBlockMetadataBit = 1u << 31;
constexpr uint32_t kMountPointBit = 1u << 1;

// Metadata with only the owner's user and group names set, read by the username and groupname
// terms.
IdxMetadata::IdxMetaData Owned(const std::string& user, const std::string& group) {
    IdxMetadata::IdxMetaData m;
    auto* owner = m.mutable_owner()->mutable_owner_and_times();
    owner->set_user_name(user);
    owner->set_group_name(group);
    return m;
}

// Metadata with only a security descriptor text, read by acl_check. The tests show an A<...> part
// granting its trustee and a D<...> part denying one.
IdxMetadata::IdxMetaData Secured(const std::string& descriptor) {
    IdxMetadata::IdxMetaData m;
    m.mutable_security()->set_descriptor_text(descriptor);
    return m;
}

// Metadata with only the mime classification set. The tests show it matched on its low 32 bits, so
// -5 and 4294967291 (2^32 - 5) find the same item.
IdxMetadata::IdxMetaData Classified(int64_t classification) {
    IdxMetadata::IdxMetaData m;
    m.mutable_classification()->set_mime_classification(classification);
    return m;
}

// afile matches archive-file ids. archivefile matches archive-file numbers, looked up in the realm
// set chosen by setRealmsetNumber. Under set 7, number 100 resolves to archive file 11 and so
// finds in11 and both folders. Under set 8 it resolves to archive file 30 and finds only in30.
TEST_F(FSViewSearchAttributesTest, ArchiveFilesByIdAndByNumberInTheRealmSet) {
    // Archive file 30 has number 100 like archive file 11, in realm set 8.
    AddArchiveFile(30, 64, 0, 100, 8);
    // Add returns the id that Ids reports for the new item. Each of these items lies in exactly
    // one archive file.
    const uint64_t in11 = Add({.afileId = 11});
    const uint64_t in12 = Add({.afileId = 12});
    const uint64_t in13 = Add({.afileId = 13});
    const uint64_t in30 = Add({.afileId = 30});
    const std::set<uint64_t> folders{1, 2};  // "/" and "/d" were filed in archive file 11
    // The expected answer for number 100 under realm set 7: every item filed in archive file 11.
    std::set<uint64_t> all11 = folders;
    all11.insert(in11);
    FOR_BOTH_STATES({
        EXPECT_EQ((std::set<uint64_t>{in12, in13}), Ids("afile:{12,13}"));
        EXPECT_EQ(std::set<uint64_t>{in30}, Ids("afile:30"));
        m_search.setRealmsetNumber(7);
        EXPECT_EQ(all11, Ids("archivefile:{100}"));
        EXPECT_EQ((std::set<uint64_t>{in12, in13}), Ids("archivefile:{200,300,999}"));
        m_search.setRealmsetNumber(8);
        EXPECT_EQ(std::set<uint64_t>{in30}, Ids("archivefile:{100}"));
        EXPECT_TRUE(Ids("archivefile:{200}").empty());
        EXPECT_EQ((std::set<uint64_t>{in12, in30}), Ids("afile:12 OR archivefile:{100}"));
    })
    ExpectMessages({
        {"afile:[1 TO 2]", "Invalid value for 'afile' token"},
        {"afile:4294967296", "Invalid numeric value4294967296"},
        {"archivefile:100", "Invalid value for 'afile number' token"},
        {"archivefile:[1 TO 2]", "Invalid value for 'afile number' token"},
        // Garbage was read as number 0 and a negative number wrapped.
        {"archivefile:{100,abc}", "Invalid numeric valueabc"},
        {"archivefile:{-1}", "Invalid numeric value-1"},
    });
}

// hasExtent, failed and bl_metadata_file take image numbers. An item matches only when its bit is
// set and its image is listed. extents9 carries two bits, so it answers both hasExtent:9 and
// failed:9. mountpoint ignores its value: a plain word, a set and a range all find the one flagged
// item.
TEST_F(FSViewSearchAttributesTest, ItemFlagsPerJobClassificationAndMountPoints) {
    const uint64_t extents7 = Add({.flags = kExtentsBit, .image = 7});
    const uint64_t extents8 = Add({.flags = kExtentsBit, .image = 8});
    const uint64_t extents9 = Add({.flags = kExtentsBit | kFailedBit, .image = 9});
    const uint64_t failed2 = Add({.flags = kFailedBit, .image = 2});
    const uint64_t blockMeta5 = Add({.flags = kBlockMetadataBit, .image = 5});
    const uint64_t mount = Add({.flags = kMountPointBit});
    // -1 is all ones in 32 bits, so it also answers 4294967295. INT32_MIN answers both -2147483648
    // and 2147483648. Values below INT32_MIN or at 2^32 and above are rejected with the messages
    // checked below.
    const uint64_t negative = AddWithMetadata(Classified(-5));
    const uint64_t positive = AddWithMetadata(Classified(7));
    const uint64_t allOnes = AddWithMetadata(Classified(-1));
    const uint64_t top = AddWithMetadata(Classified(INT32_MIN));
    FOR_BOTH_STATES({
        EXPECT_EQ((std::set<uint64_t>{extents7, extents9}), Ids("hasExtent:{7,9}"));
        EXPECT_EQ(std::set<uint64_t>{extents8}, Ids("hasExtent:8"));
        EXPECT_EQ((std::set<uint64_t>{failed2, extents9}), Ids("failed:{2,9}"));
        EXPECT_EQ(std::set<uint64_t>{blockMeta5}, Ids("bl_metadata_file:5"));
        EXPECT_TRUE(Ids("bl_metadata_file:{7,8}").empty());
        for (const char* query : {"mountpoint:x", "mountpoint:{a,b}", "mountpoint:[1 TO 2]"})
            EXPECT_EQ(std::set<uint64_t>{mount}, Ids(query)) << query;
        EXPECT_EQ(std::set<uint64_t>{negative}, Ids("mimeclassification:-5"));
        EXPECT_EQ(std::set<uint64_t>{negative}, Ids("mimeclassification:4294967291"));
        EXPECT_EQ((std::set<uint64_t>{positive, allOnes}), Ids("mimeclassification:{7,-1}"));
        EXPECT_EQ(std::set<uint64_t>{allOnes}, Ids("mimeclassification:4294967295"));
        EXPECT_EQ(std::set<uint64_t>{top}, Ids("mimeclassification:-2147483648"));
        EXPECT_EQ(std::set<uint64_t>{top}, Ids("mimeclassification:2147483648"));
        EXPECT_TRUE(Ids("mimeclassification:8").empty());
    })
    ExpectMessages({
        {"failed:2", "Invalid value for 'failed object' token"},
        {"failed:[1 TO 2]", "Invalid value for 'failed object' token"},
        {"hasExtent:[1 TO 2]", "Invalid value for 'hasExtent' token"},
        {"bl_metadata_file:[1 TO 2]", "Invalid value for 'bl_metadata_file' token"},
        {"mimeclassification:[1 TO 2]", "Invalid value for 'mimeclassification' token"},
        {"hasExtent:{7,x}", "Invalid numeric valuex"},
        {"mimeclassification:-2147483649", "Invalid numeric value-2147483649"},
        {"mimeclassification:4294967296", "Invalid numeric value4294967296"},
        {"mimeclassification:-", "Invalid numeric value-"},
        {"mimeclassification:-+5", "Invalid numeric value-+5"},
    });
}

// Owner names are compared without case, both whole and as * or ? patterns. "Al*" catches ALICE
// and alfred, while "a?f*" catches only alfred. In the last query, each AND_NOTIN removes one more
// owner: bob through his group Alpha, then alfred.
TEST_F(FSViewSearchAttributesTest, OwnersByNameOrPatternIgnoringCase) {
    const uint64_t alice = AddWithMetadata(Owned("ALICE", "staff"));
    const uint64_t alfred = AddWithMetadata(Owned("alfred", "staff"));
    const uint64_t bob = AddWithMetadata(Owned("bob", "Alpha"));
    FOR_BOTH_STATES({
        EXPECT_EQ((std::set<uint64_t>{alice, alfred}), Ids("username:Al*"));
        EXPECT_EQ(std::set<uint64_t>{alice}, Ids("username:alice"));
        EXPECT_TRUE(Ids("username:carol").empty());
        EXPECT_TRUE(Ids("username:zz*").empty());
        EXPECT_EQ(std::set<uint64_t>{bob}, Ids("groupname:al*"));
        EXPECT_EQ((std::set<uint64_t>{alice, alfred}), Ids("groupname:STAFF"));
        EXPECT_EQ(std::set<uint64_t>{alfred}, Ids("username:a?f*"));
        EXPECT_EQ(std::set<uint64_t>{alice}, Ids("ext:txt AND_NOTIN groupname:alpha AND_NOTIN username:alfred"));
    })
    EXPECT_EQ("Invalid value for 'username' token", Thrown("groupname:{a,b}"));
    // Sets and ranges are refused for both owner terms, and the message names 'username' even for
    // a groupname query.
    EXPECT_EQ("Invalid value for 'username' token", Thrown("username:[a TO b]"));
}

// A listed trustee must be allowed and no listed trustee denied. v2 allows S1 but denies S2, so
// {S1,S2} drops it while S1 alone keeps it. The item that only denies S3 and the item with no
// security are never found.
TEST_F(FSViewSearchAttributesTest, AccessAllowedToATrusteeAndDeniedToNone) {
    const uint64_t v1 = AddWithMetadata(Secured("A<S1|1>"));
    const uint64_t v2 = AddWithMetadata(Secured("A<S1|1>D<S2|1>"));
    const uint64_t v3 = AddWithMetadata(Secured("A<S2|1>"));
    (void)AddWithMetadata(Secured("D<S3|1>"));
    (void)Add({});  // no security information
    FOR_BOTH_STATES({
        EXPECT_EQ((std::set<uint64_t>{v1, v3}), Ids("acl_check:{S1,S2}"));
        EXPECT_EQ((std::set<uint64_t>{v1, v2}), Ids("acl_check:S1"));
        EXPECT_EQ(std::set<uint64_t>{v3}, Ids("acl_check:S2"));
        EXPECT_TRUE(Ids("acl_check:S3").empty());
        // A trustee the dictionary lacks adds nothing and takes nothing away.
        EXPECT_EQ((std::set<uint64_t>{v1, v2}), Ids("acl_check:{S1,Nobody}"));
        EXPECT_TRUE(Ids("acl_check:Nobody").empty());
        // Trustees are compared with case.
        EXPECT_TRUE(Ids("acl_check:s1").empty());
    })
    EXPECT_EQ("Invalid value for 'acl_check' token", Thrown("acl_check:[a TO b]"));
}

// After a flush, each term must throw once the named accelerator is spoilt, rather than return the
// ids it could still read. Each entry gives the accelerator, the query and the expected message.
// Realm set 7 is chosen so that archivefile resolves its number before the damaged search runs.
TEST_F(FSViewSearchAttributesTest, ADamagedAcceleratorFailsTheTermInsteadOfAnsweringPartly) {
    (void)Add({.afileId = 12, .flags = kExtentsBit | kMountPointBit, .image = 7});
    (void)AddWithMetadata(Owned("alice", "staff"));
    (void)AddWithMetadata(Secured("A<S1|1>D<S2|1>"));
    (void)AddWithMetadata(Classified(3));
    Flush();
    m_search.setRealmsetNumber(7);
    ExpectFailuresWhenDamaged({
        {"image", "afile:12", "Unable to do search in afile accelerator"},
        {"image", "archivefile:{200}", "Error while evaluating 'archivefile' token: "},
        {"prefiximageidnumkeyfiletype", "hasExtent:7",
         "Unable to search in  PrefixImageIdNumKeyFileTypeAccelerator: "},
        {"prefiximageidnumkeyfiletype", "failed:{7}", "Unable to search in  PrefixImageIdNumKeyFileTypeAccelerator: "},
        {"prefixnumkeys", "mimeclassification:3", "Unable to search in  PrefixNumKeySearchAccelerator: "},
        {"prefixnumkeys", "mountpoint:x", "Error while evaluating 'mountpoint' token: "},
        {"prefixnumkeys", "username:alice", "Error while evaluating 'username' token: "},
        {"prefixnumkeys", "groupname:st*", "Error while evaluating 'groupname' token: "},
        {"prefixnumkeys", "acl_check:{S1,S2}", "Error while evaluating 'acl_check' token: "},
    });
}

// The denied side alone failing: an answer then would let through versions
// whose denial was not read.
TEST_F(FSViewSearchAttributesTest, AccessCheckFailsWhenItsDeniedSearchFails) {
    // The allowed and denied descriptors go out in two separate flushes, the denied one second.
    const uint64_t allowed = AddWithMetadata(Secured("A<S1|1>"));
    Flush();
    (void)AddWithMetadata(Secured("D<S2|1>"));
    Flush();
    // With nothing damaged, S2's denial removes nothing here, because only the allowed item grants
    // S1 and none grants S2.
    EXPECT_EQ(std::set<uint64_t>{allowed}, Ids("acl_check:{S1,S2}"));
    // The denied key came last: its record is the last of the offsets file
    // (before the footer) and names its block, whose magic is spoilt.
    const std::string dir = ViewPath() + "/Accelerators/prefixnumkeys_";
    const AccelTest::Bytes offsets = AccelTest::ReadAll(dir + "docidoffsets.dat");
    // At least one 24-byte record plus 4 bytes on each side, so the reads below stay inside the
    // file.
    ASSERT_GE(offsets.size(), 4u + 24u + 4u);
    uint64_t block = 0;
    // Bytes 8 to 15 of the last record, read most significant first, give the block's offset in
    // docids.dat. For example, with a 100-byte file the loop reads bytes 80 through 87.
    for (size_t i = offsets.size() - 4 - 24 + 8; i < offsets.size() - 4 - 24 + 16; ++i) block = block << 8 | offsets[i];
    // Overwrites the word at that block's offset, so reading the block fails.
    AccelTest::Patch(dir + "docids.dat", block, AccelTest::Word(0x0BADF00D));
    EXPECT_TRUE(Ids("acl_check:S1").count(allowed));  // the allowed side still reads
    const std::string message = Thrown("acl_check:{S1,S2}");
    // A find result of 0 means the message starts with the acl_check prefix. The whole term fails
    // even though only its denied side reads the spoilt block.
    EXPECT_EQ(0u, message.find("Error while evaluating 'acl_check' token: ")) << message;
}

}  // namespace
}  // namespace I2
