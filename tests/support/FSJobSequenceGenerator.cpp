/*
 * Builds a deterministic sequence of backup jobs from one generated namespace, together with an
 * in-memory model of the versions those jobs must leave. The constructor does all the work in a
 * fixed order: MakeFull turns each namespace item into a folder or file version, then
 * MakeChangeJob deletes or revises live paths for each incremental. An optional out-of-order job
 * follows, then an optional replayed copy of the last in-order job. AddFileVersion and AddDeletion
 * build entries, and Record updates the per-path state (m_state, m_items) and the model maps in
 * one place. The model's queries sort a path's versions by order-by and sum the live file sizes
 * below a folder.
 */
#include "support/FSJobSequenceGenerator.h"

#include <algorithm>

#include "platform/idxutil/GuidGenerator.h"

namespace I2::Test {

namespace {

// Mask for flag bit n; n must be below 32.
constexpr uint32_t Bit(int n) { return 1u << n; }

// Item-flag mask sent with a version of each kind; plain files carry no kind flag, so they get 0.
uint32_t KindFlags(FSItemKind kind) {
    switch (kind) {
        case FSItemKind::Folder: return Bit(Indexing::FSITEM_DIRECTORY);
        case FSItemKind::SymbolicLink: return Bit(Indexing::FSITEM_SYMLINK);
        case FSItemKind::HardLink: return Bit(Indexing::FSITEM_HARDLINK);
        case FSItemKind::Stub: return Bit(Indexing::FSITEM_STUB);
        case FSItemKind::Container: return Bit(Indexing::FSITEM_EXTENTS_PRESENT);
        case FSItemKind::File: break;
    }
    return 0;
}

// `path` lies at or below `folder`.
bool IsBelow(const std::string& path, const std::string& folder, char delimiter) {
    // A path no longer than the folder, or without it as a prefix, counts only when equal.
    // Otherwise the next character must be the delimiter, unless the folder already ends with one.
    // For example, folder "/a" takes "/a/b" but not "/ab".
    if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return path == folder;
    return folder.back() == delimiter || path[folder.size()] == delimiter;
}

}  // namespace

// ---- Model ----------------------------------------------------------------------

std::vector<const FSModelVersion*> FSSequenceModel::VersionsOf(const std::string& path) const {
    // An unknown path gives an empty vector. The stable sort keeps recording order among equal
    // order-by values, and an out-of-order version sorts before later-dated ones even though it
    // was recorded last.
    std::vector<const FSModelVersion*> all;
    auto it = m_byPath.find(path);
    if (it == m_byPath.end()) return all;
    for (const std::string& guid : it->second) all.push_back(&m_versions.at(guid));
    std::stable_sort(all.begin(), all.end(),
                     [](const FSModelVersion* a, const FSModelVersion* b) { return a->orderBy < b->orderBy; });
    return all;
}

// The last element after sorting has the highest order-by; on a tie it is the one recorded later.
const FSModelVersion* FSSequenceModel::Latest(const std::string& path) const {
    std::vector<const FSModelVersion*> all = VersionsOf(path);
    return all.empty() ? nullptr : all.back();
}

// Null both when the path has no version and when its latest one has a death job.
const FSModelVersion* FSSequenceModel::LatestValid(const std::string& path) const {
    const FSModelVersion* latest = Latest(path);
    return latest != nullptr && latest->deathJob == 0 ? latest : nullptr;
}

// The delimiter is inferred from the folder itself: backslash if it contains one, otherwise '/'.
uint64_t FSSequenceModel::FolderSize(const std::string& folder, uint32_t throughJob) const {
    uint64_t size = 0;
    const char delimiter = folder.find('\\') != std::string::npos ? '\\' : '/';
    // Keys sharing the folder as a prefix are contiguous in the sorted map, so the walk starts at
    // lower_bound and stops at the first key without the prefix. Folders, the folder itself and
    // sibling prefixes such as "/ab" are skipped.
    for (auto it = m_isFolder.lower_bound(folder); it != m_isFolder.end(); ++it) {
        if (it->first.compare(0, folder.size(), folder) != 0) break;
        if (it->second || it->first == folder || !IsBelow(it->first, folder, delimiter)) continue;
        const FSModelVersion* v = nullptr;
        for (const FSModelVersion* candidate : VersionsOf(it->first)) {
            // Takes the last in-order version, in order-by order, born no later than throughJob;
            // out-of-order versions never count.
            if (!candidate->outOfOrder && candidate->job <= throughJob) v = candidate;
        }
        // A death after throughJob still counts as live. Deaths are stamped on a path's latest
        // in-order version, so an older version picked for an earlier throughJob stays live.
        const bool live = v != nullptr && (v->deathJob == 0 || v->deathJob > throughJob);
        if (live && v->kind != FSItemKind::HardLink) size += v->size;
    }
    return size;
}

// ---- Generator ------------------------------------------------------------------

FSJobSequenceGenerator::FSJobSequenceGenerator(const FSSequenceOptions& options)
    : m_options(options), m_namespace([&] {
          // The namespace generator always produces metadata, whatever the options say. m_options
          // is forced the same way below, so Options() reports it.
          FSJobOptions job = options.job;
          job.metadata = true;
          return job;
      }()) {
    m_options.job.metadata = true;
    // Derives the random state from the seed with a fixed multiply-add, so equal seeds give equal
    // sequences.
    m_random = m_options.job.seed * 0xA24BAED4963EE407ull + 0x9FB21C651E98DF25ull;
    MakeFull();
    const uint32_t start = m_options.job.backupTime;
    // Incrementals take numbers 2 to incrementals+1. For example, 3 incrementals at the default
    // interval are jobs 2, 3 and 4, dated start+86400, start+172800 and start+259200.
    for (uint32_t i = 1; i <= m_options.incrementals; ++i) {
        MakeChangeJob(1 + i, start + i * m_options.jobInterval, false);
    }
    if (m_options.outOfOrderJob && m_options.incrementals > 0) {
        // Takes the next number but is dated halfway between the full job and the first
        // incremental, so its versions sort before those of every incremental.
        MakeChangeJob(2 + m_options.incrementals, start + m_options.jobInterval / 2, true);
    }
    if (m_options.replayJob && m_jobs.size() > 1) {
        // The last incremental again: the same job sends the same items.
        FSSequenceJob again;
        // The backward search skips the out-of-order job, so it finds the last incremental. One
        // always exists here, because the out-of-order job needs incrementals > 0.
        for (auto it = m_jobs.rbegin(); it != m_jobs.rend(); ++it) {
            if (!it->outOfOrder) {
                again = *it;
                break;
            }
        }
        again.replay = true;
        // Extent records have no unique key: the extents sent again are
        // stored again.
        for (const FSSequenceEntry& e : again.entries) {
            if (e.op == FSEntryOp::Extent) ++m_model.m_versions.at(e.item.versionGuid).extents;
        }
        m_jobs.push_back(std::move(again));
    }
}

// Uses the highest job number rather than the job count, since a replay repeats a number. For
// example, 3 incrementals plus the out-of-order job and a replay make 6 jobs but a JobCount of 5.
uint32_t FSJobSequenceGenerator::JobCount() const {
    uint32_t n = 0;
    for (const FSSequenceJob& j : m_jobs) n = std::max(n, j.job);
    return n;
}

uint64_t FSJobSequenceGenerator::Random() {
    return FSJobGenerator::SplitMix(m_random);
}

double FSJobSequenceGenerator::Uniform() {
    // The top 53 bits divided by 2^53 give a double in [0, 1).
    return static_cast<double>(Random() >> 11) / 9007199254740992.0;
}

FSItemKind FSJobSequenceGenerator::DrawKind() {
    double u = Uniform();
    const std::pair<double, FSItemKind> shares[] = {{m_options.symbolicLinkShare, FSItemKind::SymbolicLink},
                                                    {m_options.hardLinkShare, FSItemKind::HardLink},
                                                    {m_options.stubShare, FSItemKind::Stub},
                                                    {m_options.containerShare, FSItemKind::Container}};
    // Walks cumulative shares by subtracting each one from u. With the defaults, u = 0.07 leaves
    // 0.04 after symbolic links and 0.01 after hard links, which is below 0.03, so the kind is
    // Stub. Any u above the 0.11 total gives File.
    for (const auto& [share, kind] : shares) {
        if (u < share) return kind;
        u -= share;
    }
    return FSItemKind::File;
}

void FSJobSequenceGenerator::Record(FSSequenceJob& job, FSSequenceEntry entry, FSModelVersion version) {
    const std::string path = entry.item.path;
    PathState& state = m_state[path];
    // Folder flag, liveness and parent are updated even for an out-of-order version.
    state.folder = version.kind == FSItemKind::Folder;
    state.live = true;
    state.parent = entry.item.parentPath;
    // An out-of-order version is older than the latest one: it changes
    // neither what the path's next version starts from nor its state.
    if (!job.outOfOrder || state.guid.empty()) {
        state.guid = version.versionGuid;
        m_items[path] = entry.item;
    }
    // The model always gets the GUID appended and the version stored under it; an equal GUID
    // overwrites the earlier record.
    m_model.m_isFolder[path] = state.folder;
    m_model.m_byPath[path].push_back(version.versionGuid);
    m_model.m_versions[version.versionGuid] = std::move(version);
    job.entries.push_back(std::move(entry));
}

void FSJobSequenceGenerator::MakeFull() {
    FSSequenceJob job;
    job.job = 1;
    job.full = true;
    job.backupTime = m_options.job.backupTime;
    // Each job's archive file number is the base number plus the job number.
    job.afileNumber = m_options.job.afileNumber + job.job;
    // Offsets restart at 0 for each job's archive file.
    m_offset = 0;
    // GUID of the most recent plain file in this job; hard links use it as their head and stubs
    // fall back to it for their data.
    std::string lastPlain;
    FSJobItem item;
    while (m_namespace.Next(item)) {
        if (item.isDirectory) {
            FSModelVersion v;
            v.path = item.path;
            v.parentPath = item.parentPath;
            v.baseName = item.baseName;
            v.versionGuid = item.versionGuid;
            v.kind = FSItemKind::Folder;
            v.job = job.job;
            v.orderBy = job.backupTime;
            v.modTime = item.modTime;
            v.itemFlags = KindFlags(FSItemKind::Folder);
            // A folder takes the current offset but does not advance it.
            v.offset = m_offset;
            item.item.mutable_fs_item()->set_data_offset(static_cast<int64_t>(m_offset));
            v.metadata = item.metadata;
            Record(job, {FSEntryOp::Version, FSItemKind::Folder, item}, std::move(v));
            continue;
        }
        // Revision 0 keeps the namespace's modification time and size.
        AddFileVersion(job, item, DrawKind(), 0, lastPlain, std::string());
        // Reads the stored kind back, because AddFileVersion can replace the drawn kind with File.
        const FSModelVersion& added = m_model.m_versions.at(m_state.at(item.path).guid);
        if (added.kind == FSItemKind::File) lastPlain = added.versionGuid;
    }
    m_jobs.push_back(std::move(job));
}

void FSJobSequenceGenerator::AddFileVersion(FSSequenceJob& out, const FSJobItem& base, FSItemKind kind,
                                            uint32_t revision, const std::string& lastPlainGuid,
                                            const std::string& previousGuid) {
    FSJobItem it = base;
    uint32_t modTime = base.modTime;
    uint64_t size = base.size;
    if (revision > 0) {
        // A revision draws a modification time up to half an interval before the backup and a size
        // from 1 to 1048576. With an interval of 86400, modTime falls between backupTime-43199 and
        // backupTime.
        modTime = out.backupTime - static_cast<uint32_t>(Random() % std::max<uint32_t>(1, m_options.jobInterval / 2));
        size = 1 + Random() % 1048576;
    }
    std::string dataGuid;
    if (kind == FSItemKind::Stub) {
        auto previous = m_model.m_versions.find(previousGuid);
        // A stub's data is the path's previous version if that was a plain file, else this job's
        // last plain file. With neither, the version becomes a plain file.
        dataGuid = previous != m_model.m_versions.end() && previous->second.kind == FSItemKind::File ? previousGuid
                                                                                                    : lastPlainGuid;
        if (dataGuid.empty()) kind = FSItemKind::File;
    }
    // A hard link needs a plain-file head in this job; without one it becomes a plain file.
    if (kind == FSItemKind::HardLink && lastPlainGuid.empty()) kind = FSItemKind::File;

    FSModelVersion v;
    v.path = it.path;
    v.parentPath = it.parentPath;
    v.baseName = it.baseName;
    v.kind = kind;
    v.job = out.job;
    v.orderBy = out.backupTime;
    v.modTime = modTime;
    v.outOfOrder = out.outOfOrder;
    v.itemFlags = KindFlags(kind);
    v.offset = m_offset;
    if (kind == FSItemKind::HardLink) {
        // Copies the head's size and offset; offset advancement below is skipped for hard links.
        const FSModelVersion& head = m_model.m_versions.at(lastPlainGuid);
        size = head.size;
        v.offset = head.offset;
    }
    if (kind == FSItemKind::SymbolicLink) {
        v.linkTarget = ".." + std::string(1, Delimiter()) + "target_of_" + it.baseName;
        // A symbolic link's size is the length of its target text.
        size = v.linkTarget.size();
    }
    v.size = size;
    // The version GUID depends on path, application GUID, modification time, size, flags, case
    // folding and delimiter, so a kind change or a redrawn size gives a new GUID.
    GetVersionGuid(it.path, m_options.job.appGuid, modTime, modTime, size, v.itemFlags, !m_options.job.caseSensitive,
                   Delimiter(), v.versionGuid, 0);
    v.metadata = m_namespace.MetadataFor(it.path, false, it.baseName, modTime, revision);

    it.versionGuid = v.versionGuid;
    it.size = size;
    it.modTime = modTime;
    it.metadata = v.metadata;
    it.hasMetadata = true;
    FSJobGenerator::PutFileSystemItem(it.path, size, modTime, out.backupTime, v.itemFlags, v.versionGuid, it.item);
    Indexing::FSItem& fs = *it.item.mutable_fs_item();
    fs.set_data_offset(static_cast<int64_t>(m_offset));
    FSJobGenerator::PutMetadata(v.metadata, it.item);
    if (kind == FSItemKind::HardLink) fs.set_link_info(lastPlainGuid);
    if (kind == FSItemKind::SymbolicLink) fs.set_link_info(v.linkTarget);
    if (kind == FSItemKind::Stub) {
        v.dataVersionGuid = dataGuid;
        // The host sends data versions of mirrored items with the prefix.
        const std::string text = (Random() & 1) != 0 ? "mirn_" + dataGuid : dataGuid;
        it.item.mutable_metadata()->mutable_stub_and_deletion()->set_data_version_guid(text);
    }
    if (kind == FSItemKind::Container) {
        // The extents come first, as the host sends them: they make the
        // container's placeholder version, which the file's item then fills.
        v.extents = m_options.extentsPerContainer;
        for (uint32_t e = 0; e < v.extents; ++e) {
            // Each extent entry copies the item for its paths and object GUIDs, then clears the
            // message so only extent fields are sent.
            FSSequenceEntry extent{FSEntryOp::Extent, kind, it};
            extent.item.item.Clear();
            Indexing::FSExtentItem& x = *extent.item.item.mutable_fs_extent();
            // Extent ids count up from 1 across all jobs of the generator.
            x.set_extent_id(++m_extentId);
            x.set_afile_number(static_cast<int64_t>(out.afileNumber));
            // Offsets spread evenly over the size: size 900 with 3 extents gives m_offset, +300
            // and +600. The max only guards the division, since with 0 extents the loop does not
            // run.
            x.set_offset(static_cast<int64_t>(m_offset + e * (size / std::max<uint32_t>(v.extents, 1))));
            x.set_backup_time(out.backupTime);
            x.set_container_path(it.path);
            x.set_container_object_guid(it.objectGuid);
            x.set_parent_object_guid(it.parentObjectGuid);
            x.set_container_version_guid(v.versionGuid);
            out.entries.push_back(std::move(extent));
        }
    }
    // Advances by at least 1, so zero-size versions still get distinct offsets.
    if (kind != FSItemKind::HardLink) m_offset += std::max<uint64_t>(size, 1);
    Record(out, {FSEntryOp::Version, kind, it}, std::move(v));
}

void FSJobSequenceGenerator::AddDeletion(FSSequenceJob& out, const std::string& path) {
    // The path must already be in m_state and m_items; at() throws otherwise.
    const PathState& state = m_state.at(path);
    FSJobItem it = m_items.at(path);
    const std::string guid = state.guid;
    it.item.Clear();
    Indexing::FSItem& fs = *it.item.mutable_fs_item();
    fs.set_path(path);
    fs.set_flags(state.folder ? KindFlags(FSItemKind::Folder) : 0u);
    fs.set_order_by(out.backupTime);
    fs.set_version_guid(guid);
    it.hasMetadata = false;
    // Every other file deletion carries its deletion information: found by
    // its version GUID and marked as deleted in the job (bit 6); the others
    // are found through their node (bit 5).
    const bool byGuid = !state.folder && (Random() & 1) != 0;
    if (byGuid) {
        IdxMetadata::StubAndDeletionInfo& d = *it.item.mutable_metadata()->mutable_stub_and_deletion();
        d.set_deletion_time(out.backupTime);
        d.set_deleted_in_job(true);
    }
    out.entries.push_back({FSEntryOp::Delete, state.folder ? FSItemKind::Folder : FSItemKind::File, it});

    // Each path at or below dies with its latest version.
    for (auto s = m_state.lower_bound(path); s != m_state.end() && s->first.compare(0, path.size(), path) == 0;
         ++s) {
        // Descendants get no entries of their own. Each live one found in the prefix range is
        // marked dead, and its latest version is stamped.
        if (!s->second.live || !IsBelow(s->first, path, Delimiter())) continue;
        s->second.live = false;
        FSModelVersion& v = m_model.m_versions.at(s->second.guid);
        v.deathJob = out.job;
        // Only the deleted path itself can get the in-job bit; descendants always get the plain
        // deleted bit.
        v.deletionBit = s->first == path && byGuid ? Indexing::FSITEM_DELETED_IN_JOB : Indexing::FSITEM_DELETED;
        v.deletionTime = out.backupTime;
    }
}

void FSJobSequenceGenerator::MakeChangeJob(uint32_t number, uint32_t backupTime, bool outOfOrder) {
    FSSequenceJob job;
    job.job = number;
    job.backupTime = backupTime;
    job.afileNumber = m_options.job.afileNumber + number;
    job.outOfOrder = outOfOrder;
    m_offset = 0;
    std::string lastPlain;
    // Live paths are snapshotted first, because AddDeletion marks descendants dead during the
    // walk.
    std::vector<std::string> paths;
    for (const auto& [path, state] : m_state) {
        if (state.live) paths.push_back(path);
    }
    for (const std::string& path : paths) {
        PathState& state = m_state.at(path);
        if (!state.live) continue;  // went with a folder deleted before it
        // Paths without a parent and the configured top are never deleted, and the out-of-order
        // job deletes nothing. The deletion draw is skipped in those cases, which keeps the random
        // stream aligned with these rules.
        const bool top = state.parent.empty() || path == m_options.job.top;
        if (!outOfOrder && !top && Uniform() < m_options.deletedShare) {
            AddDeletion(job, path);
            continue;
        }
        // Folders are never revised, and a live file is revised with probability changedShare.
        if (state.folder || Uniform() >= m_options.changedShare) continue;
        const std::string previous = state.guid;
        // The job number serves as the revision, so it is always above 0 and the version gets new
        // contents.
        AddFileVersion(job, m_items.at(path), DrawKind(), number, lastPlain, previous);
        // The version entry is appended after any extents, so entries.back() is the version just
        // added.
        const FSModelVersion& added = m_model.m_versions.at(job.entries.back().item.versionGuid);
        if (added.kind == FSItemKind::File) lastPlain = added.versionGuid;
    }
    m_jobs.push_back(std::move(job));
}

}  // namespace I2::Test
