#pragma once
// State of the process's own, which a child process starts afresh.
//
// A child made while other threads of its parent were busy has only the
// thread that made it. Its copy of the parent's memory holds whatever those
// threads were in the middle of: a lock one of them held stays held for ever
// (no thread of the child will release it), and a tree or list one of them
// was changing may be torn. State that belongs to a process (a registry of
// the files it has open, its temporary directory, a lock over such things)
// is therefore held in a ProcessLocal: the first use in a child makes a new
// value, as T's default constructor makes it, and the copy of the parent's
// is left as it was, neither walked, locked nor freed (it stays reachable
// from the new one, and the child's exit reclaims it). This holds however
// the child was made (ThisProcess.h).
//
// A setting the host made, which a child keeps, is not such state: it is
// guarded by a lock that fork() holds around the copy instead (ForkGuard.h).
//
// Constant-initialised and never destroyed, so that it can be used from
// static destructors and by objects that close during exit.
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include "platform/base/ThisProcess.h"

namespace I2 {

// Leaves a child's copy of `member` as it is, neither walked nor freed, and
// puts a new, empty one in its place, which the owner's destructor then
// destroys. For the destructor of a child's copy of an object that threads
// of the parent share (a cache, a registry): one of them may have been in
// the middle of changing the member (a tree, a list) at the fork, or held
// the lock that guards it. The child's exit reclaims the memory.
template <typename T>
void Abandon(T& member) {
    ::new (static_cast<void*>(std::addressof(member))) T();
}

// Base of an object that its owners make with `new` and share between
// threads (a cache): `delete` destroys and frees one of this process, and
// leaves a child's copy whole, running no destructor, neither its own nor a
// member's, so that nothing of it is locked, walked or freed, for the reasons
// Abandon gives. The allocation is the global one, declared here as the pair
// of the plain delete that frees it when a constructor throws (the destroying
// delete, having no object then, cannot).
class KeptByMaker {
public:
    KeptByMaker(const KeptByMaker&) = delete;
    KeptByMaker& operator=(const KeptByMaker&) = delete;

    static void* operator new(std::size_t size) { return ::operator new(size); }
    static void operator delete(void* memory) { ::operator delete(memory); }
    void operator delete(KeptByMaker* object, std::destroying_delete_t) {
        if (object->m_maker.Inherited()) return;
        // The allocation began at the most derived object, whose address a
        // base need not share.
        void* whole = dynamic_cast<void*>(object);
        object->~KeptByMaker();
        ::operator delete(whole);
    }

    // Whether this is a child's copy of an object its parent made.
    bool Inherited() const { return m_maker.Inherited(); }

protected:
    KeptByMaker() = default;
    virtual ~KeptByMaker() = default;

    const MakerProcess m_maker;
};

template <typename T>
class ProcessLocal {
public:
    constexpr ProcessLocal() = default;
    ProcessLocal(const ProcessLocal&) = delete;
    ProcessLocal& operator=(const ProcessLocal&) = delete;

    // This process's value, made at the first call in it.
    T& Get() {
        Slot* slot = m_slot.load(std::memory_order_acquire);
        if (slot != nullptr && !slot->maker.Inherited()) [[likely]] {
            return slot->value;
        }
        return Make(slot);
    }

private:
    struct Slot {
        explicit Slot(Slot* before) : inherited(before) {}
        MakerProcess maker;
        T value{};
        Slot* inherited;  // the copy of the parent's, kept reachable, unused
    };

    T& Make(Slot* seen) {
        Slot* fresh = new Slot(seen);
        for (;;) {
            if (m_slot.compare_exchange_weak(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
                return fresh->value;
            }
            // Another thread of this process made it first.
            if (seen != nullptr && !seen->maker.Inherited()) {
                delete fresh;
                return seen->value;
            }
            fresh->inherited = seen;
        }
    }

    std::atomic<Slot*> m_slot{nullptr};
};

}  // namespace I2
