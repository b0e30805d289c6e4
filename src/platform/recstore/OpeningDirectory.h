#pragma once
// Where a writable table file's reader table lives: LMDB's lock file, kept
// outside the table's directory and nameless once the file is open.
//
// LMDB names its lock file after the path it is given. A writable open gives
// it a link to the data file in an opening directory of its own, made in
// shared memory (/dev/shm; /tmp where there is none, or it is full), so LMDB
// creates its lock file beside the link; both names, and the directory, are
// removed as soon as LMDB has opened them, and LMDB goes on through its own
// descriptors. Nothing but the table's own files ever appears in its
// directory, and no lock file outlives the processes that use it.
//
// The directory, "i2index-opening.<pid>.XXXXXX" (0700), holds
//   table-lock   LMDB's lock file, made first, with every block of its
//                kLockFileBytes reserved before LMDB maps it: LMDB writes its
//                reader slots through the map, and a block missing on a full
//                memory file system would be a SIGBUS in whichever thread
//                first touched it;
//   table        a link to the data file through the opener's descriptor of
//                it (/proc/self/fd/N), so that LMDB opens the very file the
//                store's flock is on.
//
// The opener holds a shared flock on table-lock from before anything else is
// in the directory until every name in it is gone. A process killed inside an
// open leaves its directory behind, unlocked, and the lock file there holds
// memory: a sweep removes a directory only while it holds an exclusive flock
// on its lock file (LMDB's own locks on that file are fcntl locks, which
// flock locks do not meet), so it never removes one in use. The pid in the
// name is only for whoever looks: a process in another pid namespace sharing
// the root has another id here, or none, and a dead process's id may have
// gone to another. A sweep opens nothing but a regular file as the lock
// (what it finds there may be anything a process of the same user put
// there, a FIFO among them, and the sweep runs under the registry's lock)
// and leaves a directory holding anything else alone. A directory with no
// lock file is one whose opener was killed before it made one, or is about
// to make it: removed, only while empty, once kBareSeconds old.
//
// The directories of the store's earlier form ("i2index-open.<pid>.XXXXXX")
// hold no such lock, and the processes that make them sweep by process id:
// each form is swept only by the processes that make it, so that neither
// takes the other's live directory for a dead one.
#include <cstddef>
#include <string>

#include "platform/base/ThisProcess.h"

namespace I2::RecStore {

// Reader slots of a writable environment: one per table object reading it
// (each keeps its transaction, and so its slot, until it closes) and one per
// one-off read. The lock file is sized for all of them, but a slot takes
// memory only once used.
inline constexpr unsigned kMaxReaders = 4096;
// The size LMDB gives its lock file for kMaxReaders slots (LMDB 0.9, 64-bit,
// POSIX mutexes): a header of three cache lines whose last is the first
// slot, then a cache line for each other slot. LMDB takes a lock file of that
// size as it is; one of another size it would size itself, so the size is
// checked once it is open (LockFileReserved).
inline constexpr size_t kLockFileBytes = 192 + (kMaxReaders - 1) * 64;

// Where opening directories are made, in this order.
inline constexpr const char* kOpeningRoots[] = {"/dev/shm", "/tmp"};

// The names of one writable open, and the descriptor that holds the lock
// which tells a sweep they are in use. Gone with the object.
class OpeningDirectory {
public:
    OpeningDirectory() = default;
    OpeningDirectory(const OpeningDirectory&) = delete;
    OpeningDirectory& operator=(const OpeningDirectory&) = delete;
    ~OpeningDirectory() { Remove(); }

    // Makes the directory in `root`, locked, with the lock file reserved and
    // the link to the file open as `fd`: 0, or the errno that stopped it
    // (nothing is left then).
    int Make(const char* root, int fd);
    // The name LMDB is to open.
    std::string LinkPath() const;
    // Removes the names, then lets go of the lock.
    void Remove();

private:
    int TryMake(const char* root, int fd);

    // A child's copy leaves the names and the lock to the parent, whose open
    // they serve.
    const MakerProcess m_maker;
    std::string m_path;
    int m_lockFd = -1;
};

// Whether LMDB's lock file, open as `lockFd`, is the one reserved for it,
// whole; also where LMDB's layout is not known (-1: it was reserved, and
// cannot be checked).
bool LockFileReserved(int lockFd);

// Removes the opening directories in `root` (of this user) that no opener
// holds. Never blocks on what it finds.
void SweepOpeningDirectories(const char* root);
// Sweeps every root at a process's first writable open, and again every ten
// minutes in one that keeps opening files.
void SweepOpeningDirectoriesWhenDue();

}  // namespace I2::RecStore
