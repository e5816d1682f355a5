// The platform layer on Linux and other POSIX systems.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace tarn::platform {

namespace fs = std::filesystem;

namespace {

// An error named after the failing call and its subject, with the system's own text.
Error sysError(const std::string& call, const std::string& subject, int errnum) {
    std::string msg = call;
    if (!subject.empty()) msg += " " + subject;
    msg += ": ";
    msg += std::strerror(errnum);
    return makeError(std::move(msg));
}

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool writeAll(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// The program and its arguments as the null-terminated list that exec takes; `storage` keeps
// the texts.
std::vector<char*> execArgs(const std::string& path, const std::vector<std::string>& args,
                            std::vector<std::string>& storage) {
    storage.clear();
    storage.push_back(path);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Spawns a program with the given descriptors for standard input, output and error (-1 keeps
// the parent's). posix_spawn is safe in a threaded process, unlike fork followed by work.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, bool usePath,
                    int in, int out, int errFd) {
    std::vector<std::string> argvStrings;
    const std::vector<char*> argv = execArgs(path, args, argvStrings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    // The child gets the standard descriptors and nothing else, whoever opened the rest and
    // however: a listening socket or a browser's connection left open in a helper would outlive
    // this process's own close.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling, whatever this process installed.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = usePath
                       ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
                       : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return err(sysError("fork/exec", path, rc));
    return pid;
}

// Reaps a detached helper program in the background so that it leaves no zombie.
void reapLater(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

void processStartup() {
    ::signal(SIGPIPE, SIG_IGN);
}

// --- Rights and relaunch ---------------------------------------------------------------

bool isUserAnAdmin() {
    return ::geteuid() == 0;
}

long raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    const rlim_t want = std::min<rlim_t>(lim.rlim_max, kDescriptorCeiling);
    if (lim.rlim_cur < want) {
        rlimit raised = lim;
        raised.rlim_cur = want;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<long>(lim.rlim_cur);
}

std::string executablePath() {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

bool relaunchElevated(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& dir) {
    (void)dir;  // pkexec starts the program in the caller's working folder.
    // pkexec asks through the desktop's authentication agent. Without a graphical session
    // there is nobody to ask, and the refusal would come only after this process had ended.
    if (envOr("DISPLAY").empty() && envOr("WAYLAND_DISPLAY").empty()) return false;
    const std::string pkexec = searchPath("pkexec");
    if (pkexec.empty() || exe.empty()) return false;
    std::vector<std::string> pkArgs{exe};
    pkArgs.insert(pkArgs.end(), args.begin(), args.end());
    auto pid = spawn(pkexec, pkArgs, false, -1, -1, -1);
    if (!pid) return false;
    reapLater(*pid);
    return true;
}

// --- Files and folders ------------------------------------------------------------------

std::tm localTime(std::time_t t, long& offsetSeconds) {
    std::tm tm{};
    localtime_r(&t, &tm);
    offsetSeconds = tm.tm_gmtoff;
    return tm;
}

std::string userConfigDir() {
    const std::string xdg = envOr("XDG_CONFIG_HOME");
    if (!xdg.empty()) return xdg.front() == '/' ? xdg : std::string();
    const std::string home = envOr("HOME");
    if (home.empty()) return std::string();
    return home + "/.config";
}

namespace {

// Creates `path` owner-only with its missing parents; what exists already is left alone.
Result<void> makeDirs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return err(sysError("mkdir", path, ENOTDIR));
    }
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && parent != fs::path(path)) TRY_VOID(makeDirs(parent.string()));
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return err(sysError("mkdir", path, errno));
    }
    return {};
}

}  // namespace

Result<void> makePrivateDir(const std::string& path) {
    if (path.empty()) return {};
    TRY_VOID(makeDirs(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(sysError("stat", path, errno));
    if (!S_ISDIR(st.st_mode)) return err(sysError("mkdir", path, ENOTDIR));
    // Another user could read the files kept here, or replace them with links of their own.
    if (st.st_uid != ::geteuid()) {
        return err("a pasta " + path + " pertence a outro usuário (uid " +
                   std::to_string(st.st_uid) + "); remova-a ou passe-a para o seu usuário");
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
        return err(sysError("chmod", path, errno));
    }
    return {};
}

namespace {

// The contents of the regular file `path`, at most `limit` bytes, once `accept` has passed what
// fstat tells of the opened file; nothing when no such file exists.
Result<std::optional<std::string>> readChecked(
    const std::string& path, std::size_t limit,
    const std::function<Result<void>(const struct stat&)>& accept) {
    // Without blocking, so that a pipe put in the file's place cannot hold up the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return err(path + " é um link, não um arquivo comum; não foi lido");
        return err(sysError("open", path, errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(sysError("fstat", path, errno));
    if (!S_ISREG(st.st_mode)) return err(path + " não é um arquivo comum; não foi lido");
    TRY_VOID(accept(st));
    const auto tooLarge = [&] {
        return err(path + " tem mais de " + std::to_string(limit) + " bytes; não foi lido");
    };
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return tooLarge();
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(sysError("read", path, errno));
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return tooLarge();
    }
    return std::optional<std::string>(std::move(out));
}

// Whether only root can change the entry that `st` describes.
Result<void> rootOnly(const struct stat& st, const std::string& path) {
    if (st.st_uid != 0) return err(path + " não pertence ao root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return err(path + " pode ser alterado por outros usuários além do root");
    }
    return {};
}

}  // namespace

Result<std::optional<std::string>> readRegularFile(const std::string& path, std::size_t limit) {
    return readChecked(path, limit, [](const struct stat&) { return Result<void>(); });
}

std::string presetFile() {
    return "/etc/tarnwick-vpn/preset.json";
}

Result<std::optional<std::string>> readAdminFile(const std::string& path, std::size_t limit) {
    return readChecked(path, limit, [&](const struct stat& file) -> Result<void> {
        // The folder counts as much as the file: whoever may write in it may put another file
        // in its place. It is looked at once the file is known to exist, so that a machine
        // without a preset says nothing.
        const fs::path parent = fs::path(path).parent_path();
        const std::string dir = parent.empty() ? std::string(".") : parent.string();
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) return err(sysError("lstat", dir, errno));
        if (S_ISLNK(st.st_mode)) return err("a pasta " + dir + " é um link");
        if (!S_ISDIR(st.st_mode)) return err(dir + " não é uma pasta");
        TRY_VOID(rootOnly(st, "a pasta " + dir));
        return rootOnly(file, path);
    });
}

Result<void> writePrivateFile(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return err(sysError("open", path, errno));
    const bool ok = writeAll(fd, data);
    const int writeErr = errno;
    if (::close(fd) != 0 && ok) return err(sysError("close", path, errno));
    if (!ok) return err(sysError("write", path, writeErr));
    return {};
}

Result<void> replaceFileAtomic(const std::string& path, std::string_view data) {
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string tmpl =
        (dir / ("." + target.filename().string() + ".tmp-" + ownerMark() + "-XXXXXX")).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return err(sysError("open", tmpl, errno));
    auto abandon = [&](const char* call, int errnum) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return err(sysError(call, tmpl, errnum));
    };
    if (!writeAll(fd, data)) return abandon("write", errno);
    if (::fsync(fd) != 0) return abandon("fsync", errno);
    if (::close(fd) != 0) {
        ::unlink(tmpl.c_str());
        return err(sysError("close", tmpl, errno));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmpl.c_str());
        return err(sysError("rename", path, e));
    }
    // Make the rename itself durable; a failure here loses nothing already visible.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::string tempDir() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    return ec ? std::string("/tmp") : base.string();
}

Result<std::string> makeTempDir(const std::string& prefix) {
    std::string tmpl = (fs::path(tempDir()) / (prefix + ownerMark() + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return err(sysError("mkdtemp", tmpl, errno));
    return tmpl;
}

std::vector<std::string> systemRootCertificates() {
    return {};
}

// --- What ended processes left behind ------------------------------------------------------

namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and
// parentheses and so ends at the last ")". Empty, with `errnum` set, when it cannot be read.
std::vector<std::string> procStatFields(long pid, int& errnum) {
    errnum = 0;
    const std::string file = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errnum = errno;
        return {};
    }
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    errnum = n < 0 ? errno : 0;
    ::close(fd);
    if (n <= 0) return {};
    const std::string text(buf, static_cast<std::size_t>(n));
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// The mark from the stat fields: the state is the first field after the name, the start time
// (clock ticks since boot) the twentieth.
std::string markFromStat(long pid, const std::vector<std::string>& f) {
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return {};
    return std::to_string(pid) + "-" + f[19];
}

}  // namespace

std::string ownerMark() {
    return processMark(static_cast<long>(::getpid()));
}

std::string processMark(long pid) {
    if (pid <= 0) return {};
    int errnum = 0;
    return markFromStat(pid, procStatFields(pid, errnum));
}

bool markRunning(std::string_view mark) {
    const auto dash = mark.find('-');
    if (dash == std::string_view::npos) return true;
    long pid = 0;
    for (char c : mark.substr(0, dash)) {
        if (c < '0' || c > '9' || pid > 100000000) return true;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0) return true;
    int errnum = 0;
    const auto fields = procStatFields(pid, errnum);
    if (fields.empty()) {
        const bool procWorks = ::access("/proc/self/stat", R_OK) == 0;
        if (procWorks && (errnum == ENOENT || errnum == ESRCH)) return false;
        // Without /proc the start time is unknown: whether some process has the id is all
        // that can be told, and such a process is given the benefit of the doubt.
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    }
    return markFromStat(pid, fields) == mark;
}

bool ownedByCurrentUser(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
    return st.st_uid == ::geteuid();
}

// --- Programs ---------------------------------------------------------------------------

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

namespace {

constexpr const char* kBrowserPage = "open.html";

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

Result<void> openBrowser(const std::string& url, const std::string& privateDir) {
    // Every local user can read a process's arguments here, and the address carries the access
    // token. The browser is therefore handed an owner-only page that sends it on to the address.
    TRY_VOID(makePrivateDir(privateDir));
    const std::string page = (fs::path(privateDir) / kBrowserPage).string();
    const std::string target = htmlEscape(url);
    TRY_VOID(replaceFileAtomic(page,
                               "<!doctype html>\n<meta charset=\"utf-8\">\n"
                               "<meta name=\"referrer\" content=\"no-referrer\">\n"
                               "<meta http-equiv=\"refresh\" content=\"0;url=" +
                                   target +
                                   "\">\n"
                                   "<title>Tarnwick VPN</title>\n<a href=\"" +
                                   target + "\">Tarnwick VPN</a>\n"));
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto pid = spawn("xdg-open", {page}, true, devnull, devnull, devnull);
    if (devnull >= 0) ::close(devnull);
    if (!pid) return err(pid.error());
    reapLater(*pid);
    return {};
}

void forgetBrowserPage(const std::string& privateDir) {
    std::error_code ec;
    fs::remove(fs::path(privateDir) / kBrowserPage, ec);
}

// --- TCP on the loopback --------------------------------------------------------------------

struct Socket {
    int fd = -1;
    std::mutex writeMu;  // one command line per write; lines from different threads never mix

    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::shared_ptr<Socket>> tcpConnect(const std::string& host, int port,
                                           std::chrono::milliseconds timeout) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        return err("dial tcp " + host + ": endereço IPv4 inválido");
    }
    const std::string target = "dial tcp " + host + ":" + std::to_string(port);
    auto sock = std::make_shared<Socket>();
    sock->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock->fd < 0) return err(sysError("socket", "", errno));
    if (::connect(sock->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return err(sysError(target, "", errno));
        pollfd p{sock->fd, POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return err(target + ": i/o timeout");
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (rc < 0) soErr = errno;
        if (soErr != 0) return err(sysError(target, "", soErr));
    }
    const int flags = ::fcntl(sock->fd, F_GETFL);
    ::fcntl(sock->fd, F_SETFL, flags & ~O_NONBLOCK);
    return sock;
}

Result<void> socketWrite(Socket& s, std::string_view data) {
    std::lock_guard lock(s.writeMu);
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(s.fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return err(sysError("write", "", errno));
        off += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::size_t> socketRead(Socket& s, char* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::recv(s.fd, buf, n, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return err(sysError("read", "", errno));
    }
}

Result<bool> socketReadable(Socket& s, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{s.fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return err(sysError("poll", "", errno));
    }
}

void acknowledgeAtOnce(Socket& s) {
#ifdef TCP_QUICKACK
    const int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
    (void)s;
#endif
}

bool socketAtEnd(Socket& s) {
    char c;
    return ::recv(s.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void socketShutdown(Socket& s) {
    ::shutdown(s.fd, SHUT_RDWR);
}

void keepFromChildren(std::uintptr_t s) {
    const int fd = static_cast<int>(s);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Result<int> freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(sysError("socket", "", errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int e = errno;
        ::close(fd);
        return err(sysError("listen tcp", "127.0.0.1:0", e));
    }
    ::close(fd);
    return static_cast<int>(ntohs(addr.sin_port));
}

namespace {

// An IPv4 socket address the way /proc/net/tcp prints it: the raw network-order word and the
// port, both in hexadecimal.
std::string procNetAddress(const sockaddr_in& a) {
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(a.sin_port)));
    return text;
}

}  // namespace

Result<PeerHolder> peerHolder(Socket& s, const Child& c) {
    sockaddr_in mine{};
    sockaddr_in theirs{};
    socklen_t len = sizeof mine;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
        return err(sysError("getsockname", "", errno));
    }
    len = sizeof theirs;
    if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) {
        return err(sysError("getpeername", "", errno));
    }
    // The far end's row has the two addresses of ours swapped.
    const std::string wantLocal = procNetAddress(theirs);
    const std::string wantRemote = procNetAddress(mine);
    std::ifstream tcp("/proc/net/tcp");
    if (!tcp) return err(sysError("open", "/proc/net/tcp", errno));
    std::string inode;
    std::string line;
    std::getline(tcp, line);  // heading
    while (inode.empty() && std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, node;
        fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            node;
        if (local == wantLocal && remote == wantRemote) inode = node;
    }
    // A connection not yet accepted has no file, and so the inode 0.
    if (inode.empty() || inode == "0") return PeerHolder::Unknown;
    const std::string want = "socket:[" + inode + "]";
    const std::string fdDir = "/proc/" + std::to_string(childPid(c)) + "/fd";
    std::error_code ec;
    for (fs::directory_iterator it(fdDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code lec;
        if (fs::read_symlink(it->path(), lec).string() == want && !lec) return PeerHolder::Process;
    }
    if (ec) return err(sysError("open", fdDir, ec.value()));
    return PeerHolder::Other;
}

// --- Console ------------------------------------------------------------------------------

bool stdinIsTerminal() {
    return ::isatty(0) == 1;
}

namespace {

// The terminal settings to restore, kept where a signal handler can reach them.
struct termios gSavedTermios;
std::atomic<bool> gEchoOff{false};
struct sigaction gOldInt, gOldTerm;

void restoreEchoFromSignal(int sig) {
    if (gEchoOff.exchange(false)) ::tcsetattr(0, TCSANOW, &gSavedTermios);
    // Hand the signal on to whatever handled it before, or end the process as it would have.
    const struct sigaction& old = sig == SIGINT ? gOldInt : gOldTerm;
    ::sigaction(sig, &old, nullptr);
    ::raise(sig);
}

}  // namespace

struct EchoGuard::State {
    bool active = false;
};

EchoGuard::EchoGuard() : state_(std::make_unique<State>()) {
    struct termios t {};
    if (::tcgetattr(0, &t) != 0) return;
    gSavedTermios = t;
    struct sigaction sa {};
    sa.sa_handler = restoreEchoFromSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &gOldInt);
    ::sigaction(SIGTERM, &sa, &gOldTerm);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    gEchoOff = true;
    if (::tcsetattr(0, TCSANOW, &t) != 0) gEchoOff = false;
    state_->active = true;
}

EchoGuard::~EchoGuard() {
    if (!state_->active) return;
    restoreEcho();
    ::sigaction(SIGINT, &gOldInt, nullptr);
    ::sigaction(SIGTERM, &gOldTerm, nullptr);
}

void restoreEcho() {
    if (gEchoOff.exchange(false)) ::tcsetattr(0, TCSANOW, &gSavedTermios);
}

namespace {

int gSignalPipe[2] = {-1, -1};
std::atomic<bool> gSignalQueued{false};

void queueSignal(int sig) {
    // One slot: a signal that arrives while another waits is dropped.
    if (gSignalQueued.exchange(true)) return;
    const unsigned char b = static_cast<unsigned char>(sig == SIGHUP ? SIGTERM : sig);
    const int saved = errno;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
    errno = saved;
}

}  // namespace

void subscribeSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = queueSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        // Closing the terminal ends the command as a termination does, with its clean-up.
        ::sigaction(SIGHUP, &sa, nullptr);
    });
}

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

bool holdsTermination() {
    sigset_t current;
    sigemptyset(&current);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &current);
    return sigismember(&current, SIGINT) == 1;
}

// Takes a held signal straight from the system: no handler runs, so nothing depends on which
// thread the system would pick for it nor on when that thread could run the handler.
int takeHeldSignal(std::chrono::milliseconds timeout) {
    const sigset_t set = terminationSignals();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                   deadline - std::chrono::steady_clock::now());
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(secs.count());
        ts.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
        const int sig = ::sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) return sig == SIGHUP ? SIGTERM : sig;
        if (errno != EINTR) return 0;
    }
}

}  // namespace

void holdSignals() {
    const sigset_t set = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitSignal(std::chrono::milliseconds timeout) {
    if (holdsTermination()) return takeHeldSignal(timeout);
    if (gSignalPipe[0] < 0) {
        std::this_thread::sleep_for(timeout);
        return 0;
    }
    pollfd p{gSignalPipe[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (rc > 0) {
            unsigned char b = 0;
            if (::read(gSignalPipe[0], &b, 1) == 1) {
                gSignalQueued = false;
                return b;
            }
        }
        if (rc == 0 || (rc < 0 && errno != EINTR)) return 0;
    }
}

}  // namespace tarn::platform
