// The job generator the file-system tests and benchmarks share: the same
// options give the same job, and a job is a well-formed scan.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/FSJobGenerator.h"
#include "support/FSJobSequenceGenerator.h"

namespace I2::Test {
namespace {

std::vector<std::string> Items(FSJobGenerator& job) {
    std::vector<std::string> all;
    FSJobItem item;
    while (job.Next(item)) {
        all.push_back(item.path + "|" + item.objectGuid + "|" + item.versionGuid + "|" +
                      item.item.SerializeAsString());
    }
    return all;
}

TEST(FSJobGeneratorTest, SameOptionsSameJobAndAnotherSeedAnother) {
    FSJobOptions options;
    FSJobGenerator a(options);
    FSJobGenerator b(options);
    const std::vector<std::string> first = Items(a);
    EXPECT_EQ(first, Items(b));
    a.Rewind();
    EXPECT_EQ(first, Items(a));
    options.seed = 2;
    FSJobGenerator c(options);
    EXPECT_NE(first, Items(c));
}

TEST(FSJobGeneratorTest, EveryItemComesAfterItsFolderOnceWithRepeatedNames) {
    for (char delimiter : {'/', '\\'}) {
        FSJobOptions options;
        options.folders = 200;
        options.files = 2000;
        options.maxDepth = 5;
        options.delimiter = delimiter;
        options.top = delimiter == '/' ? "/data" : "C:\\data";
        FSJobGenerator job(options);
        std::set<std::string> seen;
        std::map<std::string, int> names;
        uint64_t folders = 0;
        uint32_t deepest = 0;
        FSJobItem item;
        while (job.Next(item)) {
            ASSERT_TRUE(seen.insert(item.path).second) << item.path;
            if (item.depth > 0) {
                ASSERT_TRUE(seen.count(item.parentPath)) << item.path;
            }
            EXPECT_EQ(32u, item.objectGuid.size());
            EXPECT_EQ(32u, item.versionGuid.size());
            EXPECT_EQ(item.path, item.item.fs_item().path());
            EXPECT_EQ(item.isDirectory, (item.item.fs_item().flags() & 1u) != 0);
            folders += item.isDirectory;
            deepest = std::max(deepest, item.depth);
            ++names[item.baseName];
        }
        EXPECT_EQ(options.folders + options.files, seen.size());
        EXPECT_EQ(options.folders, folders);
        EXPECT_LE(deepest, options.maxDepth + 1);  // files sit one below their folder
        // Zipf-like: the commonest name comes back many times.
        int most = 0;
        for (const auto& [name, count] : names) most = std::max(most, count);
        EXPECT_GT(most, 20);
    }
}

// ---- The job history of the search tests ----

std::vector<std::string> HistoryItems(const FSJobHistory& history) {
    std::vector<std::string> all;
    for (const FSHistoryJob& job : history.Jobs()) {
        for (const FSHistoryItem& h : job.items) all.push_back(h.job.path + "|" + h.job.item.SerializeAsString());
    }
    return all;
}

TEST(FSJobHistoryTest, DeterministicScansOfOneNamespaceOverFullAndIncrementalJobs) {
    FSHistoryOptions options;
    EXPECT_EQ(HistoryItems(FSJobHistory(options)), HistoryItems(FSJobHistory(options)));
    for (const bool caseSensitive : {true, false}) {
        options.caseSensitive = caseSensitive;
        const FSJobHistory history(options);
        ASSERT_EQ(options.incrementals + 1, history.Jobs().size());
        std::map<std::string, std::string> guidOf;  // current path -> object GUID
        std::set<std::string> versionGuids;
        uint32_t deepest = 0;
        size_t moved = 0;
        size_t deleted = 0;
        for (const FSHistoryJob& job : history.Jobs()) {
            std::set<std::string> folders;  // backed up in this job
            for (const FSHistoryItem& h : job.items) {
                SCOPED_TRACE(h.job.path);
                const FSJobItem& it = h.job;
                // A scan: the parent folder comes first (top-level items have none).
                if (!it.parentPath.empty()) {
                    EXPECT_TRUE(folders.count(it.parentPath) ||
                                std::count(history.UnreportedFolders().begin(), history.UnreportedFolders().end(),
                                           it.parentPath));
                }
                if (it.isDirectory) folders.insert(it.path);
                deepest = std::max(deepest, it.depth);
                EXPECT_TRUE(versionGuids.insert(it.versionGuid).second);
                if (h.deleted || h.moved) {
                    EXPECT_NE(0u, job.index);
                    EXPECT_EQ(1u, std::count_if(guidOf.begin(), guidOf.end(),
                                                [&](const auto& e) { return e.second == it.objectGuid; }));
                }
                if (h.moved) {
                    ++moved;
                    std::erase_if(guidOf, [&](const auto& e) { return e.second == it.objectGuid; });
                } else if (!h.deleted && guidOf.count(it.path) == 0) {
                    EXPECT_EQ(FSJobGenerator(FSJobOptions{.caseSensitive = caseSensitive}).ObjectGuid(it.path),
                              it.objectGuid);
                }
                deleted += h.deleted;
                guidOf[it.path] = it.objectGuid;
            }
        }
        EXPECT_EQ(6u + 1, deepest);  // files below folders six levels down
        EXPECT_GT(moved, 0u);
        EXPECT_GT(deleted, 0u);
        // Case variants only where the view tells them apart.
        EXPECT_EQ(caseSensitive, guidOf.count("/Data") == 1);
    }
}

// Metadata rides on the namespace without moving it, and its message says
// what the plain fields say (search models compare against the fields).
TEST(FSJobGeneratorTest, MetadataLeavesTheNamespaceAndMatchesItsMessage) {
    FSJobOptions options;
    options.folders = 30;
    options.files = 600;
    FSJobGenerator plain(options);
    options.metadata = true;
    FSJobGenerator rich(options);
    FSJobItem a;
    FSJobItem b;
    std::set<std::string> users;
    std::set<std::string> groups;
    std::set<int32_t> mimes;
    bool denied = false;
    while (plain.Next(a)) {
        ASSERT_TRUE(rich.Next(b));
        ASSERT_EQ(a.path, b.path);
        EXPECT_EQ(a.versionGuid, b.versionGuid);
        EXPECT_EQ(a.item.fs_item().SerializeAsString(), b.item.fs_item().SerializeAsString());
        EXPECT_FALSE(a.hasMetadata);
        EXPECT_FALSE(a.item.has_metadata());
        ASSERT_TRUE(b.hasMetadata);

        const FSJobMetadata& m = b.metadata;
        EXPECT_EQ(m, rich.MetadataFor(b.path, b.isDirectory, b.baseName, b.modTime, 0));
        EXPECT_NE(m, rich.MetadataFor(b.path, b.isDirectory, b.baseName, b.modTime, 1)) << b.path;
        ASSERT_EQ(FSJobMetadata::kAclEntries, m.acl.size());
        std::set<std::string> sids;
        for (const FSJobAclEntry& e : m.acl) {
            EXPECT_TRUE(e.type == 'A' || e.type == 'D');
            EXPECT_TRUE(sids.insert(e.sid).second) << b.path;
            denied |= e.type == 'D';
        }
        EXPECT_LE(m.creationTime, b.modTime);
        EXPECT_GE(m.accessTime, b.modTime);
        EXPECT_LE(m.accessTime, options.backupTime);
        EXPECT_GE(m.changeTime, b.modTime);
        EXPECT_LE(m.changeTime, options.backupTime);
        EXPECT_EQ(b.isDirectory ? 0 : FSJobGenerator::MimeClassOf(b.baseName), m.mimeClass);

        const IdxMetadata::IdxMetaData& msg = b.item.metadata();
        const IdxMetadata::OwnerAndTimes& owner = msg.owner().owner_and_times();
        EXPECT_EQ(m.user, owner.user_name());
        EXPECT_EQ(m.group, owner.group_name());
        EXPECT_EQ(m.creationTime, owner.creation_time());
        EXPECT_EQ(m.accessTime, owner.access_time());
        EXPECT_EQ(m.changeTime, msg.attributes().change_time());
        EXPECT_EQ(m.DescriptorText(), msg.security().descriptor_text());
        EXPECT_EQ(m.mimeClass != 0, msg.has_classification());
        if (msg.has_classification()) {
            EXPECT_EQ(m.mimeClass, msg.classification().mime_classification());
        }
        users.insert(m.user);
        groups.insert(m.group);
        mimes.insert(m.mimeClass);
    }
    EXPECT_FALSE(rich.Next(b));
    // Spread enough for owner, access and classification searches to tell
    // items apart.
    EXPECT_GT(users.size(), 5u);
    EXPECT_EQ(options.groups, groups.size());
    EXPECT_GT(mimes.size(), 5u);
    EXPECT_TRUE(denied);
}

TEST(FSJobGeneratorTest, DescriptorTextAndMimeClasses) {
    FSJobMetadata m;
    m.acl = {{'A', "S-1", 1}, {'D', "S-2", 2032127}};
    EXPECT_EQ("A<S-1|1> D<S-2|2032127>", m.DescriptorText());
    const std::pair<const char*, int32_t> cases[] = {
        {"a.txt", 1}, {"a.b.pdf", 3}, {"noext", 7}, {"a.odd", 7}, {".dat", 6}};
    for (const auto& [name, mime] : cases) EXPECT_EQ(mime, FSJobGenerator::MimeClassOf(name)) << name;
}

// ---- Job sequences ----

std::vector<std::string> Entries(const FSJobSequenceGenerator& sequence) {
    std::vector<std::string> all;
    for (const FSSequenceJob& job : sequence.Jobs()) {
        for (const FSSequenceEntry& e : job.entries) {
            all.push_back(std::to_string(job.job) + "|" + std::to_string(static_cast<int>(e.op)) + "|" + e.item.path +
                          "|" + e.item.item.SerializeAsString());
        }
    }
    return all;
}

// The shape of a sequence: the jobs in playback order with their shares of
// changes and deletions, every kind of file, and a model that follows them.
TEST(FSJobGeneratorTest, SequenceJobsAndTheirModel) {
    FSSequenceOptions options;
    options.job.folders = 40;
    options.job.files = 4000;
    const FSJobSequenceGenerator sequence(options);
    EXPECT_EQ(Entries(sequence), Entries(FSJobSequenceGenerator(options)));

    const std::vector<FSSequenceJob>& jobs = sequence.Jobs();
    ASSERT_EQ(options.incrementals + 3, jobs.size());
    EXPECT_TRUE(jobs.front().full);
    const FSSequenceJob& late = jobs[jobs.size() - 2];
    const FSSequenceJob& again = jobs.back();
    EXPECT_TRUE(late.outOfOrder);
    EXPECT_LT(jobs[0].backupTime, late.backupTime);
    EXPECT_GT(jobs[1].backupTime, late.backupTime);
    EXPECT_TRUE(again.replay);
    EXPECT_EQ(jobs[jobs.size() - 3].job, again.job);
    EXPECT_EQ(Entries(sequence).back(), [&] {
        const FSSequenceEntry& e = jobs[jobs.size() - 3].entries.back();
        return std::to_string(again.job) + "|" + std::to_string(static_cast<int>(e.op)) + "|" + e.item.path + "|" +
               e.item.item.SerializeAsString();
    }());
    EXPECT_EQ(options.incrementals + 2, sequence.JobCount());

    const FSSequenceModel& model = sequence.Model();
    std::map<FSItemKind, int> kinds;
    std::set<std::pair<uint32_t, uint64_t>> plainData;  // (job, offset) of plain files
    for (const auto& [guid, v] : model.Versions()) {
        if (v.kind == FSItemKind::File) plainData.insert({v.job, v.offset});
    }
    for (const auto& [guid, v] : model.Versions()) {
        ++kinds[v.kind];
        EXPECT_EQ(32u, guid.size());
        // A hard link's head is a plain file of its own job; a stub's data
        // version is one of the sequence's.
        if (v.kind == FSItemKind::HardLink) {
            EXPECT_EQ(1u, plainData.count({v.job, v.offset})) << v.path;
        }
        if (v.kind == FSItemKind::Stub) {
            EXPECT_EQ(1u, model.Versions().count(v.dataVersionGuid)) << v.path;
        }
        if (v.kind == FSItemKind::Container) {
            // Twice when its job was played again.
            EXPECT_TRUE(v.extents == options.extentsPerContainer || v.extents == 2 * options.extentsPerContainer);
        }
    }
    for (FSItemKind k : {FSItemKind::Folder, FSItemKind::File, FSItemKind::SymbolicLink, FSItemKind::HardLink,
                         FSItemKind::Stub, FSItemKind::Container}) {
        EXPECT_GT(kinds[k], 0) << static_cast<int>(k);
    }

    // Each incremental changes about 5% of the files and deletes about 0.5%
    // of the items; the late job deletes nothing.
    for (const FSSequenceJob& job : jobs) {
        if (job.full || job.replay) continue;
        size_t versions = 0;
        size_t deletions = 0;
        for (const FSSequenceEntry& e : job.entries) {
            versions += e.op == FSEntryOp::Version;
            deletions += e.op == FSEntryOp::Delete;
        }
        EXPECT_GT(versions, options.job.files * 3 / 100) << job.job;
        EXPECT_LT(versions, options.job.files * 7 / 100) << job.job;
        if (job.outOfOrder) {
            EXPECT_EQ(0u, deletions);
        } else {
            EXPECT_GT(deletions, 0u) << job.job;
            EXPECT_LT(deletions, options.job.files / 100) << job.job;
        }
    }

    // A deleted folder takes what lies below it; the model's sizes add up.
    uint64_t live = 0;
    for (const auto& [path, folder] : model.Paths()) {
        const FSModelVersion* latest = model.Latest(path);
        ASSERT_NE(nullptr, latest) << path;
        if (folder && latest->deathJob != 0) {
            for (const auto& [other, ignored] : model.Paths()) {
                if (other.rfind(path + "/", 0) == 0) {
                    EXPECT_EQ(nullptr, model.LatestValid(other)) << other;
                }
            }
        }
        if (path.rfind(options.job.top + "/", 0) == 0 && !folder && model.LatestValid(path) != nullptr) ++live;
    }
    EXPECT_GT(live, options.job.files * 9 / 10);
    EXPECT_GT(model.FolderSize(options.job.top), 0u);

    // Sizes as the jobs up to a number left them: the full job's alone are
    // its files' bytes (a hard link's data being its head's); from the last
    // incremental on, later jobs change nothing (the late job counts nothing).
    uint64_t full = 0;
    for (const FSSequenceEntry& e : jobs.front().entries) {
        if (e.op == FSEntryOp::Version && e.kind != FSItemKind::Folder && e.kind != FSItemKind::HardLink) {
            full += e.item.size;
        }
    }
    EXPECT_EQ(full, model.FolderSize(options.job.top, 1));
    EXPECT_NE(model.FolderSize(options.job.top, 1), model.FolderSize(options.job.top, 2));
    EXPECT_EQ(model.FolderSize(options.job.top), model.FolderSize(options.job.top, options.incrementals + 1));
}

}  // namespace
}  // namespace I2::Test
