#pragma once
// The file-system view's own bits and the rules that move bits between its
// records, beside those the host defines: the item and version flag bits are
// Indexing::FSItemFlag (platform/msg/Indexing.proto) and the archive-file and
// image bits are in CommonView/CommonViewFlags.h. Every value here is part of
// the stored format.
//
// Bits are given as bit numbers, as FSItemFlag gives them (bit n is
// 1 << n; Utils::TestBit and friends take the number).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/msg/IdxMetadata.pb.h"
#include "platform/msg/Indexing.pb.h"
#include "platform/msg/XRMessageBase.h"

namespace I2 {

// ---- Version record IdxFlags (16 bits) ----
namespace VersionIdxFlag {
inline constexpr uint16_t HAS_LOCATIONS = 1;      // the version has location records
inline constexpr uint16_t SYMLINK_HANDLED = 2;    // symbolic link handled by link handling
inline constexpr uint16_t INGEST_SWITCH = 3;      // the first switch of version ingestion was set
inline constexpr uint16_t HAS_METADATA = 4;       // the version has a metadata record
inline constexpr uint16_t FAKE_FOLDER = 5;        // placeholder of a folder the job did not report
inline constexpr uint16_t FAKE_STUB_DATA = 6;     // placeholder data version of a stub
inline constexpr uint16_t DUPLICATE_MARK = 7;     // tested by the duplicate policy, cleared by the version shift
inline constexpr uint16_t LARGE_FILE = 8;         // extent version; with ModTime 0 a fake container file
inline constexpr uint16_t EXTENT_METADATA = 9;    // extents whose metadata sub-message 50 field 6 is not 0
inline constexpr uint16_t ITEM_STATE = 10;        // metadata sub-message 37 holds the value 1 or 5
inline constexpr uint16_t EXTENT_MARKER = 11;     // metadata sub-message 17 has its marker field
}  // namespace VersionIdxFlag

// ---- Location record Flags (16 bits) ----
namespace LocationFlag {
inline constexpr uint16_t STUB_DATA = 0;          // the location holds the data of a stub version
inline constexpr uint16_t LOCATION_MARK = 1;      // from version Flags bit 24
inline constexpr uint16_t FAILED_OBJECT = 2;      // from version Flags bit 10
inline constexpr uint16_t TAKEOVER_LOCATION = 3;  // from version Flags bit 19
inline constexpr uint16_t LARGE_FILE = 4;         // from version IdxFlags bit 8
inline constexpr uint16_t EXTENT_METADATA = 5;    // from version IdxFlags bit 9
}  // namespace LocationFlag

// ---- Stub record StubType ----
namespace StubType {
inline constexpr uint16_t NOT_RESOLVED = 0;  // written by ingestion and by stub resolution
}  // namespace StubType

// ---- Moving flags between a version and a location ----
//
// When a stored copy of a version moves into the location table, its location
// record takes version Flags bits 24, 10, 19 as location bits 1, 2, 3 and
// IdxFlags bits 8, 9 as location bits 4, 5. Going back, only location bits 2
// and 3 become version bits 10 and 19 again; location bit 1 is not mapped back.
// These two functions are the only place that spells the pairs out.

// The location bits that the version's bits set (nothing else is set).
constexpr uint16_t MapVersionToLocationFlags(uint32_t versionFlags, uint16_t versionIdxFlags = 0) {
    struct Pair {
        uint32_t from;
        uint16_t to;
    };
    constexpr Pair fromFlags[] = {{Indexing::FSITEM_LOCATION_MARK, LocationFlag::LOCATION_MARK},
                                  {Indexing::FSITEM_FAILED_OBJECT, LocationFlag::FAILED_OBJECT},
                                  {Indexing::FSITEM_TAKEOVER_LOCATION, LocationFlag::TAKEOVER_LOCATION}};
    constexpr Pair fromIdxFlags[] = {{VersionIdxFlag::LARGE_FILE, LocationFlag::LARGE_FILE},
                                     {VersionIdxFlag::EXTENT_METADATA, LocationFlag::EXTENT_METADATA}};
    uint16_t location = 0;
    for (const Pair& p : fromFlags)
        if ((versionFlags >> p.from) & 1u) location = static_cast<uint16_t>(location | (1u << p.to));
    for (const Pair& p : fromIdxFlags)
        if ((versionIdxFlags >> p.from) & 1u) location = static_cast<uint16_t>(location | (1u << p.to));
    return location;
}

// The version Flags bits that MapLocationToVersionFlags decides.
inline constexpr uint32_t LOCATION_MAPPED_VERSION_FLAGS =
    (1u << Indexing::FSITEM_FAILED_OBJECT) | (1u << Indexing::FSITEM_TAKEOVER_LOCATION);

// Those of LOCATION_MAPPED_VERSION_FLAGS that the location's bits set; a
// caller replaces exactly those bits of the version's Flags with the answer.
constexpr uint32_t MapLocationToVersionFlags(uint32_t locationFlags) {
    uint32_t version = 0;
    if ((locationFlags >> LocationFlag::FAILED_OBJECT) & 1u) version |= 1u << Indexing::FSITEM_FAILED_OBJECT;
    if ((locationFlags >> LocationFlag::TAKEOVER_LOCATION) & 1u) version |= 1u << Indexing::FSITEM_TAKEOVER_LOCATION;
    return version;
}

// ---- Placeholder versions ----
//
// A version the view writes for an item its job did not send: a folder's
// placeholder (IdxFlags bit 5), or an extent container file's (IdxFlags bit
// 8 with modification time 0, which the real item's arrival replaces). Its
// writer files it under its parent folder, and a container file under its
// file type, and nothing more: its name, times, size and archive file are
// not the item's own. Stub data placeholders (bit 6) are not written here.
constexpr bool IsPlaceholderVersion(uint16_t idxFlags, uint64_t modTime) {
    if ((idxFlags >> VersionIdxFlag::FAKE_FOLDER) & 1u) return true;
    return ((idxFlags >> VersionIdxFlag::LARGE_FILE) & 1u) != 0 && modTime == 0;
}

// ---- Version GUID texts ----
//
// A version GUID text may arrive as "mirn_" followed by the 32 hexadecimal
// digits. It names the same version as the digits alone; an item's flags
// keep that it came so in item flag bit 18.
inline constexpr std::string_view MIRN_GUID_PREFIX = "mirn_";

constexpr bool HasMirnPrefix(std::string_view guidText) {
    return guidText.substr(0, MIRN_GUID_PREFIX.size()) == MIRN_GUID_PREFIX;
}

// Drops a leading "mirn_" (only at the start); true when there was one.
inline bool StripMirnPrefix(std::string& guidText) {
    if (!HasMirnPrefix(guidText)) return false;
    guidText.erase(0, MIRN_GUID_PREFIX.size());
    return true;
}

// The same for an item's own GUID: a dropped prefix sets item flag bit 18.
inline bool StripMirnPrefix(std::string& guidText, uint32_t& itemFlags) {
    if (!StripMirnPrefix(guidText)) return false;
    itemFlags |= 1u << Indexing::FSITEM_MIRN_GUID;
    return true;
}

// ---- Presence of message fields ----
//
// Reads go by field number. A presence test goes by the field's presence
// index, which for most fields is its number; the fields below are the
// exceptions, each with the field that stands for its index in our messages.
namespace FSItemPresence {
inline constexpr int LINK_INFO = 13;
inline constexpr int VERSION_GUID = 17;
}  // namespace FSItemPresence
namespace ItemAttributesPresence {
inline constexpr int SYMLINK_TARGET = 16;
inline constexpr int ORDER_BY_OVERRIDE = 20;
}  // namespace ItemAttributesPresence
namespace OwnerAndTimesPresence {
inline constexpr int GROUP_NAME = 3;
inline constexpr int ACCESS_TIME = 5;
inline constexpr int CREATION_TIME = 6;
}  // namespace OwnerAndTimesPresence
namespace StubAndDeletionPresence {
inline constexpr int DATA_VERSION_GUID = 3;
inline constexpr int DELETION_TIME = 4;
inline constexpr int DELETED_IN_JOB = 7;
inline constexpr int DELETING_JOB_ID = 10;
}  // namespace StubAndDeletionPresence
namespace FSExtentItemPresence {
inline constexpr int CONTAINER_OBJECT_GUID = 7;
inline constexpr int PARENT_OBJECT_GUID = 8;
inline constexpr int CONTAINER_VERSION_GUID = 9;
}  // namespace FSExtentItemPresence
namespace LiveUpdatePresence {
inline constexpr int TAGS = 8;        // of IdxLiveUpdateReq
inline constexpr int TAG_TEXTS = 3;   // of IdxLiveUpdateTag
}  // namespace LiveUpdatePresence

struct PresenceAlias {
    int index;
    int field;
};

// The exceptions of one message type; none for the others.
template <class Message> struct PresenceAliases {
    static constexpr std::array<PresenceAlias, 0> list{};
};
template <> struct PresenceAliases<Indexing::FSItem> {
    static constexpr PresenceAlias list[] = {
        {FSItemPresence::LINK_INFO, Indexing::FSItem::kLinkInfoFieldNumber},
        {FSItemPresence::VERSION_GUID, Indexing::FSItem::kVersionGuidFieldNumber}};
};
template <> struct PresenceAliases<IdxMetadata::ItemAttributes> {
    static constexpr PresenceAlias list[] = {
        {ItemAttributesPresence::SYMLINK_TARGET, IdxMetadata::ItemAttributes::kSymlinkTargetFieldNumber},
        {ItemAttributesPresence::ORDER_BY_OVERRIDE, IdxMetadata::ItemAttributes::kOrderByOverrideFieldNumber}};
};
template <> struct PresenceAliases<IdxMetadata::OwnerAndTimes> {
    static constexpr PresenceAlias list[] = {
        {OwnerAndTimesPresence::GROUP_NAME, IdxMetadata::OwnerAndTimes::kGroupNameFieldNumber},
        {OwnerAndTimesPresence::ACCESS_TIME, IdxMetadata::OwnerAndTimes::kAccessTimeFieldNumber},
        {OwnerAndTimesPresence::CREATION_TIME, IdxMetadata::OwnerAndTimes::kCreationTimeFieldNumber}};
};
template <> struct PresenceAliases<IdxMetadata::StubAndDeletionInfo> {
    static constexpr PresenceAlias list[] = {
        {StubAndDeletionPresence::DATA_VERSION_GUID, IdxMetadata::StubAndDeletionInfo::kDataVersionGuidFieldNumber},
        {StubAndDeletionPresence::DELETION_TIME, IdxMetadata::StubAndDeletionInfo::kDeletionTimeFieldNumber},
        {StubAndDeletionPresence::DELETED_IN_JOB, IdxMetadata::StubAndDeletionInfo::kDeletedInJobFieldNumber},
        {StubAndDeletionPresence::DELETING_JOB_ID, IdxMetadata::StubAndDeletionInfo::kDeletingJobIdFieldNumber}};
};
template <> struct PresenceAliases<Indexing::FSExtentItem> {
    static constexpr PresenceAlias list[] = {
        {FSExtentItemPresence::CONTAINER_OBJECT_GUID, Indexing::FSExtentItem::kContainerObjectGuidFieldNumber},
        {FSExtentItemPresence::PARENT_OBJECT_GUID, Indexing::FSExtentItem::kParentObjectGuidFieldNumber},
        {FSExtentItemPresence::CONTAINER_VERSION_GUID, Indexing::FSExtentItem::kContainerVersionGuidFieldNumber}};
};
template <> struct PresenceAliases<Indexing::IdxLiveUpdateReq> {
    static constexpr PresenceAlias list[] = {{LiveUpdatePresence::TAGS, Indexing::IdxLiveUpdateReq::kTagsFieldNumber}};
};
template <> struct PresenceAliases<Indexing::IdxLiveUpdateTag> {
    static constexpr PresenceAlias list[] = {
        {LiveUpdatePresence::TAG_TEXTS, Indexing::IdxLiveUpdateTag::kTagsFieldNumber}};
};

// A hard link whose link handling is not suppressed: its data is its head's,
// so its size is no part of its folders' sizes, neither when it comes nor
// when it goes or is replaced.
inline bool IsSizeFreeHardLink(uint32_t itemFlags) {
    return ((itemFlags >> Indexing::FSITEM_HARDLINK) & 1u) != 0 &&
           ((itemFlags >> Indexing::FSITEM_LINK_SUPPRESSED) & 1u) == 0;
}

// The field number that stands for a presence index of `Message`.
template <class Message> constexpr int PresenceFieldNumber(int presenceIndex) {
    for (const PresenceAlias& alias : PresenceAliases<Message>::list)
        if (alias.index == presenceIndex) return alias.field;
    return presenceIndex;
}

// The presence test by presence index.
template <class Message> bool IsPresent(const Message& message, int presenceIndex) {
    return IsSet(message, PresenceFieldNumber<Message>(presenceIndex));
}

}  // namespace I2
