#pragma once
// The normal form of security descriptors in stored item metadata.
//
// Texts (every character a byte, numbers decimal ASCII):
//  - host form, read: each "<" opens an entry; the character before it is
//    the type ("A" allowed, "D" denied); the SID runs to the next "|", the
//    access mask from there to the next ">". Text outside entries is ignored:
//      A<S-1-5-21-7-1001|2032127>D<S-1-1-0|278>
//  - normal form 1, written and read: "~1", then per allowed or denied entry
//    " A<" or " D<", the SID's dictionary id, "|", the mask as received, ">":
//      ~1 A<17|2032127> D<18|278>
//    "~" with another second character is a form of an unknown version.
//  - old normal form, read only: any text not starting with "~"; the allowed
//    ids are the comma-separated list in the first "A(" ... ")", the denied
//    ids that of the first "D(" ... ")"; no masks:   A(17,19)D(18)
//  - host form, written: per entry the type, "<", the SID, "|", the mask and
//    "> "; entries of the old form have no mask: type, "<", SID, "> ".
//
// SIDs live in the job view's dictionary (kind SI_KEY_ACE_SID, case-sensitive,
// created when missing). Normalizing and re-feeding add one key per entry to
// the "prefixnumkeys" accelerator: (KEY_PREFIX::ACL_ALLOWED or ACL_DENIED,
// dictionary id) with the version id as document.
//
// No lock of its own: the dictionary and the accelerator guard themselves;
// the denormalizers read the job view's dictionary table, which serves one
// thread at a time.
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"
#include "CTreeDatabase/CTreeDb.h"
#include "platform/base/CKoError.h"

namespace I2 {

class CommonView;
class SIMetaDataTable;

// One entry of an allowed/denied map.
struct ACLInfo {
    ACLInfo() = default;
    ACLInfo(const std::string& mask, char type) : mask(mask), type(type) {}

    std::string mask;  // "" for entries of the old form
    char type = 'X';   // 'A' or 'D' as found
};

// Dictionary id of the SID -> its entry.
using ACLSidMaskMap = std::map<int, ACLInfo>;

// Writes, for each id in ascending order, the type, "<", the id's SID and
// "> ". An id the dictionary does not hold fails (what was written stays).
CKoError PutVectorIdToStream(std::ostream& stream, SIMetaDataTable& table, const std::set<uint32_t>& ids, char type);

class FSViewSecurity {
public:
    // NormalizeAndAddSecurityInfo's refusals of a host-form text, made
    // without writing: an entry without its "|" or ">", an entry typed "?",
    // a SID the dictionary refuses.
    static CKoError CheckHostForm(const std::string& text);
    // Builds the normal form of a host-form text and adds its keys for the
    // version. An empty text leaves `normalized` as it was; a failure leaves
    // it too, while the entries before the failing one keep their keys and
    // dictionary records. A key the accelerator fails to take is no such
    // failure: the text is converted whole and `normalized` set, and the
    // first failed add is returned.
    static CKoError NormalizeAndAddSecurityInfo(CommonView& jobView, PrefixNumKeySearchAccelerator& keys,
                                                VERSIONTYPE versionId, const std::string& text,
                                                std::string& normalized);
    // The same, gathering the keys into `keys` for the caller to add with
    // the version's other keys; only the text and the dictionary can refuse.
    static CKoError NormalizeSecurityInfo(CommonView& jobView, PrefixNumKeySearchAccelerator::Keys& keys,
                                          const std::string& text, std::string& normalized);
    // Adds the keys of a stored normal form (form 1 or old) for the version.
    static CKoError AddNormalizedSecInfo(PrefixNumKeySearchAccelerator& keys, VERSIONTYPE versionId,
                                         const std::string& normalized);
    // The same, gathered into `keys`; a malformed text keeps the keys of the
    // entries before the fault.
    static CKoError NormalizedSecInfoKeys(PrefixNumKeySearchAccelerator::Keys& keys, const std::string& normalized);
    // The host form of a stored normal form. An id absent from the
    // dictionary drops its entry of form 1 and fails the old form. The
    // output is written only on success.
    static CKoError DeNormalizeSecurityInfo(CommonView& jobView, const std::string& normalized, std::string& text);
    // Sets map[id] per entry of a stored normal form; the map is not cleared
    // and the last entry of an id wins.
    static CKoError DeNormalizeSecurityInfoIntoAllowedDeniedList(const std::string& normalized, ACLSidMaskMap& map);
    // Inserts the ids of the first list after `marker` ("A(" or "D(") of an
    // old-form text; none there is success. The list ends at ")"; an item
    // that is not an unsigned number, or another separator than ",", fails
    // after the ids before it were inserted.
    static CKoError GetIdsOfACLString(const std::string& marker, const std::string& text, std::set<uint32_t>& ids);
};

}  // namespace I2
