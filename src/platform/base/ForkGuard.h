#pragma once
// Settings the host makes and a child keeps (configuration values, the
// client it works for, the index temporary directory it named) reach a child
// whole: fork() holds the lock of each such setting while it copies the
// parent's memory, so that no thread of the parent is in the middle of
// changing one there. pthread_atfork's handlers take the locks, so this
// holds for a child made by fork(); one made by _Fork() or by the clone
// system call runs no handler, and while its parent has other threads it may
// make only async-signal-safe calls until it execs (as POSIX says).
//
// Such a lock is a leaf: nothing else (no other lock, no log line, nothing
// that waits on another thread) is taken while it is held, so that fork()
// never waits on a thread that waits on the forking one. Several are taken
// one after another, in the order they were registered. In the child, each
// is a lock of its own, fresh (Mutex.h); the copy of the parent's, still
// held there, is never used.
#include "platform/base/Mutex.h"

namespace I2 {

// Registers a setting's lock; from the initialiser of a namespace-scope
// object, before any thread of the library runs. True once registered.
bool HoldAcrossFork(ProcessMutex& lock);
bool HoldAcrossFork(ProcessSharedMutex& lock);

}  // namespace I2
