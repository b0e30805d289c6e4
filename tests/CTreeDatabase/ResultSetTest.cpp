#include "CTreeDatabase/ResultSet.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/idxsrvutil/IndexDirManager.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kLoadThreshold = static_cast<int32_t>(0x8FFFFF00u);

// Spill files go to a fresh directory; the threshold is put back afterwards.
class ResultSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = ResultSet::MEMORY_USE_THRESHOLD.load();
        IndexDirManager::Instance().SetIndexTempDir(m_dir.path());
        OXPI_Focus::setFocusClientName("");
    }
    void TearDown() override {
        ResultSet::MEMORY_USE_THRESHOLD = m_saved;
        IndexDirManager::Instance().SetIndexTempDir("");
    }

    std::set<std::string> spillFiles() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir.path())) names.insert(e.path().filename().string());
        return names;
    }

    // Makes a set in the file form (threshold 0 is reset by constructors, so use 1).
    static void toFileForm(ResultSet& s) {
        ResultSet::MEMORY_USE_THRESHOLD = 1;
        ASSERT_TRUE(s.markAsUnsorted(2));
        ASSERT_TRUE(s.GetSpillError().GetErrNo() == 0);
    }

    I2::Test::TempDir m_dir;
    int32_t m_saved = 0;
};

// Runs checks in a child process (fresh spill counter, resource limits);
// the child's exit code is the line of the first check that failed.
int inChild(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int code = 254;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}
#define CHILD_CHECK(cond) \
    if (!(cond)) return (__LINE__ % 250) + 1

using Form = ResultSet::Form;

std::vector<uint64_t> walkForward(ResultSet& s) {
    std::vector<uint64_t> out;
    for (ResultSetIterator it = s.begin(); it != s.end() && out.size() < 100; it++) out.push_back(*it);
    return out;
}

// Every id an iterator walks; unlike walkForward, not cut short.
std::vector<uint64_t> walkAll(ResultSet& s) {
    std::vector<uint64_t> out;
    for (ResultSetIterator it = s.begin(); it != s.end() && out.size() < 2000000; it++) out.push_back(*it);
    return out;
}

// Every id ForEachId visits; a read error ends the list with "error".
std::vector<uint64_t> everyId(const ResultSet& s) {
    std::vector<uint64_t> out;
    if (s.ForEachId([&](uint64_t id) {
             out.push_back(id);
             return true;
         }).IsError()) {
        out.push_back(UINT64_MAX);
    }
    return out;
}

// The ids as runs of consecutive ones, "1-3000 1-1000", so that a lost or
// repeated stretch shows in a failure.
std::string runs(const std::vector<uint64_t>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
        if (!out.empty()) out += ' ';
        out += ids[i] == UINT64_MAX ? "error" : std::to_string(ids[i]) + "-" + std::to_string(ids[j]);
        i = j + 1;
    }
    return out;
}

void addRange(ResultSet& s, uint64_t first, uint64_t last) {
    for (uint64_t id = first; id <= last; ++id) s.Add(id);
}

// The bytes a spill file holds for the ids first..last.
std::string idBytes(uint64_t first, uint64_t last) {
    std::string out;
    for (uint64_t id = first; id <= last; ++id) out.append(reinterpret_cast<const char*>(&id), sizeof id);
    return out;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint64_t> walkBackward(ResultSet& s) {
    std::vector<uint64_t> out;
    for (ResultSetIterator it = s.rbegin(); it != s.rend() && out.size() < 100; it--) out.push_back(*it);
    return out;
}

TEST_F(ResultSetTest, IteratorRulesInEveryForm) {
    struct Case {
        const char* name;
        Form form;
        std::vector<uint64_t> backward;
        bool rendIsEnd;
        uint64_t skipAfterStep;  // skip(2) after one step; 0 = end
    };
    const std::vector<Case> cases = {
        {"ordered", Form::Ordered, {9, 8, 7}, false, 0},
        {"list", Form::List, {9, 8, 7}, true, 0},
        {"file", Form::File, {}, true, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultSet s;
        if (c.form == Form::List) {
            ASSERT_TRUE(s.markAsUnsorted(3));
        }
        if (c.form == Form::File) toFileForm(s);
        // Added out of order only where the form sorts.
        for (uint64_t id : c.form == Form::Ordered ? std::vector<uint64_t>{9, 7, 8} : std::vector<uint64_t>{7, 8, 9}) {
            s.Add(id);
        }
        EXPECT_EQ(3u, s.Size());
        EXPECT_EQ((std::vector<uint64_t>{7, 8, 9}), walkForward(s));
        EXPECT_EQ(c.backward, walkBackward(s));
        EXPECT_EQ(c.rendIsEnd, s.rend() == s.end());
        EXPECT_TRUE(s.begin() != s.end());

        ResultSetIterator it = s.begin();
        it.skip(2);
        EXPECT_EQ(9u, *it);
        it = s.begin();
        it.Next();
        it.skip(2);
        EXPECT_EQ(c.skipAfterStep, *it);
        EXPECT_EQ(c.skipAfterStep == 0, it == s.end());
        it = s.begin();
        it.skip(5);
        EXPECT_TRUE(it == s.end());
        it = s.begin();
        it.skip(0);
        EXPECT_EQ(7u, *it);

        // A copy stands where its source stood and moves on its own.
        ResultSetIterator a = s.begin();
        a++;
        ResultSetIterator b(a);
        EXPECT_TRUE(a == b);
        EXPECT_EQ(8u, *b);
        b++;
        EXPECT_EQ(9u, *b);
        EXPECT_EQ(8u, *a);
        ResultSetIterator d;
        d = a;
        EXPECT_EQ(8u, *d);
        EXPECT_TRUE(d == a);
        d++;
        d++;
        EXPECT_TRUE(d == s.end());
        EXPECT_EQ(0u, *d);
    }
}

TEST_F(ResultSetTest, AddManyActsAsAddInEveryForm) {
    const std::vector<uint64_t> ids = {9, 3, 3, 12, 5};
    const struct {
        const char* name;
        Form form;
        std::vector<uint64_t> walk;
    } cases[] = {
        {"ordered", Form::Ordered, {1, 3, 5, 9, 12}},
        {"list keeps order and repeats", Form::List, {1, 9, 3, 3, 12, 5}},
        {"file keeps order and repeats", Form::File, {1, 9, 3, 3, 12, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultSet s;
        if (c.form == Form::List) {
            ASSERT_TRUE(s.markAsUnsorted(3));
        }
        if (c.form == Form::File) toFileForm(s);
        s.Add(uint64_t{1});
        s.AddMany(ids.data(), ids.size());
        s.AddMany(ids.data(), 0);
        EXPECT_EQ(c.walk, walkForward(s));
        EXPECT_EQ(c.walk.size(), s.Size());
    }
}

TEST_F(ResultSetTest, EmptySetInEveryForm) {
    for (Form form : {Form::Ordered, Form::List, Form::File}) {
        ResultSet s;
        if (form == Form::List) {
            ASSERT_TRUE(s.markAsUnsorted(0));
        }
        if (form == Form::File) toFileForm(s);
        EXPECT_EQ(0u, s.Size());
        EXPECT_TRUE(s.Empty());
        EXPECT_TRUE(s.begin() == s.end());
        EXPECT_TRUE(s.rbegin() == s.rend());
    }
}

TEST_F(ResultSetTest, DuplicatesAndOrderedOnlyOperations) {
    ResultSet ordered;
    ordered.Add(uint64_t{5});
    ordered.Add(uint64_t{5});
    EXPECT_EQ(1u, ordered.Size());

    for (Form form : {Form::List, Form::File}) {
        ResultSet s;
        s.Add(uint64_t{42});  // held in the ordered part, which stays
        if (form == Form::List) {
            ASSERT_TRUE(s.markAsUnsorted(2));
        }
        if (form == Form::File) toFileForm(s);
        s.Add(uint64_t{5});
        s.Add(uint64_t{5});
        EXPECT_EQ(2u, s.Size());
        EXPECT_EQ((std::vector<uint64_t>{5, 5}), walkForward(s));
        EXPECT_FALSE(s.IsPresent(5));
        EXPECT_TRUE(s.IsPresent(42));
        s.Clear();
        EXPECT_EQ(2u, s.Size());
        EXPECT_FALSE(s.IsPresent(42));
    }
}

TEST_F(ResultSetTest, ThresholdCases) {
    EXPECT_EQ(kLoadThreshold, ResultSet::MEMORY_USE_THRESHOLD.load());
    EXPECT_EQ(-1879048448, kLoadThreshold);

    // At the load-time value nothing spills, and a huge estimate is not reserved at once.
    for (uint64_t expected : {uint64_t{0}, uint64_t{6}, uint64_t{18446744071830503168ULL}}) {
        ResultSet::MEMORY_USE_THRESHOLD = kLoadThreshold;
        ResultSet s;
        EXPECT_TRUE(s.markAsUnsorted(expected));
        s.Add(uint64_t{1});
        EXPECT_FALSE(s.IsPresent(1));
        EXPECT_EQ(1u, s.Size());
    }
    EXPECT_TRUE(spillFiles().empty());
    {
        ResultSet s;
        EXPECT_TRUE(s.markAsUnsorted(18446744071830503169ULL));
        EXPECT_EQ(1u, spillFiles().size());
    }

    struct Case {
        uint64_t expected;
        bool file;
    };
    for (const Case& c : {Case{5, false}, Case{6, true}}) {
        ResultSet::MEMORY_USE_THRESHOLD = 5;
        ResultSet s;
        EXPECT_TRUE(s.markAsUnsorted(c.expected));
        EXPECT_EQ(c.file ? 1u : 0u, spillFiles().size()) << c.expected;
    }

    ResultSet::MEMORY_USE_THRESHOLD = 0;
    ResultSet first;
    EXPECT_EQ(10000000, ResultSet::MEMORY_USE_THRESHOLD.load());
    ResultSet::MEMORY_USE_THRESHOLD = 0;
    ResultSet copied(first);
    EXPECT_EQ(10000000, ResultSet::MEMORY_USE_THRESHOLD.load());
    ResultSet::MEMORY_USE_THRESHOLD = 7;
    ResultSet third;
    EXPECT_EQ(7, ResultSet::MEMORY_USE_THRESHOLD.load());
}

// The spill counter starts fresh only in a new process: these checks run in
// the test program started again with a filter naming them.
constexpr char kFreshDirEnv[] = "I2_RSET_TEST_FRESH_DIR";

int runInFreshProcess(const std::string& test, const std::string& dir) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv(kFreshDirEnv, dir.c_str(), 1);
        const std::string filter = "--gtest_filter=ResultSetTest." + test;
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(ResultSetTest, SpillFileNamesCopiesAndRemoval) {
    EXPECT_EQ(0, runInFreshProcess("FreshProcessSpillNames", m_dir.path()));
}

TEST_F(ResultSetTest, FreshProcessSpillNames) {
    const char* fresh = getenv(kFreshDirEnv);
    if (fresh == nullptr) GTEST_SKIP() << "run by SpillFileNamesCopiesAndRemoval";
    const std::string dir = fresh;
    IndexDirManager::Instance().SetIndexTempDir(dir);
    ResultSet::MEMORY_USE_THRESHOLD = 1;
    auto exists = [&](const char* name) { return fs::exists(dir + "/" + name); };
    {
        ResultSet a;
        ASSERT_TRUE(a.markAsUnsorted(2));
        EXPECT_TRUE(exists("rset_1001.tmp"));
        for (uint64_t id = 1; id <= 3; ++id) a.Add(id);
        ResultSet b;
        ASSERT_TRUE(b.markAsUnsorted(2));
        EXPECT_TRUE(exists("rset_1002.tmp"));
        struct stat st {};
        ASSERT_EQ(0, stat((dir + "/rset_1001.tmp").c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        {
            ResultSet c(a);
            EXPECT_TRUE(exists("rset_1003.tmp"));
            EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), walkForward(c));
            // The source stays usable after the copy.
            a.Add(uint64_t{4});
            EXPECT_EQ(4u, a.Size());
            EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4}), walkForward(a));
            EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), walkForward(c));
            // Assigning over a file-form set removes its own file.
            b = c;
            EXPECT_FALSE(exists("rset_1002.tmp"));
            EXPECT_TRUE(exists("rset_1004.tmp"));
            EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), walkForward(b));
        }
        EXPECT_FALSE(exists("rset_1003.tmp"));
    }
    EXPECT_FALSE(exists("rset_1001.tmp"));
    EXPECT_FALSE(exists("rset_1004.tmp"));
}

TEST_F(ResultSetTest, SpillNeverFollowsOrOverwritesExistingNames) {
    const std::string dir = m_dir.path();
    I2::Test::TempDir outside;
    const std::string target = outside.file("target");
    std::ofstream(target) << "outside";
    std::ofstream(dir + "/rset_1001.tmp") << "keep";
    fs::create_symlink(target, dir + "/rset_1002.tmp");
    EXPECT_EQ(0, runInFreshProcess("FreshProcessSpillSkipsTakenNames", dir));
    std::string kept;
    std::getline(std::ifstream(dir + "/rset_1001.tmp"), kept);
    EXPECT_EQ("keep", kept);
    std::string outsideText;
    std::getline(std::ifstream(target), outsideText);
    EXPECT_EQ("outside", outsideText);
    EXPECT_TRUE(fs::is_symlink(dir + "/rset_1002.tmp"));
}

TEST_F(ResultSetTest, FreshProcessSpillSkipsTakenNames) {
    const char* fresh = getenv(kFreshDirEnv);
    if (fresh == nullptr) GTEST_SKIP() << "run by SpillNeverFollowsOrOverwritesExistingNames";
    const std::string dir = fresh;
    IndexDirManager::Instance().SetIndexTempDir(dir);
    ResultSet::MEMORY_USE_THRESHOLD = 1;
    ResultSet s;
    ASSERT_TRUE(s.markAsUnsorted(2));
    for (uint64_t id = 1; id <= 10; ++id) s.Add(id);
    EXPECT_EQ(10u, s.Size());
    EXPECT_EQ(10u, walkForward(s).size());
    EXPECT_EQ(80u, fs::file_size(dir + "/rset_1003.tmp"));
}

TEST_F(ResultSetTest, NoTemporaryDirectoryMeansNoSpill) {
    I2::Test::TempDir cwd;
    const std::string cwdPath = cwd.path();
    int code = inChild([cwdPath] {
        CHILD_CHECK(chdir(cwdPath.c_str()) == 0);
        IndexDirManager::Instance().SetIndexTempDir(cwdPath + "/missing/parent");
        ResultSet::MEMORY_USE_THRESHOLD = 1;
        ResultSet s;
        CHILD_CHECK(!s.markAsUnsorted(2));
        s.Add(uint64_t{3});
        s.Add(uint64_t{3});
        CHILD_CHECK(s.Size() == 2);
        CHILD_CHECK(walkForward(s) == (std::vector<uint64_t>{3, 3}));
        CHILD_CHECK(fs::is_empty(cwdPath));
        // A client name that is not one plain component is refused too.
        IndexDirManager::Instance().SetIndexTempDir(cwdPath);
        OXPI_Focus::setFocusClientName("../escape");
        ResultSet t;
        CHILD_CHECK(!t.markAsUnsorted(2));
        CHILD_CHECK(fs::is_empty(cwdPath));
        return 0;
    });
    EXPECT_EQ(0, code);
}

TEST_F(ResultSetTest, SpillWriteErrorSticks) {
    int code = inChild([] {
        ResultSet::MEMORY_USE_THRESHOLD = 1;
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 8 * 100 + 4;  // 100 ids and half of the next
        CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        ResultSet s;
        CHILD_CHECK(s.markAsUnsorted(2));
        for (uint64_t id = 1; id <= 1000; ++id) s.Add(id);
        CHILD_CHECK(s.Size() == 1000);
        CHILD_CHECK(!s.GetSpillError().IsError());
        std::vector<uint64_t> seen = walkForward(s);  // flushes, and the file refuses
        CHILD_CHECK(s.GetSpillError().IsError());
        CHILD_CHECK(s.GetSpillError().GetErrNo() == EFBIG);
        CHILD_CHECK(s.Size() == 100);
        CHILD_CHECK(seen.size() == 100 && seen.front() == 1 && seen.back() == 100);
        s.Add(uint64_t{1001});
        CHILD_CHECK(s.Size() == 100);
        ResultSet copy(s);
        CHILD_CHECK(copy.GetSpillError().GetErrNo() == EFBIG);
        return 0;
    });
    EXPECT_EQ(0, code);
}

TEST_F(ResultSetTest, FileFormEndsAtIdZero) {
    ResultSet s;
    toFileForm(s);
    s.Add(uint64_t{5});
    s.Add(uint64_t{0});
    s.Add(uint64_t{6});
    ResultSetIterator it = s.begin();
    EXPECT_EQ(5u, *it);
    it++;
    EXPECT_TRUE(it == s.end());
    EXPECT_EQ(3u, s.Size());
}

// Every form tells itself and walks forwards in its own order; the list and
// file forms give back every id as added, id 0 and repeats included.
TEST_F(ResultSetTest, FormAndForwardWalkInEveryForm) {
    const uint64_t high = (uint64_t{1} << 32) + 1;
    const std::vector<uint64_t> ids = {9, 0, high, 7, 9};
    const struct {
        const char* name;
        Form form;
        std::vector<uint64_t> walk;
    } cases[] = {
        {"ordered", Form::Ordered, {0, 7, 9, high}},
        {"list", Form::List, ids},
        {"file", Form::File, ids},
    };
    auto collect = [](const ResultSet& s, size_t stopAfter) {
        std::vector<uint64_t> seen;
        CKoError err = s.ForEachId([&](uint64_t id) {
            seen.push_back(id);
            return seen.size() < stopAfter;
        });
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return seen;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultSet s;
        EXPECT_EQ(Form::Ordered, s.GetForm());
        if (c.form == Form::List) {
            ASSERT_TRUE(s.markAsUnsorted(3));
        }
        if (c.form == Form::File) toFileForm(s);
        EXPECT_EQ(c.form, s.GetForm());
        EXPECT_TRUE(collect(s, SIZE_MAX).empty());
        s.AddMany(ids.data(), ids.size());
        EXPECT_EQ(c.walk, collect(s, SIZE_MAX));
        EXPECT_EQ(std::vector<uint64_t>(c.walk.begin(), c.walk.begin() + 2), collect(s, 2));
        // A walk leaves the set open to adds and its cached iterators alone.
        ResultSetIterator& begin = s.begin();
        s.Add(uint64_t{11});
        std::vector<uint64_t> more = c.walk;
        more.push_back(11);
        if (c.form == Form::Ordered) std::sort(more.begin(), more.end());
        EXPECT_EQ(more, collect(s, SIZE_MAX));
        EXPECT_EQ(c.walk.front(), *begin);
    }

    // A spill file larger than one read of the walk.
    ResultSet big;
    toFileForm(big);
    std::vector<uint64_t> many(300000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = (i * 7919) % 100003;
    big.AddMany(many.data(), many.size());
    EXPECT_EQ(many, collect(big, SIZE_MAX));
}

TEST_F(ResultSetTest, EqualityComparesWholeIds) {
    const uint64_t block = uint64_t{1} << 32;
    ResultSet low;
    low.Add(uint64_t{5});
    ResultSet high;
    high.Add(block + 5);
    EXPECT_FALSE(low == high);
    EXPECT_FALSE(high == low);

    ResultSet empty;
    ResultSet emptied;
    emptied.Add(uint64_t{5});
    EXPECT_FALSE(emptied.Intersect(empty).IsError());
    EXPECT_TRUE(emptied == empty);
    EXPECT_FALSE(emptied == low);

    ResultSet a;
    a.Add(uint64_t{5});
    a.Add(block);
    EXPECT_FALSE(a.AndNot(a, low).IsError());
    ResultSet seven;
    seven.Add(7 * block);
    EXPECT_FALSE(a == seven);
    ResultSet blockOnly;
    blockOnly.Add(block);
    EXPECT_TRUE(a == blockOnly);
}

TEST_F(ResultSetTest, OrderedFormAlgebraAndCachedIterators) {
    ResultSet a;
    ResultSet b;
    EXPECT_TRUE(a.begin() == a.end());  // cached while empty
    for (uint64_t id : {1, 2, 3}) a.Add(id);
    for (uint64_t id : {3, 4}) b.Add(id);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), walkForward(a));  // cached iterators follow the change

    ResultSet r;
    EXPECT_FALSE(r.Union(a, b).IsError());
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4}), walkForward(r));
    EXPECT_FALSE(r.Intersect(a, b).IsError());
    EXPECT_EQ((std::vector<uint64_t>{3}), walkForward(r));
    EXPECT_FALSE(r.AndNot(a, b).IsError());
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), walkForward(r));
    r.Add(b);
    EXPECT_FALSE(r.Intersect(b).IsError());
    EXPECT_EQ((std::vector<uint64_t>{3, 4}), walkForward(r));
    EXPECT_TRUE(r == b);
    EXPECT_EQ("{3,4}", r.String());
    EXPECT_EQ(3u, r.Min());
    EXPECT_EQ(4u, r.Max());

    ResultSet all;
    all.SetValidUpTo(rs_node_t(5));
    all.Add(rs_node_t(9));
    EXPECT_EQ(6u, all.Size());
    EXPECT_FALSE(all.IsPresent(0));
    EXPECT_EQ((std::vector<uint64_t>{9, 5, 4, 3, 2, 1}), walkBackward(all));
    ResultSet none;
    none.SetValidUpTo(rs_node_t(0));
    EXPECT_EQ(0u, none.Size());
}

TEST_F(ResultSetTest, UnboundIteratorAndSelfChecks) {
    ResultSetIterator it;
    EXPECT_FALSE(it == it);
    EXPECT_TRUE(it != it);
    EXPECT_EQ(0u, *it);
    it.Next();
    it.skip(3);
    EXPECT_EQ(0u, *it);
    ResultSetIterator copy;
    copy = it;
    EXPECT_EQ(0u, *copy);
    EXPECT_TRUE(ResultSet::testIterator());
    EXPECT_TRUE(ResultSet::RunAllTests());
}

// A child's copy of a file-form set shares its parent's spill file and that
// file's offset. Dropping the copy neither writes the ids the parent had
// buffered at the fork into the file, at an offset the parent then goes on
// from, nor removes the file.
TEST_F(ResultSetTest, AChildDroppingItsCopyLeavesTheParentsSpillFileAlone) {
    ResultSet::MEMORY_USE_THRESHOLD = 1000;
    for (const auto& c : I2::Test::kEveryChildBy) {
        SCOPED_TRACE(c.name);
        auto set = std::make_unique<ResultSet>();
        ASSERT_TRUE(set->markAsUnsorted(1001));
        ASSERT_EQ(Form::File, set->GetForm());
        const std::set<std::string> files = spillFiles();
        addRange(*set, 1, 3000);
        const std::string child = I2::Test::RunInChild(
            [&] {
                set.reset();
                return std::string("dropped");
            },
            c.by, 30);
        EXPECT_EQ("dropped", child);
        addRange(*set, 3001, 4000);
        EXPECT_EQ("1-4000", runs(everyId(*set)));
        EXPECT_EQ("1-4000", runs(walkAll(*set)));
        EXPECT_EQ(files, spillFiles());
    }
}

// A child that goes on using its copy gets the ids its parent held at the
// fork and its own, from a spill file of its own (which it removes); the
// parent's file stays as the parent left it, the parent's buffered ids
// included, whichever use first writes in the child.
TEST_F(ResultSetTest, AChildUsesItsCopyInASpillFileOfItsOwn) {
    ResultSet::MEMORY_USE_THRESHOLD = 1000;
    // One id more than the 10 MB write buffer holds.
    constexpr uint64_t kOverflowsTheBuffer = 10485760 / sizeof(uint64_t) + 1;
    const struct {
        const char* name;
        uint64_t childAdds;
        std::function<void(ResultSet&)> firstWrite;
    } cases[] = {
        {"a walk", 500, [](ResultSet& s) { (void)everyId(s); }},
        {"an iterator", 500, [](ResultSet& s) { (void)s.iterator(); }},
        {"a copy", 500, [](ResultSet& s) { ResultSet copy(s); }},
        {"a full buffer", kOverflowsTheBuffer, [](ResultSet&) {}},
    };
    for (const auto& childBy : I2::Test::kEveryChildBy) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(childBy.name) + ", " + c.name);
            auto set = std::make_unique<ResultSet>();
            ASSERT_TRUE(set->markAsUnsorted(1001));
            addRange(*set, 1, 3000);
            (void)everyId(*set);          // written
            addRange(*set, 3001, 4000);  // buffered
            ASSERT_EQ(1u, spillFiles().size());
            const std::string parentFile = m_dir.file(*spillFiles().begin());
            const std::string atFork = fileBytes(parentFile);
            ASSERT_EQ(idBytes(1, 3000), atFork);

            const std::string child = I2::Test::RunInChild(
                [&] {
                    addRange(*set, 4001, 4000 + c.childAdds);
                    c.firstWrite(*set);
                    std::string out = "walk " + runs(everyId(*set));
                    out += ", iterator " + runs(walkAll(*set));
                    {
                        ResultSet copy(*set);
                        out += ", copy " + runs(everyId(copy));
                        out += ", " + std::to_string(spillFiles().size()) + " files";
                    }
                    if (set->GetSpillError().IsError()) out += ", error";
                    set.reset();  // removes the child's own file
                    return out + ", " + std::to_string(spillFiles().size()) + " left";
                },
                childBy.by, 60);
            const std::string all = "1-" + std::to_string(4000 + c.childAdds);
            EXPECT_EQ("walk " + all + ", iterator " + all + ", copy " + all + ", 3 files, 1 left", child);
            EXPECT_TRUE(atFork == fileBytes(parentFile));
            EXPECT_EQ(std::set<std::string>{fs::path(parentFile).filename().string()}, spillFiles());

            addRange(*set, 4001, 4100);
            EXPECT_EQ("1-4100", runs(everyId(*set)));
            EXPECT_EQ("1-4100", runs(walkAll(*set)));
        }
    }
}

// A child walks what its parent had written by the fork, though the parent
// writes more to the same file afterwards. A child that cannot make a file
// of its own keeps those ids and the error, and writes nothing.
TEST_F(ResultSetTest, AChildSeesItsParentsSpillFileAsItWasAtTheFork) {
    ResultSet::MEMORY_USE_THRESHOLD = 1000;
    const std::string missing = m_dir.file("missing/parent");
    const struct {
        const char* name;
        bool childAdds;
        std::string expected;
    } cases[] = {
        {"walking only", false, "walk 1-3000, iterator 1-3000, size 3000"},
        {"adding with no directory", true, "walk 1-3000, iterator 1-3000, size 3000, error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultSet set;
        ASSERT_TRUE(set.markAsUnsorted(1001));
        addRange(set, 1, 3000);
        (void)everyId(set);
        const std::string parentFile = m_dir.file(*spillFiles().begin());

        int forked[2];
        int go[2];
        ASSERT_EQ(0, pipe(forked));
        ASSERT_EQ(0, pipe(go));
        // The parent writes while the child waits; it is let go when the
        // child is made, or when the child ended without saying so.
        std::thread parent([&] {
            char byte = 0;
            (void)!read(forked[0], &byte, 1);
            addRange(set, 3001, 4000);
            (void)everyId(set);
            (void)!write(go[1], "g", 1);
        });
        const std::string child = I2::Test::RunInChild(
            [&] {
                (void)!write(forked[1], "f", 1);
                char byte = 0;
                if (read(go[0], &byte, 1) != 1) return std::string("not let go");
                if (c.childAdds) {
                    IndexDirManager::Instance().SetIndexTempDir(missing);
                    addRange(set, 5001, 5010);
                }
                std::string out = "walk " + runs(everyId(set));
                out += ", iterator " + runs(walkAll(set));
                out += ", size " + std::to_string(set.Size());
                return out + (set.GetSpillError().IsError() ? ", error" : "");
            },
            I2::Test::ChildBy::kFork, 30);
        close(forked[1]);
        parent.join();
        close(forked[0]);
        close(go[0]);
        close(go[1]);
        EXPECT_EQ(c.expected, child);
        EXPECT_TRUE(idBytes(1, 4000) == fileBytes(parentFile));
        EXPECT_EQ("1-4000", runs(walkAll(set)));
    }
}

// A child that spills into a default temporary directory of its own and
// leaves through exit() removes that directory only, never its parent's,
// which the parent's later sets go on spilling into.
TEST_F(ResultSetTest, AParentStillSpillsAfterAChildExits) {
    IndexDirManager::Instance().SetIndexTempDir("");
    ResultSet::MEMORY_USE_THRESHOLD = 1;
    {
        ResultSet first;  // the parent's default directory is made, and left empty
        ASSERT_TRUE(first.markAsUnsorted(2));
    }
    const std::string child = I2::Test::RunInChild(
        [] {
            {
                ResultSet own;
                if (!own.markAsUnsorted(2)) return std::string("the child did not spill");
            }
            exit(0);
        },
        I2::Test::ChildBy::kFork, 30);
    EXPECT_EQ("", child);
    ResultSet later;
    EXPECT_TRUE(later.markAsUnsorted(2));
    EXPECT_EQ(Form::File, later.GetForm());
    later.Add(uint64_t{7});
    EXPECT_EQ("7-7", runs(everyId(later)));
}

}  // namespace
}  // namespace I2
