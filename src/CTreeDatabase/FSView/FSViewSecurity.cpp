// The security-descriptor normal form (texts described in FSViewSecurity.h).
#include "CTreeDatabase/FSView/FSViewSecurity.h"

#include <charconv>
#include <limits>
#include <sstream>
#include <string_view>

#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "platform/base/ErrorCodes.h"
#include "tables/SIMetaDataTable.h"

namespace I2 {

namespace {

constexpr char FORM_MARK = '~';
constexpr char FORM_1 = '1';

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The unsigned decimal number at the start of `s`; 0 when it starts with no
// digit. Saturates instead of wrapping.
uint64_t LeadingNumber(std::string_view s) {
    uint64_t value = 0;
    for (size_t i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::numeric_limits<uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

// One "<sid|mask>" entry: its type character (0 when the "<" is the first
// character of the text and so has none) and its two fields.
struct Entry {
    char type;
    std::string_view sid;
    std::string_view mask;
};

// Calls visit(entry) for each "<" of the text in order; the next entry is
// looked for after the "<", not after the ">". A "<" without a "|" after
// it, or without a ">" after that, fails the walk. visit's error ends it.
template <class Visit>
CKoError ForEachEntry(std::string_view text, Visit&& visit) {
    for (size_t open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
        const size_t bar = text.find('|', open + 1);
        const size_t close = bar == std::string_view::npos ? bar : text.find('>', bar + 1);
        if (close == std::string_view::npos)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Error while parsing security info");
        const Entry entry{open == 0 ? '\0' : text[open - 1], text.substr(open + 1, bar - open - 1),
                          text.substr(bar + 1, close - bar - 1)};
        CKoError err = visit(entry);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

// The one entry type of the host form that fails the whole text.
CKoError RefusedType(const Entry& entry, const std::string& text) {
    if (entry.type != '?')
        return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Error parsing ACL [%s] ", text.c_str());
}

bool IsForm1(const std::string& normalized) {
    return normalized.size() >= 2 && normalized[1] == FORM_1;
}

uint16_t PrefixOf(char type) {
    return type == 'A' ? KEY_PREFIX::ACL_ALLOWED : KEY_PREFIX::ACL_DENIED;
}

// The stored SID of a dictionary id: found, absent (found false), or an
// error for any other stop of the look-up.
CKoError LookUpSid(SIMetaDataTable& table, uint64_t id, std::string& sid, bool& found) {
    found = false;
    if (id > std::numeric_limits<uint32_t>::max())
        return CKoError::Success();  // no dictionary id is that large
    SIMetaDataTableCursor c = table.SearchById(static_cast<uint32_t>(id), TTableEqual);
    if (c.IsOK()) {
        sid = c.GetValue();
        found = true;
        return CKoError::Success();
    }
    if (c.GetErrorCode() == ErrorCode::kNoRecord)
        return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(c.GetErrorCode()),
                                   "Failed to read ACL SID for id [%llu], table error [%u] ctree error [%d]",
                                   static_cast<unsigned long long>(id), c.GetErrorCode(), c.GetCTreeErrorCode());
}

// Both id lists of an old-form text; a malformed list contributes the ids
// read before its fault.
void OldFormIds(const std::string& normalized, std::set<uint32_t>& allowed, std::set<uint32_t>& denied) {
    (void)FSViewSecurity::GetIdsOfACLString("A(", normalized, allowed);  // partial lists are kept
    (void)FSViewSecurity::GetIdsOfACLString("D(", normalized, denied);
}

// The keys gathered from a text, those of the entries before a refused or
// malformed one included; the refusal is the answer, else the add's.
CKoError AddGathered(PrefixNumKeySearchAccelerator& keys, const PrefixNumKeySearchAccelerator::Keys& gathered,
                     VERSIONTYPE versionId, const CKoError& refused) {
    CKoError added = keys.Add(gathered, versionId);
    return refused.IsError() ? refused : added;
}

}  // namespace

CKoError PutVectorIdToStream(std::ostream& stream, SIMetaDataTable& table, const std::set<uint32_t>& ids, char type) {
    std::string sid;
    for (uint32_t id : ids) {
        bool found = false;
        CKoError err = LookUpSid(table, id, sid, found);
        if (err.IsError())
            return err.Push(FX_LOC);
        if (!found)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Can't find ACL SID for id [%u]", id);
        stream << type << '<' << sid << "> ";
    }
    return CKoError::Success();
}

CKoError FSViewSecurity::CheckHostForm(const std::string& text) {
    return ForEachEntry(text, [&](const Entry& entry) {
        CKoError refused = CommonView::CheckUniqueIdText(SI_KEY_ACE_SID, entry.sid);
        if (refused.IsError())
            return refused.Push(FX_LOC);
        return RefusedType(entry, text);
    });
}

CKoError FSViewSecurity::NormalizeAndAddSecurityInfo(CommonView& jobView, PrefixNumKeySearchAccelerator& keys,
                                                     VERSIONTYPE versionId, const std::string& text,
                                                     std::string& normalized) {
    PrefixNumKeySearchAccelerator::Keys gathered;
    CKoError err = NormalizeSecurityInfo(jobView, gathered, text, normalized);
    return AddGathered(keys, gathered, versionId, err).Push(FX_LOC);
}

CKoError FSViewSecurity::NormalizeSecurityInfo(CommonView& jobView, PrefixNumKeySearchAccelerator::Keys& keys,
                                               const std::string& text, std::string& normalized) {
    if (text.empty())
        return CKoError::Success();
    std::string out;
    out.reserve(text.size() + 2);  // ids are mostly shorter than the SIDs they replace
    out = "~1";
    std::string sid;
    CKoError err = ForEachEntry(text, [&](const Entry& entry) {
        sid.assign(entry.sid);
        uint32_t id = 0;
        // Every entry's SID is stored, also one whose type is skipped below
        // or refused.
        CKoError step = jobView.GenerateUniqueId(SI_KEY_ACE_SID, sid, true, id, true);
        if (step.IsError())
            return step.Push(FX_LOC);
        step = RefusedType(entry, text);
        if (step.IsError())
            return step;
        if (entry.type != 'A' && entry.type != 'D')
            return CKoError::Success();
        keys.Add(PrefixOf(entry.type), id);
        char digits[16];
        char* end = std::to_chars(digits, digits + sizeof(digits), id).ptr;
        out += ' ';
        out += entry.type;
        out += '<';
        out.append(digits, end);
        out += '|';
        out.append(entry.mask);
        out += '>';
        return CKoError::Success();
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    normalized = std::move(out);
    return CKoError::Success();
}

CKoError FSViewSecurity::AddNormalizedSecInfo(PrefixNumKeySearchAccelerator& keys, VERSIONTYPE versionId,
                                              const std::string& normalized) {
    PrefixNumKeySearchAccelerator::Keys gathered;
    CKoError err = NormalizedSecInfoKeys(gathered, normalized);
    return AddGathered(keys, gathered, versionId, err).Push(FX_LOC);
}

CKoError FSViewSecurity::NormalizedSecInfoKeys(PrefixNumKeySearchAccelerator::Keys& keys,
                                               const std::string& normalized) {
    if (!normalized.empty() && normalized[0] == FORM_MARK) {
        if (!IsForm1(normalized))
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                           "Badly formatted security information present in metadata");
        CKoError err = ForEachEntry(normalized, [&](const Entry& entry) {
            if (entry.type == 'A' || entry.type == 'D')
                keys.Add(PrefixOf(entry.type), LeadingNumber(entry.sid));
            return CKoError::Success();
        });
        return err.Push(FX_LOC);
    }

    for (const char type : {'A', 'D'}) {
        const std::string marker = std::string(1, type) + "(";
        const size_t open = normalized.find(marker);
        const size_t close = open == std::string::npos ? open : normalized.find(')', open + marker.size());
        if (close == std::string::npos)
            continue;
        // Pieces between commas; a final comma starts no piece.
        std::string_view list(normalized.data() + open + marker.size(), close - open - marker.size());
        while (!list.empty()) {
            const size_t comma = list.find(',');
            keys.Add(PrefixOf(type), LeadingNumber(list.substr(0, comma)));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return CKoError::Success();
}

CKoError FSViewSecurity::DeNormalizeSecurityInfo(CommonView& jobView, const std::string& normalized,
                                                 std::string& text) {
    SIMetaDataTable& table = *jobView.GetSIMetaDataTable();
    std::ostringstream out;
    if (!normalized.empty() && normalized[0] == FORM_MARK) {
        if (!IsForm1(normalized))
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                           "Unknown type of normalized security info");
        std::string sid;
        CKoError err = ForEachEntry(normalized, [&](const Entry& entry) {
            bool found = false;
            CKoError step = LookUpSid(table, LeadingNumber(entry.sid), sid, found);
            if (step.IsError())
                return step.Push(FX_LOC);
            // An id the dictionary no longer holds drops its entry.
            if (found)
                out << entry.type << '<' << sid << '|' << entry.mask << "> ";
            return CKoError::Success();
        });
        if (err.IsError())
            return err.Push(FX_LOC);
    } else {
        std::set<uint32_t> allowed;
        std::set<uint32_t> denied;
        OldFormIds(normalized, allowed, denied);
        CKoError err;
        if (!allowed.empty())
            err = PutVectorIdToStream(out, table, allowed, 'A');
        if (!err.IsError() && !denied.empty())
            err = PutVectorIdToStream(out, table, denied, 'D');
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    text = out.str();
    return CKoError::Success();
}

CKoError FSViewSecurity::DeNormalizeSecurityInfoIntoAllowedDeniedList(const std::string& normalized,
                                                                      ACLSidMaskMap& map) {
    if (!normalized.empty() && normalized[0] == FORM_MARK) {
        if (!IsForm1(normalized))
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                           "Unknown type of normalized security info");
        CKoError err = ForEachEntry(normalized, [&](const Entry& entry) {
            map[static_cast<int>(LeadingNumber(entry.sid))] = ACLInfo(std::string(entry.mask), entry.type);
            return CKoError::Success();
        });
        return err.Push(FX_LOC);
    }
    std::set<uint32_t> allowed;
    std::set<uint32_t> denied;
    OldFormIds(normalized, allowed, denied);
    for (uint32_t id : allowed)
        map[static_cast<int>(id)] = ACLInfo("", 'A');
    for (uint32_t id : denied)
        map[static_cast<int>(id)] = ACLInfo("", 'D');
    return CKoError::Success();
}

CKoError FSViewSecurity::GetIdsOfACLString(const std::string& marker, const std::string& text,
                                           std::set<uint32_t>& ids) {
    const size_t open = text.find(marker);
    if (open == std::string::npos)
        return CKoError::Success();
    const size_t close = text.find(')', open);
    if (close == std::string::npos)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                       "Failed to decode ACL string found unmatched bracket [%s]", text.c_str());
    // Number, separator, number, ... up to the ")" at `close`; digits never
    // pass it, so every number has its separator.
    for (size_t i = open + marker.size(); i < close && IsDigit(text[i]);) {
        uint64_t id = 0;
        for (; IsDigit(text[i]) && id <= std::numeric_limits<uint32_t>::max(); ++i)
            id = id * 10 + static_cast<uint64_t>(text[i] - '0');
        if (id > std::numeric_limits<uint32_t>::max())
            break;  // not an unsigned 32-bit number
        const char separator = text[i++];
        ids.insert(static_cast<uint32_t>(id));
        if (separator == ')')
            return CKoError::Success();
        if (separator != ',')
            break;
    }
    return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Failed to decode ACL string [%s]",
                                   text.c_str());
}

}  // namespace I2
