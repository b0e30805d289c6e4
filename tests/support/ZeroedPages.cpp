// LMDB's file layout as this reads it (64-bit build, little-endian):
//   page header, 16 bytes: page number (8), pad (2), flags (2: 0x01 branch,
//     0x02 leaf, 0x08 meta), lower (2), upper (2); node offsets (2 each)
//     follow it, up to `lower`.
//   meta pages 0 and 1: after the header, magic (4), version (4), address
//     (8), map size (8), the free-page tree's record (48, its first 4 bytes
//     the page size), the main tree's record (48), last page (8), txnid (8);
//     the one of larger txnid is current.
//   tree record, 48 bytes: pad (4), flags (2), depth (2), page counts (4 x
//     8), root page (8, at 40; all bits set for an empty tree).
//   node: low and high 16 bits of the data size (2 + 2), flags (2: 0x01 data
//     on overflow pages, 0x02 a sub-database's record), key size (2), key,
//     data. A branch node's child page is low | high << 16 | flags << 32.
#include "support/ZeroedPages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/recstore/CTreeRecordBase.h"
#include "support/TestSupport.h"

namespace I2::Test {

namespace {

template <typename T> T At(const std::string& file, size_t offset) {
    T value{};
    if (offset + sizeof value <= file.size()) std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

constexpr size_t kHeader = 16;
constexpr uint16_t kBranch = 0x01, kLeaf = 0x02;
constexpr uint16_t kSubDatabase = 0x02, kBigData = 0x01;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every branch and leaf page of the trees the newer meta page of `file`
// (the file's bytes) names, each tree in key order, its root first.
// Overflow pages and the tree of free pages are left out; a damaged file
// gives what could be walked of it.
std::vector<LmdbPage> LmdbPages(const std::string& file) {
    std::vector<LmdbPage> pages;
    const size_t firstPageSize = At<uint32_t>(file, kHeader + 24);
    if (firstPageSize < 512) return pages;
    const size_t meta = At<uint64_t>(file, firstPageSize + kHeader + 128) > At<uint64_t>(file, kHeader + 128)
                            ? firstPageSize
                            : 0;
    const size_t pageSize = At<uint32_t>(file, meta + kHeader + 24);
    if (pageSize != firstPageSize) return pages;
    const size_t count = file.size() / pageSize;
    std::set<size_t> seen;  // a loop of pages is walked once
    std::function<void(size_t, const std::string&, unsigned)> walk = [&](size_t number, const std::string& tree,
                                                                        unsigned level) {
        if (number < 2 || number >= count || !seen.insert(number).second) return;
        const size_t page = number * pageSize;
        const uint16_t flags = At<uint16_t>(file, page + 10);
        const uint16_t lower = At<uint16_t>(file, page + 12);
        if ((flags & (kBranch | kLeaf)) == 0 || lower < kHeader || lower > pageSize) return;
        pages.push_back({number, tree, (flags & kLeaf) != 0, level});
        for (size_t i = 0; i < (lower - kHeader) / 2; ++i) {
            const size_t node = page + At<uint16_t>(file, page + kHeader + 2 * i);
            const uint64_t low = At<uint16_t>(file, node), high = At<uint16_t>(file, node + 2);
            const uint16_t nodeFlags = At<uint16_t>(file, node + 4), keySize = At<uint16_t>(file, node + 6);
            if ((flags & kBranch) != 0) {
                walk(size_t(low | high << 16 | uint64_t(nodeFlags) << 32), tree, level + 1);
            } else if (tree.empty() && (nodeFlags & kSubDatabase) != 0 && (nodeFlags & kBigData) == 0) {
                const size_t key = node + 8;
                if (key + keySize + 48 > file.size()) continue;
                walk(size_t(At<uint64_t>(file, key + keySize + 40)), file.substr(key, keySize), 0);
            }
        }
    };
    walk(size_t(At<uint64_t>(file, meta + kHeader + 72 + 40)), "", 0);
    return pages;
}

}  // namespace

std::vector<LmdbPage> SamplePages(const std::string& path) {
    const std::vector<LmdbPage> pages = LmdbPages(ReadAll(path));
    std::vector<LmdbPage> sample;
    std::set<std::string> trees;
    for (const LmdbPage& page : pages) {
        if (!page.tree.empty()) trees.insert(page.tree);
    }
    for (const std::string& tree : trees) {
        std::vector<const LmdbPage*> leaves;
        for (const LmdbPage& page : pages) {
            if (page.tree != tree) continue;
            if (page.level == 0) sample.push_back(page);
            if (page.leaf && page.level > 0) leaves.push_back(&page);
        }
        if (!leaves.empty()) sample.push_back(*leaves[leaves.size() / 2]);
    }
    return sample;
}

void DamageAnswers::Answer(const std::string& what, int code) {
    const bool damage = code != 0 && code != int(TTableNoRecord);
    if (m_first == 0) {
        if (!damage) return;
        m_first = code;
        std::ofstream(m_marker) << code;
        if (code != int(TTableFileDamaged)) m_wrong << "; the " << what << " answered " << code << " first";
    } else if (code != int(TTableFileDamaged)) {
        m_wrong << "; then the " << what << " answered " << code;
    }
}

void DamageAnswers::Answer(const std::string& what, const CKoError& result, int tableCode) {
    if (result.IsError() && tableCode == 0) m_wrong << "; the " << what << " failed: " << result.AsString();
    Answer(what, result.IsError() ? tableCode : 0);
}

std::string DamageAnswers::Outcome() const { return (m_first != 0 ? "found" : "") + m_wrong.str(); }

ZeroedPageRuns ZeroEachPage(const std::string& directory, const std::string& file,
                            const std::vector<LmdbPage>& pages, const std::function<void(DamageAnswers&)>& body) {
    namespace fs = std::filesystem;
    ZeroedPageRuns runs;
    TempDir scratch;
    const std::string marker = scratch.file("answered"), pristine = scratch.file("pristine");
    fs::copy(directory, pristine, fs::copy_options::recursive);
    auto restore = [&] {
        fs::remove_all(directory);
        fs::copy(pristine, directory, fs::copy_options::recursive);
    };
    const size_t pageSize = At<uint32_t>(ReadAll(directory + "/" + file), kHeader + 24);
    for (const LmdbPage& page : pages) {
        SCOPED_TRACE("page " + std::to_string(page.number) + " (" + (page.leaf ? "leaf" : "branch") + " of \"" +
                     page.tree + "\")");
        restore();
        {
            std::fstream out(directory + "/" + file, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(std::streamoff(page.number * pageSize));
            out << std::string(pageSize, '\0');
        }
        fs::remove(marker);
        std::string wrong = RunInChild([&] {
            DamageAnswers answers(marker);
            body(answers);
            return answers.Outcome();
        });
        if (wrong.rfind("found", 0) == 0) {
            ++runs.found;
            wrong.erase(0, 5);
        } else if (wrong.rfind("killed by signal", 0) == 0 && !fs::exists(marker)) {
            ++runs.aborted;
            wrong.clear();
        }
        EXPECT_EQ(wrong, "");
    }
    restore();
    return runs;
}

}  // namespace I2::Test
