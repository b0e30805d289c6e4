/*
 * Tests the message helpers over generated protobuf messages. The cases cover binary and
 * single-line text round trips, field presence after a binary trip, reading from an external
 * buffer, refusal of damaged binary and text input, and getting and setting fields by field
 * number. SampleItem and SampleProps build messages with nested sub-messages, repeated fields,
 * non-UTF-8 and embedded-NUL strings, and negative or high-bit values. ExpectRoundTrips judges
 * each trip by comparing the messages' protobuf encodings.
 */
#include "platform/base/ErrorCodes.h"
#include "platform/msg/XRMessageBase.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/msg/Indexing.pb.h"
#include "platform/msg/IdxMetadata.pb.h"
#include "platform/msg/databrowse.pb.h"

namespace I2 {
namespace {

// An item with nested sub-messages, a list of sub-messages and a list of texts.
Indexing::IdxItem SampleItem() {
    Indexing::IdxItem item;
    Indexing::FSItem* fs = item.mutable_fs_item();
    fs->set_app_size(1234);
    fs->set_flags(0x80000001u);  // bit 31 and the directory bit
    fs->set_path("/home/user/doc \"quoted\" \xff\xfe.txt");  // not UTF-8
    fs->set_version_guid("mirn_0123456789abcdef0123456789ABCDEF");
    IdxMetadata::IdxMetaData* md = item.mutable_metadata();
    md->mutable_owner()->mutable_owner_and_times()->set_user_name("alice");
    // The negative creation time and the 0x80000001 flags check that the sign and bit 31 survive
    // both forms.
    md->mutable_owner()->mutable_owner_and_times()->set_creation_time(-5);
    md->mutable_stub_and_deletion()->set_deleted_in_job(true);
    // Built with an explicit length, because the NUL inside would otherwise end the literal.
    md->mutable_extent_metadata()->set_metadata_text(std::string("bin\0ary", 7));
    return item;
}

Indexing::DbProps SampleProps() {
    Indexing::DbProps props;
    props.set_last_access_time(1700000000);
    for (int v = 0; v < 3; ++v) {
        Indexing::DbView* view = props.add_views();
        // View 0 gets FS_VIEW and no components, while views 1 and 2 get COMMON_VIEW with one and
        // two components, so the nested lists have different lengths.
        view->set_view_type(v == 0 ? Indexing::FS_VIEW : Indexing::COMMON_VIEW);
        view->set_view_id("view" + std::to_string(v));
        for (int c = 0; c < v; ++c) view->add_components()->set_component_id("comp" + std::to_string(c));
    }
    props.mutable_playback_stats()->set_playback_rate(-7);
    props.set_stub_present_status(Indexing::STUB_PRESENCE_PRESENT);
    return props;
}

template <typename M>
void ExpectRoundTrips(const M& original) {
    BinaryBuffer buffer;
    ASSERT_FALSE(SerializeBinary(original, buffer).IsError());
    ASSERT_GT(buffer.getBufferSize(), 0u);
    M fromBinary;
    ASSERT_FALSE(UnserializeBinary(fromBinary, buffer).IsError());
    // Comparing the protobuf encodings of the two messages catches any field that was lost, added
    // or altered.
    EXPECT_EQ(original.SerializeAsString(), fromBinary.SerializeAsString());

    std::string text = SerializeText(original);
    // The text form must fit on one line.
    EXPECT_EQ(std::string::npos, text.find('\n'));
    M fromText;
    CKoError err = UnserializeText(fromText, text);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(original.SerializeAsString(), fromText.SerializeAsString()) << text;
}

TEST(XRMessageBaseTest, NestedAndListFieldsRoundTripInBinaryAndText) {
    ExpectRoundTrips(SampleItem());
    ExpectRoundTrips(SampleProps());

    Indexing::IdxLiveUpdateReq req;
    req.set_kind(Indexing::LIVE_UPDATE_EXTENT_FLAGS);
    Indexing::IdxLiveUpdateExtent* e = req.add_extents();
    // 4000000000 lies above INT32_MAX, so these ids need the full unsigned 32-bit range.
    for (uint32_t id : {1u, 4000000000u, 7u}) e->add_extent_ids(id);
    Indexing::IdxLiveUpdateTag* tag = req.add_tags();
    tag->add_tags("Holiday");
    // An empty string in a list must be kept, not skipped.
    tag->add_tags("");
    ExpectRoundTrips(req);
}

TEST(XRMessageBaseTest, PresenceSurvivesTheBinaryForm) {
    Indexing::IdxItem item = SampleItem();
    BinaryBuffer buffer;
    ASSERT_FALSE(SerializeBinary(item, buffer).IsError());
    Indexing::IdxItem back;
    ASSERT_FALSE(UnserializeBinary(back, buffer).IsError());
    // deleted_in_job was set and deletion_time never was, so presence must come back exactly as it
    // went in.
    EXPECT_TRUE(back.metadata().stub_and_deletion().has_deleted_in_job());
    EXPECT_FALSE(back.metadata().stub_and_deletion().has_deletion_time());
    EXPECT_FALSE(back.has_fs_extent());
    EXPECT_FALSE(back.fs_item().has_link_info());
    EXPECT_EQ(0x80000001u, back.fs_item().flags());
}

TEST(XRMessageBaseTest, ExternalReadBufferIsReadInPlace) {
    std::string bytes = SampleItem().SerializeAsString();
    BinaryBuffer buffer;
    // With true the buffer points at the caller's bytes. With false it keeps its own copy, which
    // is why overwriting bytes afterwards leaves the parse unaffected.
    buffer.SetReadBuffer(bytes.data(), bytes.size(), true);
    EXPECT_EQ(bytes.data(), buffer.getBuffer());
    BinaryBuffer copy;
    copy.SetReadBuffer(bytes.data(), bytes.size(), false);
    EXPECT_NE(bytes.data(), copy.getBuffer());
    bytes.assign(bytes.size(), 'x');  // the copy must not see this
    Indexing::IdxItem item;
    ASSERT_FALSE(UnserializeBinary(item, copy).IsError());
    EXPECT_EQ("alice", item.metadata().owner().owner_and_times().user_name());
}

TEST(XRMessageBaseTest, DamagedBinaryFormIsRefusedAndLeavesTheMessageEmpty) {
    const std::string good = SampleItem().SerializeAsString();
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"cut inside the first sub-message", good.substr(0, 5)},
        {"cut one byte short", good.substr(0, good.size() - 1)},
        {"length beyond the end", std::string("\x0a\x7f\x08\x01", 4)},
        {"huge length", std::string("\x0a\xff\xff\xff\xff\x0f", 6)},
        {"varint of eleven bytes", std::string("\x08") + std::string(10, '\xff') + "\x01"},
        {"field number zero", std::string("\x00\x01", 2)},
        {"wire type 7", std::string("\x0f\x01", 2)},
        {"unbalanced group end", std::string("\x0c", 1)},
    };
    for (const Case& c : cases) {
        // An exactly sized heap copy, so that a read past the end is caught by the sanitizer build.
        std::vector<char> heap(c.bytes.begin(), c.bytes.end());
        // Starts from a full item, so the size check shows that a refused parse clears the item
        // rather than merely adding nothing.
        Indexing::IdxItem item = SampleItem();
        CKoError err = UnserializeBinary(item, heap.data(), heap.size());
        EXPECT_TRUE(err.IsError()) << c.name;
        EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << c.name;
        EXPECT_EQ(0u, item.ByteSizeLong()) << c.name;
    }
}

TEST(XRMessageBaseTest, DamagedTextFormIsRefused) {
    // Each text is cut short, names a field the message lacks, or gives a value its field does not
    // accept. Each must be refused with kInvalidArgument and leave the item empty.
    for (const char* text : {"fs_item { app_size: 1", "no_such_field: 3", "fs_item { flags: -1 }",
                             "metadata { attributes { change_time: \"x\" } }"}) {
        Indexing::IdxItem item;
        CKoError err = UnserializeText(item, text);
        EXPECT_TRUE(err.IsError()) << text;
        EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << text;
        EXPECT_EQ(0u, item.ByteSizeLong()) << text;
    }
}

TEST(XRMessageBaseTest, FieldsByNumber) {
    Indexing::DbProps props;
    struct IntCase {
        int field;
        int64_t written;
        int64_t readBack;
    };
    // last access time (int64), aged count (uint32, low bits kept), view type
    // enum of a sub-message is covered below, checkpoint flag (bool).
    for (IntCase c : std::vector<IntCase>{{1, -3, -3}, {4, 0x100000005LL, 5}, {46, 9, 1}, {33, 2, 2}}) {
        EXPECT_FALSE(IsSet(props, c.field)) << c.field;
        ASSERT_FALSE(SetInt64(props, c.field, c.written).IsError()) << c.field;
        EXPECT_TRUE(IsSet(props, c.field)) << c.field;
        int64_t v = 0;
        ASSERT_FALSE(GetInt64(props, c.field, v).IsError()) << c.field;
        EXPECT_EQ(c.readBack, v) << c.field;
    }
    EXPECT_EQ(5u, props.aged_afiles_count());
    EXPECT_TRUE(props.checkpoint_db());

    // 99 is no StubPresentStatus: refused rather than silently dropped on the next read.
    EXPECT_EQ(ErrorCode::kInvalidArgument, SetInt64(props, 33, 99).GetErrNo());
    // Unknown field numbers, repeated fields and a value type that does not match the field are
    // all refused rather than ignored.
    EXPECT_EQ(ErrorCode::kInvalidArgument, SetInt64(props, 2, 1).GetErrNo());   // no such field
    EXPECT_EQ(ErrorCode::kInvalidArgument, SetInt64(props, 17, 1).GetErrNo());  // a list
    EXPECT_EQ(ErrorCode::kInvalidArgument, SetString(props, 1, "x").GetErrNo());  // an integer field

    // For a repeated field, IsSet reports whether the list holds any element.
    EXPECT_FALSE(IsSet(props, 17));
    props.add_views();
    EXPECT_TRUE(IsSet(props, 17));

    // With create set to false, a missing sub-message gives nullptr. With true it is created
    // inside props, and later lookups return that same object.
    EXPECT_EQ(nullptr, GetObject(props, 31, false));
    XRMessageBase* stats = GetObject(props, 31, true);
    ASSERT_NE(nullptr, stats);
    // The write through the returned pointer shows up in props itself, so GetObject hands out the
    // sub-message in place.
    ASSERT_FALSE(SetInt64(*stats, 2, -9).IsError());
    EXPECT_EQ(-9, props.playback_stats().playback_rate());
    EXPECT_EQ(stats, GetObject(props, 31, false));
    // A field that holds no message gives nullptr even when creation is asked for.
    EXPECT_EQ(nullptr, GetObject(props, 1, true));  // not a message field

    Indexing::FSItem fs;
    // SetString marks the field as present, which has_version_guid confirms below.
    ASSERT_FALSE(SetString(fs, 32, "guid").IsError());
    std::string s;
    ASSERT_FALSE(GetString(fs, 32, s).IsError());
    EXPECT_EQ("guid", s);
    EXPECT_TRUE(fs.has_version_guid());
}

}  // namespace
}  // namespace I2
