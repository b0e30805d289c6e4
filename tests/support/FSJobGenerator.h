#pragma once
// A deterministic backup job of a file system, for tests and benchmarks (no
// GoogleTest here, so bench/ links it too): a tree of folders under one top
// folder, files spread over them, names drawn Zipf-like from a small
// vocabulary so that the same names come back in many folders, paths in the
// job's delimiter, GUIDs as ingestion computes them, and one item message per
// folder or file.
//
// The same options give the same job, item for item, on every machine: the
// generator uses its own random sequence, not the standard distributions.
// Items come in the order a scan reports them: each folder before what lies
// in it, a folder's files right after the folder.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/msg/Indexing.pb.h"

namespace I2::Test {

struct FSJobOptions {
    uint32_t folders = 20;         // the top folder included
    uint64_t files = 200;
    uint32_t maxDepth = 6;         // folder levels below the top folder
    uint32_t vocabulary = 500;     // distinct name stems
    double zipfExponent = 1.1;     // weight of rank r is 1 / r^exponent
    uint64_t seed = 1;
    char delimiter = '/';
    bool caseSensitive = true;
    std::string top = "/data";     // the top folder's path, without trailing delimiter
    uint32_t backupTime = 1700003600;  // order-by of every item
    std::string appGuid = "0123456789abcdef0123456789abcdef";  // for version GUIDs
    uint64_t afileNumber = 100;    // not part of the items; for callers' archive files

    // ---- Item metadata ----
    // Off by default, so jobs made before it existed stay byte for byte the
    // same. Metadata is drawn from the item's path and the seed alone, never
    // from the namespace's random sequence: switching it on changes no path.
    bool metadata = false;
    uint32_t users = 20;           // distinct user names
    uint32_t groups = 6;           // distinct group names
    uint32_t aclSids = 40;         // distinct SIDs the access-control entries draw from
};

// One access-control entry of an item, as the host's descriptor text holds it.
struct FSJobAclEntry {
    char type = 'A';               // 'A' allowed, 'D' denied
    std::string sid;
    uint32_t mask = 0;

    bool operator==(const FSJobAclEntry&) const = default;
};

// What the item's metadata message says, in plain fields for test models.
struct FSJobMetadata {
    std::string user;
    std::string group;
    std::vector<FSJobAclEntry> acl;  // kAclEntries entries, distinct SIDs
    uint32_t creationTime = 0;       // at or before the modification time
    uint32_t accessTime = 0;         // between the modification time and the backup
    uint32_t changeTime = 0;         // between the modification time and the backup
    int32_t mimeClass = 0;           // files only, from the extension; 0 for folders (not sent)

    bool operator==(const FSJobMetadata&) const = default;
    static constexpr size_t kAclEntries = 5;
    // The descriptor text the host sends: "A<sid|mask> D<sid|mask> ...".
    std::string DescriptorText() const;
};

// One item of the job.
struct FSJobItem {
    std::string path;
    std::string parentPath;        // empty for the top folder
    std::string baseName;
    std::string objectGuid;        // 32 hexadecimal digits, GetObjectGuid of the path
    std::string parentObjectGuid;  // of the parent path; empty with it
    std::string versionGuid;       // 32 hexadecimal digits, GetVersionGuid (variant 0)
    bool isDirectory = false;
    uint32_t depth = 0;            // 0 for the top folder
    uint64_t size = 0;             // application size; 0 for folders
    uint32_t modTime = 0;
    Indexing::IdxItem item;        // field 1 filled: sizes, times, order-by, flags, path, version GUID

    // ---- Item metadata: filled (and item field 3 with it) when the options ask ----
    bool hasMetadata = false;
    FSJobMetadata metadata;
};

class FSJobGenerator {
public:
    explicit FSJobGenerator(const FSJobOptions& options);

    // The next item; false once the job is done.
    bool Next(FSJobItem& item);
    // The next item's place in the namespace alone (path, parent path, base
    // name, kind, depth, size, modification time), at a fraction of Next's
    // cost: a walk that needs only some items in full completes those.
    bool NextPlace(FSJobItem& item);
    // Fills the rest of an item NextPlace gave: GUIDs, message, metadata.
    void Complete(FSJobItem& item) const;
    // Back to the first item.
    void Rewind();

    const FSJobOptions& Options() const { return m_options; }
    // The folder paths, in the order they are reported (parents first).
    const std::vector<std::string>& FolderPaths() const { return m_folderPaths; }
    uint64_t ItemCount() const { return m_options.folders + m_options.files; }

    // The metadata an item of this path gets in revision `revision` of its
    // content (0 for the first job that reports it); the same on every call.
    FSJobMetadata MetadataFor(const std::string& path, bool isDirectory, const std::string& baseName, uint32_t modTime,
                              uint32_t revision) const;
    // Clears the item and fills its field 1 (sizes, times, order-by, flags,
    // path, version GUID).
    static void PutFileSystemItem(const std::string& path, uint64_t size, uint32_t modTime, uint32_t orderBy,
                                  uint32_t flags, const std::string& versionGuid, Indexing::IdxItem& item);
    // Fills item field 3 from `metadata`.
    static void PutMetadata(const FSJobMetadata& metadata, Indexing::IdxItem& item);
    // The MIME class a file of this base name gets (by its extension).
    static int32_t MimeClassOf(const std::string& baseName);
    // One step of the generators' random sequence (splitmix64) from `state`.
    static uint64_t SplitMix(uint64_t& state);

    // Parent path and base name of a path as a host splits it: none for the
    // top folder, which ingestion then files in the root "/".
    static void Split(const std::string& path, char delimiter, std::string& parent, std::string& base);
    // The object GUID text of a path under the options' case rule and delimiter.
    std::string ObjectGuid(const std::string& path) const;

private:
    struct Folder {
        std::string path;
        uint32_t depth;
        uint64_t files;  // files reported right after the folder
    };

    uint64_t Random();
    std::string Word(uint32_t rank) const;
    uint32_t ZipfRank();
    static void Place(FSJobItem& out, const std::string& path, bool isDirectory, uint32_t depth, uint64_t size,
                      uint32_t modTime);

    FSJobOptions m_options;
    std::vector<Folder> m_folders;
    std::vector<std::string> m_folderPaths;
    std::vector<std::set<std::string>> m_childNames;  // per folder, its sub-folders' names
    std::vector<double> m_cumulative;  // Zipf weights, running sum
    // Walk state.
    uint64_t m_state = 0;
    size_t m_folder = 0;
    uint64_t m_fileInFolder = 0;
    bool m_folderDone = false;
    std::set<std::string> m_namesInFolder;
};

}  // namespace I2::Test

// ---- A job history for the search tests: a namespace built to exercise the
// name and path rules, backed up by a full job and incrementals ----
namespace I2::Test {

struct FSHistoryOptions {
    uint64_t seed = 1;
    uint32_t randomFolders = 30;   // beside the fixed skeleton, up to 6 levels deep
    uint32_t filesPerFolder = 5;   // in the full job
    uint32_t incrementals = 2;     // jobs after the full one
    // Paths that differ only in case, and the object GUIDs: a view that
    // ignores case files such paths as one item.
    bool caseSensitive = true;
    std::string appGuid = "0123456789abcdef0123456789abcdef";
    uint32_t firstJobTime = 1700086400;  // start of the full job; each later job a day after
    // Owners, groups, access-control entries, times and classifications
    // (FSJobGenerator's metadata), and the fixed items the attribute
    // searches need at their boundaries.
    bool metadata = true;
    // Files moved to another folder keep the object GUID of the path they
    // were first seen at, which then no longer follows from their path.
    bool moves = true;
};

// One item of a job: a folder or file backed up, or a deletion.
struct FSHistoryItem {
    FSJobItem job;  // objectGuid is that of the path the item was first seen at
    uint32_t jobIndex = 0;  // 0 for the full job
    bool mountPoint = false;
    bool deleted = false;  // a deletion item: the item's latest version is marked deleted
    bool moved = false;    // found under another folder than before
};

struct FSHistoryJob {
    uint32_t index = 0;
    uint32_t startTime = 0;
    std::vector<FSHistoryItem> items;  // in scan order: a folder before what it holds
};

// The namespace: a fixed skeleton (folders to 6 levels, mount points under
// "/mnt", a folder named with a '*', "[System State]", names with several
// dots, names longer than 23 bytes, names holding '*', '?', '[' and blanks,
// case variants) plus random folders and files. The incrementals change,
// move, delete and add files; every folder whose contents changed is backed
// up again after them, its ancestors included.
class FSJobHistory {
public:
    explicit FSJobHistory(const FSHistoryOptions& options);

    const FSHistoryOptions& Options() const { return m_options; }
    const std::vector<FSHistoryJob>& Jobs() const { return m_jobs; }
    // Folders the full job reaches only through an item inside them (the
    // scan could not report them): ingestion leaves a placeholder version.
    const std::vector<std::string>& UnreportedFolders() const { return m_unreported; }
    // A file name of the history's vocabulary (several dots, case variants,
    // long names, wildcard characters, blanks); pick(n) draws below n.
    static std::string DrawFileName(const std::function<uint64_t(uint64_t)>& pick);

private:
    struct Folder {
        std::string path;
        bool mountPoint;
        std::set<std::string> childKeys;  // names taken, folded when the view ignores case
    };
    struct File {
        std::string path;      // where it is now
        std::string guidPath;  // where it was first seen
        size_t folder;
        bool deleted;
    };

    uint64_t Pick(uint64_t n);
    std::string Key(const std::string& name) const;
    std::string Unique(size_t folder, const std::string& wanted);
    size_t FolderOf(const std::string& path) const;
    size_t AddFolder(size_t parent, const std::string& name, bool mountPoint);
    void AddFile(size_t folder, const std::string& wanted);
    std::string FileName();
    void Incremental(uint32_t index);
    void EmitFolder(size_t folder);
    void EmitFile(const File& file, bool deleted, bool moved);
    FSHistoryItem Item(const std::string& path, const std::string& guidPath, bool isDirectory, uint64_t size);
    std::string Guid(const std::string& path) const;
    void AddFixedFiles();

    FSHistoryOptions m_options;
    FSJobGenerator m_metadata;                   // draws each item's metadata
    uint64_t m_state;
    std::map<std::string, uint32_t> m_revisions;  // path -> versions emitted
    std::vector<Folder> m_folders;  // the root "/" first
    std::vector<File> m_files;
    std::vector<FSHistoryJob> m_jobs;
    std::vector<std::string> m_unreported;
};

}  // namespace I2::Test
