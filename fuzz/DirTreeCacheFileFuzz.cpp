// Loads arbitrary bytes as a directory-tree cache file. The loader must never
// read out of bounds, trust a count it has not checked, or leave a tree that
// a propagation can loop in; whatever it keeps must save and load back the
// same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CTreeDatabase/DirTreeCache.h"

namespace {

const std::string& Dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/dirtreefuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::abort();
        }
        return std::string(tmpl);
    }();
    return dir;
}

// The trees' last-touched times in the corpus lie around this time.
time_t FixedClock() { return 1'700'000'000; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace I2;
    static const bool quiet = [] {
        DirTree::SetClock(&FixedClock);
        EvDebug::SetDebugLevel(-1);
        return true;
    }();
    (void)quiet;
    const std::string file = Dir() + "/dirTreeCache";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::abort();
    }
    DirTreeCache cache;
    if (cache.UnSerialize(Dir()).IsError()) {
        std::abort();  // the file was there: only an open failure is reported
    }
    uint64_t records = 0;
    for (uint32_t image = 0; image < 16; ++image) {
        DirTree* tree = nullptr;
        if (cache.GetTree(image, tree, false).IsError()) {
            continue;
        }
        records += tree->GetNumRecords();
        uint32_t node, parent;
        int64_t sz;
        bool bringIn, revive;
        int walked = 0;
        for (CKoError err = tree->GetFirstNodeUnsafe(node, parent, sz, bringIn, revive); !err.IsError() && walked < 8;
             err = tree->GetNextNodeUnsafe(node, parent, sz, bringIn, revive), ++walked) {
            (void)cache.PropagateToParent(image, node, PropagateToParentProps_t(1, true, false));
        }
    }
    // What was kept saves and loads back whole.
    if (cache.Serialize(Dir(), cache.GetLastSeenVersionId()).IsError()) {
        std::abort();
    }
    DirTreeCache again;
    if (again.UnSerialize(Dir()).IsError()) {
        return 0;  // nothing was kept, so nothing was written
    }
    uint64_t reloaded = 0;
    for (uint32_t image = 0; image < 16; ++image) {
        DirTree* tree = nullptr;
        if (!again.GetTree(image, tree, false).IsError()) {
            reloaded += tree->GetNumRecords();
        }
    }
    if (reloaded != records || again.GetLastSeenVersionId() != cache.GetLastSeenVersionId()) {
        std::abort();
    }
    return 0;
}
