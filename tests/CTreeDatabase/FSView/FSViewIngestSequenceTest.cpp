// Ingestion end to end: generated job sequences (a full job, incrementals with
// changes and deletions, an out-of-order job, a job played again) go through
// the host's calls; afterwards the view holds exactly the versions of the
// sequence's model, each found by its GUID and under every accelerator key it
// belongs to, with the model's latest valid version per node, and every
// folder holds the model's size after every job.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"
#include "CTreeDatabase/FSView/FSIngestTestUtil.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "platform/msg/XRMessageBase.h"

namespace I2::Test {
namespace {

// Each test builds a sequence, lets Run create a view with the sequence's delimiter and case rule,
// and plays every job while checking folder sizes after each one. CheckVersions then looks up
// every model version by its GUID and returns a map from GUID text to version id.
// CheckNoOtherVersion, CheckLatest and CheckAccelerators all work from that map, so it must be
// built first. CheckAccelerators adds the model's values into the accelerators of a second view,
// then compares them key by key with the tested view's accelerators. DeletedContainers counts how
// the sequence deletes container files, so a test can confirm those cases actually occur.
constexpr uint32_t kFirstImage = 4;  // the fixture's images 1-3 belong to other applications
constexpr uint32_t kFirstAfile = AfileOf(3) + 1;

// Shifts the bit down to position 0 and tests it; for example, word 0b1010 with bit 3 gives true
// and with bit 2 gives false. The bit must be below 64.
bool HasBit(uint64_t word, uint32_t bit) { return ((word >> bit) & 1u) != 0; }

// Converts GUID text into its 16 raw bytes. A failed conversion is only a nonfatal failure and
// returns the zeroed buffer, so any later lookup with it simply misses.
std::string GuidBytes(const std::string& text) {
    std::string bytes(16, '\0');
    EXPECT_TRUE(Utils::md5_str_to_bytes(text, bytes.data())) << text;
    return bytes;
}

class FSViewIngestSequenceTest : public FSViewFixture {
public:
    // Drops the view's job info before the fixture tears down. The reference view is closed only
    // when CheckAccelerators has created it.
    void TearDown() override {
        m_view.SetJobInfo(nullptr);
        if (m_refOpen) {
            EXPECT_FALSE(m_ref.Close(true).IsError());
        }
        FSViewFixture::TearDown();
    }

    // Every job, each followed by the check of every folder's size.
    void Play(const FSJobSequenceGenerator& sequence) {
        const FSSequencePlayer player(sequence, kFirstImage, kFirstAfile);
        // Out-of-order jobs do not advance `through`. After jobs 1, 2 and 3 and a late job 2,
        // folders are still compared with the model as it stands at job 3.
        uint32_t through = 0;  // the highest job number played in order so far
        for (const FSSequenceJob& job : sequence.Jobs()) {
            BackupJobInfo info;
            CKoError err = player.PlayJob(m_view, m_common, info, job);
            // Clears any job info the play left set before the assertion can return, because
            // `info` lives only for this iteration.
            m_view.SetJobInfo(nullptr);
            ASSERT_FALSE(err.IsError()) << err.AsString();
            if (!job.outOfOrder) through = std::max(through, job.job);
            const char* kind = job.outOfOrder ? " (late)" : job.replay ? " (again)" : "";
            CheckFolderSizes(sequence, through, "after job " + std::to_string(job.job) + kind);
        }
        // Flushes once after the last job, so every check below reads the flushed accelerators.
        ASSERT_FALSE(m_view.FlushAccelerators().IsError());
    }

    NODETYPE NodeOf(const FSJobSequenceGenerator& sequence, const std::string& path) {
        // Derives the node's object GUID from the path, folding case when the job is not
        // case-sensitive. A return of 0 means there is no node; CheckLatest asserts against that.
        const std::string bytes = ObjectGuidBytes(path, !sequence.Options().job.caseSensitive, sequence.Delimiter());
        auto c = m_view.GetNodeTable().SearchByObjectGuid(bytes.data(), 16, TTableEqual);
        return c.IsOK() ? c.GetNodeId() : 0;
    }
    // The node's version with the highest order-by (the highest id among
    // equals): the one a committed job leaves a folder's size in.
    VersionTableCursor LatestStored(NODETYPE node) {
        // Pairs compare order-by first and id second. For example, (5,12) beats (5,9), and (6,3)
        // beats (5,12).
        std::pair<uint64_t, uint64_t> latest{0, 0};  // (order-by, id)
        // Walks the (node, order-by) index from order-by 0 and stops at the first record of
        // another node.
        for (VersionTableCursor v = m_view.GetVersionTable().SearchByNodeOrderBy(node, 0, TTableGreaterOrEqual);
             v.IsOK() && v.GetNodeId() == node; v++) {
            latest = std::max(latest, std::make_pair(v.GetOrderBy(), v.GetVersionId()));
        }
        // An id of 0 means the node has no version, so a default cursor is returned, which callers
        // test with IsOK.
        if (latest.second == 0) return {};
        return m_view.GetVersionTable().SearchByVersionId(latest.second, TTableEqual);
    }

    // Each folder of the model that is live once the jobs numbered up to
    // `through` have been played holds the model's size of that moment.
    void CheckFolderSizes(const FSJobSequenceGenerator& sequence, uint32_t through, const std::string& after) {
        const FSSequenceModel& model = sequence.Model();
        for (const auto& [path, folder] : model.Paths()) {
            if (!folder) continue;
            const FSModelVersion* version = nullptr;
            // Keeps the last in-order version of the path up to `through`, taken in the order
            // VersionsOf gives.
            for (const FSModelVersion* v : model.VersionsOf(path)) {
                if (!v->outOfOrder && v->job <= through) version = v;
            }
            // Skips folders that do not exist yet at `through` or that a job up to `through` has
            // deleted.
            if (version == nullptr || (version->deathJob != 0 && version->deathJob <= through)) continue;
            VersionTableCursor latest = LatestStored(NodeOf(sequence, path));
            if (!latest.IsOK()) {
                ADD_FAILURE() << path << " " << after << ": no version";
                continue;
            }
            EXPECT_EQ(0u, latest.GetDeathImage()) << path << " " << after;
            EXPECT_EQ(model.FolderSize(path, through), latest.GetAppSize()) << path << " " << after;
        }
    }

    uint32_t DictionaryId(SIMetaKeyType kind, const std::string& text, bool caseSensitive) {
        uint32_t id = 0;
        // Fetches the dictionary id of the text from the common view. A failure or an id of 0 is
        // recorded here, and the id is still returned, so a key built from it just fails to match.
        EXPECT_FALSE(m_common.GenerateUniqueId(kind, text, caseSensitive, id, false).IsError()) << text;
        EXPECT_NE(0u, id) << text;
        return id;
    }

    // Every version of the model by GUID, with the fields and side records
    // the model gives it; returns GUID text -> version id.
    std::map<std::string, uint64_t> CheckVersions(const FSJobSequenceGenerator& sequence) {
        const FSSequencePlayer player(sequence, kFirstImage, kFirstAfile);
        std::map<std::string, uint64_t> ids;
        for (const auto& [guid, m] : sequence.Model().Versions()) {
            const std::string bytes = GuidBytes(guid);
            VersionTableCursor v = m_view.GetVersionTable().SearchByVersionGuid(bytes.data(), 16, TTableEqual);
            if (!v.IsOK()) {
                ADD_FAILURE() << m.path << " version of job " << m.job << " not found by its GUID";
                continue;
            }
            ids[guid] = v.GetVersionId();
            const std::string at = m.path + " (job " + std::to_string(m.job) + ")";
            EXPECT_EQ(NodeOf(sequence, m.path), v.GetNodeId()) << at;
            EXPECT_EQ(player.ImageOf(m.job), v.GetBirthImage()) << at;
            EXPECT_EQ(player.AfileOf(m.job), v.GetAfileId()) << at;
            EXPECT_EQ(m.orderBy, v.GetOrderBy()) << at;
            EXPECT_EQ(m.modTime, v.GetModTime()) << at;
            // Masks out the two deletion flags, which the model's itemFlags do not carry.
            // Deletions are checked separately through deathJob and deletionBit.
            EXPECT_EQ(m.itemFlags, v.GetFlags() & ~(Bit(Indexing::FSITEM_DELETED) | Bit(Indexing::FSITEM_DELETED_IN_JOB)))
                << at;
            EXPECT_NE(0, v.GetIdxFlags() & VersionIdxFlagBit(VersionIdxFlag::HAS_METADATA)) << at;
            // Folders stop here. Their size and death depend on later jobs and placeholders, so
            // CheckLatest covers them.
            if (m.kind == FSItemKind::Folder) continue;  // sizes and deletions: see CheckLatest
            EXPECT_EQ(m.size, v.GetAppSize()) << at;
            EXPECT_EQ(m.offset, v.GetOffset()) << at;
            EXPECT_EQ(m.deathJob == 0 ? 0u : player.ImageOf(m.deathJob), v.GetDeathImage()) << at;
            if (m.deathJob != 0) {
                EXPECT_TRUE(HasBit(v.GetFlags(), m.deletionBit)) << at;
            }

            IdxMetadata::IdxMetaData stored;
            // Without metadata, the stub and extent checks for this version are skipped as well.
            if (m_view.GetMetaDataVal(v.GetVersionId(), stored).IsError()) {
                ADD_FAILURE() << at << ": no metadata";
                continue;
            }
            EXPECT_EQ(m.metadata.user, stored.owner().owner_and_times().user_name()) << at;
            EXPECT_EQ(m.metadata.changeTime, stored.attributes().change_time()) << at;
            EXPECT_EQ(m.linkTarget, stored.attributes().symlink_target()) << at;

            StubTableCursor stub = m_view.GetStubTable().SearchByVersionId(v.GetVersionId(), TTableEqual);
            // A stub record must exist exactly when the model version is a Stub, no more and no
            // less.
            EXPECT_EQ(m.kind == FSItemKind::Stub, stub.IsOK()) << at;
            if (stub.IsOK()) {
                uint64_t length = 0;
                const char* data = stub.GetDataVersionGuid(length);
                EXPECT_EQ(GuidBytes(m.dataVersionGuid), std::string(data, length)) << at;
            }
            uint32_t extents = 0;
            // Walks the (version, backup time) index from time 0 until it reaches another
            // version's extents. Each extent must carry the job's archive file, and the count must
            // equal the model's.
            for (FSExtentTableCursor x = Extents().SearchByVersionIdBackupTime(v.GetVersionId(), 0,
                                                                               TTableGreaterOrEqual);
                 x.IsOK() && x.GetVersionId() == v.GetVersionId(); x++) {
                EXPECT_EQ(player.AfileOf(m.job), x.GetAfileId()) << at;
                ++extents;
            }
            EXPECT_EQ(m.extents, extents) << at;
        }
        return ids;
    }

    // No version beyond the model's but the folders' placeholders.
    void CheckNoOtherVersion(const std::map<std::string, uint64_t>& ids) {
        std::set<uint64_t> model;
        for (const auto& [guid, id] : ids) model.insert(id);
        size_t placeholders = 0;
        for (VersionTableCursor v = m_view.GetVersionTable().SearchByVersionId(0, TTableGreaterOrEqual); v.IsOK();
             v++) {
            if (model.count(v.GetVersionId()) != 0) continue;
            // Only fake folder versions flagged as directories are allowed outside the model. Any
            // other extra version fails here.
            const bool placeholder = HasBit(v.GetIdxFlags(), VersionIdxFlag::FAKE_FOLDER) &&
                                     HasBit(v.GetFlags(), Indexing::FSITEM_DIRECTORY);
            EXPECT_TRUE(placeholder) << "version " << v.GetVersionId() << " of node " << v.GetNodeId()
                                     << " is in no job of the sequence, flags " << v.GetFlags() << " index flags "
                                     << v.GetIdxFlags();
            // The bool adds 0 or 1 to the count.
            placeholders += placeholder;
        }
        // The placeholders must be fewer than the model's versions, so the tables cannot be mostly
        // placeholders.
        EXPECT_GT(model.size(), placeholders);
    }

    // Per path: the node's latest version is the model's (files) or is live
    // with the model's size (folders); a deleted path's latest is deleted.
    void CheckLatest(const FSJobSequenceGenerator& sequence, const std::map<std::string, uint64_t>& ids) {
        for (const auto& [path, folder] : sequence.Model().Paths()) {
            const NODETYPE node = NodeOf(sequence, path);
            // ASSERT ends the whole check at the first path that has no node.
            ASSERT_NE(0u, node) << path;
            VersionTableCursor latest = LatestStored(node);
            ASSERT_TRUE(latest.IsOK()) << path;
            const FSModelVersion* valid = sequence.Model().LatestValid(path);
            // A path with no valid version in the model must have its latest stored version dead,
            // and a path with one must have it live.
            EXPECT_EQ(valid == nullptr, latest.GetDeathImage() != 0) << path;
            if (!folder) {
                // For files, the latest stored version must be the model's latest, deleted or not.
                // For folders, only a live one's size is compared.
                EXPECT_EQ(ids.at(sequence.Model().Latest(path)->versionGuid), latest.GetVersionId()) << path;
            } else if (valid != nullptr) {
                EXPECT_EQ(sequence.Model().FolderSize(path), latest.GetAppSize()) << path;
            }
        }
    }

    // Every accelerator holds, for the model's versions, exactly the keys of
    // the model's values: the same values added through the kinds' own adds
    // into a second view's accelerators give the expected files.
    void CheckAccelerators(const FSJobSequenceGenerator& sequence, const std::map<std::string, uint64_t>& ids) {
        const FSSequencePlayer player(sequence, kFirstImage, kFirstAfile);
        DbViewProps settings;
        // The reference view shares m_common, so dictionary ids for users, groups and SIDs match
        // those the ingestion used.
        ASSERT_FALSE(m_ref.Create(m_dir.file("reference"), settings).IsError());
        m_refOpen = true;
        m_ref.SetCommonView(&m_common);
        FSViewCache& r = *m_ref.GetCache();
        std::set<uint64_t> files;
        std::set<uint64_t> all;
        std::map<uint64_t, const FSModelVersion*> byId;
        for (const auto& [guid, m] : sequence.Model().Versions()) {
            const uint64_t id = ids.at(guid);
            all.insert(id);
            byId[id] = &m;
            const bool folder = m.kind == FSItemKind::Folder;
            if (!folder) files.insert(id);
            std::string parentPath = m.parentPath;
            // A top-level item's parent is the root, named by a single delimiter.
            if (parentPath.empty()) parentPath = std::string(1, sequence.Delimiter());
            ASSERT_FALSE(r.GetFileNameAccelerator().Add(m.baseName, id).IsError());
            const size_t dot = m.baseName.rfind('.');
            if (!folder && dot != std::string::npos) {
                ASSERT_FALSE(r.GetExtensionAccelerator().Add(m.baseName.substr(dot + 1), id).IsError());
            }
            ASSERT_FALSE(r.GetArchiveFileAccelerator().Add(uint64_t{player.AfileOf(m.job)}, id).IsError());
            ASSERT_FALSE(r.GetParentAccelerator().Add(uint64_t{NodeOf(sequence, parentPath)}, id).IsError());
            ASSERT_FALSE(r.GetModifiedTimeAccelerator().Add(m.modTime, id).IsError());
            if (!folder) {
                ASSERT_FALSE(r.GetSizeAccelerator().Add(m.size, id).IsError());
            }
            if (m.deathJob != 0) {
                ASSERT_FALSE(r.GetDeletedTimeAccelerator().Add(m.deletionTime, id).IsError());
            }
            ASSERT_FALSE(r.GetPrefixImageIdNumKeyFileTypeAccelerator()
                             .Add(player.ImageOf(m.job), m.itemFlags, id)
                             .IsError());
            PrefixNumKeySearchAccelerator& keys = r.GetPrefixNumKeyAccelerator();
            const FSJobMetadata& md = m.metadata;
            ASSERT_FALSE(keys.Add(KEY_PREFIX::CHANGE_TIME, md.changeTime, id).IsError());
            // Only a nonzero mime class gets a key.
            if (md.mimeClass != 0) {
                ASSERT_FALSE(keys.Add(KEY_PREFIX::MIME_CLASSIFICATION, static_cast<uint64_t>(md.mimeClass), id)
                                 .IsError());
            }
            // User and group names are looked up without case sensitivity and ACE SIDs with it,
            // matching the flags passed to DictionaryId.
            ASSERT_FALSE(keys.Add(KEY_PREFIX::USER_ID, DictionaryId(SI_KEY_USER_NAME, md.user, false), id).IsError());
            ASSERT_FALSE(
                keys.Add(KEY_PREFIX::GROUP_ID, DictionaryId(SI_KEY_GROUP_NAME, md.group, false), id).IsError());
            ASSERT_FALSE(keys.Add(KEY_PREFIX::CREATE_TIME, md.creationTime, id).IsError());
            ASSERT_FALSE(keys.Add(KEY_PREFIX::ACCESS_TIME, md.accessTime, id).IsError());
            for (const FSJobAclEntry& e : md.acl) {
                // An entry of type 'A' becomes an allowed key; any other type becomes a denied
                // key.
                const uint16_t prefix = e.type == 'A' ? KEY_PREFIX::ACL_ALLOWED : KEY_PREFIX::ACL_DENIED;
                ASSERT_FALSE(keys.Add(prefix, DictionaryId(SI_KEY_ACE_SID, e.sid, true), id).IsError());
            }
        }
        ASSERT_FALSE(m_ref.FlushAccelerators().IsError());

        // Pairs the reference's accelerators with the view's by position, so both lists must come
        // in the same order and the same length.
        const auto expected = Nine(r);
        const auto actual = Nine(Cache());
        for (size_t i = 0; i < expected.size(); ++i) {
            const std::string& name = expected[i].first;
            // Folder deletions mark whichever folder version is latest (often a
            // placeholder); CheckLatest covers them.
            const std::set<uint64_t>& of = name == "deltime" ? files : all;
            // Drops ids outside `of`, and any key left with none. Placeholder versions therefore
            // vanish, and a key held only by placeholders does not count.
            auto restrict = [&](const std::map<std::string, std::set<uint64_t>>& entries) {
                std::map<std::string, std::set<uint64_t>> kept;
                for (const auto& [key, keyIds] : entries) {
                    for (uint64_t id : keyIds) {
                        if (of.count(id) != 0) kept[key].insert(id);
                    }
                }
                return kept;
            };
            const auto want = restrict(Entries(*expected[i].second));
            const auto got = restrict(Entries(*actual[i].second));
            // Extra keys in the view show up only through this count. Each key that is wanted must
            // then carry exactly the same ids.
            EXPECT_EQ(want.size(), got.size()) << name;
            for (const auto& [key, keyIds] : want) {
                auto found = got.find(key);
                if (found == got.end()) {
                    ADD_FAILURE() << name << ": no key of " << keyIds.size() << " versions, e.g. version "
                                  << *keyIds.begin();
                    continue;
                }
                std::vector<uint64_t> missing;
                std::vector<uint64_t> extra;
                // set_difference needs sorted input, which the std::set members provide.
                std::set_difference(keyIds.begin(), keyIds.end(), found->second.begin(), found->second.end(),
                                    std::back_inserter(missing));
                std::set_difference(found->second.begin(), found->second.end(), keyIds.begin(), keyIds.end(),
                                    std::back_inserter(extra));
                auto describe = [&](const std::vector<uint64_t>& some) {
                    if (some.empty()) return std::string("none");
                    // byId covers every id that can remain, because both sides are restricted to
                    // model versions.
                    const FSModelVersion& m = *byId.at(some.front());
                    return std::to_string(some.size()) + ", e.g. " + m.path + " of job " + std::to_string(m.job) +
                           " kind " + std::to_string(static_cast<int>(m.kind));
                };
                EXPECT_TRUE(missing.empty() && extra.empty())
                    << name << ": versions missing " << describe(missing) << "; versions too many " << describe(extra);
            }
        }
    }

    // 800 files in 30 folders below "/vol/data" or "C:\\vol\\data".
    static FSSequenceOptions Options(char delimiter, bool caseSensitive, uint64_t seed) {
        // Uses a fixed base image time; the seed, delimiter and case rule come from each test. Any
        // delimiter other than '/' also moves the top to a drive path.
        FSSequenceOptions options = SequenceBelowVolume(30, 800, ImageStart(3) + 86400);
        options.job.seed = seed;
        options.job.delimiter = delimiter;
        options.job.caseSensitive = caseSensitive;
        if (delimiter != '/') options.job.top = "C:\\vol\\data";
        return options;
    }

    void Run(const FSJobSequenceGenerator& sequence) {
        DbViewProps settings;
        // The view takes the sequence's case rule and delimiter, so the object GUIDs that NodeOf
        // derives match the stored ones.
        settings.caseSensitive = sequence.Options().job.caseSensitive;
        settings.pathDelimiter = sequence.Delimiter();
        CreateView(settings);

        Play(sequence);
        // An ASSERT inside Play only leaves Play, so Run checks for a fatal failure before the
        // checks that depend on the played view.
        if (HasFatalFailure()) return;
        const std::map<std::string, uint64_t> ids = CheckVersions(sequence);
        CheckNoOtherVersion(ids);
        CheckLatest(sequence, ids);
        CheckAccelerators(sequence, ids);
    }

    FSExtentTable& Extents() {
        CTreeTableBase* table = nullptr;
        // Fetches the extent table by name. A failure to find it is recorded as a nonfatal
        // failure.
        EXPECT_FALSE(m_view.GetTableRef("FSExtentTable", &table).IsError());
        return *static_cast<FSExtentTable*>(table);
    }
    static constexpr uint32_t Bit(uint32_t n) { return 1u << n; }
    static constexpr uint16_t VersionIdxFlagBit(uint32_t n) { return static_cast<uint16_t>(1u << n); }

    FSView m_ref;
    bool m_refOpen = false;
};

// The ways the sequence deletes extent container files, counted.
struct ContainerDeletions {
    int byOwnItem = 0;
    int withFolder = 0;            // below a folder whose deletion item takes its subtree
    int withFolderOverOlder = 0;   // of those, containers that replaced an older version of their path
};

ContainerDeletions DeletedContainers(const FSJobSequenceGenerator& sequence) {
    // Collects the paths each job's deletion items name, keyed by job number, so each container
    // can be matched with the job that killed it.
    std::map<uint32_t, std::set<std::string>> named;  // job -> paths its deletion items name
    for (const FSSequenceJob& job : sequence.Jobs()) {
        for (const FSSequenceEntry& e : job.entries) {
            if (e.op == FSEntryOp::Delete) named[job.job].insert(e.item.path);
        }
    }
    ContainerDeletions met;
    for (const auto& [guid, v] : sequence.Model().Versions()) {
        if (v.kind != FSItemKind::Container || v.deathJob == 0) continue;
        // A container whose killing job named its own path died through its own item. Any other
        // dead container went with a folder's subtree.
        if (named[v.deathJob].count(v.path) != 0) {
            ++met.byOwnItem;
            continue;
        }
        ++met.withFolder;
        // A container that is not the first version of its path replaced an older version, whose
        // size must not be the one taken out of the folders.
        if (sequence.Model().VersionsOf(v.path).front() != &v) ++met.withFolderOverOlder;
    }
    return met;
}

TEST_F(FSViewIngestSequenceTest, SlashCaseSensitive) {
    Run(FSJobSequenceGenerator(Options('/', true, 11)));
}

TEST_F(FSViewIngestSequenceTest, BackslashCaseInsensitive) {
    Run(FSJobSequenceGenerator(Options('\\', false, 12)));
}

// Many container files and deletions: containers go through their own
// deletion items and with their folders' subtrees, among them containers
// that replaced a plain version of their path. Each must die itself, and
// its size, not an older version's, must leave every folder above it.
TEST_F(FSViewIngestSequenceTest, ContainerFilesDeleted) {
    FSSequenceOptions options = Options('/', true, 8);
    options.job.files = 400;
    options.containerShare = 0.2;
    options.deletedShare = 0.02;
    const FSJobSequenceGenerator sequence(options);
    const ContainerDeletions met = DeletedContainers(sequence);
    // These expectations confirm that the generated sequence actually contains every kind of
    // deletion before Run checks how the view handled them.
    EXPECT_GT(met.byOwnItem, 0);
    EXPECT_GT(met.withFolder, 0);
    EXPECT_GT(met.withFolderOverOlder, 0);
    Run(sequence);
}

}  // namespace
}  // namespace I2::Test
