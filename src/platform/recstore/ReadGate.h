#pragma once
// The read gate of one environment: which threads of this process are inside
// a read of its map, so that a re-map (which moves the map) runs while none
// is, and without a lock that every read would take.
//
// Each handle has a slot of its own, on a cache line of its own, which its
// reads set on entry and clear on leaving: reads of different threads touch
// no common line. The writer, to re-map, raises `m_paused` and waits until
// every slot is clear; a read that enters meanwhile sees the flag, clears its
// slot and waits for the flag to fall. Both sides write, then read, with
// sequential consistency, so one of them always sees the other: the writer
// raises the flag, then reads the list and each slot; a reader publishes
// its slot in the list (a new one) and sets it, then reads the flag. In the
// single order of those operations, a reader that missed the flag published
// and set its slot before the writer read the list and the slot.
//
// Slots live in a list that only grows while the environment lives; a handle
// claims one when it first reads and gives it back when it closes. A handle
// is used by one thread at a time, so a slot is never entered twice at once.
//
// Kept snapshots. A handle may keep its read transaction between two reads
// (Hold), so that the next read costs nothing when no commit came between;
// but a snapshot kept by a handle that then stays idle would keep every page
// freed after it from reuse, and the file would grow. So the writer lets go
// of the snapshots that idle handles keep (LetGoOfIdle: it resets their
// transactions itself), and a handle takes its snapshot back at its next
// read (Unhold), learning whether the writer let go of it meanwhile. The
// slot's `hold` passes the transaction between them:
//   kNone -> kHolding        the handle, once its read ended (Hold)
//   kHolding -> kNone        the handle, at its next read (Unhold)
//   kHolding -> kLetting     the writer, which then resets the transaction
//   kLetting -> kLetGo       the writer, once done
//   kLetGo -> kNone          the handle, at its next read (Unhold)
// Whoever moves it out of kHolding owns the transaction; the handle never
// touches it in kLetting.
//
// Lock order: a thread inside a read of an environment never begins a write
// on it (a write may re-map, and would wait for that very read); the re-map
// runs under the environment's writeMutex.
//
// Readers and the writer are kept apart by LMDB's reader table, which
// ThreadSanitizer cannot see (LMDB is not built for it): the gate tells it
// instead (Published, Observed) that every read that ended happens before
// the next write transaction, and every commit before the reads of the
// snapshots after it. That covers the store's own reads of the map. Which
// page a write reuses is decided inside LMDB, after any point the gate could
// say so, so a writer's copy into a reused page and an old reader's
// comparison on it would still be reported: the map itself is left
// unwatched (Unwatched), and nothing else. The buffers the store hands to
// LMDB stay watched, among them those of other threads' writes that a
// group's leader puts (LmdbEnv::Write).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/base/ThisProcess.h"
#include "platform/base/ThreadAnnotations.h"

// Every read passes the gate twice: what it does there is inline.
#if defined(__SANITIZE_THREAD__)
#define I2_READ_GATE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define I2_READ_GATE_TSAN 1
#endif
#endif
#ifdef I2_READ_GATE_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace I2::RecStore {

struct alignas(64) ReadSlot {
    enum : uint32_t { kNone, kHolding, kLetting, kLetGo };
    std::atomic<bool> inside{false};
    std::atomic<bool> taken{false};
    std::atomic<uint32_t> hold{kNone};
    void* held = nullptr;  // the kept transaction; passed on through `hold`
    // The next slot of the list; fixed before the slot is published.
    ReadSlot* next = nullptr;
};

class CAPABILITY("read gate") ReadGate {
public:
    ReadGate() = default;
    ~ReadGate();
    ReadGate(const ReadGate&) = delete;
    ReadGate& operator=(const ReadGate&) = delete;

    // A free slot, kept until Give.
    ReadSlot& Claim();
    void Give(ReadSlot& slot);

    // Waits while a re-map runs.
    void Enter(ReadSlot& slot) ACQUIRE_SHARED() {
        slot.inside.store(true, std::memory_order_seq_cst);
        if (m_paused.load(std::memory_order_seq_cst)) WaitForRemap(slot);
        Observed();
    }
    void Leave(ReadSlot& slot) RELEASE_SHARED() {
        Published();
        slot.inside.store(false, std::memory_order_release);
    }

    // Around a re-map, under the environment's writeMutex: no read runs
    // between the two.
    void Pause();
    void Resume();

    // Keeps `txn` (a read transaction) between reads, outside a read.
    void Hold(ReadSlot& slot, void* txn) {
        slot.held = txn;
        slot.hold.store(ReadSlot::kHolding, std::memory_order_release);
    }
    // At the next read or close of a handle that called Hold: true while its
    // transaction is as it left it; false when the writer reset it.
    bool Unhold(ReadSlot& slot) {
        uint32_t state = ReadSlot::kHolding;
        if (slot.hold.compare_exchange_strong(state, ReadSlot::kNone, std::memory_order_acquire)) return true;
        WaitForLetGo(slot);
        return false;
    }
    // Resets, through `reset`, the transactions that idle handles keep.
    // From any thread.
    void LetGoOfIdle(void (*reset)(void* txn));

    // For ThreadSanitizer only (nothing elsewhere): what LMDB's reader
    // table orders. The writer calls Observed before a transaction's body
    // and Published after its commit; a read calls Observed once it has its
    // snapshot, and Published when it leaves (Leave).
    void Published() {
#ifdef I2_READ_GATE_TSAN
        __tsan_release(this);
#endif
    }
    void Observed() {
#ifdef I2_READ_GATE_TSAN
        __tsan_acquire(this);
#endif
    }
    // For ThreadSanitizer only (nothing elsewhere): races on the `length`
    // bytes of a map of LMDB from `base` are not reported. Called whenever a
    // map is made or moves, before anything writes into it. The tool keeps
    // such a range until the process ends, even once LMDB has unmapped it,
    // so what is mapped there later (a thread's stack) goes unwatched too:
    // only the part of a map inside its file is given, all that LMDB
    // touches. Where the map's address is not known (null), the mapping of
    // the file `fd` is found in /proc/self/maps.
    static void Unwatched(const void* base, size_t length, int fd);

private:
    // Enter's wait: clears the slot until the re-map is over, then sets it.
    void WaitForRemap(ReadSlot& slot);
    // Unhold's wait while the writer resets the transaction.
    void WaitForLetGo(ReadSlot& slot);

    std::atomic<ReadSlot*> m_slots{nullptr};
    std::atomic<bool> m_paused{false};
    // The process whose threads move the gate on: a forked child's copy may
    // stay paused for ever (the re-mapping thread was the parent's).
    const MakerProcess m_maker;
};

// Inside a read through a handle's slot, until the scope ends or Release.
class SCOPED_CAPABILITY ReadScope {
public:
    ReadScope(ReadGate& gate, ReadSlot& slot) ACQUIRE_SHARED(gate) : m_gate(gate), m_slot(slot) { gate.Enter(slot); }
    ~ReadScope() RELEASE() {
        if (m_held) m_gate.Leave(m_slot);
    }
    void Release() RELEASE() {
        m_gate.Leave(m_slot);
        m_held = false;
    }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

private:
    ReadGate& m_gate;
    ReadSlot& m_slot;
    bool m_held = true;
};

// Inside a read through a slot of its own, where no handle lends one.
class SCOPED_CAPABILITY OneOffRead {
public:
    explicit OneOffRead(ReadGate& gate) ACQUIRE_SHARED(gate) : m_gate(gate), m_slot(gate.Claim()) { gate.Enter(m_slot); }
    ~OneOffRead() RELEASE() {
        m_gate.Leave(m_slot);
        m_gate.Give(m_slot);
    }
    OneOffRead(const OneOffRead&) = delete;
    OneOffRead& operator=(const OneOffRead&) = delete;

private:
    ReadGate& m_gate;
    ReadSlot& m_slot;
};

}  // namespace I2::RecStore
