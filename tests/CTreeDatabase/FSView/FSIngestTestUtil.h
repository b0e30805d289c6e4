#pragma once
// Plays generated job sequences into a file-system view the way the host
// does: the job's image and archive file in the job view, then per item
// AddNode and the version under the node lock, the extents of a container
// file through its placeholder version, deletion items through DeleteVersion
// (and DeleteChildren for a folder), and the job commit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/Md5Text.h"
#include "support/FSJobSequenceGenerator.h"

namespace I2::Test {

// A sequence's options for one application below "/vol/data": every folder
// of the sequence lies below the root "/", whose size jobs leave alone, so
// each has a size the model can tell.
inline FSSequenceOptions SequenceBelowVolume(uint32_t folders, uint64_t files, uint32_t backupTime) {
    FSSequenceOptions options;
    options.job.folders = folders;
    options.job.files = files;
    options.job.top = "/vol/data";
    options.job.appGuid = "c0ffee00c0ffee00c0ffee00c0ffee00";
    options.job.backupTime = backupTime;
    return options;
}

class FSSequencePlayer {
public:
    // Job j plays as image firstImage + j - 1 into archive file firstAfile + j - 1.
    FSSequencePlayer(const FSJobSequenceGenerator& sequence, uint32_t firstImage, uint32_t firstAfile,
                     uint32_t realmSet = 7)
        : m_sequence(sequence), m_firstImage(firstImage), m_firstAfile(firstAfile), m_realmSet(realmSet) {}

    uint32_t ImageOf(uint32_t job) const { return m_firstImage + job - 1; }
    uint32_t AfileOf(uint32_t job) const { return m_firstAfile + job - 1; }
    const FSJobSequenceGenerator& Sequence() const { return m_sequence; }

    // The job's image (in progress) and archive file, each unless the job
    // view has it already (a job played again, or one whose start was cut
    // short).
    CKoError BeginJob(CommonView& common, const FSSequenceJob& job) const {
        const uint32_t image = ImageOf(job.job);
        if (!common.GetImageTable()->SearchByImageId(image, TTableEqual).IsOK()) {
            std::string app(16, '\0');
            if (!Utils::md5_str_to_bytes(m_sequence.Options().job.appGuid, app.data())) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "bad application GUID");
            }
            common.GetImageTable()->GetWriter()->SetValues(job.full ? ImageType::FULL_2 : 0, ImageFlag::IN_PROGRESS,
                                                            image, 1000 + job.job, job.backupTime,
                                                            job.backupTime + 60, app.data(), m_realmSet);
            const int rc = common.GetImageTable()->AddRecord();
            if (rc != 0) return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "image [%u] not added", image);
        }
        if (!common.GetArchiveFileTable()->SearchByAfileId(AfileOf(job.job), TTableEqual).IsOK()) {
            // The whole archive file is written: every offset in it is valid.
            common.GetArchiveFileTable()->GetWriter()->SetValues(0, AfileOf(job.job), job.afileNumber, UINT64_MAX,
                                                                  job.backupTime, 0, m_realmSet, image, 0);
            const int rc = common.GetArchiveFileTable()->AddRecord();
            if (rc != 0) return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "archive file [%u] not added", AfileOf(job.job));
        }
        auto* cache = static_cast<CommonViewCache*>(common.GetCache());
        // Past every image and archive file the sequence uses.
        cache->SetLastImageId(ImageOf(m_sequence.JobCount()));
        cache->SetLastAfileId(AfileOf(m_sequence.JobCount()));
        return CKoError::Success();
    }
    CKoError EndJob(CommonView& common, const FSSequenceJob& job) const {
        ImageTableCursor c = common.GetImageTable()->SearchByImageId(ImageOf(job.job), TTableEqual);
        if (!c.IsOK()) return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kNoRecord, "image gone");
        c.SetFlags(ImageFlag::COMMITTED);
        const int rc = c.UpdateRecord();
        if (rc != 0) return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "image not committed");
        return CKoError::Success();
    }
    // The job information the host hands the view for the job.
    void Describe(BackupJobInfo& info, const FSSequenceJob& job) const {
        info.SetAppGUID(m_sequence.Options().job.appGuid);
        info.SetJobId(1000 + job.job);
        info.SetRealmSetNumber(m_realmSet);
        info.SetPlaybackOrder(job.outOfOrder ? 1 : 0);
        info.SetBkpType(job.full ? 1 : 0);
    }

    // One entry of the job, through the host's calls.
    CKoError Play(FSView& view, const FSSequenceJob& job, const FSSequenceEntry& entry) const {
        const uint32_t image = ImageOf(job.job);
        const uint32_t afile = AfileOf(job.job);
        const char delimiter = m_sequence.Delimiter();
        const bool caseSensitive = m_sequence.Options().job.caseSensitive;
        Indexing::IdxItem item = entry.item.item;
        if (entry.op == FSEntryOp::Extent) {
            NODETYPE node = 0;
            VERSIONTYPE version = 0;
            CKoError err = view.GetFSExtentContainerFileVersion(&item, image, node, version);
            if (err.IsError()) return err.Push(FX_LOC);
            return view.AddFSExtent(*item.mutable_fs_extent(), node, version).Push(FX_LOC);
        }
        FSJobItem it = entry.item;
        std::string base;
        NODETYPE node = 0;
        NODETYPE parent = 0;
        bool isNew = false;
        const bool folder = entry.kind == FSItemKind::Folder;
        CKoError err = view.AddNode(image, afile, job.backupTime, it.path, it.parentPath, base, it.objectGuid,
                                    it.parentObjectGuid, delimiter, caseSensitive, folder, node, parent, isNew);
        if (err.IsError()) return err.Push(FX_LOC);
        if (entry.op == FSEntryOp::Version) {
            return view.AddVersionWithNodeLock(image, afile, node, parent, entry.item.baseName, &item, false, false,
                                               false)
                .Push(FX_LOC);
        }
        bool isFolder = false;
        uint32_t folders = 0;
        uint32_t files = 0;
        err = view.DeleteVersion(image, node, &item, isFolder, folders, files, false);
        if (err.IsError() || !folder) return err.Push(FX_LOC);
        ResultSet below;
        below.Add(node);
        return view.DeleteChildren(image, below, folders, files, false, job.backupTime).Push(FX_LOC);
    }
    CKoError Commit(FSView& view, const FSSequenceJob& job) const {
        std::vector<unsigned int> valid{AfileOf(job.job)};
        return view.UpdateParentPropertiesOnJobCommit(ImageOf(job.job), 0, valid, m_sequence.Delimiter(),
                                                      m_sequence.Options().job.caseSensitive, false);
    }
    // A whole job: begin, every entry, commit, end. Stops at the first error.
    CKoError PlayJob(FSView& view, CommonView& common, BackupJobInfo& info, const FSSequenceJob& job) const {
        CKoError err = BeginJob(common, job);
        if (err.IsError()) return err;
        Describe(info, job);
        view.SetJobInfo(&info);
        for (const FSSequenceEntry& e : job.entries) {
            err = Play(view, job, e);
            if (err.IsError()) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, err.GetErrNo(), "job %u item [%s]: %s", job.job,
                                               e.item.path.c_str(), err.AsString().c_str());
            }
        }
        err = Commit(view, job);
        if (err.IsError()) return err.Push(FX_LOC);
        return EndJob(common, job);
    }

private:
    const FSJobSequenceGenerator& m_sequence;
    uint32_t m_firstImage;
    uint32_t m_firstAfile;
    uint32_t m_realmSet;
};

}  // namespace I2::Test
