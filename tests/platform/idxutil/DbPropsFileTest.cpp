/*
 * Covers writing DbViewProps and DbProps messages to their fixed file names in a directory and
 * reading them back. A stored file carries a header ahead of the payload; the test flips bytes at
 * offsets 0, 8, 12 and 16, named kind, version, length and checksum. Reads reject an empty, cut,
 * lengthened or altered file, the other kind's file, or a directory, with kInvalidArgument and
 * leave the message cleared. A missing file gives ENOENT, and system failures report their errno.
 * A second write replaces the first and leaves no other entries behind.
 */
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/DbPropsFile.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "platform/idxutil/FileBytesTestHelper.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// Returns the directory's entry names other than "." and "..", in readdir order.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

Indexing::DbViewProps ViewProps(uint32_t version) {
    Indexing::DbViewProps props;
    props.set_view_type(Indexing::COMMON_VIEW);
    props.set_view_version(version);
    // The repeated id 7 checks that duplicate repeated entries survive the round trip.
    for (uint32_t id : {7u, 7u, 9u}) {
        Indexing::AfileAgeTime* entry = props.add_delayed_aging();
        entry->set_afile_id(id);
        entry->set_age_time(1700000000 + id);
    }
    return props;
}

TEST(DbPropsFileTest, ViewPropsRoundTripAndReplaceWithoutLeftovers) {
    I2::Test::TempDir dir;
    ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(dir.path(), ViewProps(1)).IsError());
    ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(dir.path(), ViewProps(2)).IsError());

    Indexing::DbViewProps back;
    // A field set before the read must be gone afterwards, so the read replaces the message rather
    // than merging into it.
    back.set_fast_compaction_correction(5);  // must not survive the read
    CKoError err = Utils::ReadDbViewPropsFromDisk(dir.path(), back);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(ViewProps(2).SerializeAsString(), back.SerializeAsString());
    EXPECT_FALSE(back.has_fast_compaction_correction());
    // The directory holds only the props file after two writes.
    EXPECT_EQ(std::vector<std::string>{Utils::DB_VIEW_PROPS_FILE_NAME}, Entries(dir.path()));
}

TEST(DbPropsFileTest, DbPropsRoundTrip) {
    I2::Test::TempDir dir;
    Indexing::DbProps props;
    props.set_db_version(3);
    Indexing::DbView* view = props.add_views();
    view->set_view_id("fs");
    view->add_components()->set_component_id("2");
    props.add_last_played_jobs()->set_app_guid("0123");
    ASSERT_FALSE(Utils::DumpDbPropsToDisk(dir.path(), props).IsError());
    Indexing::DbProps back;
    ASSERT_FALSE(Utils::ReadDbPropsFromDisk(dir.path(), back).IsError());
    EXPECT_EQ(props.SerializeAsString(), back.SerializeAsString());

    // The two kinds of properties file are not taken for each other.
    rename((dir.path() + "/" + Utils::DB_PROPS_FILE_NAME).c_str(),
           (dir.path() + "/" + Utils::DB_VIEW_PROPS_FILE_NAME).c_str());
    Indexing::DbViewProps viewProps;
    // After the rename, the view-props name holds a DbProps file, which the view reader refuses.
    EXPECT_EQ(ErrorCode::kInvalidArgument, Utils::ReadDbViewPropsFromDisk(dir.path(), viewProps).GetErrNo());
}

TEST(DbPropsFileTest, MissingIsToldApartFromDamaged) {
    I2::Test::TempDir dir;
    Indexing::DbViewProps props;
    CKoError missing = Utils::ReadDbViewPropsFromDisk(dir.path(), props);
    ASSERT_TRUE(missing.IsError());
    EXPECT_EQ(ENOENT, missing.GetErrNo());

    ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(dir.path(), ViewProps(1)).IsError());
    const std::string file = dir.path() + "/" + Utils::DB_VIEW_PROPS_FILE_NAME;
    const std::string good = I2::Test::ReadFileBytes(file);
    // The file must be over 30 bytes so that every flip offset, including the byte before last,
    // lies inside it.
    ASSERT_GT(good.size(), 30u);
    auto flip = [&](size_t at) {
        std::string b = good;
        b[at] ^= 0x01;
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"empty", ""},
        {"cut inside the header", good.substr(0, 10)},
        {"cut inside the payload", good.substr(0, good.size() - 1)},
        {"one byte too many", good + "x"},
        {"kind changed", flip(0)},
        {"version changed", flip(8)},
        {"length changed", flip(12)},
        {"checksum changed", flip(16)},
        {"payload byte changed", flip(good.size() - 2)},
    };
    for (const Case& c : cases) {
        I2::Test::WriteFileBytes(file, c.bytes);
        // The target starts filled, so has_view_version shows whether a failed read cleared it.
        Indexing::DbViewProps back = ViewProps(9);
        CKoError err = Utils::ReadDbViewPropsFromDisk(dir.path(), back);
        EXPECT_TRUE(err.IsError()) << c.name;
        EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << c.name;
        EXPECT_FALSE(back.has_view_version()) << c.name;
    }

    unlink(file.c_str());
    // A directory in place of the file is also treated as damaged.
    ASSERT_EQ(0, mkdir(file.c_str(), 0755));
    EXPECT_EQ(ErrorCode::kInvalidArgument, Utils::ReadDbViewPropsFromDisk(dir.path(), props).GetErrNo());
}

TEST(DbPropsFileTest, UnreadableAndUnwritableReportTheSystemError) {
    I2::Test::TempDir dir;
    // Writing into a directory that does not exist reports ENOENT.
    EXPECT_EQ(ENOENT, Utils::DumpDbViewPropsToDisk(dir.path() + "/missing", ViewProps(1)).GetErrNo());
    // A view directory that is a plain file: unreadable, yet neither missing nor damaged.
    I2::Test::WriteFileBytes(dir.file("plain"), "x");
    Indexing::DbViewProps notDir;
    // A plain file given as the directory gives ENOTDIR, which is neither the missing nor the
    // damaged result.
    EXPECT_EQ(ENOTDIR, Utils::ReadDbViewPropsFromDisk(dir.file("plain"), notDir).GetErrNo());
    // Root is not bound by file permissions, so the checks below could not fail as expected.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(dir.path(), ViewProps(1)).IsError());
    const std::string file = dir.path() + "/" + Utils::DB_VIEW_PROPS_FILE_NAME;
    // An unreadable file reports EACCES rather than kInvalidArgument.
    ASSERT_EQ(0, chmod(file.c_str(), 0));
    Indexing::DbViewProps props;
    EXPECT_EQ(EACCES, Utils::ReadDbViewPropsFromDisk(dir.path(), props).GetErrNo());
    // In a read-only directory the file cannot be replaced, so the write reports EACCES.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0555));
    EXPECT_EQ(EACCES, Utils::DumpDbViewPropsToDisk(dir.path(), ViewProps(2)).GetErrNo());
    chmod(dir.path().c_str(), 0755);
}

}  // namespace
}  // namespace I2
