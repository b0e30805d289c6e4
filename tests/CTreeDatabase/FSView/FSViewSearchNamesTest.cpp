// FSViewSearch: "filename", "ext" and "exact_name", with the file-name
// accelerator and without it, before and after the write caches are flushed.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "CTreeDatabase/FSView/FSViewSearchTestUtil.h"

namespace I2 {
namespace {

using namespace I2::Test;

const std::vector<std::string> kNames = {
    "Report.TXT",  "report.pdf",  "a.tar.gz",  "a.tar.gz.bak", "README",    "readme",
    "Readme.md",   "README.md",   "notes.txt", "notes.txt.bak", "notes",    "my report final.doc",
    "averyveryverylongfilename_number1.txt",    "averyveryverylongfilename_number2.txt",
    "star*name.txt", "q?mark.doc"};

// Parameters: the file-name accelerator disabled, the view case-sensitive.
class FSViewSearchNamesTest : public FSViewSearchFixture, public testing::WithParamInterface<std::tuple<bool, bool>> {
public:
    void SetUp() override {
        FSViewSearchFixture::SetUp();
        DbViewProps settings;
        settings.fileNameAccelDisabled = std::get<0>(GetParam());
        settings.caseSensitive = std::get<1>(GetParam());
        Build(settings);
        (void)Dir("/n");
        // A folder each, since case variants are one path on a view that ignores case.
        for (const std::string& name : kNames) {
            const std::string folder = "/n/" + std::to_string(m_ids.size());
            (void)Dir(folder);
            m_ids[name] = File(folder + "/" + name);
        }
    }
    std::set<uint64_t> Named(const std::vector<const char*>& names) {
        std::set<uint64_t> ids;
        for (const char* name : names) ids.insert(m_ids.at(name));
        return ids;
    }
    std::map<std::string, uint64_t> m_ids;
};

struct NameCase {
    std::string query;
    std::vector<const char*> expected;
};

// Answers that do not depend on the view's case rule or on the file-name
// accelerator: literal names and patterns with a recheck.
const NameCase kCommon[] = {
    {"filename:report.pdf", {"report.pdf"}},          // the whole name is filed, extension included
    {"filename:report.txt", {"Report.TXT"}},          // recheck ignores case
    {"filename:a.tar*", {"a.tar.gz", "a.tar.gz.bak"}},
    {"filename:averyveryverylongfilename_number1.txt", {"averyveryverylongfilename_number1.txt"}},
    {"filename:averyveryverylongfilename_number2*", {"averyveryverylongfilename_number2.txt"}},
    {"filename:*_number1.txt", {"averyveryverylongfilename_number1.txt"}},
    {"filename:nothing.here", {}},
    {"exact_name:notes.txt", {"notes.txt", "notes.txt.bak"}},
    {"exact_name:star*name.txt", {"star*name.txt"}},  // literal, though the accelerator took it as a pattern
    {"exact_name:averyveryverylongfilename_number2", {"averyveryverylongfilename_number2.txt"}},
    {"ext:txt", {"Report.TXT", "notes.txt", "averyveryverylongfilename_number1.txt",
                 "averyveryverylongfilename_number2.txt", "star*name.txt"}},
    {"ext:TXT", {"Report.TXT", "notes.txt", "averyveryverylongfilename_number1.txt",
                 "averyveryverylongfilename_number2.txt", "star*name.txt"}},
    {"ext:gz", {"a.tar.gz"}},                         // the text after the last '.'
    {"ext:b*", {"a.tar.gz.bak", "notes.txt.bak"}},
    {"ext:md OR ext:doc", {"Readme.md", "README.md", "my report final.doc", "q?mark.doc"}},
};

// The file-name accelerator answers tokens: a one-token value is answered
// by the token alone; longer values are rechecked, also without the last
// extension.
const NameCase kAccelerated[] = {
    {"filename:a.tar", {"a.tar.gz"}},
    {"filename:notes.txt", {"notes.txt", "notes.txt.bak"}},
    {"filename:report", {"Report.TXT", "report.pdf", "my report final.doc"}},
};
// Without it, the dictionary's whole names are matched.
const NameCase kScanned[] = {
    {"filename:a.tar", {}},
    {"filename:notes.txt", {"notes.txt"}},
    {"filename:report", {}},
};
const NameCase kCaseSensitive[] = {
    {"exact_name:README", {"README", "README.md"}},
    {"exact_name:readme", {"readme"}},
    {"exact_name:Readme", {"Readme.md"}},
};
const NameCase kCaseInsensitive[] = {
    {"exact_name:README", {"README", "readme", "Readme.md", "README.md"}},
    {"exact_name:readme", {"README", "readme", "Readme.md", "README.md"}},
    {"exact_name:REPORT.txt", {"Report.TXT"}},
};

TEST_P(FSViewSearchNamesTest, NamesAndExtensionsBeforeAndAfterTheFlush) {
    const bool disabled = std::get<0>(GetParam());
    const bool caseSensitive = std::get<1>(GetParam());
    std::vector<NameCase> cases(std::begin(kCommon), std::end(kCommon));
    if (disabled)
        cases.insert(cases.end(), std::begin(kScanned), std::end(kScanned));
    else
        cases.insert(cases.end(), std::begin(kAccelerated), std::end(kAccelerated));
    if (caseSensitive)
        cases.insert(cases.end(), std::begin(kCaseSensitive), std::end(kCaseSensitive));
    else
        cases.insert(cases.end(), std::begin(kCaseInsensitive), std::end(kCaseInsensitive));
    for (const char* state : {"cached", "flushed"}) {
        for (const NameCase& k : cases) EXPECT_EQ(Named(k.expected), Ids(k.query)) << state << " " << k.query;
        Flush();
    }
}

TEST_P(FSViewSearchNamesTest, StarStandsForEveryVersionWithoutReadingNames) {
    std::set<uint64_t> all;
    for (uint64_t id = 1; id <= 2 * m_ids.size() + 2; ++id) all.insert(id);  // the folders too
    // The accelerator files are gone: "*" must not need them.
    Flush();
    std::filesystem::remove_all(ViewPath() + "/Accelerators");
    EXPECT_EQ(all, Ids("filename:*"));
}

TEST_P(FSViewSearchNamesTest, OnlySimpleValues) {
    EXPECT_EQ("Invalid value for 'filename' token", Thrown("filename:{a,b}"));
    EXPECT_EQ("Invalid value for 'filename' token", Thrown("filename:[a TO b]"));
    EXPECT_EQ("Invalid value for 'filename' token", Thrown("exact_name:{a}"));
    EXPECT_EQ("Invalid value for 'ext' token", Thrown("ext:{txt,doc}"));
}

INSTANTIATE_TEST_SUITE_P(Views, FSViewSearchNamesTest, testing::Combine(testing::Bool(), testing::Bool()));

}  // namespace
}  // namespace I2
