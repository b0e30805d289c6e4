/*
 * Implements the out-of-line parts of the read gate: claiming and giving back slots, a reader's
 * wait during a re-map, a handle's wait while the writer resets its kept transaction, the writer's
 * pause and resume, and a ThreadSanitizer hook. Slots come from a list that grows at its head
 * through `next`, so readers and the writer walk it without a lock. Pause must come before a
 * re-map and Resume after it, both under the environment's writeMutex.
 */
#include "platform/recstore/ReadGate.h"

#include <chrono>
#include <thread>

#include "platform/base/CpuRelax.h"

#ifdef I2_READ_GATE_TSAN
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>

extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* mem, size_t size,
                                        const char* description);
#endif

namespace I2::RecStore {

void ReadGate::Unwatched(const void* base, size_t length, int fd) {
#ifdef I2_READ_GATE_TSAN
    if (base != nullptr) {
        AnnotateBenignRaceSized(__FILE__, __LINE__, base, length, "LMDB map");
        return;
    }
    // LMDB maps its file whole, from its first byte: the mapping of offset 0.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        uintptr_t start = 0, end = 0;
        unsigned long long offset = 0, inode = 0;
        unsigned devMajor = 0, devMinor = 0;
        // %*s skips the permissions field. All six fields must parse, and only a mapping at file
        // offset 0 on the same device and inode as `fd` is taken.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %*s %llx %x:%x %llu", &start, &end, &offset, &devMajor,
                        &devMinor, &inode) == 6 &&
            offset == 0 && devMajor == major(st.st_dev) && devMinor == minor(st.st_dev) && inode == st.st_ino) {
            // The length is clipped to the mapping's span, so no range runs past what is mapped
            // there.
            AnnotateBenignRaceSized(__FILE__, __LINE__, reinterpret_cast<const void*>(start),
                                    std::min(length, size_t(end - start)), "LMDB map");
        }
    }
#else
    (void)base;
    (void)length;
    (void)fd;
#endif
}

ReadGate::~ReadGate() {
    // Slots are freed only here, which is what lets Claim, LetGoOfIdle and Pause walk the list
    // unguarded.
    ReadSlot* slot = m_slots.load(std::memory_order_acquire);
    while (slot != nullptr) {
        ReadSlot* next = slot->next;
        delete slot;
        slot = next;
    }
}

ReadSlot& ReadGate::Claim() {
    for (ReadSlot* slot = m_slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        bool free = false;
        // The relaxed load skips taken slots without writing to their line. The acquire CAS lets
        // one claimer win and see what Give released.
        if (!slot->taken.load(std::memory_order_relaxed) &&
            slot->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
            return *slot;
        }
    }
    // A new slot is marked taken before it is published, so no other claimer can take it. The
    // seq_cst push is the publication the writer's list read is ordered against.
    auto* slot = new ReadSlot();
    slot->taken.store(true, std::memory_order_relaxed);
    ReadSlot* head = m_slots.load(std::memory_order_relaxed);
    do {
        slot->next = head;
    } while (!m_slots.compare_exchange_weak(head, slot, std::memory_order_seq_cst, std::memory_order_relaxed));
    return *slot;
}

void ReadGate::Give(ReadSlot& slot) {
    // Clears the slot before `taken` is released, so the next claimer finds it reset.
    slot.inside.store(false, std::memory_order_release);
    slot.hold.store(ReadSlot::kNone, std::memory_order_relaxed);
    slot.held = nullptr;
    slot.taken.store(false, std::memory_order_release);
}

void ReadGate::WaitForRemap(ReadSlot& slot) {
    // A forked child never reads its parent's map (KeptRead::Begin refuses
    // it), so it need not wait for a re-map that nobody will end.
    if (m_maker.Inherited()) return;
    // Re-checked with seq_cst after setting `inside`: a new Pause may raise the flag between the
    // wait returning and the slot being set.
    do {
        slot.inside.store(false, std::memory_order_seq_cst);
        m_paused.wait(true, std::memory_order_acquire);
        slot.inside.store(true, std::memory_order_seq_cst);
    } while (m_paused.load(std::memory_order_seq_cst));
}

void ReadGate::WaitForLetGo(ReadSlot& slot) {
    // The writer is letting go of it: a reset takes a moment.
    for (unsigned round = 0; slot.hold.load(std::memory_order_acquire) != ReadSlot::kLetGo; ++round) SpinWait(round);
    slot.hold.store(ReadSlot::kNone, std::memory_order_relaxed);
}

void ReadGate::LetGoOfIdle(void (*reset)(void* txn)) {
    for (ReadSlot* slot = m_slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        uint32_t state = ReadSlot::kHolding;
        // The CAS makes the writer the owner against a concurrent Unhold. kLetGo is stored with
        // release after the reset, so WaitForLetGo's acquire sees it.
        if (slot->hold.load(std::memory_order_relaxed) != state ||
            !slot->hold.compare_exchange_strong(state, ReadSlot::kLetting, std::memory_order_acquire)) {
            continue;
        }
        reset(slot->held);
        slot->hold.store(ReadSlot::kLetGo, std::memory_order_release);
    }
}

void ReadGate::Pause() {
    m_paused.store(true, std::memory_order_seq_cst);
    for (ReadSlot* slot = m_slots.load(std::memory_order_seq_cst); slot != nullptr; slot = slot->next) {
        // A read takes microseconds; one whose thread was preempted may take
        // a time slice.
        for (unsigned round = 0; slot->inside.load(std::memory_order_seq_cst); ++round) {
            // The first 64 rounds yield, then each waits 100 microseconds.
            if (round < 64) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }
}

void ReadGate::Resume() {
    m_paused.store(false, std::memory_order_seq_cst);
    // Wakes every reader parked in WaitForRemap.
    m_paused.notify_all();
}

}  // namespace I2::RecStore
