// FSViewSearch: the terms that select versions by an exact attribute key:
// archive file ("afile", "archivefile"), item flags recorded per job
// ("failed", "hasExtent", "bl_metadata_file"), MIME classification, mount
// points, owning user or group, and access rights ("acl_check").
//
// Names (users, groups, trustees) are filed by their dictionary id, so a
// name the dictionary lacks selects nothing; a dictionary that cannot be read
// fails the term rather than pass for "nobody".
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewSearch.h"
#include "CTreeDatabase/QueryParser.h"
#include "Utils/RegExChars.h"
#include "pathmatch/TPathMatch.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// Each text goes through toValue<unsigned int>, so it must be a decimal that fits 32 bits or the
// term throws QParseException. The values are widened to 64 bits for the accelerators; for example
// "42" gives 42 and "4294967296" throws.
std::vector<uint64_t> Numbers32(const std::vector<std::string>& texts) {
    std::vector<uint64_t> numbers;
    numbers.reserve(texts.size());
    for (const std::string& text : texts) numbers.push_back(FSViewSearch::toValue<unsigned int>(text));
    return numbers;
}

// A classification as ingestion files it: a 32-bit number sign-extended to
// 64 bits. The text may be any 32-bit number, written signed or unsigned.
uint64_t ClassificationKey(const std::string& text) {
    uint32_t bits = 0;
    if (!text.empty() && text[0] == '-') {
        const std::string magnitude = text.substr(1);
        // toValue accepts a leading '+', so "-" and "-+5" are refused here. Otherwise the
        // magnitude check would let them through.
        if (magnitude.empty() || magnitude[0] == '+') throw QParseException("Invalid numeric value" + text);
        const uint64_t m = FSViewSearch::toValue<unsigned long>(magnitude);
        // The limit is 2^31, so "-2147483648" is accepted and "-2147483649" throws.
        if (m > uint64_t{1} << 31) throw QParseException("Invalid numeric value" + text);
        // The subtraction wraps in 64 bits and keeps the low 32. For "-1", m=1 gives bits
        // 0xFFFFFFFF; for m=2^31 it gives 0x80000000.
        bits = static_cast<uint32_t>(0 - m);
    } else {
        bits = FSViewSearch::toValue<unsigned int>(text);
    }
    // Sign-extends through int32_t, so "-1" and "4294967295" both become 0xFFFFFFFFFFFFFFFF and
    // select the same versions.
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(bits)));
}

}  // namespace

uint32_t FSViewSearch::DictionaryId(const QTermExpression* term, uint32_t kind, const std::string& text,
                                    bool caseSensitive) {
    uint32_t id = 0;
    CKoError err =
        Common(term).GenerateUniqueId(static_cast<SIMetaKeyType>(kind), text, caseSensitive, id, false);
    // Without create, an absent text is the general failure; an unreadable
    // dictionary reports the store's code.
    if (err.IsError() && err.GetErrNo() != kGeneralFailure) Fail(term, err);
    // Callers treat 0 as "no such text" and skip it.
    return err.IsError() ? 0 : id;
}

uint64_t FSViewSearch::SearchByAfiles(QTermExpression* term, ResultSet& result) {
    // A single value or a list is accepted; each item is an archive-file id of at most 32 bits.
    std::vector<uint64_t> ids = Numbers32(TextsOf(term, true, true, "Invalid value for 'afile' token"));
    FSViewCache& cache = Cache(term);
    RequireNotRebuilding(FSAccelName::IMAGE);
    // This failure throws a fixed message that carries neither the term nor the store's error
    // text.
    if (cache.GetArchiveFileAccelerator().Search(ids, result).IsError())
        throw QParseException("Unable to do search in afile accelerator");
    // The count is the size of the whole set, including anything already in it before this term.
    return result.Size();
}

uint64_t FSViewSearch::SearchByAfileNumber(QTermExpression* term, ResultSet& result) {
    // Only the list form is accepted, and each number may use the full unsigned long range.
    const std::vector<std::string> texts = TextsOf(term, false, true, "Invalid value for 'afile number' token");
    std::vector<uint64_t> numbers;
    for (const std::string& text : texts) numbers.push_back(toValue<unsigned long>(text));
    FSViewCache& cache = Cache(term);
    ArchiveFileTable& afiles = *Common(term).GetArchiveFileTable();
    std::vector<uint64_t> afileIds;
    for (uint64_t number : numbers) {
        // Each number is looked up within m_realmsetNumber, so the realm set must be set before
        // Evaluate. A number with no archive file is skipped.
        ArchiveFileTableCursor afile = afiles.SearchByAfileRealmSet(number, m_realmsetNumber, TTableEqual);
        CheckWalk(term, afile, "ArchiveFileTable");
        if (afile.IsOK()) afileIds.push_back(afile.GetAfileId());
    }
    // With no archive file found, nothing is selected and the accelerator is not consulted, so a
    // rebuild does not interrupt the search.
    if (afileIds.empty()) return result.Size();
    RequireNotRebuilding(FSAccelName::IMAGE);
    Check(term, cache.GetArchiveFileAccelerator().Search(afileIds, result));
    return result.Size();
}

uint64_t FSViewSearch::SearchByItemFlag(QTermExpression* term, ResultSet& result, uint16_t flag, bool simple,
                                        const char* invalid) {
    // The values are job ids of at most 32 bits. `simple` decides whether a lone value is allowed
    // besides a list.
    const std::vector<uint64_t> jobs = Numbers32(TextsOf(term, simple, true, invalid));
    FSViewCache& cache = Cache(term);
    RequireNotRebuilding(FSAccelName::FILETYPE);
    CKoError err = cache.GetPrefixImageIdNumKeyFileTypeAccelerator().Search(flag, jobs, result);
    if (err.IsError())
        throw QParseException("Unable to search in  PrefixImageIdNumKeyFileTypeAccelerator: " + err.AsString());
    return result.Size();
}

uint64_t FSViewSearch::SearchByImageIdPrefixNumKeyFsItemFlagFailed(QTermExpression* term, ResultSet& result) {
    // "failed" passes simple as false, so it takes only a list of jobs.
    return SearchByItemFlag(term, result, Indexing::FSITEM_FAILED_OBJECT, false,
                            "Invalid value for 'failed object' token");
}

uint64_t FSViewSearch::SearchByImageIdForHasExtentsFlag(QTermExpression* term, ResultSet& result) {
    return SearchByItemFlag(term, result, Indexing::FSITEM_EXTENTS_PRESENT, true,
                            "Invalid value for 'hasExtent' token");
}

uint64_t FSViewSearch::SearchByImageIdPrefixNumKeyForBLMetadataFile(QTermExpression* term, ResultSet& result) {
    return SearchByItemFlag(term, result, Indexing::FSITEM_BLOCK_LEVEL_METADATA, true,
                            "Invalid value for 'bl_metadata_file' token");
}

uint64_t FSViewSearch::SearchByMimeClassification(QTermExpression* term, ResultSet& result) {
    std::vector<uint64_t> keys;
    // Each text becomes a sign-extended key; for example "-3" and "4294967293" give the same key.
    for (const std::string& text : TextsOf(term, true, true, "Invalid value for 'mimeclassification' token"))
        keys.push_back(ClassificationKey(text));
    FSViewCache& cache = Cache(term);
    RequireNotRebuilding(FSAccelName::PREFIXNUMKEYS);
    CKoError err = cache.GetPrefixNumKeyAccelerator().Search(KEY_PREFIX::MIME_CLASSIFICATION, keys, result);
    if (err.IsError()) throw QParseException("Unable to search in  PrefixNumKeySearchAccelerator: " + err.AsString());
    return result.Size();
}

uint64_t FSViewSearch::SearchByMountpoint(QTermExpression* term, ResultSet& result) {
    FSViewCache& cache = Cache(term);
    RequireNotRebuilding(FSAccelName::PREFIXNUMKEYS);
    // Searches one fixed key, so every mount point is selected whatever the term's value.
    Check(term, cache.GetPrefixNumKeyAccelerator().Search(KEY_PREFIX::MOUNT_POINT, MOUNT_POINT_KEY, result));
    return result.Size();
}

uint64_t FSViewSearch::SearchByUserOrGroupName(QTermExpression* term, ResultSet& result, uint32_t kind) {
    // One wording serves users and groups.
    const std::string name = TextsOf(term, true, false, "Invalid value for 'username' token").front();
    // Any kind other than SI_KEY_USER_NAME searches the group prefix.
    const uint16_t prefix = kind == SI_KEY_USER_NAME ? KEY_PREFIX::USER_ID : KEY_PREFIX::GROUP_ID;
    FSViewCache& cache = Cache(term);
    std::vector<uint64_t> ids;
    if (HasRegEx(name) != std::string::npos) {
        TPathMatch matcher;
        matcher.caseInsensitive();
        matcher.setDelimiter(m_view->GetDelimiter());
        (void)matcher.initialize(name.c_str(), true, false);  // a refused pattern accepts no name
        // The candidate ids are taken from the range that shares kind's top four bits. For
        // example, a kind of 0x20000005 reads the ids from 0x20000000 up to 0x30000000.
        const uint32_t from = kind & 0xF0000000u;
        Check(term, Common(term).FetchMatchingIds(from, from + 0x10000000u, &matcher, ids));
    } else if (const uint32_t id = DictionaryId(term, kind, name, false); id != 0) {
        ids.push_back(id);
    }
    // With no matching id, the accelerator is not read.
    if (ids.empty()) return result.Size();
    RequireNotRebuilding(FSAccelName::PREFIXNUMKEYS);
    Check(term, cache.GetPrefixNumKeyAccelerator().Search(prefix, ids, result));
    return result.Size();
}

uint64_t FSViewSearch::SearchAllowedByACL(QTermExpression* term, ResultSet& result) {
    const std::vector<std::string> trustees = TextsOf(term, true, true, "Invalid value for 'acl_check' token");
    FSViewCache& cache = Cache(term);
    std::vector<uint64_t> ids;
    for (const std::string& trustee : trustees) {
        // Trustees are matched case-sensitively, and those the dictionary lacks are dropped.
        if (const uint32_t id = DictionaryId(term, SI_KEY_ACE_SID, trustee, true); id != 0) ids.push_back(id);
    }
    if (ids.empty()) return result.Size();
    // Both sides or no answer: a version whose denial could not be read must
    // not pass for allowed.
    RequireNotRebuilding(FSAccelName::PREFIXNUMKEYS);
    // Both sides are gathered into their own sets, so `result` receives only the difference. If
    // either read fails, the term fails before `result` is touched.
    ResultSet allowed;
    ResultSet denied;
    Check(term, cache.GetPrefixNumKeyAccelerator().Search(KEY_PREFIX::ACL_ALLOWED, ids, allowed));
    Check(term, cache.GetPrefixNumKeyAccelerator().Search(KEY_PREFIX::ACL_DENIED, ids, denied));
    // A version denied to any listed trustee is excluded even when another trustee allows it. For
    // example, version 7 allowed to A and denied to B, with both A and B listed, is left out.
    Check(term, result.AndNot(allowed, denied));
    return result.Size();
}

}  // namespace I2
