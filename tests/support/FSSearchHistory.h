#pragma once
// A deterministic namespace and job history for the file-system search tests
// and benchmark, and a writer that puts it into a view the way ingestion
// leaves it: node, directory and version records, and the accelerator keys
// of each version (in the write caches until a flush).
//
// The namespace: folders up to 6 levels deep (a fixed skeleton plus random
// folders), mount points, a folder named with a wildcard character, the
// "[System State]" folder; file names with several dots, case variants,
// names longer than 23 bytes and names holding '*', '?' or '['. The history:
// a full job, then incrementals that change, move (a version under another
// folder), delete (a version flagged deleted) and add items. Free of
// GoogleTest so that the benchmark can use it.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/FSView/FSView.h"
#include "Utils/DirectoryHash.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "support/FSJobGenerator.h"

namespace I2::Test {

struct SearchHistoryParams {
    uint64_t seed = 1;
    uint32_t randomFolders = 30;
    uint32_t filesPerFolder = 5;
    uint32_t incrementals = 2;  // jobs after the full one; the job view must know images 1 .. 1 + this
    // Paths that differ only in case; leave off for a view that ignores case,
    // where they would be one item.
    bool caseVariants = true;
};

// An item of the namespace. A folder's version, and a folder record, come
// with its first version.
struct SearchItem {
    uint32_t nodeId = 0;
    uint32_t parentNode = 0;  // 0 for the root
    std::string path;         // where the item was first backed up (its object GUID)
    std::string name;
    bool folder = false;
    bool mountPoint = false;
};

struct SearchVersionRow {
    uint64_t versionId = 0;
    uint32_t nodeId = 0;
    uint32_t parentNode = 0;  // the folder the version was found in
    std::string name;
    uint32_t flags = 0;       // bit 0 folder, 1 mount point, 5 deleted
    uint32_t image = 1;
    uint64_t modTime = 0;
    uint64_t size = 10;
    uint32_t afile = 0;       // 0: the archive file of its job, 10 + image
};

class SearchHistory {
public:
    static constexpr uint32_t kFolderBit = 1u << 0;
    static constexpr uint32_t kMountPointBit = 1u << 1;
    static constexpr uint32_t kDeletedBit = 1u << 5;
    static constexpr uint32_t kMaxDepth = 6;

    explicit SearchHistory(const SearchHistoryParams& params) : m_params(params), m_random(params.seed) {}

    // Calls onItem for each new item before its first version, and onVersion
    // for every version, in version-id order.
    void Generate(const std::function<void(const SearchItem&)>& onItem,
                  const std::function<void(const SearchVersionRow&)>& onVersion) {
        m_onItem = onItem;
        m_onVersion = onVersion;
        m_image = 1;
        (void)AddFolder(0, "", false);  // the root
        for (const char* path : {"/data", "/data/docs", "/data/docs/2020", "/data/docs/2020/q1",
                                 "/data/docs/2020/q1/drafts", "/data/docs/2020/q1/drafts/old", "/data/logs",
                                 "/data/we*rd", "/home", "/home/user1", "/home/user1/logs", "/home/user2", "/logs",
                                 "/mnt", "/mnt/vol1", "/mnt/vol1/share", "/mnt/vol2", "/[System State]",
                                 "/[System State]/Registry"}) {
            AddSkeletonFolder(path);
        }
        if (m_params.caseVariants) {
            AddSkeletonFolder("/Data");
            AddSkeletonFolder("/Data/Docs");
        }
        // Files every history holds, for queries that name them.
        for (const char* path :
             {"/top.txt", "/data/report.pdf", "/data/notes.txt", "/data/notes.txt.bak", "/data/a.tar.gz", "/data/x.b.c",
              "/data/docs/README", "/data/docs/readme.md", "/data/docs/main_1.c",
              "/home/user1/averyveryverylongfilename_1.txt", "/home/user1/averyveryverylongfilename_2.txt",
              "/home/user2/star*name.txt", "/home/user2/q?mark.doc", "/home/user2/br[a]cket.txt",
              "/logs/my report final.doc", "/logs/Report 2020.pdf", "/mnt/vol1/share/photo.jpg",
              "/data/docs/2020/q1/drafts/old/draft.doc", "/[System State]/Registry/system.dat"}) {
            AddSkeletonFile(path);
        }
        if (m_params.caseVariants) AddSkeletonFile("/data/Report.PDF");
        static const char* const kFolderNames[] = {"src", "build", "cache", "tmp", "x", "misc",
                                                   "photos", "Photos", "archive", "logs"};
        for (uint32_t i = 0; i < m_params.randomFolders; ++i) {
            std::vector<size_t> shallow;
            for (size_t f = 0; f < m_folders.size(); ++f) {
                if (Depth(m_folders[f].path) < kMaxDepth) shallow.push_back(f);
            }
            const size_t parent = shallow[Pick(shallow.size())];
            const std::string name = kFolderNames[Pick(std::size(kFolderNames))];
            (void)AddFolder(parent, name, false);
        }
        for (size_t f = 0; f < m_folders.size(); ++f) {
            for (uint32_t k = 0; k < m_params.filesPerFolder; ++k) AddFile(f);
        }
        for (uint32_t job = 0; job < m_params.incrementals; ++job) Incremental();
    }

    uint64_t LastVersionId() const { return m_lastVersion; }

private:
    struct Folder {
        uint32_t nodeId;
        uint32_t parentNode;
        std::string name;
        bool mountPoint;
        std::string path;
        std::set<std::string> childNames;  // folded when case variants are off
    };
    struct File {
        uint32_t nodeId;
        uint32_t parentNode;
        std::string name;
    };

    size_t Pick(size_t n) { return static_cast<size_t>(m_random() % n); }
    static uint32_t Depth(const std::string& path) {
        return static_cast<uint32_t>(std::count(path.begin(), path.end(), '/'));
    }
    std::string Key(const std::string& name) const {
        if (m_params.caseVariants) return name;
        std::string folded = name;
        for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return folded;
    }
    // A name not yet taken in the folder (under the view's case rule).
    std::string Unique(size_t folder, const std::string& wanted) {
        std::string name = wanted;
        for (int n = 2; m_folders[folder].childNames.count(Key(name)) != 0; ++n) {
            const size_t dot = wanted.find('.');
            name = dot == std::string::npos ? wanted + "_" + std::to_string(n)
                                            : wanted.substr(0, dot) + "_" + std::to_string(n) + wanted.substr(dot);
        }
        m_folders[folder].childNames.insert(Key(name));
        return name;
    }
    void AddSkeletonFolder(const std::string& path) {
        (void)AddFolder(FolderOf(path), path.substr(path.rfind('/') + 1),
                        path.rfind("/mnt/vol", 0) == 0 && Depth(path) == 2);
    }
    size_t FolderOf(const std::string& path) const {
        const size_t slash = path.rfind('/');
        const std::string parentPath = slash == 0 ? "/" : path.substr(0, slash);
        size_t folder = 0;
        while (m_folders[folder].path != parentPath) ++folder;
        return folder;
    }
    void AddSkeletonFile(const std::string& path) { AddFile(FolderOf(path), path.substr(path.rfind('/') + 1)); }
    size_t AddFolder(size_t parent, const std::string& wanted, bool mountPoint) {
        SearchItem item;
        item.nodeId = ++m_lastNode;
        item.folder = true;
        item.mountPoint = mountPoint;
        if (m_folders.empty()) {
            item.path = "/";
        } else {
            item.parentNode = m_folders[parent].nodeId;
            item.name = Unique(parent, wanted);
            item.path = (m_folders[parent].path == "/" ? "" : m_folders[parent].path) + "/" + item.name;
        }
        m_folders.push_back({item.nodeId, item.parentNode, item.name, mountPoint, item.path, {}});
        m_onItem(item);
        Emit(item.nodeId, item.parentNode, item.name, kFolderBit | (mountPoint ? kMountPointBit : 0));
        return m_folders.size() - 1;
    }
    std::string FileName() {
        return FSJobHistory::DrawFileName([this](uint64_t n) { return Pick(n); });
    }
    void AddFile(size_t folder, const std::string& wanted = {}) {
        SearchItem item;
        item.nodeId = ++m_lastNode;
        item.parentNode = m_folders[folder].nodeId;
        item.name = Unique(folder, wanted.empty() ? FileName() : wanted);
        item.path = (m_folders[folder].path == "/" ? "" : m_folders[folder].path) + "/" + item.name;
        m_onItem(item);
        m_files.push_back({item.nodeId, item.parentNode, item.name});
        Emit(item.nodeId, item.parentNode, item.name, 0);
    }
    // Changes, moves, deletes and adds, then a new version of every folder
    // whose contents changed (here: a random third of them).
    void Incremental() {
        ++m_image;
        const size_t files = m_files.size();
        for (size_t i = 0; i < files; ++i) {
            File& file = m_files[i];
            const size_t roll = Pick(20);
            if (roll < 5) {
                Emit(file.nodeId, file.parentNode, file.name, 0);
            } else if (roll == 5) {
                // Moved: the node keeps its object GUID, its versions from now
                // on are found under the new folder.
                file.parentNode = m_folders[Pick(m_folders.size())].nodeId;
                Emit(file.nodeId, file.parentNode, file.name, 0);
            } else if (roll == 6) {
                Emit(file.nodeId, file.parentNode, file.name, kDeletedBit);
            }
        }
        for (size_t f = 0; f < m_folders.size(); ++f) {
            if (Pick(3) != 0) continue;
            AddFile(f);
            const Folder& folder = m_folders[f];
            Emit(folder.nodeId, folder.parentNode, folder.name, kFolderBit | (folder.mountPoint ? kMountPointBit : 0));
        }
    }
    void Emit(uint32_t node, uint32_t parent, const std::string& name, uint32_t flags) {
        SearchVersionRow row;
        row.versionId = ++m_lastVersion;
        row.nodeId = node;
        row.parentNode = parent;
        row.name = name;
        row.flags = flags;
        row.image = m_image;
        m_onVersion(row);
    }

    SearchHistoryParams m_params;
    std::mt19937_64 m_random;
    std::function<void(const SearchItem&)> m_onItem;
    std::function<void(const SearchVersionRow&)> m_onVersion;
    std::vector<Folder> m_folders;
    std::vector<File> m_files;
    uint32_t m_lastNode = 0;
    uint64_t m_lastVersion = 0;
    uint32_t m_image = 1;
};

// Writes items and versions into an open view as ingestion leaves them. The
// view's job view must know images 1 .. n, whose archive file is 10 + image.
class SearchViewWriter {
public:
    explicit SearchViewWriter(FSView& view) : m_view(view) {}

    CKoError AddItem(const SearchItem& item) {
        std::string guidText;
        GetObjectGuid(item.path, !m_view.GetIsCaseSensitive(), m_view.GetDelimiter(), guidText);
        char guid[16];
        if (!Utils::md5_str_to_bytes(guidText, guid)) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "bad GUID of [%s]", item.path.c_str());
        }
        m_view.GetNodeTable().GetWriter()->SetValues(0, item.nodeId, guid);
        if (const int rc = m_view.GetNodeTable().AddRecord(); rc != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "node [%s]", item.path.c_str());
        }
        if (!item.folder) return CKoError::Success();
        const uint32_t hash = Utils::GetHashForDirectory(item.path, m_view.GetIsCaseSensitive());
        CKoError err = m_view.GetDirectoryTable().GetWriter()->SetValues(item.nodeId, item.parentNode, hash,
                                                                         item.path.c_str(), item.path.size());
        if (err.IsError()) return err.Push(FX_LOC);
        if (const int rc = m_view.GetDirectoryTable().AddRecord(); rc != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "directory [%s]", item.path.c_str());
        }
        return CKoError::Success();
    }

    CKoError AddVersion(const SearchVersionRow& row) {
        uint32_t nameId = 0;
        if (!row.name.empty()) {
            CKoError err = m_view.GenerateBaseNameId(row.name, nameId, true);
            if (err.IsError()) return err.Push(FX_LOC);
        }
        char guid[16] = {};
        std::memcpy(guid, &row.versionId, sizeof row.versionId);
        const uint32_t afile = row.afile != 0 ? row.afile : 10 + row.image;
        m_view.GetVersionTable().GetWriter()->SetValues(0, nameId, row.image, 0, row.nodeId, row.parentNode,
                                                        row.versionId, row.versionId, row.size, row.size, row.modTime,
                                                        0, row.flags, afile, 0, guid);
        if (const int rc = m_view.GetVersionTable().AddRecord(); rc != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "version [%llu]",
                                           static_cast<unsigned long long>(row.versionId));
        }
        CKoError err =
            m_view.AddInAccelerators(row.versionId, row.name, afile, row.parentNode,
                                     static_cast<uint32_t>(row.modTime), 0, row.size, row.image, row.flags, false);
        return err.Push(FX_LOC);
    }

private:
    FSView& m_view;
};

}  // namespace I2::Test
