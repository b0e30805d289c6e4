// Ingestion from eight threads at once, each with its own file-system view
// and job-view object over the shared caches, each thread its own subtrees
// below folders they all share: the view must end as a run on one thread
// leaves it, record for record and key for key.
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/FSView/FSIngestTestUtil.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "platform/idxutil/PathUtil.h"

namespace I2::Test {
namespace {

// Checks that ingesting a generated job sequence from eight threads into one file-system view
// gives the same database as ingesting it from one thread. The fixture holds two views, m_single
// and m_shared, both attached to the fixture's m_common. The test first plays and commits every
// job serially into m_single. For each job it then splits the entries with Split, lets each thread
// open its own CommonView and FSView over the caches of m_common and m_shared, and plays that
// thread's share. After the join the main thread commits the job on m_shared. Dump then turns each
// view into a map keyed by GUIDs, so the two runs can be compared entry by entry.
constexpr uint32_t kFirstImage = 4;
// Handed to the player with kFirstImage as the first image number and first archive-file id it
// assigns; both runs use the same player, so both see the same numbers.
constexpr uint32_t kFirstAfile = AfileOf(3) + 1;
// Sizes both the partition that Split returns and the thread pool; Split's round robin takes
// thread numbers modulo this count.
constexpr size_t kThreads = 8;

// Renders n raw bytes as lowercase hex, two characters per byte, high nibble first; for example
// byte 0x1f gives "1f". GUIDs, metadata values and accelerator keys go through it so they can
// serve as readable, comparable map keys and values.
std::string Hex(const char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        // The cast to unsigned char keeps bytes of 0x80 and above in 0..255, so the shift and mask
        // index digits within its sixteen characters instead of with a sign-extended value.
        const auto b = static_cast<unsigned char>(bytes[i]);
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

class FSViewIngestThreadsTest : public FSViewFixture {
public:
    // A view without a cache never got created or opened (for instance when an ASSERT stopped the
    // test early), so only views with a cache are closed. The base TearDown runs last, so the
    // fixture's state outlives both views.
    void TearDown() override {
        for (FSView* v : {&m_single, &m_shared}) {
            if (v->GetCache() != nullptr) {
                EXPECT_FALSE(v->Close(true).IsError());
            }
        }
        FSViewFixture::TearDown();
    }

    // The entries of a job per thread: a subtree below the top folder goes
    // whole to one thread (round robin), as do the top folder's own files;
    // the top folder's own item goes to thread 0.
    static std::vector<std::vector<const FSSequenceEntry*>> Split(const FSSequenceJob& job, const std::string& top,
                                                                 char delimiter) {
        std::vector<std::vector<const FSSequenceEntry*>> parts(kThreads);
        std::map<std::string, size_t> owner;  // first component below the top -> thread
        size_t next = 0;
        for (const FSSequenceEntry& e : job.entries) {
            const std::string& path = e.item.path;
            // A path no longer than the top, which is the top folder itself, has no component
            // below the top and goes to thread 0.
            if (path.size() <= top.size()) {
                parts[0].push_back(&e);
                continue;
            }
            // The search starts one past the top so that it skips the delimiter right after it.
            // With top "/v": "/v/a/b" gives end 4 and first "/v/a"; "/v/f" gives npos, and first
            // is the whole path.
            const size_t end = path.find(delimiter, top.size() + 1);
            const std::string first = path.substr(0, end);
            // True for an entry more than one level below the top, and for a folder directly in
            // it; only a plain file directly in the top is false.
            const bool isFolderBelow = end != std::string::npos || e.kind == FSItemKind::Folder;
            auto found = owner.find(first);
            if (found == owner.end()) {
                // A file right in the top folder starts no subtree of its own.
                const size_t thread = next++ % kThreads;
                if (!isFolderBelow) {
                    parts[thread].push_back(&e);
                    continue;
                }
                // Remembering the folder's owner sends every later entry below it to the same
                // thread. Entries keep their job order within each part.
                found = owner.emplace(first, thread).first;
            }
            parts[found->second].push_back(&e);
        }
        return parts;
    }

    // The view in a form free of ids: records by version GUID, nodes by
    // object GUID, accelerator entries with their ids (and the parent
    // accelerator's keys) named by GUID.
    std::map<std::string, std::string> Dump(FSView& view) {
        std::map<std::string, std::string> out;
        // Maps node ids to hex object GUIDs. operator[] on an id that is not in the table inserts
        // and returns an empty string.
        std::map<uint64_t, std::string> nodes;
        for (auto n = view.GetNodeTable().ScanByNodeId(TCursorForward); n.IsOK(); n++) {
            uint64_t length = 0;
            const char* guid = n.GetObjectGuid(length);
            nodes[n.GetNodeId()] = Hex(guid, length);
        }
        // Id 0 names "none", so a missing parent compares as text and not as a number that could
        // differ between runs.
        nodes[0] = "none";
        std::map<uint64_t, std::string> versions;
        // Records each version's GUID under its id, so the later tables, which are keyed by
        // version id, can name versions by GUID.
        for (VersionTableCursor v = view.GetVersionTable().SearchByVersionId(0, TTableGreaterOrEqual); v.IsOK(); v++) {
            uint64_t length = 0;
            const char* guid = v.GetVersionGuid(length);
            const std::string g = Hex(guid, length);
            versions[v.GetVersionId()] = g;
            // Node and parent ids are replaced by GUIDs. Name ids, images, archive-file ids and
            // offsets stay as raw numbers, so both runs must assign them identically for the
            // values to match.
            out["version " + g] = nodes[v.GetNodeId()] + " parent " + nodes[v.GetParentId()] + " name " +
                                  std::to_string(v.GetNameId()) + " flags " + std::to_string(v.GetFlags()) + "/" +
                                  std::to_string(v.GetIdxFlags()) + " images " + std::to_string(v.GetBirthImage()) +
                                  "-" + std::to_string(v.GetDeathImage()) + " size " +
                                  std::to_string(v.GetAppSize()) + " at " + std::to_string(v.GetAfileId()) + ":" +
                                  std::to_string(v.GetOffset()) + " order " + std::to_string(v.GetOrderBy()) +
                                  " times " + std::to_string(v.GetModTime()) + "/" + std::to_string(v.GetChangeTime());
        }
        // A version id missing from the version table shows as "gone <id>", so a dangling
        // reference appears as a differing value rather than collapsing into an empty name.
        auto versionName = [&](uint64_t id) {
            auto it = versions.find(id);
            return it == versions.end() ? "gone " + std::to_string(id) : it->second;
        };
        for (auto d = view.GetDirectoryTable().ScanByNodeId(TCursorForward); d.IsOK(); d++) {
            out["directory " + std::string(d.GetDirectory())] = nodes[d.GetNodeId()] + " in " + nodes[d.GetParentNodeId()];
        }
        for (auto m = view.GetMetaDataTable().ScanByVersionId(TCursorForward); m.IsOK(); m++) {
            uint64_t length = 0;
            const char* value = m.GetValue(length);
            out["metadata " + versionName(m.GetVersionId())] = Hex(value, length);
        }
        for (auto s = view.GetStubTable().ScanByVersionId(TCursorForward); s.IsOK(); s++) {
            uint64_t length = 0;
            const char* data = s.GetDataVersionGuid(length);
            out["stub " + versionName(s.GetVersionId())] = Hex(data, length) + " " + std::to_string(s.GetStubType());
        }
        for (auto l = view.GetLocationTable().ScanByVersionAfileOffset(TCursorForward); l.IsOK(); l++) {
            out["location " + versionName(l.GetVersionId()) + " " + std::to_string(l.GetAfileId()) + ":" +
                std::to_string(l.GetOffset())] = std::to_string(l.GetFlags());
        }
        CTreeTableBase* table = nullptr;
        // The extent table is reached by its table name and cast to FSExtentTable; its entries are
        // keyed by raw extent id.
        EXPECT_FALSE(view.GetTableRef("FSExtentTable", &table).IsError());
        for (auto x = static_cast<FSExtentTable*>(table)->ScanByVersionIdBackupTime(TCursorForward); x.IsOK(); x++) {
            out["extent " + std::to_string(x.GetExtentId())] = versionName(x.GetVersionId()) + " " +
                                                               std::to_string(x.GetAfileId()) + ":" +
                                                               std::to_string(x.GetOffset());
        }
        // Flushing first makes entries the accelerators still hold in memory part of what Entries
        // reads below.
        EXPECT_FALSE(view.FlushAccelerators().IsError());
        for (const auto& [name, accelerator] : Nine(*view.GetCache())) {
            for (const auto& [key, ids] : Entries(*accelerator)) {
                std::string k = Hex(key.data(), key.size());
                // A parent-accelerator key holds a node id, big-endian. The bytes are folded into
                // a number (key bytes 00 … 00 05 give node 5), which is then named by its GUID
                // like the nodes above.
                if (name == "parent") {
                    uint64_t node = 0;
                    for (unsigned char ch : key) node = (node << 8) | ch;
                    k = nodes[node];
                }
                // The ids go into a set of GUID names, so neither id numbers nor their order
                // affect the comparison.
                std::set<std::string> named;
                for (uint64_t id : ids) named.insert(versionName(id));
                std::string all;
                for (const std::string& n : named) all += n + " ";
                out["key " + name + " " + k] = all;
            }
        }
        return out;
    }

    FSView m_single;
    FSView m_shared;
};

TEST_F(FSViewIngestThreadsTest, EightThreadsLeaveWhatOneThreadLeaves) {
    // The sequence is generated from these options and is deterministic, so iterating Jobs() twice
    // yields the same jobs for both runs.
    FSSequenceOptions options = SequenceBelowVolume(60, 1200, ImageStart(3) + 86400);
    options.incrementals = 1;
    options.outOfOrderJob = false;
    options.replayJob = false;
    // A hard link's head is the plain file sent before it, which may lie in
    // another thread's subtree: the host sends a head before its links.
    options.hardLinkShare = 0;
    const FSJobSequenceGenerator sequence(options);
    const FSSequencePlayer player(sequence, kFirstImage, kFirstAfile);
    DbViewProps settings;
    // Both views share the fixture's job view; the threads later open their own CommonView over
    // its cache.
    for (FSView* v : {&m_single, &m_shared}) v->SetCommonView(&m_common);
    ASSERT_FALSE(m_single.Create(m_dir.file("single"), settings).IsError());
    ASSERT_FALSE(m_shared.Create(m_dir.file("shared"), settings).IsError());

    // Images stay in progress in both runs, so that both see the same job
    // view; the dictionary ids the first run draws serve the second.
    for (const FSSequenceJob& job : sequence.Jobs()) {
        // BeginJob runs once per job and only in this loop; the threaded loop below starts no jobs
        // of its own.
        ASSERT_FALSE(player.BeginJob(m_common, job).IsError());
        BackupJobInfo info;
        player.Describe(info, job);
        // The info lives on the stack, so it is detached again after the commit and the view keeps
        // no pointer to it.
        m_single.SetJobInfo(&info);
        for (const FSSequenceEntry& e : job.entries) {
            CKoError err = player.Play(m_single, job, e);
            ASSERT_FALSE(err.IsError()) << e.item.path << ": " << err.AsString();
        }
        ASSERT_FALSE(player.Commit(m_single, job).IsError());
        m_single.SetJobInfo(nullptr);
    }

    for (const FSSequenceJob& job : sequence.Jobs()) {
        // Split computes each thread's share up front, on the main thread; the threads only read
        // parts.
        const auto parts = Split(job, options.job.top, options.job.delimiter);
        std::vector<std::thread> threads;
        // Each thread writes only its own slot, so no lock is needed. An empty string means the
        // thread succeeded.
        std::vector<std::string> failures(kThreads);
        for (size_t t = 0; t < kThreads; ++t) {
            // Everything is captured by reference except t, which is copied because the loop
            // variable changes before the thread reads it.
            threads.emplace_back([&, t] {
                CommonView common;
                DbViewProps commonSettings;
                // Each thread opens its own job view on the same file, sharing m_common's cache,
                // so dictionary lookups go through one cache.
                CKoError err = common.Open(m_dir.file("common"), commonSettings, DBMODE_WRITE, m_common.GetCache());
                if (err.IsError()) {
                    failures[t] = "job view: " + err.AsString();
                    return;
                }
                FSView view;
                view.SetCommonView(&common);
                DbViewProps viewSettings;
                // Each thread's view opens the "shared" file over m_shared's cache, so all eight
                // threads write into the one view that the main thread commits.
                err = view.Open(m_dir.file("shared"), viewSettings, DBMODE_WRITE, m_shared.GetCache());
                if (!err.IsError()) {
                    BackupJobInfo info;
                    player.Describe(info, job);
                    view.SetJobInfo(&info);
                    for (const FSSequenceEntry* e : parts[t]) {
                        err = player.Play(view, job, *e);
                        if (err.IsError()) {
                            failures[t] = e->item.path + ": " + err.AsString();
                            break;
                        }
                    }
                    view.SetJobInfo(nullptr);
                    // Close runs even after a failed Play. Its error is recorded only when nothing
                    // failed before, so the first failure is the one reported.
                    CKoError closed = view.Close(false);
                    if (failures[t].empty() && closed.IsError()) failures[t] = "close: " + closed.AsString();
                } else {
                    failures[t] = "view: " + err.AsString();
                }
                // The job view is closed on every path, including when the FSView failed to open.
                CKoError closed = common.Close(false);
                if (failures[t].empty() && closed.IsError()) failures[t] = "job view close: " + closed.AsString();
            });
        }
        // The join must come before failures is read; until then the threads may still be writing
        // to it.
        for (std::thread& t : threads) t.join();
        for (size_t t = 0; t < kThreads; ++t) {
            EXPECT_EQ("", failures[t]) << "thread " << t;
        }
        // The commit runs once, on the main thread, with fresh job info, after every thread has
        // closed its view.
        BackupJobInfo info;
        player.Describe(info, job);
        m_shared.SetJobInfo(&info);
        ASSERT_FALSE(player.Commit(m_shared, job).IsError());
        m_shared.SetJobInfo(nullptr);
    }

    const std::map<std::string, std::string> one = Dump(m_single);
    const std::map<std::string, std::string> eight = Dump(m_shared);
    // A sanity bound: a dump with no more entries than the job has files would mean the views
    // hardly got filled.
    EXPECT_GT(one.size(), options.job.files);
    // The comparison runs in both directions and reports every differing or one-sided key instead
    // of stopping at the first.
    for (const auto& [key, value] : one) {
        auto found = eight.find(key);
        if (found == eight.end()) {
            ADD_FAILURE() << "only the single-thread run has " << key << " = " << value;
        } else {
            EXPECT_EQ(value, found->second) << key;
        }
    }
    for (const auto& [key, value] : eight) {
        if (one.count(key) == 0) {
            ADD_FAILURE() << "only the eight-thread run has " << key << " = " << value;
        }
    }
}

}  // namespace
}  // namespace I2::Test
