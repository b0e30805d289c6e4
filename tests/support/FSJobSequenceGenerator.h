#pragma once
// Sequences of backup jobs over one generated file system, for tests and
// benchmarks (no GoogleTest here): a full job, incrementals that change and
// delete a share of the items, a job dated before the last ones but played
// after them (out of order), and a job played again unchanged. Files come as
// plain files, symbolic links, hard links, stubs with their data versions and
// extent container files with their extents, every item with metadata.
//
// Beside the jobs the generator keeps a plain in-memory model of the versions
// the sequence must leave: each version with its kind, job, sizes, side data
// and deletion, so that a test can say which versions a node has, which is
// its latest valid one and what a folder's size must be.
//
// The same options give the same sequence on every machine.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/FSJobGenerator.h"

namespace I2::Test {

enum class FSItemKind : uint8_t { Folder, File, SymbolicLink, HardLink, Stub, Container };

struct FSSequenceOptions {
    FSJobOptions job;              // namespace of the full job; metadata is always on
    uint32_t incrementals = 3;
    double changedShare = 0.05;    // of the live files, per incremental
    double deletedShare = 0.005;   // of the live items below the top folder, per incremental
    // The kind a file version gets (the rest are plain files).
    double symbolicLinkShare = 0.03;
    double hardLinkShare = 0.03;
    double stubShare = 0.03;
    double containerShare = 0.02;
    uint32_t extentsPerContainer = 3;
    uint32_t jobInterval = 86400;  // seconds between two backups
    // After the incrementals: a job dated between the full job and the first
    // incremental, changing a share of the live files (played out of order).
    bool outOfOrderJob = true;
    // Last: the last incremental played again, same job, same items.
    bool replayJob = true;
};

enum class FSEntryOp : uint8_t {
    Version,  // AddNode, then the version (item fields 1 and 3)
    Extent,   // an extent of a container file (item field 8): container version, then the extent
    Delete,   // a deletion item (field 1, field 3 when it carries deletion information); a folder's
              // contents go with it
};

struct FSSequenceEntry {
    FSEntryOp op = FSEntryOp::Version;
    FSItemKind kind = FSItemKind::File;
    FSJobItem item;  // paths and GUIDs; item.item is the message the host sends
};

struct FSSequenceJob {
    uint32_t job = 0;           // 1-based job number; a played-again job repeats the number it replays
    uint32_t backupTime = 0;    // order-by of its items; its archive file's creation time
    uint64_t afileNumber = 0;   // number of its archive file (extents name it)
    bool full = false;
    bool outOfOrder = false;    // played after jobs dated later
    bool replay = false;        // the same entries as the job of the same number played before
    std::vector<FSSequenceEntry> entries;
};

// One version the sequence leaves.
struct FSModelVersion {
    std::string path;
    std::string parentPath;
    std::string baseName;
    std::string versionGuid;       // 32 hexadecimal digits, as stored
    FSItemKind kind = FSItemKind::File;
    uint32_t job = 0;              // birth job number
    uint32_t orderBy = 0;
    uint32_t modTime = 0;
    uint64_t size = 0;             // application size; 0 for folders (theirs is FolderSize)
    uint32_t itemFlags = 0;        // item flags sent (the "mirn_" bit is never sent)
    uint64_t offset = 0;           // data offset stored (a hard link's is its head's)
    std::string linkTarget;        // symbolic link: its target
    std::string dataVersionGuid;   // stub: the data version's GUID, 32 digits
    uint32_t extents = 0;          // container: its extent records
    FSJobMetadata metadata;
    bool outOfOrder = false;       // from a job played after jobs dated later
    uint32_t deathJob = 0;         // 0: live
    uint32_t deletionBit = 0;      // item flag set by the deletion (5 or 6)
    uint32_t deletionTime = 0;     // its "deltime" key (seconds)
};

class FSSequenceModel {
public:
    // Every version, by version GUID.
    const std::map<std::string, FSModelVersion>& Versions() const { return m_versions; }
    // The version GUIDs of a path, in order-by order.
    std::vector<const FSModelVersion*> VersionsOf(const std::string& path) const;
    // The path's version with the highest order-by; null when it has none.
    const FSModelVersion* Latest(const std::string& path) const;
    // Latest, when it is not deleted.
    const FSModelVersion* LatestValid(const std::string& path) const;
    // Every path reported, folders included.
    const std::map<std::string, bool>& Paths() const { return m_isFolder; }
    // The bytes of the live files below a folder, at any depth, as the jobs
    // played in order left them: hard links count nothing (their data is
    // their head's), and a late job's versions count nothing either (sizes
    // are not propagated for an out-of-order playback). With throughJob, as
    // they stood once the jobs numbered up to it had been played: a later
    // job's versions and deletions do not count yet.
    uint64_t FolderSize(const std::string& folder, uint32_t throughJob = UINT32_MAX) const;

private:
    friend class FSJobSequenceGenerator;
    std::map<std::string, FSModelVersion> m_versions;
    std::map<std::string, std::vector<std::string>> m_byPath;  // path -> GUIDs
    std::map<std::string, bool> m_isFolder;                    // path -> folder
};

class FSJobSequenceGenerator {
public:
    explicit FSJobSequenceGenerator(const FSSequenceOptions& options);

    const FSSequenceOptions& Options() const { return m_options; }
    // The jobs in playback order.
    const std::vector<FSSequenceJob>& Jobs() const { return m_jobs; }
    // The versions every job of Jobs() leaves, played in order.
    const FSSequenceModel& Model() const { return m_model; }
    // The number of distinct jobs (job numbers run 1 to JobCount()).
    uint32_t JobCount() const;
    char Delimiter() const { return m_options.job.delimiter; }

private:
    struct PathState {
        bool folder = false;
        bool live = true;
        std::string guid;       // latest version's GUID
        std::string parent;
    };

    uint64_t Random();
    double Uniform();
    void MakeFull();
    // An incremental (or the out-of-order job when outOfOrder) of number `job`.
    void MakeChangeJob(uint32_t job, uint32_t backupTime, bool outOfOrder);
    // A file version of `base` (a previous version of the path, or the full job's
    // item) as `kind`, with new contents when revision > 0; appended to `out`.
    void AddFileVersion(FSSequenceJob& out, const FSJobItem& base, FSItemKind kind, uint32_t revision,
                        const std::string& lastPlainGuid, const std::string& previousGuid);
    void AddDeletion(FSSequenceJob& out, const std::string& path);
    FSItemKind DrawKind();
    void Record(FSSequenceJob& job, FSSequenceEntry entry, FSModelVersion version);

    FSSequenceOptions m_options;
    FSJobGenerator m_namespace;
    std::vector<FSSequenceJob> m_jobs;
    FSSequenceModel m_model;
    std::map<std::string, PathState> m_state;
    std::map<std::string, FSJobItem> m_items;  // path -> the item of its latest version
    uint64_t m_random = 0;
    uint64_t m_offset = 0;     // running data offset in the current job's archive file
    uint32_t m_extentId = 0;
};

}  // namespace I2::Test
