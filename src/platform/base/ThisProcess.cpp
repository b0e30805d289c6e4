#include "platform/base/ThisProcess.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace I2::Detail {

namespace {

// Never set: ThisProcess() asks the kernel while the id is read through it.
constinit std::atomic<pid_t> g_uncached{0};

}  // namespace

constinit std::atomic<std::atomic<pid_t>*> g_thisProcess{&g_uncached};

namespace {

// Made when the library loads, before anything it opens can be inherited.
// A page of its own: the kernel empties a child's copy of whole private
// anonymous mappings only.
const bool g_cached = [] {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return false;
    void* page = ::mmap(nullptr, size_t(pageSize), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    if (::madvise(page, size_t(pageSize), MADV_WIPEONFORK) != 0) {
        ::munmap(page, size_t(pageSize));
        return false;
    }
    g_thisProcess.store(new (page) std::atomic<pid_t>(::getpid()), std::memory_order_release);
    return true;
}();

}  // namespace

pid_t AskKernel() {
    const pid_t pid = ::getpid();
    // A child's first call (its copy of the page is empty), or one made
    // before the library's own initialisation ran (another library's static
    // constructor). The page is the calling process's own: two of its
    // threads that both find it empty store the same id.
    (void)g_cached;
    std::atomic<pid_t>* cell = g_thisProcess.load(std::memory_order_acquire);
    if (cell != &g_uncached) cell->store(pid, std::memory_order_relaxed);
    return pid;
}

}  // namespace I2::Detail
