// FSView: how the ids of an accelerator spread over its keys, by versions or
// by distinct nodes.
#include <stdexcept>

#include "CTreeDatabase/FSView/FSView.h"
#include "Utils/BitMappedValue.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;

// What the per-node walk hands to each key's callback.
struct FSViewAccStatsNode_t {
    FSView* view = nullptr;
    FSVersionNodeCache* nodeCache = nullptr;  // may be null
    SearchAccelerator* accelerator = nullptr;
    Statistics* statistics = nullptr;
    // One distinct-node filter for the whole walk, sized once for node ids up
    // to largestNode; each key clears only the bits it set.
    NODETYPE largestNode = 0;
    Utils::BitMappedValue seen;
    std::vector<NODETYPE> marked;
};

namespace {

struct AcceleratorChoice {
    const char* name;
    SearchAccelerator& (*get)(FSViewCache&);
    bool numeric;
};

// Compared in this order, case included.
const AcceleratorChoice kChoices[] = {
    {FSAccelName::FNAME, [](FSViewCache& c) -> SearchAccelerator& { return c.GetFileNameAccelerator(); }, false},
    {FSAccelName::EXTN, [](FSViewCache& c) -> SearchAccelerator& { return c.GetExtensionAccelerator(); }, false},
    {FSAccelName::IMAGE, [](FSViewCache& c) -> SearchAccelerator& { return c.GetArchiveFileAccelerator(); }, true},
    {FSAccelName::MTIME, [](FSViewCache& c) -> SearchAccelerator& { return c.GetModifiedTimeAccelerator(); }, true},
    {FSAccelName::PARENT, [](FSViewCache& c) -> SearchAccelerator& { return c.GetParentAccelerator(); }, true},
    {FSAccelName::PREFIXNUMKEYS,
     [](FSViewCache& c) -> SearchAccelerator& { return c.GetPrefixNumKeyAccelerator(); }, true},
    {FSAccelName::SIZE, [](FSViewCache& c) -> SearchAccelerator& { return c.GetSizeAccelerator(); }, true},
    {FSAccelName::FILETYPE,
     [](FSViewCache& c) -> SearchAccelerator& { return c.GetPrefixImageIdNumKeyFileTypeAccelerator(); }, true},
    {FSAccelName::DELTIME, [](FSViewCache& c) -> SearchAccelerator& { return c.GetDeletedTimeAccelerator(); }, true},
};

const AcceleratorChoice* Choose(const std::string& name) {
    for (const AcceleratorChoice& c : kChoices) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// The named accelerator, unless it is unknown (22, stats untouched) or being
// rebuilt (1001); the numeric-key switch set for the numeric kinds.
CKoError ChooseForStatistics(FSViewCache& cache, const std::string& name, Statistics& stats,
                             SearchAccelerator*& accelerator) {
    const AcceleratorChoice* choice = Choose(name);
    if (choice == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Unknown Accelerator name passed [%s]", name.c_str());
    }
    CKoError err = cache.CheckNotRebuilding(choice->name);
    if (err.IsError()) return err;
    if (choice->numeric) stats.SetIsNumericKey(true);
    accelerator = &choice->get(cache);
    return CKoError::Success();
}

// Feeds one key with the number of distinct nodes among its versions and the
// last node counted.
CKoError RunPerNodeStats(const char* key, ResultSet& ids, void* context) {
    if (context == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Invalid pointer to FSViewAccStatsNode_t passed");
    }
    auto& ctx = *static_cast<FSViewAccStatsNode_t*>(context);
    Statistics& stats = *ctx.statistics;
    if (stats.GetNumberOfKeys() == 0) stats.SetNumberOfKeys(ctx.accelerator->GetNumKeys());
    uint64_t count = 0;
    NODETYPE last = 0;
    // Node 0 stands for "no node": a version the memo or the table does not
    // know is not counted.
    auto count1 = [&](NODETYPE node) {
        if (node == 0 || node > ctx.largestNode || ctx.seen.isIdSet(node)) return;
        ctx.seen.setId(node);
        ctx.marked.push_back(node);
        ++count;
        last = node;
    };
    CKoError err;
    if (ctx.nodeCache != nullptr) {
        err = ids.ForEachId([&](uint64_t versionId) {
            count1(ctx.nodeCache->GetNodeId(versionId));
            return true;
        });
    } else {
        VersionTableIterator it;
        VersionTableCursor c = it.First(&ids, &ctx.view->GetVersionTable());
        for (; c.IsOK(); it.Next(c)) count1(c.GetNodeId());
        if (c.GetErrorCode() != static_cast<uint32_t>(kNoRecord)) {
            err = FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to read the versions of a key, error [%u]",
                                          c.GetErrorCode());
        }
    }
    for (NODETYPE node : ctx.marked) ctx.seen.resetId(node);
    ctx.marked.clear();
    if (err.IsError()) return err.Push(FX_LOC);
    // A key the record refuses is simply not counted.
    (void)stats.FeedFrequency(key, count, last);
    return CKoError::Success();
}

}  // namespace

NODETYPE FSVersionNodeCache::GetNodeId(VERSIONTYPE versionId) {
    if (versionId >= nodeIds.size()) return 0;
    NODETYPE& node = nodeIds[versionId];
    if (node != 0 || view == nullptr) return node;
    VersionTableCursor version = view->GetVersionTable().SearchByVersionId(versionId, TTableEqual);
    if (!version.IsOK()) return 0;
    node = version.GetNodeId();
    return node;
}

CKoError FSView::GetSearchAcceleratorStatistics(const std::string& name, Statistics& stats) try {
    SearchAccelerator* accelerator = nullptr;
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = ChooseForStatistics(*m_cache, name, stats, accelerator);
    if (err.IsError()) return err.Push(FX_LOC);
    // The accelerator's files only: ids still in its write cache are not seen.
    return accelerator->GetStatistics(stats);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::GetSearchAcceleratorStatisticsByNode(const std::string& name, Statistics& stats,
                                                      FSVersionNodeCache* nodeCache) try {
    SearchAccelerator* accelerator = nullptr;
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = ChooseForStatistics(*m_cache, name, stats, accelerator);
    if (err.IsError()) return err.Push(FX_LOC);
    FSViewAccStatsNode_t context;
    context.view = this;
    context.nodeCache = nodeCache;
    context.accelerator = accelerator;
    context.statistics = &stats;
    context.largestNode = GetNumNodes();
    context.seen.initialize(context.largestNode, false);
    // The accelerator's files only: ids still in its write cache are not seen.
    err = context.accelerator->ForEachEntry(RunPerNodeStats, &context);
    if (err.IsError()) return err.Push(FX_LOC);
    stats.Consolidate();
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
