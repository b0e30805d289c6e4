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

constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do", "fi"};
constexpr size_t kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];
constexpr const char* kExtensions[] = {".txt", ".doc", ".pdf", ".jpg", ".log", ".dat", ""};
constexpr size_t kExtensionCount = sizeof kExtensions / sizeof kExtensions[0];
// Modification times fall in the 30 days before the backup.
constexpr uint32_t kModTimeSpread = 30 * 86400;

std::string Join(const std::string& parent, const std::string& base, char delimiter) {
    if (!parent.empty() && parent.back() == delimiter) return parent + base;
    return parent + delimiter + base;
}

// A name not yet among `taken`: the stem, else the stem with a counter.
std::string Unique(const std::string& stem, const std::string& extension, std::set<std::string>& taken) {
    std::string name = stem + extension;
    for (uint32_t n = 2; !taken.insert(name).second; ++n) name = stem + "_" + std::to_string(n) + extension;
    return name;
}

// ---- Item metadata ----

// A random sequence of its own per item, so metadata never shifts the
// namespace's sequence: FNV-1a of the path, mixed with the seed and revision.
class ItemRandom {
public:
    ItemRandom(uint64_t seed, const std::string& path, uint32_t revision) {
        uint64_t h = 0xCBF29CE484222325ull;
        for (unsigned char c : path) h = (h ^ c) * 0x100000001B3ull;
        m_state = h ^ (seed * 0xD6E8FEB86659FD93ull) ^ (static_cast<uint64_t>(revision) << 32);
    }
    uint64_t Next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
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

std::string FSJobMetadata::DescriptorText() const {
    std::string text;
    for (const FSJobAclEntry& e : acl) {
        if (!text.empty()) text += ' ';
        text += e.type;
        text += '<' + e.sid + '|' + std::to_string(e.mask) + '>';
    }
    return text;
}

int32_t FSJobGenerator::MimeClassOf(const std::string& baseName) {
    const size_t dot = baseName.rfind('.');
    if (dot == std::string::npos) return kOtherMimeClass;
    const std::string extension = baseName.substr(dot);
    for (const auto& [known, mime] : kMimeClasses) {
        if (extension == known) return mime;
    }
    return kOtherMimeClass;
}

FSJobMetadata FSJobGenerator::MetadataFor(const std::string& path, bool isDirectory, const std::string& baseName,
                                          uint32_t modTime, uint32_t revision) const {
    ItemRandom random(m_options.seed, path, revision);
    FSJobMetadata m;
    // A few owners own most items, as on a real share.
    m.user = "user" + std::to_string(random.Below(m_options.users) % (1 + random.Below(m_options.users)));
    m.group = "group" + std::to_string(random.Below(m_options.groups));
    const uint32_t sids = std::max<uint32_t>(m_options.aclSids, FSJobMetadata::kAclEntries);
    std::set<uint32_t> taken;
    while (m.acl.size() < FSJobMetadata::kAclEntries) {
        const uint32_t n = random.Below(sids);
        if (!taken.insert(n).second) continue;
        FSJobAclEntry e;
        e.type = random.Below(4) == 0 ? 'D' : 'A';
        e.sid = "S-1-5-21-3623811015-3361044348-" + std::to_string(1000 + n);
        e.mask = kAclMasks[random.Below(std::size(kAclMasks))];
        m.acl.push_back(std::move(e));
    }
    const uint32_t backup = std::max(m_options.backupTime, modTime);
    m.creationTime = modTime - random.Below(std::min<uint32_t>(modTime, 365 * 86400) + 1);
    m.accessTime = modTime + random.Below(backup - modTime + 1);
    m.changeTime = modTime + random.Below(backup - modTime + 1);
    m.mimeClass = isDirectory ? 0 : MimeClassOf(baseName);
    return m;
}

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

FSJobGenerator::FSJobGenerator(const FSJobOptions& options) : m_options(options) {
    if (m_options.folders == 0) m_options.folders = 1;
    if (m_options.vocabulary == 0) m_options.vocabulary = 1;
    double sum = 0;
    m_cumulative.reserve(m_options.vocabulary);
    for (uint32_t r = 1; r <= m_options.vocabulary; ++r) {
        sum += 1.0 / std::pow(static_cast<double>(r), m_options.zipfExponent);
        m_cumulative.push_back(sum);
    }

    m_state = m_options.seed;
    m_childNames.assign(m_options.folders, {});
    m_folders.reserve(m_options.folders);
    m_folders.push_back({m_options.top, 0, 0});
    for (uint32_t i = 1; i < m_options.folders; ++i) {
        size_t parent = Random() % i;
        // A parent at the depth limit hands its child to its top-most level
        // that has room: the top folder always has.
        if (m_folders[parent].depth >= m_options.maxDepth) parent = Random() % std::min<size_t>(i, 8);
        if (m_folders[parent].depth >= m_options.maxDepth) parent = 0;
        const std::string name = Unique(Word(ZipfRank()), "", m_childNames[parent]);
        m_folders.push_back({Join(m_folders[parent].path, name, m_options.delimiter), m_folders[parent].depth + 1, 0});
    }
    const uint64_t n = m_folders.size();
    for (uint64_t i = 0; i < n; ++i) {
        m_folders[i].files = (i + 1) * m_options.files / n - i * m_options.files / n;
    }
    m_folderPaths.reserve(n);
    for (const Folder& f : m_folders) m_folderPaths.push_back(f.path);
    Rewind();
}

void FSJobGenerator::Rewind() {
    m_state = m_options.seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    m_folder = 0;
    m_fileInFolder = 0;
    m_folderDone = false;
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
    const double u = static_cast<double>(Random() >> 11) / 9007199254740992.0 * m_cumulative.back();
    return static_cast<uint32_t>(std::lower_bound(m_cumulative.begin(), m_cumulative.end(), u) -
                                 m_cumulative.begin());
}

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

std::string FSJobGenerator::ObjectGuid(const std::string& path) const {
    std::string guid;
    GetObjectGuid(path, !m_options.caseSensitive, m_options.delimiter, guid);
    return guid;
}

void FSJobGenerator::Fill(FSJobItem& out, const std::string& path, const std::string& parent, const std::string& base,
                          bool isDirectory, uint32_t depth, uint64_t size, uint32_t modTime) const {
    out.path = path;
    out.parentPath = parent;
    out.baseName = base;
    out.objectGuid = ObjectGuid(path);
    out.parentObjectGuid = parent.empty() ? std::string() : ObjectGuid(parent);
    out.isDirectory = isDirectory;
    out.depth = depth;
    out.size = size;
    out.modTime = modTime;
    const uint32_t flags = isDirectory ? 1u << Indexing::FSITEM_DIRECTORY : 0u;
    GetVersionGuid(path, m_options.appGuid, modTime, modTime, size, flags, !m_options.caseSensitive,
                   m_options.delimiter, out.versionGuid, 0);
    out.item.Clear();
    Indexing::FSItem& fs = *out.item.mutable_fs_item();
    fs.set_app_size(static_cast<int64_t>(size));
    fs.set_size_on_disk(static_cast<int64_t>(size));
    fs.set_mtime(modTime);
    fs.set_ctime(modTime);
    fs.set_order_by(m_options.backupTime);
    fs.set_flags(flags);
    fs.set_path(path);
    fs.set_version_guid(out.versionGuid);

    out.hasMetadata = m_options.metadata;
    out.metadata = {};
    if (m_options.metadata) {
        out.metadata = MetadataFor(path, isDirectory, base, modTime, 0);
        PutMetadata(out.metadata, out.item);
    }
}

bool FSJobGenerator::Next(FSJobItem& item) {
    while (m_folder < m_folders.size()) {
        const Folder& folder = m_folders[m_folder];
        if (!m_folderDone) {
            m_folderDone = true;
            m_fileInFolder = 0;
            // Files and sub-folders share the folder's names.
            m_namesInFolder = m_childNames[m_folder];
            std::string parent;
            std::string base;
            Split(folder.path, m_options.delimiter, parent, base);
            Fill(item, folder.path, parent, base, true, folder.depth, 0, m_options.backupTime);
            return true;
        }
        if (m_fileInFolder < folder.files) {
            ++m_fileInFolder;
            const std::string stem = Word(ZipfRank());
            const std::string name = Unique(stem, kExtensions[Random() % kExtensionCount], m_namesInFolder);
            const uint64_t size = 1 + Random() % 1048576;
            const uint32_t modTime = m_options.backupTime - static_cast<uint32_t>(Random() % kModTimeSpread);
            Fill(item, Join(folder.path, name, m_options.delimiter), folder.path, name, false, folder.depth + 1, size,
                 modTime);
            return true;
        }
        ++m_folder;
        m_folderDone = false;
    }
    return false;
}

}  // namespace I2::Test
