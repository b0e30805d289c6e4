// FSView: feeding the accelerators, from a new version's values and from the
// stored records, the one-accelerator rebuilds, and the security-descriptor
// forwards.
//
// A version fed at ingestion and the same version fed again from its records
// by a rebuild give the same keys, placeholder versions included (their
// writers file them under their parent, a container file also under its file
// type, and the feeders of their other values pass them over), with four
// exceptions. Three because the records do not keep what ingestion had in
// hand:
//  - "deltime": a rebuild takes the start time of the version's death image;
//    deletion feeds the time its deletion item carries (a placeholder a
//    commit writes already deleted gets none until a rebuild);
//  - file-type keys: a rebuild takes the image of the archive file that holds
//    the version or location; AddInAccelerators takes the image id its caller
//    passes;
//  - "image" of a location record: a rebuild files every one, also the old
//    archive file a re-pointed placeholder keeps as a location, which its
//    writer does not file.
// And "parent": ingestion files the top entries (the root "/", volumes)
// under key 0, a rebuild files no parent 0. No search asks for key 0, and
// the view size finds the top folders through their directory entries.
#include <cstring>
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/Md5Text.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr uint32_t kNoImage = 0xFFFFFFFF;

bool HasBit(uint32_t word, uint32_t bit) { return ((word >> bit) & 1u) != 0; }

// A record feeder's look-up in the job view that found nothing: success when
// the record is gone (the version gets no key from it), else the store's
// code, so that a rebuild over a job view it cannot read fails instead of
// leaving keys out.
CKoError JobViewLookupEnd(const CTreeCursorBase& cursor, const char* what, uint32_t id, VERSIONTYPE versionId) {
    if (cursor.GetErrorCode() == TTableNoRecord) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(cursor.GetErrorCode()),
                                   "Failed to read %s [%u] of version [%llu], ret [%u]", what, id,
                                   static_cast<unsigned long long>(versionId), cursor.GetErrorCode());
}

// The extension of a file's base name: the text after its last '.', which
// may be empty; false when the name holds no '.'.
bool ExtensionOf(const std::string& name, std::string& extension) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    extension = name.substr(dot + 1);
    return true;
}

bool IsPlaceholder(VersionTableCursor& version) {
    return IsPlaceholderVersion(version.GetIdxFlags(), version.GetModTime());
}

CKoError SecurityDataFailed(const FXCodeLocation& where, const CKoError& err) {
    return FXErrorUtil::ErrorErrNo(where, kGeneralFailure, "Error while handing security data [%s]",
                                   err.AsString().c_str());
}

}  // namespace

// ---- Feeding a new version -------------------------------------------------

CKoError FSView::AddInAccelerators(VERSIONTYPE versionId, const std::string& baseName, uint32_t afileId,
                                   NODETYPE parentId, uint32_t modTime, uint32_t, uint64_t size, uint32_t imageId,
                                   uint32_t itemFlags, bool) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    FSViewCache& c = *m_cache;
    // The version's records are committed, so each accelerator gets its keys
    // whatever another one answered: one whose files failed is rebuilt from
    // the records later, the others must not lose the version meanwhile. The
    // first failure is the answer.
    CKoError first;
    auto fed = [&first](const CKoError& added, const char* format) {
        if (added.IsError() && !first.IsError()) {
            first = FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, format, added.AsString().c_str());
        }
    };
    const bool folder = HasBit(itemFlags, Indexing::FSITEM_DIRECTORY);
    if (!baseName.empty()) {
        std::string extension;
        if (!folder && ExtensionOf(baseName, extension)) {
            fed(c.GetExtensionAccelerator().Add(extension, versionId), "FSDb::Add extnention accelerator error [%s]");
        }
        // The whole name, extension included, as a rebuild files it: a
        // search for "report.pdf" must find both alike.
        if (!c.IsFileNameAcceleratorDisabled()) {
            fed(c.GetFileNameAccelerator().Add(baseName, versionId), "FSDb::Add fname accelerator error [%s]");
        }
    }
    fed(c.GetArchiveFileAccelerator().Add(static_cast<uint64_t>(afileId), versionId),
        "FSDb::Add afile accelerator error [%s]");
    fed(c.GetModifiedTimeAccelerator().Add(modTime, versionId), "FSDb::Add mtime accelerator error [%s]");
    if (!folder) fed(c.GetSizeAccelerator().Add(size, versionId), "FSDb::Add size acc error [%s]");
    fed(c.GetParentAccelerator().Add(static_cast<uint64_t>(parentId), versionId),
        "FSDb::Add parent accelerator error [%s]");
    if (HasBit(itemFlags, Indexing::FSITEM_MOUNT_POINT)) {
        fed(c.GetPrefixNumKeyAccelerator().Add(KEY_PREFIX::MOUNT_POINT, MOUNT_POINT_KEY, versionId),
            "FSDb::Add mountpoint accelerator error [%s]");
    }
    if (imageId != kNoImage) {
        fed(c.GetPrefixImageIdNumKeyFileTypeAccelerator().Add(imageId, itemFlags, versionId),
            "FsDb::Add to file type accelerator error [%s]");
    }
    return first;
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::AddInMetadataAccelerators(VERSIONTYPE versionId, IdxMetadata::IdxMetaData* metadata,
                                           bool normalized) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    if (metadata == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No metadata for versionId %llu",
                                       static_cast<unsigned long long>(versionId));
    }
    // The keys go to the accelerator together, once the message has given
    // them all: one hold of its write cache per version rather than one per
    // key, which the adding threads would hand each other a dozen times.
    // What refuses the message itself (a name the dictionary cannot take, a
    // security text that does not parse) ends the operation; the keys
    // gathered before the refusal are added all the same.
    PrefixNumKeySearchAccelerator::Keys keys;
    err = GatherMetadataKeys(*metadata, normalized, keys);
    // A key the accelerator fails to take is only logged: the caller goes on
    // to store the message, from which the rebuild that the accelerator's
    // failed files keep the marker for refeeds it, and its ids wait in the
    // write cache, where searches find them, meanwhile.
    CKoError added = m_cache->GetPrefixNumKeyAccelerator().Add(keys, versionId);
    if (added.IsError()) {
        LogAt(1, __PRETTY_FUNCTION__, "Failed to add metadata reverse index keys with error [%s]",
              added.AsString().c_str());
    }
    return err;
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::GatherMetadataKeys(IdxMetadata::IdxMetaData& m, bool normalized,
                                    PrefixNumKeySearchAccelerator::Keys& keys) {
    if (m.has_attributes() && m.attributes().change_time() > 0) {
        keys.Add(KEY_PREFIX::CHANGE_TIME, static_cast<uint64_t>(m.attributes().change_time()));
    }
    if (m.has_classification()) {
        const int32_t mime = static_cast<int32_t>(m.classification().mime_classification());
        if (mime != 0) keys.Add(KEY_PREFIX::MIME_CLASSIFICATION, static_cast<uint64_t>(static_cast<int64_t>(mime)));
    }
    CKoError err;
    if (m.has_owner() && m.owner().has_owner_and_times()) {
        const IdxMetadata::OwnerAndTimes& owner = m.owner().owner_and_times();
        if (owner.has_user_name() || owner.has_group_name()) {
            err = RequireCommonView(FX_LOC);
            if (err.IsError()) return err;
        }
        if (owner.has_user_name()) {
            uint32_t id = 0;
            err = m_commonView->GenerateUniqueId(SI_KEY_USER_NAME, owner.user_name(), false, id, true);
            if (err.IsError()) return err.Push(FX_LOC);
            keys.Add(KEY_PREFIX::USER_ID, id);
        }
        if (owner.has_group_name()) {
            uint32_t id = 0;
            err = m_commonView->GenerateUniqueId(SI_KEY_GROUP_NAME, owner.group_name(), false, id, true);
            if (err.IsError()) return err.Push(FX_LOC);
            keys.Add(KEY_PREFIX::GROUP_ID, id);
        }
        if (owner.has_creation_time()) keys.Add(KEY_PREFIX::CREATE_TIME, SearchableTime(owner.creation_time()));
        if (owner.has_access_time()) keys.Add(KEY_PREFIX::ACCESS_TIME, SearchableTime(owner.access_time()));
    }
    if (m.has_security()) {
        const std::string& text = m.security().descriptor_text();
        if (normalized) {
            err = FSViewSecurity::NormalizedSecInfoKeys(keys, text);
        } else {
            err = RequireCommonView(FX_LOC);
            std::string converted;
            if (!err.IsError()) err = FSViewSecurity::NormalizeSecurityInfo(*m_commonView, keys, text, converted);
            // Only a finished conversion replaces what the host sent: the
            // caller stores the message, and a half-made text would lose the
            // descriptor for good.
            if (!err.IsError() && !converted.empty()) m.mutable_security()->set_descriptor_text(converted);
        }
        if (err.IsError()) return SecurityDataFailed(FX_LOC, err);
    }
    return CKoError::Success();
}

CKoError FSView::CheckMetadata(const IdxMetadata::IdxMetaData& m) {
    if (m.has_owner() && m.owner().has_owner_and_times()) {
        const IdxMetadata::OwnerAndTimes& owner = m.owner().owner_and_times();
        if (owner.has_user_name()) {
            CKoError err = CommonView::CheckUniqueIdText(SI_KEY_USER_NAME, owner.user_name());
            if (err.IsError()) return err.Push(FX_LOC);
        }
        if (owner.has_group_name()) {
            CKoError err = CommonView::CheckUniqueIdText(SI_KEY_GROUP_NAME, owner.group_name());
            if (err.IsError()) return err.Push(FX_LOC);
        }
    }
    if (m.has_security()) {
        CKoError err = FSViewSecurity::CheckHostForm(m.security().descriptor_text());
        if (err.IsError()) return SecurityDataFailed(FX_LOC, err);
    }
    return CKoError::Success();
}

// ---- Record feeders --------------------------------------------------------
//
// Each files what AddInAccelerators files for the same version (see the top
// of this file): zero times and archive files too, sizes of files only, 0
// included; parents other than 0. A placeholder's name, time, size and
// archive file are the view's stand-ins, never filed: a search by them must
// not find the folder or file the job did not send, before a rebuild or
// after it.

bool FSView::IsDeleted(VersionTableCursor& version) {
    const uint32_t flags = version.GetFlags();
    return HasBit(flags, Indexing::FSITEM_DELETED) || HasBit(flags, Indexing::FSITEM_DELETED_IN_JOB);
}

CKoError FSView::AddToParentSearchAccelerator(VersionTableCursor& version) {
    const NODETYPE parent = version.GetParentId();
    if (parent == 0) return CKoError::Success();
    return m_cache->GetParentAccelerator().Add(static_cast<uint64_t>(parent), version.GetVersionId());
}

CKoError FSView::AddToMtimeSearchAccelerator(VersionTableCursor& version) {
    if (IsPlaceholder(version)) return CKoError::Success();
    const uint64_t time = SearchableTime(static_cast<int64_t>(version.GetModTime()));
    return m_cache->GetModifiedTimeAccelerator().Add(static_cast<uint32_t>(time), version.GetVersionId());
}

CKoError FSView::AddToSizeSearchAccelerator(VersionTableCursor& version) {
    if (IsFolder(version) || IsPlaceholder(version)) return CKoError::Success();
    return m_cache->GetSizeAccelerator().Add(version.GetAppSize(), version.GetVersionId());
}

CKoError FSView::AddToAfileSearchAccelerator(VersionTableCursor& version) {
    if (IsPlaceholder(version)) return CKoError::Success();
    return m_cache->GetArchiveFileAccelerator().Add(static_cast<uint64_t>(version.GetAfileId()),
                                                    version.GetVersionId());
}

CKoError FSView::AddToAfileSearchAccelerator(LocationTableCursor& location) {
    if (location.GetAfileId() == 0) return CKoError::Success();
    return m_cache->GetArchiveFileAccelerator().Add(static_cast<uint64_t>(location.GetAfileId()),
                                                    location.GetVersionId());
}

CKoError FSView::BaseNameOf(VersionTableCursor& version, std::string& name) {
    const uint32_t nameId = version.GetNameId();
    // Dictionary ids start at 1: id 0 is the empty name that placeholders
    // of a root folder carry, and has no entry to find.
    if (nameId == 0) {
        name.clear();
        return CKoError::Success();
    }
    // Rebuilds ask for the same names again and again (and the name and
    // extension feeders of one record in turn); a dictionary id keeps its
    // text for good, so a remembered answer stays true.
    if (m_baseNames.empty()) m_baseNames.resize(kBaseNameSlots);
    auto& slot = m_baseNames[nameId % kBaseNameSlots];
    if (slot.first == nameId) {
        name = slot.second;
        return CKoError::Success();
    }
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    SIMetaDataTableCursor entry = m_commonView->GetSIMetaDataTable()->SearchById(nameId, TTableEqual);
    if (!entry.IsOK()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to find base name for name Id [%u]", nameId);
    }
    name = entry.GetValue();
    slot = {nameId, name};
    return CKoError::Success();
}

CKoError FSView::AddToFnameSearchAccelerator(VersionTableCursor& version) {
    if (version.GetNameId() == 0 || IsPlaceholder(version)) return CKoError::Success();
    std::string name;
    CKoError err = BaseNameOf(version, name);
    if (err.IsError()) return err;
    if (name.empty()) return CKoError::Success();
    return m_cache->GetFileNameAccelerator().Add(name, version.GetVersionId());
}

CKoError FSView::AddToExtnSearchAccelerator(VersionTableCursor& version) {
    if (version.GetNameId() == 0 || IsPlaceholder(version)) return CKoError::Success();
    std::string name;
    CKoError err = BaseNameOf(version, name);
    if (err.IsError()) return err;
    std::string extension;
    if (IsFolder(version) || !ExtensionOf(name, extension)) return CKoError::Success();
    return m_cache->GetExtensionAccelerator().Add(extension, version.GetVersionId());
}

CKoError FSView::AddToDelTimeSearchAccelerator(VersionTableCursor& version) {
    if (!IsDeleted(version) || version.GetDeathImage() == 0) return CKoError::Success();
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    ImageTableCursor image = m_commonView->GetImageTable()->SearchByImageId(version.GetDeathImage(), TTableEqual);
    // A death image gone from the job view leaves the version without a time;
    // one that cannot be read must fail the rebuild, not leave the key out.
    if (!image.IsOK()) {
        return JobViewLookupEnd(image, "death image", version.GetDeathImage(), version.GetVersionId()).Push(FX_LOC);
    }
    return m_cache->GetDeletedTimeAccelerator().Add(image.GetStartTime(), version.GetVersionId());
}

CKoError FSView::AddToPrefixNumKeySearchAccelerator(VersionTableCursor& version) {
    const VERSIONTYPE versionId = version.GetVersionId();
    if (HasBit(version.GetFlags(), Indexing::FSITEM_MOUNT_POINT)) {
        CKoError err = m_cache->GetPrefixNumKeyAccelerator().Add(KEY_PREFIX::MOUNT_POINT, MOUNT_POINT_KEY, versionId);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    if (!HasBit(version.GetIdxFlags(), VersionIdxFlag::HAS_METADATA)) return CKoError::Success();
    IdxMetadata::IdxMetaData metadata;
    CKoError err = GetMetaDataVal(versionId, metadata);
    if (err.IsError()) {
        if (err.GetErrNo() != kNotFound) return err.Push(FX_LOC);
        // The flag outlived its record: nothing to feed.
        LogAt(7, __PRETTY_FUNCTION__, "Metadata not found for versionId%llu",
              static_cast<unsigned long long>(versionId));
        return CKoError::Success();
    }
    return AddInMetadataAccelerators(versionId, &metadata, true).Push(FX_LOC);
}

CKoError FSView::AddToPrefixImageIdNumKeyFileTypeSearchAccelerator(VersionTableCursor& version) {
    const uint32_t flags = version.GetFlags();
    if (!FileTypeAccelerator::CanAddToFileTypeAccelerator(flags)) return CKoError::Success();
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    ArchiveFileTableCursor afile = m_commonView->GetArchiveFileTable()->SearchByAfileId(version.GetAfileId(), TTableEqual);
    if (!afile.IsOK()) {
        return JobViewLookupEnd(afile, "archive file", version.GetAfileId(), version.GetVersionId()).Push(FX_LOC);
    }
    err = m_cache->GetPrefixImageIdNumKeyFileTypeAccelerator().Add(afile.GetImageId(), flags, version.GetVersionId());
    return err.Push(FX_LOC);
}

CKoError FSView::AddToPrefixImageIdNumKeyFileTypeSearchAccelerator(LocationTableCursor& location) {
    const uint32_t flags = MapLocationToVersionFlags(location.GetFlags());
    if (!FileTypeAccelerator::CanAddToFileTypeAccelerator(flags)) return CKoError::Success();
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    ArchiveFileTableCursor afile =
        m_commonView->GetArchiveFileTable()->SearchByAfileId(location.GetAfileId(), TTableEqual);
    if (!afile.IsOK()) {
        return JobViewLookupEnd(afile, "archive file", location.GetAfileId(), location.GetVersionId()).Push(FX_LOC);
    }
    err = m_cache->GetPrefixImageIdNumKeyFileTypeAccelerator().Add(afile.GetImageId(), flags, location.GetVersionId());
    return err.Push(FX_LOC);
}

// ---- Rebuilds ---------------------------------------------------------------

CKoError FSView::RebuildAllAccelerators() {
    std::vector<std::string> names;
    if (!m_cache->IsFileNameAcceleratorDisabled()) names.push_back(FSAccelName::FNAME);
    for (const char* name : {FSAccelName::EXTN, FSAccelName::IMAGE, FSAccelName::MTIME, FSAccelName::PARENT,
                             FSAccelName::PREFIXNUMKEYS, FSAccelName::SIZE, FSAccelName::FILETYPE,
                             FSAccelName::DELTIME}) {
        names.push_back(name);
    }
    return RebuildAccelerators(names);
}

CKoError FSView::RebuildOne(const char* name, const char* firstLine, VersionFeeder feeder) try {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    LogAt(7, __PRETTY_FUNCTION__, "%s", firstLine);
    SearchAccelerator* accelerator = nullptr;
    FSViewCache& c = *m_cache;
    const std::string n = name;
    if (n == FSAccelName::PARENT) accelerator = &c.GetParentAccelerator();
    else if (n == FSAccelName::MTIME) accelerator = &c.GetModifiedTimeAccelerator();
    else if (n == FSAccelName::DELTIME) accelerator = &c.GetDeletedTimeAccelerator();
    else if (n == FSAccelName::SIZE) accelerator = &c.GetSizeAccelerator();
    else if (n == FSAccelName::IMAGE) accelerator = &c.GetArchiveFileAccelerator();
    else if (n == FSAccelName::FNAME) accelerator = &c.GetFileNameAccelerator();
    else if (n == FSAccelName::EXTN) accelerator = &c.GetExtensionAccelerator();
    else if (n == FSAccelName::PREFIXNUMKEYS) accelerator = &c.GetPrefixNumKeyAccelerator();
    else accelerator = &c.GetPrefixImageIdNumKeyFileTypeAccelerator();

    // Until the flush below the accelerator holds less than the tables: a
    // crash meanwhile must find the marker, and searches must not answer.
    err = c.MarkDirty();
    if (err.IsError()) return err.Push(FX_LOC);
    c.SetRebuilding(name, true);
    err = accelerator->ReCreate(FSViewCache::AcceleratorDirectory(c.GetPath()));
    if (err.IsError()) return err.Push(FX_LOC);

    const bool fileType = n == FSAccelName::FILETYPE;
    VersionTableCursor version = m_versionTable.Scan(TCursorForward);
    for (; version.IsOK(); version++) {
        if (!fileType) {
            err = (this->*feeder)(version);
            if (err.IsError()) return err.Push(FX_LOC);
            continue;
        }
        const bool hasLocations = HasBit(version.GetIdxFlags(), VersionIdxFlag::HAS_LOCATIONS);
        if (version.GetFlags() == 0 && !hasLocations) continue;
        err = AddToPrefixImageIdNumKeyFileTypeSearchAccelerator(version);
        if (err.IsError()) return err.Push(FX_LOC);
        if (!hasLocations) continue;
        const VERSIONTYPE id = version.GetVersionId();
        LocationTableCursor location =
            m_locationTable.SearchByVersionAfileOffset(id, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull, TTableLessOrEqual);
        for (; location.IsOK() && location.GetVersionId() == id; location++) {
            err = AddToPrefixImageIdNumKeyFileTypeSearchAccelerator(location);
            if (err.IsError()) return err.Push(FX_LOC);
        }
        if (!location.IsOK() && location.GetErrorCode() != TTableNoRecord) {
            return ScanEnd(location, "LocationTable").Push(FX_LOC);
        }
    }
    err = ScanEnd(version, "VersionTable");
    if (err.IsError()) return err.Push(FX_LOC);
    if (n == FSAccelName::IMAGE) {
        LocationTableCursor location = m_locationTable.ScanByVersionAfileOffset(TCursorForward);
        for (; location.IsOK(); location++) {
            err = AddToAfileSearchAccelerator(location);
            if (err.IsError()) return err.Push(FX_LOC);
        }
        err = ScanEnd(location, "LocationTable");
        if (err.IsError()) return err.Push(FX_LOC);
    }
    err = accelerator->Flush();
    if (err.IsError()) return err.Push(FX_LOC);
    c.SetRebuilding(name, false);
    LogAt(7, __PRETTY_FUNCTION__, "Rebuild Success");
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::RebuildParentSearchAccelerator() {
    return RebuildOne(FSAccelName::PARENT, "Begin Rebuild Parent Accelerator", &FSView::AddToParentSearchAccelerator)
        .Push(FX_LOC);
}

CKoError FSView::RebuildMtimeSearchAccelerator() {
    return RebuildOne(FSAccelName::MTIME, "Begin Rebuild MTime Accelerator", &FSView::AddToMtimeSearchAccelerator)
        .Push(FX_LOC);
}

CKoError FSView::RebuildDelTimeSearchAccelerator() {
    // The feeder passes over versions that are not deleted.
    return RebuildOne(FSAccelName::DELTIME, "Begin Rebuild DelTime Accelerator",
                      &FSView::AddToDelTimeSearchAccelerator)
        .Push(FX_LOC);
}

CKoError FSView::RebuildSizeSearchAccelerator() {
    return RebuildOne(FSAccelName::SIZE, "Begin Rebuild Size Accelerator", &FSView::AddToSizeSearchAccelerator)
        .Push(FX_LOC);
}

CKoError FSView::RebuildAfileSearchAccelerator() {
    return RebuildOne(FSAccelName::IMAGE, "Begin Rebuild Afile accelerator",
                      static_cast<VersionFeeder>(&FSView::AddToAfileSearchAccelerator))
        .Push(FX_LOC);
}

CKoError FSView::RebuildFnameSearchAccelerator() {
    return RebuildOne(FSAccelName::FNAME, "Begin Rebuild Fname Accelerator", &FSView::AddToFnameSearchAccelerator)
        .Push(FX_LOC);
}

CKoError FSView::RebuildExtnSearchAccelerator() {
    return RebuildOne(FSAccelName::EXTN, "Begin Rebuild Extension Search Accelerator",
                      &FSView::AddToExtnSearchAccelerator)
        .Push(FX_LOC);
}

CKoError FSView::RebuildPrefixNumKeySearchccelerator() {
    return RebuildOne(FSAccelName::PREFIXNUMKEYS, "Begin Rebuild Prefix Num Accelerator",
                      &FSView::AddToPrefixNumKeySearchAccelerator)
        .Push(FX_LOC);
}

CKoError FSView::RebuildPrefixImageIdNumKeyFileTypeSearchccelerator() {
    return RebuildOne(FSAccelName::FILETYPE, "Begin Rebuild PrefixImageIdNumKeyFileType Accelerator",
                      static_cast<VersionFeeder>(&FSView::AddToPrefixImageIdNumKeyFileTypeSearchAccelerator))
        .Push(FX_LOC);
}

// ---- Security descriptors --------------------------------------------------

CKoError FSView::NormalizeAndAddSecurityInfo(VERSIONTYPE versionId, const std::string& text,
                                             std::string& normalized) {
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    return FSViewSecurity::NormalizeAndAddSecurityInfo(*m_commonView, m_cache->GetPrefixNumKeyAccelerator(), versionId,
                                                       text, normalized);
}

CKoError FSView::AddNormalizedSecInfo(VERSIONTYPE versionId, const std::string& normalized) {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    return FSViewSecurity::AddNormalizedSecInfo(m_cache->GetPrefixNumKeyAccelerator(), versionId, normalized);
}

CKoError FSView::DeNormalizeSecurityInfo(const std::string& normalized, std::string& text) {
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    return FSViewSecurity::DeNormalizeSecurityInfo(*m_commonView, normalized, text);
}

CKoError FSView::DeNormalizeSecurityInfoIntoAllowedDeniedList(const std::string& normalized, ACLSidMaskMap& map) {
    return FSViewSecurity::DeNormalizeSecurityInfoIntoAllowedDeniedList(normalized, map);
}

CKoError FSView::GetIdsOfACLString(const std::string& marker, const std::string& text, std::set<uint32_t>& ids) {
    return FSViewSecurity::GetIdsOfACLString(marker, text, ids);
}

// ---- Tags ----

namespace {

enum class TagRequest { Add, Override, Remove };

}  // namespace

CKoError FSView::AddTag(NODETYPE node, const std::string& tag) {
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    uint32_t tagId = 0;
    err = m_commonView->GenerateUniqueId(SI_KEY_TAG, tag, false, tagId, true);
    if (err.IsError()) return err.Push(FX_LOC);
    return m_tagHandler.AddTag(node, tagId);
}

CKoError FSView::RemoveTag(NODETYPE node, const std::string& tag) {
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    // The text is made when absent, as for an add.
    uint32_t tagId = 0;
    err = m_commonView->GenerateUniqueId(SI_KEY_TAG, tag, false, tagId, true);
    if (err.IsError()) return err.Push(FX_LOC);
    return m_tagHandler.RemoveTag(node, tagId);
}

namespace {

// The node a tag entry names: 0 without a GUID, for a text that is not 32
// hexadecimal digits, for the all-zero GUID and for a GUID no node has.
NODETYPE TaggedNode(FSView& view, const Indexing::IdxLiveUpdateTag& entry) {
    if (!entry.has_object_guid()) return 0;
    char guid[16];
    if (!Utils::md5_str_to_bytes(entry.object_guid(), guid)) return 0;
    static const char kZero[16] = {};
    if (memcmp(guid, kZero, sizeof guid) == 0) return 0;
    return view.NodeExists(guid);
}

CKoError ApplyTagRequest(FSView& view, FSTagHandler& tags, Indexing::IdxLiveUpdateReq* request, TagRequest kind) {
    if (request == nullptr) return CKoError::Success();
    for (const Indexing::IdxLiveUpdateTag& entry : request->tags()) {
        const NODETYPE node = TaggedNode(view, entry);
        if (node == 0) continue;
        if (kind == TagRequest::Override) (void)tags.RemoveAllTags(node);
        for (const std::string& text : entry.tags()) {
            CKoError err = kind == TagRequest::Remove ? view.RemoveTag(node, text) : view.AddTag(node, text);
            if (err.IsError()) return err;
        }
    }
    return CKoError::Success();
}

}  // namespace

CKoError FSView::AddTagInfo(Indexing::IdxLiveUpdateReq* request) try {
    return ApplyTagRequest(*this, m_tagHandler, request, TagRequest::Add).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::OverrideTagInfo(Indexing::IdxLiveUpdateReq* request) try {
    return ApplyTagRequest(*this, m_tagHandler, request, TagRequest::Override).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::RemoveTagInfo(Indexing::IdxLiveUpdateReq* request) try {
    return ApplyTagRequest(*this, m_tagHandler, request, TagRequest::Remove).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
