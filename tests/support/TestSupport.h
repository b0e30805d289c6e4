#pragma once
// Helpers shared by the unit tests.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace I2::Test {

// How a child process is made: by fork(), which runs the handlers that
// pthread_atfork registered; by _Fork(), which runs none (as a child made in
// a signal handler); or by the clone system call itself, with nothing of the
// C library's run in the child, in the caller's pid namespace or in a new
// one (where the child is pid 1; the caller needs the right to make one, as
// RunAsPidOne's body has).
enum class ChildBy { kFork, kForkWithoutHandlers, kRawClone, kRawCloneNewPid };

// The ways a child is made in the caller's pid namespace, named for traces.
struct NamedChildBy {
    const char* name;
    ChildBy by;
};
inline constexpr NamedChildBy kEveryChildBy[] = {
    {"fork()", ChildBy::kFork},
    {"_Fork()", ChildBy::kForkWithoutHandlers},
    {"the clone system call", ChildBy::kRawClone},
};

// Runs `body` in a child (stopped after `alarmSeconds`) and returns what it
// returned; a child that did not end normally adds "killed by signal N" or
// "exit N". A test that calls it is one that starts processes (see the
// labels in CMakeLists.txt).
std::string RunInChild(const std::function<std::string()>& body, ChildBy by = ChildBy::kFork,
                       unsigned alarmSeconds = 60);

// Runs `body` in a process that is pid 1 of a new pid namespace, as a
// container's first process is (stopped after 60 s), and returns what it
// returned. Where the system refuses a new pid namespace (and a user
// namespace to make it in), returns false with the reason in `refused`.
bool RunAsPidOne(const std::function<std::string()>& body, std::string& out, std::string& refused);

// Waits for `done` to hold, at most `limit`: a window held open for other
// threads (or a test hook's wait), never the synchronisation a result
// depends on. False when the limit passed.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs `body` with the process's descriptor limit (RLIMIT_NOFILE) `extra`
// above the lowest descriptor not in use, so that it can open at most that
// many more (fewer where higher ones are taken), and puts the limit back
// after. False, without running it, when the limit cannot be set.
bool WithDescriptorBudget(int extra, const std::function<void()>& body);
// What this process's open descriptors refer to, as /proc/self/fd names
// it; a file removed while open ends in " (deleted)".
std::vector<std::string> OpenDescriptorTargets();
// The targets of those descriptors that hold a file removed from below
// `directory` (a removed file keeps its last name, below its directories'
// present names): its disk space is not given back while one is open.
std::vector<std::string> RemovedFilesHeldOpen(const std::string& directory);

// A fresh private directory under the system temporary directory, removed
// with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace I2::Test
