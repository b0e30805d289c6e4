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
#include "support/FSSearchHistory.h"

namespace I2 {
namespace {

using namespace I2::Test;

struct ModelCase {
    std::string query;
    bool empty = false;  // the answer is expected to be empty (with the file-name accelerator)
    bool skipMountPoints = false;
};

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
    // Directories.
    // Top-level items have no parent folder: the root "/" is a folder of
    // its own with no children, so these find nothing.
    {"parent:/", true},
    {"parent:/data"},
    {"parent:/data/docs/2020/q1/drafts/old"},
    {"parent:/DATA", true},  // found where case is ignored
    {"parent:/data/*"},
    {"parent:/*/logs", true},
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
    {"ancestor:/", true},
    {"ancestor:{/home,/logs}"},
    {"ancestor:/home/*"},
    {"ancestor:/*/docs", true},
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
    {"path:/*/docs/*", true},
    {"path:/data/*/*"},
    {"path:/top.txt"},
    {"path:/data/**"},
    {"path:/home/*/*.pdf"},
    {"path:/**/*.md"},
    {"path:/missing/*.txt", true},
    {"l_path:/data/we*rd"},
    {"path:{/data,/home/user1/*.txt,/nope}"},
    {"path:/*.txt", true},
    // Combinations.
    {"ext:txt AND parent:/data"},
    {"filename:report OR filename:notes"},
    {"ancestor:/data AND_NOTIN ext:txt"},
    {"filename:* AND ext:pdf"},
    {"(filename:a* OR ext:md) AND ancestor:/home"},
    {"path:/data/* AND_NOTIN filename:*", true},
    {"ext:nothing AND_NOTIN ext:txt", true},
    {"parent:/missing OR (ancestor:/data AND exact_name:readme)"},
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
        m_model = std::make_unique<SearchModel>(settings.caseSensitive, settings.fileNameAccelDisabled);
        // A full job and three incrementals, the last in the second realm set.
        FSHistoryOptions options;
        options.caseSensitive = settings.caseSensitive;
        options.incrementals = 3;
        HistoryImages(options.appGuid, options.incrementals + 1);
        m_history = std::make_unique<FSJobHistory>(options);
        HistoryIngester ingester(m_view, *m_history);
        CKoError err = ingester.IngestAll();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        err = ingester.Describe([&](const SearchItem& item) { m_model->AddItem(item); },
                                [&](const SearchVersionRow& row, bool placeholder) {
                                    m_model->AddVersion(row, placeholder);
                                });
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }

    std::unique_ptr<FSJobHistory> m_history;
    std::unique_ptr<SearchModel> m_model;
};

TEST_P(FSViewSearchModelTest, EveryQueryAnswersAsTheModelDoes) {
    for (const bool flushed : {false, true}) {
        if (flushed) {
            ASSERT_FALSE(m_view.FlushAccelerators().IsError());
        }
        for (const ModelCase& k : kQueries) {
            SCOPED_TRACE((flushed ? "flushed: " : "cached: ") + k.query);
            QueryParser parser(k.query);
            std::unique_ptr<QExpression> tree = parser.QParse(0);
            FSViewSearch search(&m_view);
            search.setSkipMountPoints(k.skipMountPoints);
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
            if (std::get<0>(GetParam()) && !std::get<1>(GetParam())) {
                EXPECT_EQ(k.empty, expected->empty());
            }
            // Before the flush the ancestor terms' list comes from empty files.
            if (flushed || k.query.find("ancestor") == std::string::npos) {
                EXPECT_EQ(notFound, search.GetPathsNotFound());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Views, FSViewSearchModelTest, testing::Combine(testing::Bool(), testing::Bool()));

}  // namespace
}  // namespace I2
