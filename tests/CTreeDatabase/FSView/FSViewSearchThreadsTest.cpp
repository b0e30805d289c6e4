// FSViewSearch on threads: a very long operator chain on a small stack, and
// searches running while two threads ingest, each thread with its own view
// objects over one database: no search fails or finds a version that is not
// there, and afterwards every search answers as the model does.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/FSView/FSViewSearchModel.h"
#include "CTreeDatabase/FSView/FSViewSearchTestUtil.h"

namespace I2 {
namespace {

using namespace I2::Test;

// Runs `work` on a thread whose stack is `bytes` long.
void RunOnStack(size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, bytes));
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)));
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    (void)pthread_attr_destroy(&attr);
}

using FSViewSearchThreadsTest = FSViewSearchFixture;

TEST_F(FSViewSearchThreadsTest, AHundredThousandTermChainOnASmallStack) {
    Build();
    (void)Dir("/d");
    const std::set<uint64_t> txt{File("/d/a.txt"), File("/d/b.txt")};
    (void)File("/d/c.doc");
    std::string query = "ext:txt";
    for (int i = 1; i < 100000; ++i) query += i % 2 == 0 ? " OR ext:txt" : " OR ext:nothing";
    std::set<uint64_t> ids;
    CKoError err;
    // Parse, walk and free the tree there: none of it may grow with the depth.
    RunOnStack(256 * 1024, [&] {
        ResultSet result;
        err = RunQuery(m_search, query, result);
        ids = IdsOf(result);
    });
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(txt, ids);
}

TEST_F(FSViewSearchThreadsTest, SearchesDuringIngestionThenTheModelsAnswers) {
    CreateView();
    FSHistoryOptions options;
    options.randomFolders = 20;
    const SearchJobFacts jobs = HistoryImages(options.appGuid, options.incrementals + 1);
    const FSJobHistory history(options);

    const char* const queries[] = {"filename:report*",
                                   "ext:txt AND ancestor:/data",
                                   "path:/data/*.txt",
                                   "parent:/home/* OR exact_name:README",
                                   "filename:* AND_NOTIN ext:pdf",
                                   "mtime:[1700000000 TO 1700200000] AND_NOTIN size:[0 TO 262143]",
                                   "username:user1 OR changetime:[0 TO 500000]",
                                   "acl_check:{S-1-5-21-3623811015-3361044348-1001} AND timerange:[0 TO 1000]"};
    std::atomic<bool> ingesting{true};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t) {
        searchers.emplace_back([&, t] {
            Connect(DBMODE_READ, [&](FSView& view) {
                FSViewSearch search(&view);
                for (int round = 0; ingesting.load() || round < 2; ++round) {
                    ResultSet result;
                    const char* query = queries[(round + t) % std::size(queries)];
                    EXPECT_NO_THROW(EXPECT_FALSE(RunQuery(search, query, result).IsError()) << query);
                    // No dangling id: every version found is one that
                    // ingestion made (renumbering may have moved it since, so
                    // its record need not be there now), never one read out
                    // of a half-written page.
                    const uint64_t made = Cache().GetLastVersionId();
                    for (uint64_t id : IdsOf(result)) {
                        EXPECT_TRUE(id != 0 && id <= made) << query << " found version " << id << " of " << made;
                    }
                }
            });
        });
    }
    // Each job split between two ingesting threads, then committed.
    for (const FSHistoryJob& job : history.Jobs()) {
        std::vector<std::thread> ingesters;
        for (size_t part = 0; part < 2; ++part) {
            ingesters.emplace_back([&, part] {
                Connect(DBMODE_WRITE, [&](FSView& view) {
                    CKoError err = HistoryIngester::IngestPart(view, job, options, part, 2, nullptr);
                    EXPECT_FALSE(err.IsError()) << err.AsString();
                });
            });
        }
        for (std::thread& t : ingesters) t.join();
        CKoError err = HistoryIngester::Commit(m_view, job, options);
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }
    ingesting = false;
    for (std::thread& t : searchers) t.join();

    Flush();
    SearchModel model(true, false);
    model.SetJobFacts(jobs);
    HistoryIngester ingester(m_view, history);
    CKoError err = ingester.Describe(model);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    for (const char* query : queries) {
        QueryParser parser(query);
        std::unique_ptr<QExpression> tree = parser.QParse(0);
        std::set<std::string> notFound;
        ResultSet result;
        ASSERT_FALSE(m_search.Evaluate(tree.get(), result, nullptr).IsError());
        EXPECT_EQ(*model.Evaluate(tree.get(), notFound, true), IdsOf(result)) << query;
        EXPECT_EQ(notFound, m_search.GetPathsNotFound()) << query;
    }
}

}  // namespace
}  // namespace I2
