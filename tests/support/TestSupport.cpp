#include "support/TestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace I2::Test {

namespace {

pid_t MakeChild(ChildBy by) {
    switch (by) {
        case ChildBy::kFork:
            return ::fork();
        case ChildBy::kForkWithoutHandlers:
            return ::_Fork();
        case ChildBy::kRawClone:
            // No new stack: the child goes on on a copy of this one, as after fork().
            return pid_t(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
        case ChildBy::kRawCloneNewPid:
            return pid_t(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, 0));
    }
    return -1;
}

// The exit status of a child stopped by its alarm where the signal cannot
// stop it: the first process of a pid namespace ignores every signal it has
// no handler for.
constexpr int kAlarmExit = 128 + SIGALRM;

void AlarmStops() { _exit(kAlarmExit); }

void ArmAlarm(unsigned seconds) {
    if (::getpid() == 1) {
        struct sigaction action {};
        action.sa_handler = [](int) { AlarmStops(); };
        ::sigaction(SIGALRM, &action, nullptr);
    }
    ::alarm(seconds);
}

std::string ReadAll(int fd) {
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, size_t(n));
    return out;
}

std::string HowItEnded(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) == kAlarmExit) return "killed by signal " + std::to_string(SIGALRM);
    if (WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
    return "";
}

}  // namespace

std::string RunInChild(const std::function<std::string()>& body, ChildBy by, unsigned alarmSeconds) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "no pipe";
    const pid_t pid = MakeChild(by);
    if (pid < 0) return "no child";
    if (pid == 0) {
        ::close(pipeFds[0]);
        ArmAlarm(alarmSeconds);
        const std::string out = body();
        const ssize_t n = ::write(pipeFds[1], out.data(), out.size());
        _exit(n == ssize_t(out.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string out = ReadAll(pipeFds[0]);
    ::close(pipeFds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return out + "lost the child";
    return out + HowItEnded(status);
}

bool RunAsPidOne(const std::function<std::string()>& body, std::string& out, std::string& refused) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        refused = "no pipe";
        return false;
    }
    // The new namespace is made in a child of the test, whose next child is
    // its first process; the test's own later children stay in its own.
    const pid_t outer = ::fork();
    if (outer < 0) {
        refused = "no child";
        return false;
    }
    if (outer == 0) {
        ::close(pipeFds[0]);
        auto say = [&](const std::string& text) { (void)!::write(pipeFds[1], text.data(), text.size()); };
        ::alarm(90);
        // As root where allowed; otherwise in a user namespace of its own,
        // where the process holds the right to make the pid namespace.
        if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
            say(std::string("refused: unshare: ") + strerror(errno));
            _exit(2);
        }
        const pid_t host = ::fork();
        if (host == 0) {
            ArmAlarm(60);
            say(body());
            _exit(0);
        }
        if (host < 0) _exit(3);
        int status = 0;
        if (::waitpid(host, &status, 0) != host) _exit(4);
        say(HowItEnded(status));
        _exit(0);
    }
    ::close(pipeFds[1]);
    out = ReadAll(pipeFds[0]);
    ::close(pipeFds[0]);
    int status = 0;
    (void)::waitpid(outer, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        refused = out;
        out.clear();
        return false;
    }
    out += HowItEnded(status);
    return true;
}

bool WithDescriptorBudget(int extra, const std::function<void()>& body) {
    struct rlimit saved {};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
    // The next descriptor the process gets is the lowest one not in use.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) return false;
    ::close(lowest);
    struct rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowest + extra);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return false;
    body();
    return ::setrlimit(RLIMIT_NOFILE, &saved) == 0;
}

std::vector<std::string> OpenDescriptorTargets() {
    std::vector<std::string> targets;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec) targets.push_back(target.string());
    }
    return targets;
}

std::vector<std::string> RemovedFilesHeldOpen(const std::string& directory) {
    const std::string below = directory + "/";
    const std::string removed = " (deleted)";
    std::vector<std::string> held;
    for (const std::string& target : OpenDescriptorTargets()) {
        if (target.compare(0, below.size(), below) == 0 && target.size() > removed.size() &&
            target.compare(target.size() - removed.size(), removed.size(), removed) == 0) {
            held.push_back(target);
        }
    }
    return held;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "i2test.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

}  // namespace I2::Test
