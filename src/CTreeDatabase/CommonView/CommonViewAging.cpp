// CommonView: aging (the host's archive-file states applied, job bits
// recomputed) and pruning (retention turned into a prune time, archive files
// sorted into keep and prune). Bits: CommonViewFlags.h.
#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/AppType.h"
#include "platform/idxutil/DbPropsFile.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr uint32_t kForever = 0xFFFFFFFF;

bool Has(uint32_t value, uint32_t bits) { return (value & bits) != 0; }

// Archive-file number and realm set as the host's aging entries carry them.
// The host's field is signed 32-bit, the stored number unsigned 32-bit: the
// bits are read as unsigned so that numbers of 2^31 and above match too.
using AfileKey = std::pair<uint64_t, uint32_t>;

struct AfileKeyHash {
    size_t operator()(const AfileKey& k) const { return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second); }
};

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Whether an archive file made invalid at `ageTime` is still held back from
// pruning by a delay of `delay` seconds. A clock that went back (an age time
// in the future) keeps holding the entry until the delay has passed after it.
bool HeldBack(int64_t ageTime, int64_t delay, int64_t now) {
    if (delay <= 0 || ageTime == 0) return false;
    if (now < ageTime) return true;
    // Compared as elapsed time, so that a huge delay cannot overflow ageTime + delay.
    const uint64_t elapsed = static_cast<uint64_t>(now) - static_cast<uint64_t>(ageTime);
    return elapsed < static_cast<uint64_t>(delay);
}

}  // namespace

CKoError CommonView::AgeAfiles(Indexing::AfileTobackupSetGUID* request, uint32_t& invalidCount,
                               std::vector<uint64_t>& jobIds) try {
    if (request == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Parameter passed is NULL");
    }
    if (request->afiles_size() == 0) return CKoError::Success();
    invalidCount = 0;

    // Jobs are tracked in sets rather than bitmaps sized by the largest job
    // id, so that a failed look-up of that id can never make every job look
    // named, usable or aged.
    std::unordered_set<uint32_t> named;
    std::unordered_set<uint32_t> withUsable;
    std::unordered_set<uint32_t> withAged;

    const bool delayed = request->has_app_type() && isDelayedAgingAppType(request->app_type());
    Indexing::DbViewProps props;
    int64_t ageTime = 0;
    // The delayed-aging list is read, extended and written back under the
    // cache's lock, so a concurrent call cannot lose this call's entries.
    OxCriticalSection* propsLock = m_cache != nullptr ? m_cache->GetViewPropsLock() : nullptr;
    std::optional<OxCriticalSectionLock> locked;
    if (delayed) {
        if (propsLock != nullptr) locked.emplace(propsLock);
        CKoError err = Utils::ReadDbViewPropsFromDisk(GetPath(), props);
        if (err.IsError()) return err.Push(FX_LOC);
        ageTime = Now();
    }

    std::unordered_map<AfileKey, int32_t, AfileKeyHash> statusOf;
    statusOf.reserve(static_cast<size_t>(request->afiles_size()));
    for (const Indexing::AgedAfile& entry : request->afiles()) {
        const AfileKey key{static_cast<uint32_t>(entry.afile_number()), static_cast<uint32_t>(entry.realm_set_number())};
        statusOf.emplace(key, entry.status());  // the first entry of a key wins
    }

    // HandleArchiveFile merges the host's flags into these records under the
    // archive-file update lock; a record is re-read and rewritten under it
    // too, or flags read before a merge would be written back over it.
    OxCriticalSection* afileLock = m_cache != nullptr ? m_cache->GetAfileUpdateLock() : nullptr;
    bool propsChanged = false;
    for (ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward); a.IsOK(); a++) {
        uint32_t imageId = a.GetImageId();
        uint32_t flags = a.GetFlags();
        // Number and realm set are the record's key: no update changes them.
        auto found = statusOf.find(AfileKey{a.GetAfileNumber(), a.GetRealmSetNumber()});
        if (found != statusOf.end()) {
            OxCriticalSectionLock lock(afileLock);
            if (a.Validate(true) != 0) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(a.GetErrorCode()),
                                               "Failed to read archive file [%u] again to age it, table error [%u] "
                                               "ctree error [%d]",
                                               a.GetAfileId(), a.GetErrorCode(), a.GetCTreeErrorCode());
            }
            imageId = a.GetImageId();
            const uint32_t stored = a.GetFlags();
            flags = stored;
            named.insert(imageId);
            switch (found->second) {
            case 0:
                flags |= AfileFlag::INVALID;
                ++invalidCount;
                // Only the moment it turns invalid starts its hold-back: a
                // repeat would restart it and grow the list without bound.
                if (delayed && !Has(stored, AfileFlag::INVALID)) {
                    Indexing::AfileAgeTime* entry = props.add_delayed_aging();
                    entry->set_afile_id(a.GetAfileId());
                    entry->set_age_time(ageTime);
                    propsChanged = true;
                }
                break;
            case 2:
                flags |= AfileFlag::AGED;
                break;
            default:
                flags &= ~(AfileFlag::INVALID | AfileFlag::AGED);
                break;
            }
            if (flags != stored) {
                a.SetFlags(flags);
                if (a.UpdateRecord() != 0) {
                    return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                                   "failed to update record in archive file table with rc [%d]",
                                                   a.GetCTreeErrorCode());
                }
            }
        }
        if (!Has(flags, AfileFlag::INVALID)) withUsable.insert(imageId);
        if (Has(flags, AfileFlag::AGED)) withAged.insert(imageId);
    }

    if (propsChanged) {
        CKoError err = Utils::DumpDbViewPropsToDisk(GetPath(), props);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    locked.reset();

    for (ImageTableCursor c = m_imageTable.Scan(TCursorForward); c.IsOK(); c++) {
        const uint32_t imageId = c.GetImageId();
        if (named.count(imageId) == 0) continue;
        const uint32_t stored = c.GetFlags();
        uint32_t flags = stored;
        const bool usable = withUsable.count(imageId) != 0;
        const bool aged = withAged.count(imageId) != 0;
        const unsigned long long jobId = c.GetJobId();
        if (usable && Has(flags, ImageFlag::INVALID)) {
            LogAt(0, __PRETTY_FUNCTION__, "Image [%u] for job Id [%llu] will be set as valid", imageId, jobId);
            flags &= ~ImageFlag::INVALID;
        } else if (!usable && !Has(flags, ImageFlag::INVALID)) {
            LogAt(0, __PRETTY_FUNCTION__, "Image [%u] for job Id [%llu] will be set as invalid", imageId, jobId);
            flags |= ImageFlag::INVALID;
        }
        if (aged && !Has(flags, ImageFlag::AGED)) {
            LogAt(0, __PRETTY_FUNCTION__, "Image [%u] for job Id [%llu] will be aged", imageId, jobId);
            flags |= ImageFlag::AGED;
        } else if (!aged && Has(flags, ImageFlag::AGED)) {
            LogAt(0, __PRETTY_FUNCTION__, "Image [%u] for job Id [%llu] will be un-aged", imageId, jobId);
            flags &= ~ImageFlag::AGED;
        }
        if (flags != stored) {
            c.SetFlags(flags);
            if (c.UpdateRecord() != 0) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                               "failed to update record in image table with rc [%d]",
                                               c.GetCTreeErrorCode());
            }
        }
        if (Has(flags, ImageFlag::INVALID_OR_AGED)) jobIds.push_back(c.GetJobId());
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError CommonView::GetIdxDbPruneTime(const uint32_t& days, const uint32_t& cycles, const int64_t& latest,
                                       uint32_t& pruneTime) {
    pruneTime = 0;
    if (days == kForever || cycles == kForever) return CKoError::Success();

    std::map<BinGuidStr_t, std::vector<uint32_t>> startsByApp;
    for (ImageTableCursor c = m_imageTable.Scan(TCursorForward); c.IsOK(); c++) {
        const uint32_t flags = c.GetFlags();
        const uint32_t type = c.GetType();
        if (Has(flags, ImageFlag::INVALID_AGED_OR_PRUNED) || !Has(flags, ImageFlag::COMMITTED)) continue;
        if (!Has(type, ImageType::FULL_MASK) || Has(type, ImageType::TYPE_1)) continue;
        uint64_t length = 0;
        startsByApp[BinGuidStr_t(c.GetAppGuid(length))].push_back(c.GetStartTime());
    }

    // Worked out in 64 bits: a retention longer than the clock's age must
    // give threshold 0, not wrap round to a time in the future.
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(Now(), 0));
    const uint64_t span = static_cast<uint64_t>(days) * 86400u;
    const uint32_t threshold = now > span ? static_cast<uint32_t>(std::min<uint64_t>(now - span, 0xFFFFFFFFu)) : 0;
    for (auto& [guid, starts] : startsByApp) {
        std::sort(starts.begin(), starts.end());
        uint32_t counted = 0;
        for (auto s = starts.rbegin(); s != starts.rend(); ++s) {
            if (*s < pruneTime || pruneTime == 0) pruneTime = *s;
            ++counted;
            if (counted >= cycles && *s <= threshold && static_cast<int64_t>(*s) <= latest) break;
        }
    }
    return CKoError::Success();
}

CKoError CommonView::GetAfilesToBePruned(Utils::BitMappedValue& keepAfiles, uint32_t& prunablePercent,
                                         Utils::BitMappedValue& pruneAfiles, std::set<uint32_t>& prunedJobs,
                                         uint32_t pruneTime, int64_t delay) try {
    LogAt(1, __PRETTY_FUNCTION__, "INFO: Get list of Afiles based on prune time [%u]", pruneTime);
    uint32_t prunable = 0;
    uint32_t total = 1;

    {
        uint32_t maxId = 0;
        bool any = false;
        CKoError err = LargestAfileId(maxId, any);
        if (err.IsError()) return err.Push(FX_LOC);
        if (any) {
            keepAfiles.reset(maxId);
            pruneAfiles.reset(maxId);
        } else {
            // Nothing to keep or prune: empty bitmaps, which compaction
            // reads as "prune nothing".
            keepAfiles = Utils::BitMappedValue();
            pruneAfiles = Utils::BitMappedValue();
        }
    }

    OxCriticalSection* propsLock = m_cache != nullptr ? m_cache->GetViewPropsLock() : nullptr;
    std::optional<OxCriticalSectionLock> locked;
    Indexing::DbViewProps props;
    std::unordered_map<uint32_t, int64_t> ageOf;
    if (delay != 0) {
        if (propsLock != nullptr) locked.emplace(propsLock);
        CKoError err = Utils::ReadDbViewPropsFromDisk(GetPath(), props);
        if (err.IsError()) return err.Push(FX_LOC);
        for (const Indexing::AfileAgeTime& entry : props.delayed_aging()) {
            ageOf[entry.afile_id()] = entry.age_time();  // a later entry replaces an earlier one
        }
        props.clear_delayed_aging();
    }

    const int64_t now = Now();
    for (ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward); a.IsOK(); a++) {
        const uint32_t afileId = a.GetAfileId();
        const uint32_t imageId = a.GetImageId();
        const uint32_t flags = a.GetFlags();

        // A record whose job is missing cannot be pruned by time; whether it
        // is kept rests on its own bits.
        bool liveCommitted = false;
        bool type1 = false;
        uint32_t startTime = 0;
        {
            ImageTableCursor image = m_imageTable.SearchByImageId(imageId, TTableEqual);
            if (image.IsOK()) {
                const uint32_t imageFlags = image.GetFlags();
                liveCommitted = !Has(imageFlags, ImageFlag::INVALID_OR_AGED) && Has(imageFlags, ImageFlag::COMMITTED);
                type1 = Has(image.GetType(), ImageType::TYPE_1);
                startTime = image.GetStartTime();
            } else {
                LogAt(1, __PRETTY_FUNCTION__, "Image [%u] of afile [%u] not found, not pruning it by time", imageId,
                      afileId);
            }
        }

        int64_t age = 0;
        if (delay != 0) {
            auto found = ageOf.find(afileId);
            if (found != ageOf.end()) age = found->second;
        }
        const bool held = delay != 0 && HeldBack(age, delay, now);
        if (held) {
            Indexing::AfileAgeTime* entry = props.add_delayed_aging();
            entry->set_afile_id(afileId);
            entry->set_age_time(age);
        }

        bool isPrunable = false;
        if (startTime < pruneTime && !type1 && liveCommitted && !held) {
            pruneAfiles.setId(afileId);
            prunedJobs.insert(imageId);
            isPrunable = true;
        }
        if (!Has(flags, AfileFlag::INVALID) && !held) {
            keepAfiles.setId(afileId);
        } else {
            isPrunable = true;
        }
        if (isPrunable) ++prunable;
        ++total;
    }

    // Writing back only tidies the list (an entry no longer held back would
    // answer "free" at the next call as well), so a read mode leaves it.
    if (delay != 0 && IsWritingMode(m_mode)) {
        CKoError err = Utils::DumpDbViewPropsToDisk(GetPath(), props);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    prunablePercent = static_cast<uint32_t>(static_cast<uint64_t>(prunable) * 100u / total);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
