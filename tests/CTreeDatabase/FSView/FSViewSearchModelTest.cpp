// FSViewSearch against the reference model: one table of queries over the
// generated history, answered while the ids are in the accelerators' write
// caches and again after a flush, with the paths each records as not found.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/FSView/FSViewSearchModel.h"
#include "CTreeDatabase/FSView/FSViewSearchTestUtil.h"
#include "CTreeDatabase/FSView/FSViewValidator.h"
#include "support/FSSearchHistory.h"

namespace I2 {
namespace {

using namespace I2::Test;

struct ModelCase {
    std::string query;  // "%og(path)" and "%vg(path)": that item's object GUID, its first version's GUID
    bool empty = false;  // the answer is expected to be empty (with the file-name accelerator)
    bool skipMountPoints = false;
    uint32_t realmSet = 7;
};

#define SID(n) "S-1-5-21-3623811015-3361044348-" #n

const ModelCase kQueries[] = {
    // Names: plain, long, several dots, case, wildcards, characters that are
    // wildcards in the query.
    // Tokens carry no '?' or bracket class of a name, so these find nothing
    // through the file-name accelerator.
    {"filename:*"},
    {"filename:report.pdf"},
    {"filename:report"},
    {"filename:Report*"},
    {"filename:rep*"},
    {"filename:*port*"},
    {"filename:*.txt"},
    {"filename:*.TXT"},
    {"filename:a.tar"},
    {"filename:a.tar*"},
    {"filename:notes.txt"},
    {"filename:README"},
    {"filename:readme.md"},
    {"filename:main_?.c"},
    {"filename:\"[rR]eport.pdf\"", true},
    {"filename:averyveryverylongfilename_1.txt"},
    {"filename:averyveryverylongfilename_*"},
    {"filename:*filename_2.txt"},
    {"filename:star*name.txt"},
    {"filename:q?mark.doc", true},
    {"filename:\"br\\[a\\]cket.txt\"", true},
    {"filename:\"my report final.doc\""},
    {"filename:\"Report 2020.pdf\""},
    {"filename:2020"},
    {"filename:logs"},
    {"filename:nothing.here", true},
    {"ext:txt"},
    {"ext:TXT"},
    {"ext:gz"},
    {"ext:bak"},
    {"ext:p*"},
    {"ext:?d"},
    {"ext:c"},
    {"ext:b.c", true},  // the extension is what follows the last '.'
    {"ext:none", true},
    {"exact_name:README"},
    {"exact_name:readme"},
    {"exact_name:notes.txt"},
    {"exact_name:a.tar"},
    {"exact_name:star*name.txt"},
    {"exact_name:\"Report 2020.pdf\""},
    {"exact_name:averyveryverylongfilename_2"},
    {"exact_name:q?mark", true},
    {"exact_name:report"},
    // Directories. The top-level items lie in the root "/".
    {"parent:/"},
    {"parent:/data"},
    {"parent:/data/docs/2020/q1/drafts/old"},
    {"parent:/DATA", true},  // found where case is ignored
    {"parent:/data/*"},
    {"parent:/*/logs"},
    {"parent:/home/*/logs"},
    {"parent:/data/**"},
    {"parent:/**/logs"},
    {"parent:{/data,/home}"},
    {"parent:/missing", true},
    {"parent://data//docs/"},
    {"parent:/nowhere/*", true},
    {"l_parent:/data/we*rd"},
    {"l_parent:/data/w*", true},
    {"parent:/data/w*"},
    {"ancestor:/data"},
    {"ancestor:/mnt"},
    {"ancestor:/mnt", false, true},
    {"ancestor:/mnt/vol1", false, true},
    {"ancestor:/"},
    {"ancestor:{/home,/logs}"},
    {"ancestor:/home/*"},
    {"ancestor:/*/docs"},
    {"ancestor:/data/*"},
    {"l_ancestor:/data/we*rd"},
    {"ancestor:/nowhere", true},
    // Paths.
    {"path:/data/docs"},
    {"path:/DATA/docs", true},
    {"path:/data/missing.txt", true},
    {"path:\"/[System State]/Registry\""},
    {"path:/data/*.txt"},
    {"path:/data/rep*"},
    {"path:/data/*.tar.gz", true},
    {"path:/*/docs/*"},
    {"path:/data/*/*"},
    {"path:/top.txt"},
    {"path:/data/**"},
    {"path:/home/*/*.pdf"},
    {"path:/**/*.md"},
    {"path:/missing/*.txt", true},
    {"l_path:/data/we*rd"},
    {"path:{/data,/home/user1/*.txt,/nope}"},
    {"path:/*.txt"},
    // Combinations.
    {"ext:txt AND parent:/data"},
    {"filename:report OR filename:notes"},
    {"ancestor:/data AND_NOTIN ext:txt"},
    {"filename:* AND ext:pdf"},
    {"(filename:a* OR ext:md) AND ancestor:/home"},
    {"path:/data/* AND_NOTIN filename:*", true},
    {"ext:nothing AND_NOTIN ext:txt", true},
    {"parent:/missing OR (ancestor:/data AND exact_name:readme)"},

    // Times, bucket edges included: a modification time on day 0, day 0
    // less its last second, two days less one, day 1 exactly, a reversed
    // range, ranges over the jobs' own days.
    {"mtime:1000"},
    {"mtime:[0 TO 86399]"},
    {"mtime:[0 TO 172799]"},
    {"mtime:[86400 TO 172799]"},
    {"mtime:[172800 TO 100]", true},
    {"mtime:[1700000000 TO 1700100000]"},
    {"mtime:+86400"},
    {"mtime:{1,2}", true},
    {"mtime:[0 TO abc]", true},
    {"mtime:-1", true},
    // Deletion: the start of the job that deleted the version.
    {"deltime:1700172800"},
    {"deltime:[1700172801 TO 1700345600]"},
    {"deltime:[0 TO 1700172799]", true},
    // Metadata times: 5 days and 10 seconds is not 5 days; the item
    // without metadata is never selected.
    {"changetime:432010"},
    {"changetime:[432000 TO 432009]"},
    {"changetime:[0 TO 1000000]"},
    {"ctime:[0 TO 1699000000]"},
    {"atime:[1700000000 TO 1800000000]"},
    {"atime:{1,2}", true},
    // Sizes: empty files and the 128 KiB buckets' edges; folders have none.
    {"size:0"},
    {"size:[131072 TO 262143]"},
    {"size:[0 TO 131071]"},
    {"size:262144"},
    {"size:[1 TO 18446744073709551615]"},
    // Archive files by creation time: 500 (one of the two without valid
    // data), the 32-bit limit of the simple value.
    {"timerange:500"},
    {"timerange:[0 TO 1000]"},
    {"timerange:[1700172800 TO 1700172900]"},
    {"timerange:[4294967296 TO 4294967300]"},
    {"timerange:4294967297", true},
    {"addtime:[1 TO 2]", true},
    {"addtime:{1,2}", true},
    // Archive files by id and by number in the searcher's realm set.
    {"afile:11"},
    {"afile:{12,14}"},
    {"afile:{3,5}", true},
    {"afile:4294967296", true},
    {"afile:[1 TO 2]", true},
    {"archivefile:{100}"},
    {"archivefile:{100}", false, false, 8},
    {"archivefile:{200,300}"},
    {"archivefile:{400}", true},
    {"archivefile:{100,abc}", true},
    {"archivefile:100", true},
    // Flags per job, classification, mount points.
    {"failed:{1}"},
    {"failed:{2,3}", true},
    {"failed:1", true},
    {"bl_metadata_file:1"},
    {"bl_metadata_file:{2,3}", true},
    {"hasExtent:{1,2}", true},
    {"hasExtent:[1 TO 2]", true},
    {"mimeclassification:-7"},
    {"mimeclassification:4294967289"},  // -7 as 32 bits
    {"mimeclassification:{1,3}"},
    {"mimeclassification:4294967296", true},
    {"mountpoint:x"},
    {"mountpoint:{a,b}"},
    // Owners: names as stored, patterns without regard to case, users
    // and groups apart.
    {"username:ALICE"},
    {"username:Al*"},
    {"username:user1"},
    {"username:nobody", true},
    {"username:{a,b}", true},
    {"groupname:Alpha"},
    {"groupname:al*"},
    {"groupname:group1"},
    // Access: allowed to one of the trustees, denied to none.
    {"acl_check:" SID(1001)},
    {"acl_check:{" SID(1001) "," SID(1002) "}"},
    {"acl_check:{S-1-0-0}", true},
    {"acl_check:[a TO b]", true},
    // GUIDs, their tree forms (a moved item's first version decides; an
    // unknown or malformed GUID is recorded, not searched).
    {"object_guid:%og(/data/report.pdf)"},
    {"object_guid:{%og(/data/notes.txt),%og(/nowhere)}"},
    {"object_guid:%og(moved)"},
    {"version_guid:%vg(/data/report.pdf)"},
    {"version_guid:nothex", true},
    {"object_guid_parent:%og(/data/docs)"},
    {"object_guid_parent:{%og(/home/user1),%og(/nowhere),zz}"},
    {"object_guid_parent:%og(moved)", true},
    {"version_guid_parent:%vg(/data/docs)"},
    {"object_guid_ancestor:%og(/mnt/vol1)"},
    {"object_guid_ancestor:%og(/mnt/vol1)", false, true},
    {"object_guid_ancestor:%og(/mnt)"},  // a top-level folder
    {"version_guid_ancestor:{%vg(/home/user1),%vg(/data/docs/2020)}"},
    {"object_guid_parent:%og(/data)"},
    {"object_guid_parent:%og(/)"},  // the root, whose name is empty
    {"object_guid:[a TO b]", true},
    // Tags: one removed from a node, case ignored, one never used.
    {"tag:red"},
    {"tag:RED"},
    {"tag:blue OR tag:red"},
    {"tag:green", true},
    {"tag:{red,blue}", true},
    // Mixes with name and path terms.
    {"filename:report* AND mtime:[1700000000 TO 1700300000]"},
    {"ext:txt AND_NOTIN size:[0 TO 262143]"},
    {"(ancestor:/home OR tag:red) AND username:user1"},
    {"path:/data/*.txt AND_NOTIN acl_check:" SID(1003)},
    {"parent:/data/fixed AND (changetime:[0 TO 500000] OR size:0)"},
    {"archivefile:{200} AND_NOTIN filename:*", true},
    {"object_guid_ancestor:%og(/data/docs) AND ext:pdf"},
    {"mountpoint:x OR ancestor:/mnt/vol2"},
    {"deltime:[1700172800 TO 1700345600] AND ancestor:/home"},
    {"timerange:[0 TO 1000] AND_NOTIN (exact_name:README OR groupname:group2)"},
    // A range term right of AND or AND_NOTIN rechecks only the boundary
    // versions its left set holds: bounds inside buckets, so that it must,
    // nested, chained and under OR (where nothing may be left out).
    {"filename:report* AND mtime:[1700000001 TO 1700299999]"},
    {"ext:txt AND_NOTIN size:[1 TO 262142]"},
    {"ancestor:/home AND deltime:[1700172801 TO 1700345600]"},
    {"ancestor:/data AND changetime:[1 TO 499999]"},
    {"ext:txt AND (ancestor:/data AND mtime:[1700000001 TO 1700299999])"},
    {"(ancestor:/data AND_NOTIN ext:pdf) AND_NOTIN mtime:[1700000001 TO 1700299999]"},
    {"ext:txt OR size:[1 TO 262142]"},
    // A folder the scan did not report: its placeholder version is filed
    // under its parent only, and found by name only by the dictionary scan.
    {"parent:/data/hidden"},
    {"filename:hidden", true},
    {"path:/data/hidden"},
    {"object_guid:%og(/data/hidden)"},
    {"object_guid_parent:%og(/data/hidden)"},
    {"parent:/data AND_NOTIN mtime:[0 TO 18446744073709551615]"},
};

// Parameters: the view case-sensitive, its file-name accelerator disabled.
class FSViewSearchModelTest : public FSViewSearchFixture, public testing::WithParamInterface<std::tuple<bool, bool>> {
public:
    void SetUp() override {
        FSViewSearchFixture::SetUp();
        DbViewProps settings;
        settings.caseSensitive = std::get<0>(GetParam());
        settings.fileNameAccelDisabled = std::get<1>(GetParam());
        CreateView(settings);
    }

    // A full job and three incrementals, the last in the second realm set,
    // ingested and told to the model.
    void Ingest(bool moves) {
        m_model = std::make_unique<SearchModel>(m_view.GetIsCaseSensitive(), std::get<1>(GetParam()));
        FSHistoryOptions options;
        options.caseSensitive = m_view.GetIsCaseSensitive();
        options.incrementals = 3;
        options.moves = moves;
        m_jobFacts = HistoryImages(options.appGuid, options.incrementals + 1);
        m_model->SetJobFacts(m_jobFacts);
        m_history = std::make_unique<FSJobHistory>(options);
        HistoryIngester ingester(m_view, *m_history);
        CKoError err = ingester.IngestAll();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        // Tags: "red" on two items, once on a third and removed again.
        for (const auto& [path, tag] : std::vector<std::pair<std::string, std::string>>{
                 {"/data/report.pdf", "Red"}, {"/data/docs", "red"}, {"/home/user1", "red"},
                 {"/logs/Report 2020.pdf", "blue"}}) {
            ASSERT_FALSE(m_view.AddTag(NodeOf(path), tag).IsError()) << path;
        }
        ASSERT_FALSE(m_view.RemoveTag(NodeOf("/home/user1"), "RED").IsError());
        m_model->SetTags("red", {NodeOf("/data/report.pdf"), NodeOf("/data/docs")});
        m_model->SetTags("blue", {NodeOf("/logs/Report 2020.pdf")});
        err = ingester.Describe(*m_model);
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }

    uint32_t NodeOf(const std::string& path) {
        const std::string bytes = ObjectGuidBytes(path, !m_view.GetIsCaseSensitive());
        NodeTableCursor node = m_view.GetNodeTable().SearchByObjectGuid(bytes.data(), 16, TTableEqual);
        EXPECT_TRUE(node.IsOK()) << path;
        return node.IsOK() ? node.GetNodeId() : 0;
    }
    // The query with its GUID place-holders filled: "%og(path)" the object
    // GUID of the item first seen at path, "%vg(path)" the GUID of that
    // item's first version; the path "moved" names the first item moved.
    std::string Fill(std::string query) const {
        for (size_t at; (at = query.find('%')) != std::string::npos;) {
            const size_t close = query.find(')', at);
            const bool object = query.compare(at, 4, "%og(") == 0;
            const std::string path = query.substr(at + 4, close - at - 4);
            std::string guid;
            GetObjectGuid(path, !m_view.GetIsCaseSensitive(), '/', guid);
            for (const FSHistoryJob& job : m_history->Jobs()) {
                for (const FSHistoryItem& h : job.items) {
                    if (path == "moved" ? h.moved : h.job.path == path) {
                        guid = object ? h.job.objectGuid : h.job.versionGuid;
                        if (path != "moved" || object) goto found;
                    }
                }
            }
        found:
            query.replace(at, close + 1 - at, guid);
        }
        return query;
    }

    // Every query of the table, as the model answers it; `flushed`: the
    // accelerators' files hold every id.
    // `rowsTested`: check each row's expected emptiness (on the main view).
    void ExpectEveryAnswer(bool flushed, bool rowsTested = true) {
        for (const ModelCase& k : kQueries) {
            const std::string query = Fill(k.query);
            SCOPED_TRACE((flushed ? "flushed: " : "cached: ") + query);
            QueryParser parser(query);
            std::unique_ptr<QExpression> tree = parser.QParse(0);
            FSViewSearch search(&m_view);
            search.setSkipMountPoints(k.skipMountPoints);
            search.setRealmsetNumber(k.realmSet);
            m_model->SetRealmSet(k.realmSet);
            std::set<std::string> notFound;
            const auto expected = m_model->Evaluate(tree.get(), notFound, flushed, k.skipMountPoints);
            ASSERT_TRUE(expected.has_value());
            ResultSet result;
            if (m_model->Unanswerable()) {
                EXPECT_THROW((void)search.Evaluate(tree.get(), result, nullptr), QParseException);
                continue;
            }
            CKoError err = search.Evaluate(tree.get(), result, nullptr);
            ASSERT_FALSE(err.IsError()) << err.AsString();
            EXPECT_EQ(*expected, IdsOf(result));
            // The main view (case-sensitive, with every accelerator) shows
            // that each row tests something.
            if (rowsTested && std::get<0>(GetParam()) && !std::get<1>(GetParam())) {
                EXPECT_EQ(k.empty, expected->empty());
            }
            // Before the flush the ancestor terms' list comes from empty files.
            if (flushed || k.query.find("ancestor") == std::string::npos) {
                EXPECT_EQ(notFound, search.GetPathsNotFound());
            }
        }
    }

    std::unique_ptr<FSJobHistory> m_history;
    std::unique_ptr<SearchModel> m_model;
    SearchJobFacts m_jobFacts;
};

TEST_P(FSViewSearchModelTest, EveryQueryAnswersAsTheModelDoes) {
    ASSERT_NO_FATAL_FAILURE(Ingest(true));
    ExpectEveryAnswer(false);
    ASSERT_FALSE(m_view.FlushAccelerators().IsError());
    ExpectEveryAnswer(true);
}

// Without moved files (whose object GUIDs follow from their first paths, not
// their paths) the history's view passes the consistency check, and
// recomputing its object GUIDs changes no answer: each item, the top-level
// ones included, keeps one node under the GUID of its path, holding all its
// versions.
TEST_P(FSViewSearchModelTest, ConsistentAndTheSameAfterRecomputation) {
    ASSERT_NO_FATAL_FAILURE(Ingest(false));
    FSViewValidator validator(&m_view);
    CKoError err = validator.Validate();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    for (const auto& [table, results] : validator.GetResults()) {
        for (const auto& r : results) ADD_FAILURE() << r.GetRuleName() << ": " << r.GetResultMessage();
    }
    err = m_view.ReComputeObjectGuids('/', m_view.GetIsCaseSensitive());
    ASSERT_FALSE(err.IsError()) << err.AsString();
    m_model = std::make_unique<SearchModel>(m_view.GetIsCaseSensitive(), std::get<1>(GetParam()));
    m_model->SetJobFacts(m_jobFacts);
    m_model->SetTags("red", {NodeOf("/data/report.pdf"), NodeOf("/data/docs")});
    m_model->SetTags("blue", {NodeOf("/logs/Report 2020.pdf")});
    HistoryIngester recomputed(m_view, *m_history);
    err = recomputed.Describe(*m_model);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_FALSE(m_view.FlushAccelerators().IsError());
    // Rows that name moved files find nothing here.
    ExpectEveryAnswer(true, false);
}

INSTANTIATE_TEST_SUITE_P(Views, FSViewSearchModelTest, testing::Combine(testing::Bool(), testing::Bool()));

}  // namespace
}  // namespace I2
