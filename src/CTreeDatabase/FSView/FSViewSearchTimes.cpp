// FSViewSearch: the terms that select versions by a time or a size ("mtime",
// "deltime", "atime", "ctime", "changetime", "size", "timerange", "addtime").
//
// The accelerators file a version under a bucket of its value (a day, an
// hour, 128 KiB); their range searches recheck the versions of the buckets a
// bound cuts, so the terms answer in seconds and bytes.
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewSearch.h"
#include "CTreeDatabase/QueryParser.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

namespace {

struct Bounds {
    uint64_t low = 0;
    uint64_t high = 0;
};

// A simple value is one point; a range value its two bounds as written.
// `narrowSimple` reads a simple value as a 32-bit number.
Bounds BoundsOf(const QTermExpression* term, const std::string& invalid, bool narrowSimple = false) {
    const QValue* value = term->GetValue();
    if (value != nullptr && value->GetValueType() == QValueType::SIMPLE) {
        const std::string& text = static_cast<const QSimpleValue*>(value)->GetText();
        const uint64_t point = narrowSimple ? FSViewSearch::toValue<unsigned int>(text)
                                            : FSViewSearch::toValue<unsigned long>(text);
        return {point, point};
    }
    if (value != nullptr && value->GetValueType() == QValueType::RANGE) {
        const auto* range = static_cast<const QRangeValue*>(value);
        const uint64_t low = FSViewSearch::toValue<unsigned long>(range->GetLow());
        return {low, FSViewSearch::toValue<unsigned long>(range->GetHigh())};
    }
    throw QParseException(invalid);
}

}  // namespace

std::vector<std::string> FSViewSearch::TextsOf(const QTermExpression* term, bool simple, bool list,
                                               const std::string& invalid) {
    const QValue* value = term->GetValue();
    if (simple && value != nullptr && value->GetValueType() == QValueType::SIMPLE)
        return {static_cast<const QSimpleValue*>(value)->GetText()};
    if (list && value != nullptr && value->GetValueType() == QValueType::LIST)
        return static_cast<const QListValue*>(value)->GetItems();
    throw QParseException(invalid);
}

uint64_t FSViewSearch::SearchByModifiedTime(QTermExpression* term, ResultSet& result) {
    const Bounds bounds = BoundsOf(term, "Invalid value for 'mtime' token");
    FSViewCache& cache = Cache(term);
    RequireNotRebuilding(FSAccelName::MTIME);
    Check(term, cache.GetModifiedTimeAccelerator().Search(m_view, bounds.low, bounds.high, result, m_within));
    return result.Size();
}

uint64_t FSViewSearch::SearchByDeletedTime(QTermExpression* term, ResultSet& result) {
    const Bounds bounds = BoundsOf(term, "Invalid value for 'deltime' token");
    FSViewCache& cache = Cache(term);
    (void)Common(term);  // the recheck reads the deleting jobs' start times
    RequireNotRebuilding(FSAccelName::DELTIME);
    Check(term, cache.GetDeletedTimeAccelerator().Search(m_view, bounds.low, bounds.high, result, m_within));
    return result.Size();
}

uint64_t FSViewSearch::SearchByKeyPrefixTimeRange(QTermExpression* term, ResultSet& result, uint16_t prefix) {
    // One wording serves the three metadata times.
    const Bounds bounds = BoundsOf(term, "Invalid value for 'atime/ctime' token");
    FSViewCache& cache = Cache(term);
    RequireNotRebuilding(FSAccelName::PREFIXNUMKEYS);
    CKoError err = cache.GetPrefixNumKeyAccelerator().Search(m_view, prefix, bounds.low, bounds.high, result, m_within);
    if (err.IsError()) throw QParseException("Error while evaluating 'atime/ctime' token: " + err.AsString());
    return result.Size();
}

uint64_t FSViewSearch::SearchBySize(QTermExpression* term, ResultSet& result) {
    const Bounds bounds = BoundsOf(term, "Invalid value for 'size' token");
    FSViewCache& cache = Cache(term);
    RequireNotRebuilding(FSAccelName::SIZE);
    Check(term, cache.GetSizeAccelerator().Search(m_view, bounds.low, bounds.high, result, m_within));
    return result.Size();
}

uint64_t FSViewSearch::SearchByTimeRange(QTermExpression* term, ResultSet& result) {
    const Bounds bounds = BoundsOf(term, "Invalid value for 'timerange' token", true);
    FSViewCache& cache = Cache(term);
    std::vector<uint64_t> afileIds;
    ArchiveFileTableCursor afile = Common(term).GetArchiveFileTable()->Scan(TCursorForward);
    for (; afile.IsOK(); afile++) {
        const uint64_t created = afile.GetCreationTime();
        if (afile.GetValidOffset() != 0 && bounds.low <= created && created <= bounds.high)
            afileIds.push_back(afile.GetAfileId());
    }
    CheckWalk(term, afile, "ArchiveFileTable");
    if (afileIds.empty()) return result.Size();
    RequireNotRebuilding(FSAccelName::IMAGE);
    Check(term, cache.GetArchiveFileAccelerator().Search(afileIds, result));
    return result.Size();
}

uint64_t FSViewSearch::SearchByAddedTime(QTermExpression*, ResultSet& result) { return result.Size(); }

}  // namespace I2
