#pragma once
// An id of the process running the caller, at the cost of a load: what tells
// a child process, which starts as a copy of its parent's memory (open
// files, maps, objects) but runs as another process, from that parent.
//
// Not the process id. Two processes of one tree can have the same pid: a
// host that is the first process of its pid namespace (a container's) is
// pid 1, and so is a child it makes in a new pid namespace. And the C
// library asks the kernel at every getpid(), a system call that would cost
// more than a whole kept-snapshot read.
//
// So the id is a number that no other process made from the one that
// loaded the library has had: each takes the next one from a counter in a
// shared page, which every child made from that process shares, at its
// first call. It is kept in a page of its own that the kernel empties in
// every child that copies the address space (MADV_WIPEONFORK), however the
// child was made: by fork(), by _Fork() (which runs no pthread_atfork
// handler, as in a signal handler), or by the clone system call itself,
// into a new pid namespace or not. A child's first call so finds the page
// empty and takes its own id. Where the kernel cannot empty a page so
// (before Linux 4.14), the id is the process id, asked of the kernel at
// every call; a child in a new pid namespace of a host that is pid 1 is then
// taken for its parent.
//
// A process made to share its parent's memory (clone with CLONE_VM, as
// vfork() does) sees the parent's id; such a process may only exec or exit.
#include <atomic>
#include <cstdint>

namespace I2 {

namespace Detail {
// The id, in the page described above; until it is made, or where the
// kernel cannot empty a page in a child, a cell that stays 0.
extern std::atomic<std::atomic<uint64_t>*> g_thisProcess;
uint64_t FirstCall();
}  // namespace Detail

inline uint64_t ThisProcess() {
    const uint64_t id = Detail::g_thisProcess.load(std::memory_order_acquire)->load(std::memory_order_relaxed);
    return id != 0 ? id : Detail::FirstCall();
}

// The process that made an object, kept by the objects whose state a child's
// copy must leave alone: what such a copy holds (a transaction, a lock, ids
// waiting to be written) is its parent's, and only the parent uses or writes
// it. The test is a load and a compare.
class MakerProcess {
public:
    MakerProcess() noexcept : m_id(ThisProcess()) {}
    // Whether the caller runs in another process than the one that made the
    // object: a child's copy.
    bool Inherited() const { return ThisProcess() != m_id; }

private:
    const uint64_t m_id;
};

}  // namespace I2
