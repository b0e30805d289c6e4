#include "platform/base/ThisProcess.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace I2::Detail {

namespace {

// Never set: ThisProcess() goes to FirstCall while the id is read through it.
constinit std::atomic<uint64_t> g_unset{0};

// Where ids come from, decided once for the process that loads the library
// and inherited by every child: `cell` in the page a child's copy of which
// the kernel empties, `next` in a page all of them share. Both null where the
// kernel cannot empty a page: the id is then the process id.
struct Source {
    std::atomic<uint64_t>* cell = nullptr;
    std::atomic<uint64_t>* next = nullptr;
};

constinit std::atomic<Source*> g_source{nullptr};

void* MapPage(int sharing) {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return nullptr;
    void* page = ::mmap(nullptr, size_t(pageSize), PROT_READ | PROT_WRITE, sharing | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : page;
}

void UnmapPage(void* page) {
    if (page != nullptr) ::munmap(page, size_t(::sysconf(_SC_PAGESIZE)));
}

// Made once, before anything the library opens can be inherited (see
// g_loaded). Two threads that get here together each make one and keep the
// first published; nothing waits, so that no child can inherit a wait.
Source* MakeSource() {
    auto* made = new Source();
    void* cellPage = MapPage(MAP_PRIVATE);
    void* nextPage = MapPage(MAP_SHARED);
    if (cellPage != nullptr && nextPage != nullptr &&
        ::madvise(cellPage, size_t(::sysconf(_SC_PAGESIZE)), MADV_WIPEONFORK) == 0) {
        made->cell = new (cellPage) std::atomic<uint64_t>(0);
        made->next = new (nextPage) std::atomic<uint64_t>(0);
    } else {
        UnmapPage(cellPage);
        UnmapPage(nextPage);
    }
    Source* expected = nullptr;
    if (g_source.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return made;
    }
    UnmapPage(made->cell);
    UnmapPage(made->next);
    delete made;
    return expected;
}

}  // namespace

constinit std::atomic<std::atomic<uint64_t>*> g_thisProcess{&g_unset};

uint64_t FirstCall() {
    Source* source = g_source.load(std::memory_order_acquire);
    if (source == nullptr) source = MakeSource();
    if (source->cell == nullptr) return uint64_t(::getpid());
    // The first call of this process: the loading one's, or a child's, whose
    // copy of the page is empty. Two threads that both find it empty keep
    // the id the first of them stored.
    uint64_t id = source->cell->load(std::memory_order_acquire);
    if (id == 0) {
        const uint64_t fresh = source->next->fetch_add(1, std::memory_order_relaxed) + 1;
        id = source->cell->compare_exchange_strong(id, fresh, std::memory_order_acq_rel) ? fresh : id;
    }
    g_thisProcess.store(source->cell, std::memory_order_release);
    return id;
}

namespace {

// The loading process takes its id before any object can record it.
[[maybe_unused]] const uint64_t g_loaded = ThisProcess();

}  // namespace

}  // namespace I2::Detail
