/*
 * Generates deterministic synthetic file-system backup jobs for tests from seeded splitmix64
 * sequences. FSJobGenerator's constructor builds the folder tree from one sequence. Rewind reseeds
 * a second sequence for the walk, and NextPlace walks the tree, reporting each folder and then its
 * files; Complete adds GUIDs, the message and metadata to any item NextPlace gave. Metadata comes
 * from ItemRandom, seeded by the path, so it never draws from the walk's sequence. FSJobHistory
 * adds fixed and random folders and files to a full job, then runs incrementals that change, move,
 * delete and add files. It uses an FSJobGenerator only for MetadataFor.
 */
#include "support/FSJobGenerator.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <utility>

#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/PathUtil.h"

namespace I2::Test {

namespace {

// Word combines these syllables as base-12 digits of a rank.
constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do", "fi"};
constexpr size_t kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];
// The empty last entry gives extensionless files, which MimeClassOf puts in the "other" class.
constexpr const char* kExtensions[] = {".txt", ".doc", ".pdf", ".jpg", ".log", ".dat", ""};
constexpr size_t kExtensionCount = sizeof kExtensions / sizeof kExtensions[0];
// Modification times fall in the 30 days before the backup.
constexpr uint32_t kModTimeSpread = 30 * 86400;

// Adds no second delimiter when the parent already ends in one: parent "/" and base "ka" give
// "/ka", not "//ka".
std::string Join(const std::string& parent, const std::string& base, char delimiter) {
    if (!parent.empty() && parent.back() == delimiter) return parent + base;
    return parent + delimiter + base;
}

// A name not yet among `taken`: the stem, else the stem with a counter.
std::string Unique(const std::string& stem, const std::string& extension, std::set<std::string>& taken) {
    std::string name = stem + extension;
    // The insert both tests and reserves the name. If "ka.txt" is taken, the counter goes between
    // stem and extension: "ka_2.txt", then "ka_3.txt".
    for (uint32_t n = 2; !taken.insert(name).second; ++n) name = stem + "_" + std::to_string(n) + extension;
    return name;
}

// ---- Item metadata ----

// A random sequence of its own per item, so metadata never shifts the
// namespace's sequence: FNV-1a of the path, mixed with the seed and revision.
class ItemRandom {
public:
    // The state starts from the FNV-1a hash of the path. The revision is shifted into the high
    // half, so successive revisions of one path get different sequences.
    ItemRandom(uint64_t seed, const std::string& path, uint32_t revision) {
        uint64_t h = 0xCBF29CE484222325ull;
        for (unsigned char c : path) h = (h ^ c) * 0x100000001B3ull;
        m_state = h ^ (seed * 0xD6E8FEB86659FD93ull) ^ (static_cast<uint64_t>(revision) << 32);
    }
    uint64_t Next() { return FSJobGenerator::SplitMix(m_state); }
    // A bound of 0 yields 0 instead of taking a modulo by zero; otherwise the value is reduced by
    // modulo.
    uint32_t Below(uint64_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(Next() % bound); }

private:
    uint64_t m_state;
};

// MIME classes by extension; an extensionless file is class 7 ("other").
constexpr std::pair<const char*, int32_t> kMimeClasses[] = {{".txt", 1}, {".doc", 2}, {".pdf", 3}, {".jpg", 4},
                                                             {".log", 5}, {".dat", 6}};
constexpr int32_t kOtherMimeClass = 7;
// Masks drawn for access-control entries: read, read-write, full control.
constexpr uint32_t kAclMasks[] = {0x120089, 0x12019F, 0x1F01FF};

}  // namespace

// Each call advances the state by the same increment as FSJobGenerator::Random, so one state gives
// the same sequence either way.
uint64_t FSJobGenerator::SplitMix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Entries are joined by single spaces and masks are printed in decimal: type 'A', sid "S", mask 5
// gives "A<S|5>". An empty ACL gives an empty string.
std::string FSJobMetadata::DescriptorText() const {
    std::string text;
    for (const FSJobAclEntry& e : acl) {
        if (!text.empty()) text += ' ';
        text += e.type;
        text += '<' + e.sid + '|' + std::to_string(e.mask) + '>';
    }
    return text;
}

// The extension runs from the last dot, so "a.tar.gz" gives ".gz" and class 7. The match is
// case-sensitive, so ".TXT" is class 7 as well.
int32_t FSJobGenerator::MimeClassOf(const std::string& baseName) {
    const size_t dot = baseName.rfind('.');
    if (dot == std::string::npos) return kOtherMimeClass;
    const std::string extension = baseName.substr(dot);
    for (const auto& [known, mime] : kMimeClasses) {
        if (extension == known) return mime;
    }
    return kOtherMimeClass;
}

// Every value comes from one ItemRandom, drawn in a fixed order: user, group, ACL, then times.
// Reordering the draws changes the metadata of every item.
FSJobMetadata FSJobGenerator::MetadataFor(const std::string& path, bool isDirectory, const std::string& baseName,
                                          uint32_t modTime, uint32_t revision) const {
    ItemRandom random(m_options.seed, path, revision);
    FSJobMetadata m;
    // A few owners own most items, as on a real share.
    m.user = "user" + std::to_string(random.Below(m_options.users) % (1 + random.Below(m_options.users)));
    m.group = "group" + std::to_string(random.Below(m_options.groups));
    // Raising the pool to at least kAclEntries lets the loop find that many distinct SIDs; with
    // aclSids 3 the pool is still 5.
    const uint32_t sids = std::max<uint32_t>(m_options.aclSids, FSJobMetadata::kAclEntries);
    std::set<uint32_t> taken;
    while (m.acl.size() < FSJobMetadata::kAclEntries) {
        const uint32_t n = random.Below(sids);
        // A repeated SID is drawn again, and the rejected draw still advances the sequence.
        if (!taken.insert(n).second) continue;
        FSJobAclEntry e;
        // About one entry in four is a deny entry.
        e.type = random.Below(4) == 0 ? 'D' : 'A';
        e.sid = "S-1-5-21-3623811015-3361044348-" + std::to_string(1000 + n);
        e.mask = kAclMasks[random.Below(std::size(kAclMasks))];
        m.acl.push_back(std::move(e));
    }
    // Keeping backup at or above modTime means backup - modTime cannot wrap below zero.
    const uint32_t backup = std::max(m_options.backupTime, modTime);
    // Creation time falls up to a year before modTime. It is capped at modTime, so it never goes
    // below 0. The +1 lets creation equal modTime.
    m.creationTime = modTime - random.Below(std::min<uint32_t>(modTime, 365 * 86400) + 1);
    m.accessTime = modTime + random.Below(backup - modTime + 1);
    m.changeTime = modTime + random.Below(backup - modTime + 1);
    // Folders get 0, which PutMetadata does not send.
    m.mimeClass = isDirectory ? 0 : MimeClassOf(baseName);
    return m;
}

// Clearing first means a reused item keeps no metadata or other fields from its last use. Both
// sizes, and mtime and ctime, take the same value.
void FSJobGenerator::PutFileSystemItem(const std::string& path, uint64_t size, uint32_t modTime, uint32_t orderBy,
                                       uint32_t flags, const std::string& versionGuid, Indexing::IdxItem& item) {
    item.Clear();
    Indexing::FSItem& fs = *item.mutable_fs_item();
    fs.set_app_size(static_cast<int64_t>(size));
    fs.set_size_on_disk(static_cast<int64_t>(size));
    fs.set_mtime(modTime);
    fs.set_ctime(modTime);
    fs.set_order_by(orderBy);
    fs.set_flags(flags);
    fs.set_path(path);
    fs.set_version_guid(versionGuid);
}

// Only field 3 is touched, so call this after PutFileSystemItem, whose Clear would erase it. A
// zero MIME class is omitted.
void FSJobGenerator::PutMetadata(const FSJobMetadata& metadata, Indexing::IdxItem& item) {
    IdxMetadata::IdxMetaData& m = *item.mutable_metadata();
    m.mutable_attributes()->set_change_time(metadata.changeTime);
    IdxMetadata::OwnerAndTimes& owner = *m.mutable_owner()->mutable_owner_and_times();
    owner.set_user_name(metadata.user);
    owner.set_group_name(metadata.group);
    owner.set_access_time(metadata.accessTime);
    owner.set_creation_time(metadata.creationTime);
    m.mutable_security()->set_descriptor_text(metadata.DescriptorText());
    if (metadata.mimeClass != 0) m.mutable_classification()->set_mime_classification(metadata.mimeClass);
}

// Folders and vocabulary are raised to at least 1, so the tree has a top folder and m_cumulative
// is never empty. The running Zipf weights for exponent 1 and vocabulary 3 are 1, 1.5, 1.833.
FSJobGenerator::FSJobGenerator(const FSJobOptions& options) : m_options(options) {
    if (m_options.folders == 0) m_options.folders = 1;
    if (m_options.vocabulary == 0) m_options.vocabulary = 1;
    double sum = 0;
    m_cumulative.reserve(m_options.vocabulary);
    for (uint32_t r = 1; r <= m_options.vocabulary; ++r) {
        sum += 1.0 / std::pow(static_cast<double>(r), m_options.zipfExponent);
        m_cumulative.push_back(sum);
    }

    // The tree draws from the raw seed. Rewind later reseeds the walk differently, so the walk
    // does not depend on how many draws the tree took.
    m_state = m_options.seed;
    m_childNames.assign(m_options.folders, {});
    m_folders.reserve(m_options.folders);
    m_folders.push_back({m_options.top, 0, 0});
    for (uint32_t i = 1; i < m_options.folders; ++i) {
        // The parent is chosen among earlier folders only, so every parent is reported before its
        // children.
        size_t parent = Random() % i;
        // A parent at the depth limit hands its child to its top-most level
        // that has room: the top folder always has.
        if (m_folders[parent].depth >= m_options.maxDepth) parent = Random() % std::min<size_t>(i, 8);
        if (m_folders[parent].depth >= m_options.maxDepth) parent = 0;
        // The name must be unique among the parent's sub-folders; these sets later seed the file
        // names of each folder.
        const std::string name = Unique(Word(ZipfRank()), "", m_childNames[parent]);
        m_folders.push_back({Join(m_folders[parent].path, name, m_options.delimiter), m_folders[parent].depth + 1, 0});
    }
    const uint64_t n = m_folders.size();
    for (uint64_t i = 0; i < n; ++i) {
        // Files are spread evenly, and the shares sum exactly to the total. For 7 files over 3
        // folders: 2-0, 4-2, 7-4 give 2, 2, 3.
        m_folders[i].files = (i + 1) * m_options.files / n - i * m_options.files / n;
    }
    m_folderPaths.reserve(n);
    for (const Folder& f : m_folders) m_folderPaths.push_back(f.path);
    Rewind();
}

void FSJobGenerator::Rewind() {
    // Mixing the seed with a constant keeps the walk's sequence apart from the one that built the
    // tree.
    m_state = m_options.seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    m_folder = 0;
    m_fileInFolder = 0;
    m_folderDone = false;
    // Resets the walk only. The tree, its names and the per-folder file counts stay as built, so a
    // rewound walk repeats the same items.
    m_namesInFolder.clear();
}

uint64_t FSJobGenerator::Random() {
    // splitmix64: the same sequence everywhere.
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t FSJobGenerator::ZipfRank() {
    // The top 53 bits divided by 2^53 give a uniform value in [0,1), scaled to the total weight.
    // lower_bound finds the first running sum at or above it, a 0-based rank. With sums 1, 1.5,
    // 1.833, u = 1.2 gives rank 1.
    const double u = static_cast<double>(Random() >> 11) / 9007199254740992.0 * m_cumulative.back();
    return static_cast<uint32_t>(std::lower_bound(m_cumulative.begin(), m_cumulative.end(), u) -
                                 m_cumulative.begin());
}

// The digits are taken least significant first: rank 0 gives "ka", 12 gives "kalo", 13 gives
// "lolo".
std::string FSJobGenerator::Word(uint32_t rank) const {
    std::string word;
    uint32_t r = rank;
    do {
        word += kSyllables[r % kSyllableCount];
        r /= kSyllableCount;
    } while (r != 0);
    return word;
}

void FSJobGenerator::Split(const std::string& path, char delimiter, std::string& parent, std::string& base) {
    Utils::SplitParentBaseName(path, delimiter, parent, base);
}

// The GUID helper takes an ignore-case flag, the negation of caseSensitive.
std::string FSJobGenerator::ObjectGuid(const std::string& path) const {
    std::string guid;
    GetObjectGuid(path, !m_options.caseSensitive, m_options.delimiter, guid);
    return guid;
}

// Sets only the place fields; callers set baseName and parentPath themselves.
void FSJobGenerator::Place(FSJobItem& out, const std::string& path, bool isDirectory, uint32_t depth, uint64_t size,
                           uint32_t modTime) {
    out.path = path;
    out.isDirectory = isDirectory;
    out.depth = depth;
    out.size = size;
    out.modTime = modTime;
}

// Complete reads only the fields NextPlace set and never touches the walk state, so a walk may
// complete any subset of items. Every item's order-by is backupTime.
void FSJobGenerator::Complete(FSJobItem& out) const {
    out.objectGuid = ObjectGuid(out.path);
    out.parentObjectGuid = out.parentPath.empty() ? std::string() : ObjectGuid(out.parentPath);
    const uint32_t flags = out.isDirectory ? 1u << Indexing::FSITEM_DIRECTORY : 0u;
    GetVersionGuid(out.path, m_options.appGuid, out.modTime, out.modTime, out.size, flags, !m_options.caseSensitive,
                   m_options.delimiter, out.versionGuid, 0);
    PutFileSystemItem(out.path, out.size, out.modTime, m_options.backupTime, flags, out.versionGuid, out.item);

    out.hasMetadata = m_options.metadata;
    // Reset even when metadata is off, so a reused item does not keep the previous item's
    // metadata.
    out.metadata = {};
    if (m_options.metadata) {
        out.metadata = MetadataFor(out.path, out.isDirectory, out.baseName, out.modTime, 0);
        PutMetadata(out.metadata, out.item);
    }
}

bool FSJobGenerator::Next(FSJobItem& item) {
    if (!NextPlace(item)) return false;
    Complete(item);
    return true;
}

// m_folderDone false means the current folder itself has not been reported yet. The next calls
// report its files, then the walk moves to the next folder. Once all folders are done, it returns
// false until Rewind.
bool FSJobGenerator::NextPlace(FSJobItem& item) {
    while (m_folder < m_folders.size()) {
        const Folder& folder = m_folders[m_folder];
        if (!m_folderDone) {
            m_folderDone = true;
            m_fileInFolder = 0;
            // Files and sub-folders share the folder's names.
            m_namesInFolder = m_childNames[m_folder];
            Split(folder.path, m_options.delimiter, item.parentPath, item.baseName);
            // Folders are reported with size 0 and the backup time as their modification time.
            Place(item, folder.path, true, folder.depth, 0, m_options.backupTime);
            return true;
        }
        if (m_fileInFolder < folder.files) {
            ++m_fileInFolder;
            // Each file draws stem rank, extension, size and age, in that order. Changing the
            // order shifts every later item.
            const std::string stem = Word(ZipfRank());
            item.baseName = Unique(stem, kExtensions[Random() % kExtensionCount], m_namesInFolder);
            item.parentPath = folder.path;
            // Sizes range from 1 byte to 1 MiB.
            const uint64_t size = 1 + Random() % 1048576;
            const uint32_t modTime = m_options.backupTime - static_cast<uint32_t>(Random() % kModTimeSpread);
            // A file lies one level below its folder.
            Place(item, Join(folder.path, item.baseName, m_options.delimiter), false, folder.depth + 1, size, modTime);
            return true;
        }
        ++m_folder;
        m_folderDone = false;
    }
    return false;
}

}  // namespace I2::Test

// ---- The job history of the search tests ----------------------------------------

namespace I2::Test {

namespace {

// Flag bits for the file-system item's flags field.
constexpr uint32_t kDirectoryBit = 1u << Indexing::FSITEM_DIRECTORY;
constexpr uint32_t kMountPointBit = 1u << Indexing::FSITEM_MOUNT_POINT;
constexpr uint32_t kHistoryMaxDepth = 6;
constexpr uint32_t kDay = 86400;

// Depth is the count of slashes: "/data/docs" is 2, and the root is 0.
uint32_t DepthOf(const std::string& path) {
    return path == "/" ? 0 : static_cast<uint32_t>(std::count(path.begin(), path.end(), '/'));
}

// Under the root this avoids a double slash: "/" and "a" give "/a".
std::string ChildPath(const std::string& parent, const std::string& name) {
    return (parent == "/" ? "" : parent) + "/" + name;
}

}  // namespace

// m_metadata has one folder and no files; it is used only for MetadataFor, with the history's
// seed. Everything emitted before the incrementals lands in job 0, in this order: root, skeleton,
// case variants, random folders, named files, fixed files, then random files.
FSJobHistory::FSJobHistory(const FSHistoryOptions& options)
    : m_options(options),
      m_metadata(FSJobOptions{.folders = 1, .files = 0, .seed = options.seed, .metadata = true}),
      m_state(options.seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
    // Item reads m_jobs.back(), so the full job must exist before the first folder is emitted.
    m_jobs.push_back({0, m_options.firstJobTime, {}});
    m_folders.push_back({"/", false, {}});
    EmitFolder(0);
    for (const char* path : {"/data", "/data/docs", "/data/docs/2020", "/data/docs/2020/q1", "/data/docs/2020/q1/drafts",
                             "/data/docs/2020/q1/drafts/old", "/data/logs", "/data/we*rd", "/home", "/home/user1",
                             "/home/user1/logs", "/home/user2", "/logs", "/mnt", "/mnt/vol1", "/mnt/vol1/share",
                             "/mnt/vol2", "/[System State]", "/[System State]/Registry"}) {
        const std::string p = path;
        (void)AddFolder(FolderOf(p), p.substr(p.rfind('/') + 1), p.rfind("/mnt/vol", 0) == 0 && DepthOf(p) == 2);
    }
    // Key leaves names unchanged when the view is case-sensitive, so "Data" then sits beside
    // "data" without a suffix. "/Data/Docs" resolves to the new "/Data".
    if (m_options.caseSensitive) {
        (void)AddFolder(0, "Data", false);
        (void)AddFolder(FolderOf("/Data/Docs"), "Docs", false);
    }
    static const char* const kFolderNames[] = {"src", "build", "cache", "tmp",     "x",
                                               "misc", "photos", "Photos", "archive", "logs"};
    // The candidates are recomputed each time because the folder list grows. Names repeat, so
    // Unique adds a suffix: a second "src" under one parent becomes "src_2".
    for (uint32_t i = 0; i < m_options.randomFolders; ++i) {
        std::vector<size_t> shallow;
        for (size_t f = 0; f < m_folders.size(); ++f) {
            if (DepthOf(m_folders[f].path) < kHistoryMaxDepth) shallow.push_back(f);
        }
        (void)AddFolder(shallow[Pick(shallow.size())], kFolderNames[Pick(std::size(kFolderNames))], false);
    }
    // Files every history holds, for queries that name them.
    std::vector<std::string> named = {
        "/top.txt", "/data/report.pdf", "/data/notes.txt", "/data/notes.txt.bak", "/data/a.tar.gz", "/data/x.b.c",
        "/data/docs/README", "/data/docs/readme.md", "/data/docs/main_1.c",
        "/home/user1/averyveryverylongfilename_1.txt", "/home/user1/averyveryverylongfilename_2.txt",
        "/home/user2/star*name.txt", "/home/user2/q?mark.doc", "/home/user2/br[a]cket.txt",
        "/logs/my report final.doc", "/logs/Report 2020.pdf", "/mnt/vol1/share/photo.jpg",
        "/data/docs/2020/q1/drafts/old/draft.doc", "/[System State]/Registry/system.dat"};
    if (m_options.caseSensitive) named.push_back("/data/Report.PDF");
    // Each named path goes under its existing parent folder.
    for (const std::string& path : named) AddFile(FolderOf(path), path.substr(path.rfind('/') + 1));
    AddFixedFiles();
    for (size_t f = 0; f < m_folders.size(); ++f) {
        // This includes the root and /data/fixed.
        for (uint32_t k = 0; k < m_options.filesPerFolder; ++k) AddFile(f, {});
    }
    for (uint32_t job = 1; job <= m_options.incrementals; ++job) Incremental(job);
}

// Same splitmix64 step as the generator, on the history's own state, reduced modulo n. n must be
// above 0.
uint64_t FSJobHistory::Pick(uint64_t n) {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (z ^ (z >> 31)) % n;
}

// Folds ASCII letters only; other bytes stay as they are.
std::string FSJobHistory::Key(const std::string& name) const {
    if (m_options.caseSensitive) return name;
    std::string folded = name;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return folded;
}

// The counter goes before the first dot: "a.tar.gz" becomes "a_2.tar.gz" and "README" becomes
// "README_2". Keys are folded when the view ignores case, so "Photos" after "photos" becomes
// "Photos_2". Names are never released.
std::string FSJobHistory::Unique(size_t folder, const std::string& wanted) {
    std::string name = wanted;
    for (int n = 2; !m_folders[folder].childKeys.insert(Key(name)).second; ++n) {
        const size_t dot = wanted.find('.');
        name = dot == std::string::npos ? wanted + "_" + std::to_string(n)
                                        : wanted.substr(0, dot) + "_" + std::to_string(n) + wanted.substr(dot);
    }
    return name;
}

// The parent is the text before the last slash, and "/top.txt" maps to "/". The search is linear,
// and an unknown parent returns 0, the root.
size_t FSJobHistory::FolderOf(const std::string& path) const {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    for (size_t f = 0; f < m_folders.size(); ++f) {
        if (m_folders[f].path == parent) return f;
    }
    return 0;
}

std::string FSJobHistory::Guid(const std::string& path) const {
    std::string guid;
    GetObjectGuid(path, !m_options.caseSensitive, '/', guid);
    return guid;
}

// guidPath is separate so a moved file keeps the object GUID of where it was first seen. The
// parent GUID follows the current path. For a job starting at 1700086400, modTime falls between
// 1700000000 and 1700043199.
FSHistoryItem FSJobHistory::Item(const std::string& path, const std::string& guidPath, bool isDirectory,
                                 uint64_t size) {
    FSHistoryItem out;
    FSJobItem& it = out.job;
    FSJobGenerator::Split(path, '/', it.parentPath, it.baseName);
    if (path == "/") it.parentPath.clear();
    it.path = path;
    it.objectGuid = Guid(guidPath);
    it.parentObjectGuid = it.parentPath.empty() ? std::string() : Guid(it.parentPath);
    it.isDirectory = isDirectory;
    it.depth = DepthOf(path);
    it.size = size;
    const FSHistoryJob& job = m_jobs.back();
    out.jobIndex = job.index;
    // A time of its own per job and item keeps every version GUID apart.
    it.modTime = job.startTime - kDay + static_cast<uint32_t>(Pick(kDay / 2));
    const uint32_t flags = isDirectory ? kDirectoryBit : 0u;
    GetVersionGuid(path, m_options.appGuid, it.modTime, it.modTime, size, flags, !m_options.caseSensitive, '/',
                   it.versionGuid, 0);
    Indexing::FSItem& fs = *it.item.mutable_fs_item();
    fs.set_app_size(static_cast<int64_t>(size));
    fs.set_size_on_disk(static_cast<int64_t>(size));
    fs.set_mtime(it.modTime);
    fs.set_ctime(it.modTime);
    fs.set_order_by(job.startTime);
    fs.set_flags(flags);
    fs.set_path(path);
    fs.set_version_guid(it.versionGuid);
    if (m_options.metadata) {
        it.hasMetadata = true;
        // The revision counts the versions emitted for this path, so each re-emit gets fresh
        // metadata. A file's new path after a move starts again at 0.
        it.metadata = m_metadata.MetadataFor(path, isDirectory, it.baseName, it.modTime, m_revisions[path]++);
        FSJobGenerator::PutMetadata(it.metadata, it.item);
    }
    return out;
}

// Items whose times, sizes, owners, flags or classification sit where the
// attribute searches draw their lines: the buckets' edges (day 0 and 1 of
// modification times, the 128 KiB size buckets, a change time 10 seconds
// into day 5), owners whose names differ in case, a negative
// classification, failed and block-level metadata files, one item without
// metadata. They are backed up once, by the full job.
void FSJobHistory::AddFixedFiles() {
    // A modTime of 0 or a size of -1 keeps the drawn value; zero or null metadata fields keep the
    // drawn metadata.
    struct Fixed {
        const char* name;
        uint32_t modTime = 0;  // 0: drawn
        int64_t size = -1;     // -1: drawn
        uint32_t changeTime = 0;
        const char* user = nullptr;
        const char* group = nullptr;
        int32_t mime = 0;
        uint32_t flags = 0;
        bool noMetadata = false;
    };
    const Fixed fixed[] = {
        {"t1000.txt", 1000},
        {"t86399.txt", 86399},
        {"t86400.txt", 86400},
        {"t172799.txt", 172799},
        {"t172800.txt", 172800},
        {"empty.bin", 0, 0},
        {"s131071.bin", 0, 131071},
        {"s131072.bin", 0, 131072},
        {"s262143.bin", 0, 262143},
        {"s262144.bin", 0, 262144},
        {"changed5d10s.txt", 0, -1, 5 * kDay + 10},
        {"changed5d.txt", 0, -1, 5 * kDay},
        {"alice.txt", 0, -1, 0, "ALICE"},
        {"alfred.txt", 0, -1, 0, "alfred"},
        {"alpha.txt", 0, -1, 0, nullptr, "Alpha"},
        {"negative.dat", 0, -1, 0, nullptr, nullptr, -7},
        {"failed.dat", 0, -1, 0, nullptr, nullptr, 0, 1u << Indexing::FSITEM_FAILED_OBJECT},
        {"blmeta.dat", 0, -1, 0, nullptr, nullptr, 0, 1u << Indexing::FSITEM_BLOCK_LEVEL_METADATA},
        {"nometa.txt", 0, -1, 0, nullptr, nullptr, 0, 0, true},
    };
    // The folder is emitted before its files, as the scan order needs.
    const size_t folder = AddFolder(FolderOf("/data/fixed"), "fixed", false);
    for (const Fixed& f : fixed) {
        const std::string path = ChildPath(m_folders[folder].path, Unique(folder, f.name));
        // Item draws a time and size first. The fixed values overwrite them afterwards, so the
        // version GUID must be recomputed with the final time and flags.
        FSHistoryItem item = Item(path, path, false, f.size >= 0 ? static_cast<uint64_t>(f.size) : 1 + Pick(1u << 20));
        FSJobItem& it = item.job;
        Indexing::FSItem& fs = *it.item.mutable_fs_item();
        if (f.modTime != 0) it.modTime = f.modTime;
        fs.set_mtime(it.modTime);
        fs.set_ctime(it.modTime);
        // Adding the extra flags with OR keeps the flags Item set.
        fs.set_flags(fs.flags() | f.flags);
        GetVersionGuid(path, m_options.appGuid, it.modTime, it.modTime, it.size, fs.flags(), !m_options.caseSensitive,
                       '/', it.versionGuid, 0);
        fs.set_version_guid(it.versionGuid);
        // Item's metadata was based on the drawn time, so it is rebuilt from the final modTime, or
        // dropped for nometa.txt.
        it.item.clear_metadata();
        it.hasMetadata = m_options.metadata && !f.noMetadata;
        if (it.hasMetadata) {
            it.metadata = m_metadata.MetadataFor(path, false, it.baseName, it.modTime, 0);
            // Only non-zero or non-null values override, so a fixed change time of 0 cannot be
            // expressed.
            if (f.changeTime != 0) it.metadata.changeTime = f.changeTime;
            if (f.user != nullptr) it.metadata.user = f.user;
            if (f.group != nullptr) it.metadata.group = f.group;
            if (f.mime != 0) it.metadata.mimeClass = f.mime;
            FSJobGenerator::PutMetadata(it.metadata, it.item);
        }
        // Fixed files are never added to m_files, so incrementals never touch them.
        m_jobs.back().items.push_back(std::move(item));
    }
    // A folder the scan did not report, with one file in it.
    const std::string hidden = ChildPath("/data", Unique(FolderOf("/data/hidden"), "hidden"));
    m_unreported.push_back(hidden);
    const std::string inner = hidden + "/inner.txt";
    // Like the fixed files, this file stays out of m_files.
    m_jobs.back().items.push_back(Item(inner, inner, false, 1 + Pick(1u << 20)));
}

// Emitting right away puts the folder item before anything added inside it later. Parents always
// get lower indices than their children.
size_t FSJobHistory::AddFolder(size_t parent, const std::string& name, bool mountPoint) {
    m_folders.push_back({ChildPath(m_folders[parent].path, Unique(parent, name)), mountPoint, {}});
    EmitFolder(m_folders.size() - 1);
    return m_folders.size() - 1;
}

// The mount-point bit is added after Item computed the version GUID, so the GUID reflects the
// directory bit alone.
void FSJobHistory::EmitFolder(size_t folder) {
    const Folder& f = m_folders[folder];
    FSHistoryItem item = Item(f.path, f.path, true, 0);
    item.mountPoint = f.mountPoint;
    if (f.mountPoint) {
        Indexing::FSItem& fs = *item.job.item.mutable_fs_item();
        fs.set_flags(fs.flags() | kMountPointBit);
    }
    m_jobs.back().items.push_back(std::move(item));
}

// One roll out of 20 chooses the branch: 0 gives a long name of over 23 bytes, 1 a special name,
// anything else a word. A word gets "_digit" one time in three and then an extension. The number
// of draws varies by branch.
std::string FSJobHistory::DrawFileName(const std::function<uint64_t(uint64_t)>& pick) {
    static const char* const kWords[] = {"report", "Report", "notes", "readme", "README", "a",     "photo",
                                         "budget", "draft",  "main",  "setup",  "image",  "data",  "Main"};
    static const char* const kExtensions[] = {".txt", ".pdf",     ".doc", ".tar.gz", ".TXT", ".md",
                                              ".c",   ".txt.bak", ".jpg", "",        ".b.c", ".Pdf"};
    static const char* const kSpecial[] = {"star*name.txt", "q?mark.doc", "br[a]cket.txt", "my report final.doc",
                                           "Report 2020.pdf", "a.tar.gz"};
    const uint64_t roll = pick(20);
    if (roll == 0) return "averyveryverylongfilename_" + std::to_string(pick(4)) + ".txt";
    if (roll == 1) return kSpecial[pick(std::size(kSpecial))];
    std::string name = kWords[pick(std::size(kWords))];
    if (pick(3) == 0) name += "_" + std::to_string(pick(10));
    return name + kExtensions[pick(std::size(kExtensions))];
}

// File names in the history draw from its own sequence.
std::string FSJobHistory::FileName() {
    return DrawFileName([this](uint64_t n) { return Pick(n); });
}

// An empty wanted name draws one. A new file's path is also its GUID path.
void FSJobHistory::AddFile(size_t folder, const std::string& wanted) {
    const std::string path = ChildPath(m_folders[folder].path, Unique(folder, wanted.empty() ? FileName() : wanted));
    m_files.push_back({path, path, folder, false});
    EmitFile(m_files.back(), false, false);
}

void FSJobHistory::EmitFile(const File& file, bool deleted, bool moved) {
    // The size is drawn anew on each emit, including for deletion items.
    FSHistoryItem item = Item(file.path, file.guidPath, false, 1 + Pick(1u << 20));
    item.deleted = deleted;
    item.moved = moved;
    m_jobs.back().items.push_back(std::move(item));
}

// The new job is pushed first, because every Emit call appends to m_jobs.back().
void FSJobHistory::Incremental(uint32_t index) {
    m_jobs.push_back({index, m_options.firstJobTime + index * kDay, {}});
    // What happens to each file, then the scan: every changed folder (its
    // ancestors with it) before the changes inside it.
    enum class Change { NONE, CHANGED, MOVED, DELETED, ADDED };
    std::vector<Change> changes(m_files.size(), Change::NONE);
    std::set<size_t> changedFolders;
    for (size_t i = 0; i < m_files.size(); ++i) {
        File& file = m_files[i];
        if (file.deleted) continue;
        // Out of 20 rolls, 0-4 change the file, 5 moves it (only when moves is on; otherwise it
        // stays unchanged), 6 deletes it, and the rest leave it.
        const uint64_t roll = Pick(20);
        if (roll < 5) {
            changes[i] = Change::CHANGED;
        } else if (roll == 5 && m_options.moves) {
            changes[i] = Change::MOVED;
            // Both the old folder and, through the insert below, the new one are rescanned. The
            // file is then reported only under its new folder.
            changedFolders.insert(file.folder);
            const size_t to = Pick(m_folders.size());
            std::string name = file.path.substr(file.path.rfind('/') + 1);
            // Names are never released, so a move into the file's own folder still renames it:
            // "notes.txt" becomes "notes_2.txt".
            file.path = ChildPath(m_folders[to].path, Unique(to, name));
            file.folder = to;
        } else if (roll == 6) {
            changes[i] = Change::DELETED;
            file.deleted = true;
        } else {
            continue;
        }
        changedFolders.insert(file.folder);
    }
    // Each folder gains a new file one time in three. changes grows alongside m_files, so the
    // indices stay paired.
    for (size_t f = 0; f < m_folders.size(); ++f) {
        if (Pick(3) != 0) continue;
        const std::string path = ChildPath(m_folders[f].path, Unique(f, FileName()));
        m_files.push_back({path, path, f, false});
        changes.push_back(Change::ADDED);
        changedFolders.insert(f);
    }
    // The loop iterates over a copy because it inserts into the set. Each ancestor up to the root
    // is added; a depth-1 folder's parent is index 0.
    for (size_t f : std::set<size_t>(changedFolders)) {
        for (std::string p = m_folders[f].path; p != "/"; p = m_folders[FolderOf(p)].path) {
            changedFolders.insert(FolderOf(p));
        }
    }
    // The set iterates in ascending index order, and parents have lower indices, so each folder is
    // emitted before its sub-folders and its own files.
    for (size_t f : changedFolders) {
        EmitFolder(f);
        for (size_t i = 0; i < m_files.size(); ++i) {
            if (m_files[i].folder != f || changes[i] == Change::NONE) continue;
            EmitFile(m_files[i], changes[i] == Change::DELETED, changes[i] == Change::MOVED);
        }
    }
}

}  // namespace I2::Test
