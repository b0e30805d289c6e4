// The view's own bit rules: the version/location flag mapping, the "mirn_"
// GUID prefix and presence tests by presence index.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "platform/idxutil/Md5Text.h"

namespace I2 {
namespace {

constexpr uint32_t Bit(unsigned n) { return 1u << n; }

// Each case maps version flags and index flags to location bits, then maps back. Only version bits
// 10 and 19 survive the round trip, so "all mapped bits" gives location 0x3E (bits 1 to 5) and
// comes back as Bit(10) | Bit(19).
TEST(FSViewFlagsTest, VersionToLocationAndBack) {
    struct Case {
        const char* name;
        uint32_t versionFlags;
        uint16_t idxFlags;
        uint16_t location;        // MapVersionToLocationFlags
        uint32_t versionAgain;    // MapLocationToVersionFlags of that
    };
    const std::vector<Case> cases = {
        {"nothing", 0, 0, 0, 0},
        {"bit 24 goes to location 1 and does not come back", Bit(24), 0, Bit(1), 0},
        {"failed object", Bit(10), 0, Bit(2), Bit(10)},
        {"take-over bit", Bit(19), 0, Bit(3), Bit(19)},
        {"large-file index flag", 0, Bit(8), Bit(4), 0},
        {"extent-metadata index flag", 0, Bit(9), Bit(5), 0},
        {"all mapped bits", Bit(24) | Bit(10) | Bit(19), Bit(8) | Bit(9), 0x3E, Bit(10) | Bit(19)},
        {"unmapped bits stay out", 0xFFFFFFFFu & ~(Bit(24) | Bit(10) | Bit(19)),
         static_cast<uint16_t>(0xFFFF & ~(Bit(8) | Bit(9))), 0, 0},
    };
    // The name streamed into each expectation shows which case failed, since the cases share one
    // test.
    for (const Case& c : cases) {
        const uint16_t location = MapVersionToLocationFlags(c.versionFlags, c.idxFlags);
        EXPECT_EQ(c.location, location) << c.name;
        EXPECT_EQ(c.versionAgain, MapLocationToVersionFlags(location)) << c.name;
    }
    // Location bits 0 (stub data), 1 and 4 to 15 decide no version bit.
    EXPECT_EQ(0u, MapLocationToVersionFlags(0xFFFF & ~(Bit(2) | Bit(3))));
    // The mask of version bits that location flags can restore holds just the two round-trip bits.
    EXPECT_EQ(Bit(10) | Bit(19), LOCATION_MAPPED_VERSION_FLAGS);
    // The call takes one argument, so the index flags have a default, and it compiles inside a
    // static_assert.
    static_assert(MapVersionToLocationFlags(Bit(10)) == Bit(2), "usable in constant expressions");
}

TEST(FSViewFlagsTest, MirnPrefixNamesTheSameVersion) {
    const std::string digits = "0123456789abcdef0123456789ABCDEF";
    std::string plain = digits;
    std::string prefixed = "mirn_" + digits;
    uint32_t plainFlags = Bit(0);
    uint32_t prefixedFlags = Bit(0);
    // StripMirnPrefix returns whether it removed a leading "mirn_". When it does, it ORs
    // FSITEM_MIRN_GUID into the flags and keeps the bits already set, as Bit(0) shows.
    EXPECT_FALSE(StripMirnPrefix(plain, plainFlags));
    EXPECT_TRUE(StripMirnPrefix(prefixed, prefixedFlags));
    std::array<char, 16> a{}, b{};
    // Upper and lower case hex digits must parse, and both texts must give the same 16 bytes once
    // the prefix is gone.
    ASSERT_TRUE(Utils::md5_str_to_bytes(plain, a.data()));
    ASSERT_TRUE(Utils::md5_str_to_bytes(prefixed, b.data()));
    EXPECT_EQ(a, b);
    EXPECT_EQ(Bit(0), plainFlags);
    EXPECT_EQ(Bit(0) | Bit(Indexing::FSITEM_MIRN_GUID), prefixedFlags);

    // Only a leading prefix is removed.
    for (std::string text : {"xmirn_" + digits, digits + "mirn_", std::string("MIRN_") + digits}) {
        const std::string before = text;
        uint32_t flags = 0;
        EXPECT_FALSE(StripMirnPrefix(text, flags)) << before;
        EXPECT_EQ(before, text);
        EXPECT_EQ(0u, flags);
    }
    // A bare prefix strips to an empty string, through the overload that takes no flags.
    std::string bare = "mirn_";
    EXPECT_TRUE(StripMirnPrefix(bare));
    EXPECT_EQ("", bare);
}

TEST(FSViewFlagsTest, PresenceByIndexAndReadByNumber) {
    Indexing::FSItem item;
    item.set_version_guid("mirn_0123");
    item.set_path("/a");
    EXPECT_TRUE(IsPresent(item, FSItemPresence::VERSION_GUID));  // index 17
    EXPECT_FALSE(IsPresent(item, FSItemPresence::LINK_INFO));
    // For the path field, the presence index and the field number are the same value, so either
    // one can be passed.
    EXPECT_TRUE(IsPresent(item, Indexing::FSItem::kPathFieldNumber));  // index and number agree
    std::string read;
    // GetString and GetInt64 read a field by its field number, not by its presence index.
    ASSERT_FALSE(GetString(item, Indexing::FSItem::kVersionGuidFieldNumber, read).IsError());
    EXPECT_EQ("mirn_0123", read);

    // An index that is another field's number: index 10 is the deleting job
    // (field 25), while field 10, the deletion time, has index 4.
    IdxMetadata::StubAndDeletionInfo stub;
    stub.set_deletion_time(77);
    EXPECT_TRUE(IsPresent(stub, StubAndDeletionPresence::DELETION_TIME));
    EXPECT_FALSE(IsPresent(stub, StubAndDeletionPresence::DELETING_JOB_ID));
    // A field that was never set reads as absent until its setter runs.
    EXPECT_FALSE(IsPresent(stub, StubAndDeletionPresence::DELETED_IN_JOB));
    stub.set_deleted_in_job(true);
    EXPECT_TRUE(IsPresent(stub, StubAndDeletionPresence::DELETED_IN_JOB));
    int64_t time = 0;
    ASSERT_FALSE(GetInt64(stub, IdxMetadata::StubAndDeletionInfo::kDeletionTimeFieldNumber, time).IsError());
    EXPECT_EQ(77, time);
}

}  // namespace
}  // namespace I2
