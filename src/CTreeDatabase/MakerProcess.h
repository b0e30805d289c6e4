#pragma once
// The process that made an object, kept by the objects whose close, flush or
// destruction writes what they hold: the accelerators' write caches, the
// directory trees, the extent bitmaps, the ".dirty" marker, the id lists.
//
// A forked child inherits such objects as copies of memory. What a copy holds
// to write is its parent's, and the parent writes it; written from the child
// as well, it would land twice, or beside the parent's own writes. So each of
// those writes begins with `if (m_maker.Inherited())`: in a child it writes
// nothing and succeeds, since the child added nothing of its own there. An
// object the child makes itself is its own and writes as usual.
//
// The test is a load and a compare (ThisProcess), and sits only where a write
// is about to happen, never on a path that only adds or searches.
#include <sys/types.h>

#include "platform/base/ThisProcess.h"

namespace I2 {

class MakerProcess {
public:
    // Whether the caller runs in another process than the one that made the
    // object: a forked child's copy.
    bool Inherited() const { return ThisProcess() != m_pid; }

private:
    const pid_t m_pid = ThisProcess();
};

}  // namespace I2
