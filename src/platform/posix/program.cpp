// Other programs on Linux and other POSIX systems: the search along PATH and the hidden child.

#include "platform/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/posix/support.h"

extern char** environ;

namespace tarn::platform {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string openvpnFileName() {
    return "openvpn";
}

std::vector<std::string> openvpnExtraDirs() {
    return {"/usr/sbin", "/usr/local/sbin"};
}

std::string searchPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string();
    // Only absolute folders count: an empty or relative entry would start a program from
    // whatever the current folder is.
    const std::string path = envOr("PATH");
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        const std::string candidate = dir + "/" + name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::string();
}

struct Child {
    pid_t pid = -1;
    int outFd = -1;
    std::mutex mu;  // guards reaped, so that a kill never reaches a reused process id
    bool reaped = false;

    ~Child() {
        if (outFd >= 0) ::close(outFd);
    }
};

namespace {

// PR_SET_PDEATHSIG ties a child to the thread that forked it, not to this process: the signal
// comes when that thread ends. A Connect made from a short-lived thread (a request of the
// browser interface) would lose its OpenVPN the moment that thread finished. Hidden children
// are therefore forked by this one thread, which does nothing else and lives as long as the
// process; when the process ends, by any means, the thread ends with it and the kernel kills
// the children. The thread keeps every signal blocked, so no handler of this process runs in
// a new child before the child has put the dispositions back to their defaults.
class ForkThread {
  public:
    static ForkThread& get() {
        // Never destroyed: the thread must outlive every child, up to the process's own end.
        static ForkThread* const t = new ForkThread;
        return *t;
    }

    // Runs `job` on the forking thread and returns when it is done.
    void run(const std::function<void()>& job) {
        std::lock_guard one(callMu_);
        std::unique_lock lock(mu_);
        job_ = &job;
        finished_ = false;
        cv_.notify_all();
        cv_.wait(lock, [this] { return finished_; });
    }

  private:
    ForkThread() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return job_ != nullptr; });
            (*job_)();
            job_ = nullptr;
            finished_ = true;
            cv_.notify_all();
        }
    }

    std::mutex callMu_;  // one job at a time
    std::mutex mu_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    bool finished_ = false;
};

// Marks every descriptor above the standard three close-on-exec, in a new child before exec.
// Libraries open descriptors without that mark (the local web server's sockets, for one); a
// child that kept the web server's connections would hold them open after this process closed
// them, and a browser would go on sending its requests into them with nobody reading.
// Async-signal-safe; the report pipe stays usable until the exec.
void keepOnlyStandardDescriptors() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11 have no CLOSE_RANGE_CLOEXEC; each descriptor is marked in turn.
    rlimit lim{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                           ? lim.rlim_cur
                           : 65536;
    for (rlim_t fd = 3; fd < top; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

// Ends a new child that could not become the program, with the error number for the parent.
[[noreturn]] void childFailed(int report) {
    const int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report, &e, sizeof e);
    ::_exit(127);
}

// What a new child does between fork and exec; only async-signal-safe calls, since the other
// threads of this process may have held any lock at the moment of the fork. On failure the
// error number goes to `report` and the child ends.
[[noreturn]] void becomeHiddenChild(pid_t parent, int in, int out, int report, const char* path,
                                    char* const* argv) {
    // A session of its own: the terminal's interrupt and hang-up reach the process group in its
    // foreground, and the child is no longer in it. This program alone decides how the child
    // stops.
    if (::setsid() < 0) childFailed(report);
#ifdef __linux__
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFailed(report);
    // The parent may have died before the setting took effect; the child then already belongs
    // to another process and would never get the signal.
    if (::getppid() != parent) ::_exit(127);
#else
    (void)parent;
#endif
    // Moved above the standard descriptors first, so that no dup2 overwrites a source that a
    // later one still needs (this process may have started with 0, 1 or 2 closed).
    const int in2 = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
    const int out2 = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    if (in2 < 0 || out2 < 0) childFailed(report);
    if (::dup2(in2, 0) < 0 || ::dup2(out2, 1) < 0 || ::dup2(out2, 2) < 0) childFailed(report);
    keepOnlyStandardDescriptors();
    // Default dispositions for every signal. Ignoring a signal first discards one that is
    // pending, such as a Ctrl+C that came before the new session.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &ign, nullptr);
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, environ);
    childFailed(report);
}

}  // namespace

Result<std::shared_ptr<Child>> startHidden(const std::string& path,
                                           const std::vector<std::string>& args) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> argvStrings;
    const std::vector<char*> argv = execArgs(path, args, argvStrings);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(sysError("pipe", "", errno));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return err(sysError("pipe", "", e));
    }
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        const int e = errno;
        for (int fd : {fds[0], fds[1], report[0], report[1]}) ::close(fd);
        return err(sysError("open", "/dev/null", e));
    }

    pid_t pid = -1;
    int startErr = 0;
    ForkThread::get().run([&] {
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0)
            becomeHiddenChild(parent, devnull, fds[1], report[1], path.c_str(), argv.data());
        if (pid < 0) {
            startErr = errno;
            return;
        }
        ::close(report[1]);
        report[1] = -1;
        // The report pipe closes at a successful exec; otherwise it brings the error number.
        ssize_t n;
        do {
            n = ::read(report[0], &startErr, sizeof startErr);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof startErr)) startErr = 0;
    });
    ::close(devnull);
    ::close(fds[1]);
    ::close(report[0]);
    if (report[1] >= 0) ::close(report[1]);
    if (pid > 0 && startErr != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (pid < 0 || startErr != 0) {
        ::close(fds[0]);
        return err(sysError("fork/exec", path, startErr));
    }
    auto child = std::make_shared<Child>();
    child->pid = pid;
    child->outFd = fds[0];
    return child;
}

long childPid(const Child& c) {
    return static_cast<long>(c.pid);
}

Result<std::size_t> readChildOutput(Child& c, char* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(c.outFd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return err(sysError("read", "", errno));
    }
}

Result<long long> waitChild(Child& c) {
    // Wait without reaping first, so that killChild can still tell the process apart from a
    // new one that might get the same id once it is reaped.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return err(sysError("wait", "", errno));
    }
    int status = 0;
    {
        std::lock_guard lock(c.mu);
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        c.reaped = true;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        std::string name = ::strsignal(WTERMSIG(status));
        if (!name.empty())
            name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        return err("signal: " + name);
    }
    return err("exit status unknown");
}

void killChild(Child& c) {
    std::lock_guard lock(c.mu);
    if (!c.reaped && c.pid > 0) ::kill(c.pid, SIGKILL);
}

}  // namespace tarn::platform
