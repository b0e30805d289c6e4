#pragma once
// The id of the process running the caller, at the cost of a load: what
// tells a child process, which starts as a copy of its parent's memory (open
// files, maps, objects) but runs as another process, from that parent.
//
// The C library asks the kernel at every getpid(), a system call that would
// cost more than a whole kept-snapshot read. So the id is kept in a page of
// its own that the kernel empties in every child that copies the address
// space (MADV_WIPEONFORK), however the child was made: by fork(), by
// _Fork() (which runs no pthread_atfork handler, as in a signal handler), or
// by the clone system call itself. The first call in a child finds the page
// empty and asks the kernel once. Where the kernel cannot empty a page so
// (before Linux 4.14), every call asks it.
//
// A process made to share its parent's memory (clone with CLONE_VM, as
// vfork() does) sees the parent's id; such a process may only exec or exit.
#include <sys/types.h>

#include <atomic>

namespace I2 {

namespace Detail {
// The id, in the page described above; where the kernel cannot empty a page
// in a child, a cell that stays 0.
extern std::atomic<std::atomic<pid_t>*> g_thisProcess;
pid_t AskKernel();
}  // namespace Detail

inline pid_t ThisProcess() {
    const pid_t pid = Detail::g_thisProcess.load(std::memory_order_acquire)->load(std::memory_order_relaxed);
    return pid != 0 ? pid : Detail::AskKernel();
}

// The process that made an object, kept by the objects whose state a child's
// copy must leave alone: what such a copy holds (a transaction, a lock, ids
// waiting to be written) is its parent's, and only the parent uses or writes
// it. The test is a load and a compare.
class MakerProcess {
public:
    MakerProcess() noexcept : m_pid(ThisProcess()) {}
    // Whether the caller runs in another process than the one that made the
    // object: a child's copy.
    bool Inherited() const { return ThisProcess() != m_pid; }

private:
    const pid_t m_pid;
};

}  // namespace I2
