// FSView: the side records of a version that ingestion and the host write
// beside its version record: what a hard or symbolic link resolves to, stub
// records, metadata records, extra locations and extents.
//
// GUID texts that the host hands in become 16-byte keys only once they are
// known to be 32 hexadecimal digits (after a leading "mirn_"): a text that
// does not convert would otherwise turn into the all-zero GUID, one key that
// every such record would share.
#include <cstring>
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/msg/XRMessageBase.h"

namespace I2 {

using namespace ErrorCode;
using Utils::TestBit;

namespace {

// A version GUID key is 16 bytes, written in text as twice as many hexadecimal digits; IsGuid's
// length test and every conversion buffer below are sized from it.
constexpr size_t kGuidBytes = 16;
// Used as the upper bound of a less-or-equal search, so the look-up lands on the last location
// record of the head version in the archive file, which is the copy at the largest offset.
constexpr uint64_t kLargestOffset = UINT64_MAX;

// Shared refusal for a null item pointer, returned before any table is read or written.
CKoError NoItem(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, kInvalidArgument, "Item is NULL");
}

}  // namespace

// ---- GUID texts ---------------------------------------------------------

bool IsHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Accepts exactly 32 hexadecimal digits in either case and strips no prefix, so a link text that
// still carries "mirn_" is refused here.
bool IsGuid(const std::string& text) {
    if (text.size() != 2 * kGuidBytes) return false;
    for (char c : text)
        if (!IsHexChar(c)) return false;
    return true;
}

// ---- Link-head cache ----------------------------------------------------

void LinkHeadCache::ForJob(const void* job, uint64_t jobId) {
    // The same job pointer and id keep the cached heads. Any change to either drops them all, so
    // an offset resolved in one job is never reused in another.
    if (job == m_job && jobId == m_jobId) return;
    m_heads.clear();
    m_job = job;
    m_jobId = jobId;
}

// The key is the pair of head text and archive file id. The returned pointer points into the
// cache, so its fields are read before the next Insert or ForJob can clear it.
const LinkHeadCache::Head* LinkHeadCache::Find(const std::string& headGuid, uint32_t afileId) const {
    auto it = m_heads.find({headGuid, afileId});
    return it == m_heads.end() ? nullptr : &it->second;
}

// A full cache is emptied as a whole rather than losing one entry. With capacity 4 and 4 heads
// held, a fifth insert leaves only the new head.
void LinkHeadCache::Insert(const std::string& headGuid, uint32_t afileId, Head head) {
    if (m_heads.size() >= m_capacity) m_heads.clear();
    m_heads[{headGuid, afileId}] = std::move(head);
}

// ---- Links --------------------------------------------------------------

CKoError FSView::HandleLinks(uint64_t& dataOffset, uint16_t& idxFlags, Indexing::IdxItem* item,
                             uint32_t afileId) try {
    if (item == nullptr) return NoItem(FX_LOC);
    const Indexing::FSItem& fs = item->fs_item();
    uint32_t flags = fs.flags();
    // A suppressed hard link is not resolved. It falls through to the symbolic-link test below and
    // is otherwise left as it came.
    const bool hardLink =
        TestBit(flags, Indexing::FSITEM_HARDLINK) && !TestBit(flags, Indexing::FSITEM_LINK_SUPPRESSED);
    if (!hardLink) {
        if (TestBit(flags, Indexing::FSITEM_SYMLINK)) {
            // For a symbolic link, link_info is the target itself. It is copied into the item's
            // metadata attributes, and HAS_METADATA is set because the item now carries metadata.
            Utils::SetBit(idxFlags, VersionIdxFlag::HAS_METADATA);
            Utils::SetBit(idxFlags, VersionIdxFlag::SYMLINK_HANDLED);
            const std::string target = fs.link_info();
            item->mutable_metadata()->mutable_attributes()->set_symlink_target(target);
        }
        return CKoError::Success();
    }

    // From here the item's own data offset is replaced. It becomes the head's offset, or stays 0
    // when the link text is ignored below.
    dataOffset = 0;
    const std::string head = fs.link_info();
    const std::string& itemGuid = fs.version_guid();
    // A hard link's link_info names its head version by GUID text. A text that is not one is
    // logged and skipped without failing the item.
    if (!IsGuid(head)) {
        LogAt(7, __PRETTY_FUNCTION__, "Link [%s] is not in guid format for item version guid [%s], Ignoring it",
              head.c_str(), itemGuid.c_str());
        return CKoError::Success();
    }
    LogAt(7, __PRETTY_FUNCTION__, "Searching for link version guid [%s] from [%s]", head.c_str(), itemGuid.c_str());

    IndexingJobInfo* job = GetJobInfo();
    // A null job is keyed as id 0, so heads cached with no job are kept only while there is still
    // no job.
    m_linkHeads.ForJob(job, job == nullptr ? 0 : job->GetJobId());
    std::string target;
    // A cache hit skips both table look-ups and the head's metadata read.
    if (const LinkHeadCache::Head* known = m_linkHeads.Find(head, afileId)) {
        dataOffset = known->offset;
        target = known->target;
    } else {
        char guid[kGuidBytes];
        (void)Utils::md5_str_to_bytes(head, guid);  // IsGuid passed: it converts
        // An exact search on the 16-byte key. Any failure, including no such record, refuses the
        // link with the table's error code.
        VersionTableCursor headVersion = m_versionTable.SearchByVersionGuid(guid, kGuidBytes, TTableEqual);
        if (!headVersion.IsOK()) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to find linked version guid [%s], retCode [%d]",
                                           head.c_str(), headVersion.GetCTreeErrorCode());
        }
        const VERSIONTYPE headId = headVersion.GetVersionId();
        const uint32_t headFlags = headVersion.GetFlags();
        const uint32_t headAfileId = headVersion.GetAfileId();
        const uint64_t headOffset = headVersion.GetOffset();
        // When the head is a symbolic link, its target is read from the head's metadata record, so
        // that a hard link to a symbolic link becomes one as well.
        if (TestBit(headFlags, Indexing::FSITEM_SYMLINK)) {
            IdxMetadata::IdxMetaData metadata;
            CKoError err = GetMetaDataVal(headId, metadata);
            if (err.IsError()) return err.Push(FX_LOC);
            target = metadata.attributes().symlink_target();
            LogAt(7, __PRETTY_FUNCTION__, "Hlink Head [%s] is a Symlink,  Target [%s]!!", head.c_str(), target.c_str());
        }
        // When the head lives in the same archive file, its own offset is used. Otherwise a
        // location record for that archive file must supply one.
        if (headAfileId == afileId) {
            dataOffset = headOffset;
        } else {
            // Among several copies of the head in that archive file the one
            // at the largest offset wins.
            LocationTableCursor location =
                m_locationTable.SearchByVersionAfileOffset(headId, afileId, kLargestOffset, TTableLessOrEqual);
            // A less-or-equal search can stop on a record of another version or archive file, so
            // both are checked. For example, with no location for this head in afile 7, the search
            // lands below that key, dataOffset stays 0 and the link is refused.
            if (location.IsOK() && location.GetVersionId() == headId && location.GetAfileId() == afileId) {
                dataOffset = location.GetOffset();
            }
            if (dataOffset == 0) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                               "Failed to find afile offset of linked version guid [%s]", head.c_str());
            }
        }
        // Both the offset and the target are cached, even an empty target, so later links to the
        // same head in this archive file repeat no look-ups.
        m_linkHeads.Insert(head, afileId, {dataOffset, target});
    }

    // An empty target means the head is not a symbolic link, and the item is left unchanged.
    if (!target.empty()) {
        item->mutable_metadata()->mutable_attributes()->set_symlink_target(target);
        // The updated flags are written back to the item so that the version record written later
        // carries the symbolic-link bit.
        Utils::SetBit(flags, Indexing::FSITEM_SYMLINK);
        item->mutable_fs_item()->set_flags(flags);
        LogAt(7, __PRETTY_FUNCTION__, "Setting SymLink flag and target for the hard link [%s], target [%s]",
              itemGuid.c_str(), target.c_str());
    }
    LogAt(7, __PRETTY_FUNCTION__, "Updating link [%s] offset with head's offset [%llu]", head.c_str(),
          static_cast<unsigned long long>(dataOffset));
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    // A runtime_error thrown while tables are locked becomes an error result instead of leaving
    // the method.
    return LockRefused(FX_LOC, e);
}

// ---- Stubs and metadata -------------------------------------------------

CKoError FSView::StubDataGuidOf(const Indexing::IdxItem& item, char (&dataGuid)[kGuidBytes]) {
    // The stub's data GUID comes from the metadata's stub_and_deletion part. A stub without it is
    // refused before any conversion.
    const std::string& itemGuid = item.fs_item().version_guid();
    if (!item.has_metadata() || !item.metadata().has_stub_and_deletion()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Stubbing information is missing for the stub with version guid [%s]",
                                       itemGuid.c_str());
    }
    std::string text = item.metadata().stub_and_deletion().data_version_guid();
    // The leading "mirn_" is dropped so that only the 32 digits reach the conversion.
    StripMirnPrefix(text);
    // A text that does not convert is refused here, so it can never become the all-zero key.
    if (!Utils::md5_str_to_bytes(text, dataGuid)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Data version guid [%s] of the stub with version guid [%s] is not 32 "
                                       "hexadecimal digits",
                                       text.c_str(), itemGuid.c_str());
    }
    return CKoError::Success();
}

CKoError FSView::AddStubdata(VERSIONTYPE versionId, Indexing::IdxItem* item) try {
    if (item == nullptr) return NoItem(FX_LOC);
    char dataGuid[kGuidBytes];
    CKoError err = StubDataGuidOf(*item, dataGuid);
    if (err.IsError()) return err;
    // A new stub record starts as NOT_RESOLVED, with 0 in its second field, keyed by this version
    // and pointing at its data GUID.
    m_stubTable.GetWriter()->SetValues(StubType::NOT_RESOLVED, 0, versionId, dataGuid);
    const int rc = m_stubTable.AddRecord();
    // A version that has its stub record keeps it as it is.
    if (rc == TTableOk || rc == TTableDuplicateKey) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to add record in stub table with rc [%d]", rc);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::AddMetadata(VERSIONTYPE versionId, Indexing::IdxItem* item) try {
    if (item == nullptr) return NoItem(FX_LOC);
    // An item without metadata has nothing to store, and this still counts as success.
    if (!item->has_metadata()) return CKoError::Success();
    FSViewCache::TableChange change;
    // The change object stays in scope until the method returns, covering the metadata add or
    // modify below.
    CKoError err = BeginTableChange(change);
    if (err.IsError()) return err.Push(FX_LOC);
    IdxMetadata::IdxMetaData* metadata = item->mutable_metadata();
    // Also brings the security text into the normal form the record keeps.
    err = AddInMetadataAccelerators(versionId, metadata, false);
    if (err.IsError()) return err.Push(FX_LOC);

    BinaryBuffer bytes;
    // Serialization follows the accelerator step so the stored bytes carry whatever that step
    // rewrote.
    err = SerializeBinary(*metadata, bytes);
    if (err.IsError()) return err.Push(FX_LOC);
    err = m_metaDataTable.GetWriter()->SetValues(versionId, bytes.getBuffer(), bytes.getBufferSize());
    if (err.IsError()) return err.Push(FX_LOC);
    const int rc = m_metaDataTable.AddRecord();
    if (rc == TTableOk) return CKoError::Success();
    // A duplicate key means this version already has a metadata record. It is compared with the
    // new bytes rather than treated as a failure.
    if (rc != TTableDuplicateKey) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to add record in metadata table with rc [%d]",
                                       rc);
    }
    // The search also places the table on the stored record, and ModifyRecord below rewrites that
    // record.
    MetaDataTableCursor stored = m_metaDataTable.SearchByVersionId(versionId, TTableEqual);
    if (!stored.IsOK()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Failed to find version id [%llu] in metadata table with rc [%d]",
                                       static_cast<unsigned long long>(versionId), rc);
    }
    uint64_t length = 0;
    const char* value = stored.GetValue(length);
    // Equal length and equal bytes need no write. A length of 0 skips memcmp, so a null value
    // pointer is never compared.
    if (length == bytes.getBufferSize() && (length == 0 || memcmp(value, bytes.getBuffer(), length) == 0)) {
        return CKoError::Success();
    }
    // The write record still holds the new bytes; the look-up chose the
    // record they replace.
    const int modified = m_metaDataTable.ModifyRecord();
    if (modified != TTableOk) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to modify record in metadata table with rc [%d]",
                                       modified);
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// ---- Locations ----------------------------------------------------------

CKoError FSView::AddLocationForVersion(uint16_t locationFlags, uint32_t afileId, uint64_t offset,
                                       uint64_t versionId) try {
    // Without a cache the new record could not reach "image".
    CKoError err = RequireCache(FX_LOC);
    // The cache holds the archive file accelerator that a newly added location is registered in.
    if (err.IsError()) return err;
    FSViewCache::TableChange change;
    err = BeginTableChange(change);
    if (err.IsError()) return err.Push(FX_LOC);
    // The record key combines flags, archive file, version and offset, so the same version at
    // another offset is a separate copy.
    m_locationTable.GetWriter()->SetValues(locationFlags, afileId, versionId, offset);
    LogAt(7, __PRETTY_FUNCTION__, "Adding location info [%u] : [%llu]", afileId,
          static_cast<unsigned long long>(versionId));
    const int rc = m_locationTable.AddRecord();
    // Only a newly added record enters the archive file accelerator, as the pair of archive file
    // id and version id.
    if (rc == TTableOk) return m_cache->GetArchiveFileAccelerator().Add(static_cast<uint64_t>(afileId), versionId);
    // That very copy is known already, and so is its "image" entry.
    if (rc == TTableDuplicateKey) return CKoError::Success();
    // Any other table code is reported together with the version and archive file it concerned.
    return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Failed to add Version Id [%llu] and AfileId [%u] with code [%d]",
                                   static_cast<unsigned long long>(versionId), afileId, rc);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::AddDataLocationForStubVersion(uint32_t afileId, uint64_t offset, uint64_t versionId) {
    // The flag's bit number is turned into a one-bit mask, so the record carries only the
    // stub-data flag.
    return AddLocationForVersion(1u << LocationFlag::STUB_DATA, afileId, offset, versionId);
}

// Resolves the stub's GUID text to its version id, then adds the data location through the id
// overload.
CKoError FSView::AddDataLocationForStubVersion(uint32_t afileId, uint64_t offset, const std::string& versionGuid) try {
    std::string text = versionGuid;
    StripMirnPrefix(text);
    char guid[kGuidBytes];
    if (!Utils::md5_str_to_bytes(text, guid)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Stub GUID [%s] is not 32 hexadecimal digits",
                                       versionGuid.c_str());
    }
    VersionTableCursor version = m_versionTable.SearchByVersionGuid(guid, kGuidBytes, TTableEqual);
    uint64_t length = 0;
    // The found record's GUID bytes are compared once more. A record that does not match is
    // treated like no record at all.
    if (!version.IsOK() || memcmp(version.GetVersionGuid(length), guid, kGuidBytes) != 0) {
        // A missing or mismatched record answers kNotFound. Any other table failure passes on the
        // table's own error code.
        if (version.IsOK() || version.GetErrorCode() == TTableNoRecord) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kNotFound, "Unable to fing Stub with GUID [%s]",
                                           versionGuid.c_str());
        }
        return FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(version.GetErrorCode()),
                                       "Failed to look up Stub with GUID [%s]", versionGuid.c_str());
    }
    // The id overload's error is pushed with this location added, so both call sites appear in the
    // trace.
    return AddDataLocationForStubVersion(afileId, offset, version.GetVersionId()).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// ---- Extents ------------------------------------------------------------

CKoError FSView::AddFSExtent(Indexing::FSExtentItem& extent, NODETYPE, VERSIONTYPE versionId) try {
    // The job supplies the realm set number that the archive file number is resolved in, so an
    // extent cannot be added without one.
    IndexingJobInfo* job = GetJobInfo();
    if (job == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "No job information to resolve the archive file of extent id [%u]",
                                       extent.extent_id());
    }
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    uint32_t afileId = 0;
    // The extent names its archive file by number. The common view turns that number, within the
    // job's realm set, into the afile id the record stores.
    err = m_commonView->GetAfileId(static_cast<uint64_t>(extent.afile_number()), job->GetRealmSetNumber(), afileId);
    if (err.IsError()) return err.Push(FX_LOC);
    m_fsExtentTable.GetWriter()->SetValues(static_cast<uint16_t>(extent.extent_flags()), afileId,
                                           static_cast<uint64_t>(extent.extent_id()),
                                           static_cast<uint64_t>(extent.offset()), versionId,
                                           static_cast<uint64_t>(extent.backup_time()));
    const int rc = m_fsExtentTable.AddRecord();
    // An extent that is already stored counts as added, so replaying an item does not fail on its
    // extents.
    if (rc == TTableOk || rc == TTableDuplicateKey) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Failed to add extent id [%llu]  retCode [%d] into the db",
                                   static_cast<unsigned long long>(extent.extent_id()), rc);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
