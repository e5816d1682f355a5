// What the topics of the POSIX half share.

#include "platform/posix/support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/shared.h"

// Both branches of spawn hand this list to the child, so a helper runs with this process's
// environment as it stands at that moment.
extern char** environ;

namespace tarn::platform {

// Takes the error number as an argument because cleanup calls between the failure and this one may
// overwrite errno.
Error sysError(const std::string& call, const std::string& subject, int errnum) {
    return callError(call, subject, std::strerror(errnum));
}

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

bool writeAll(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        // An interrupted write that moved nothing leaves the offset alone and is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // The system may accept only part: if 4 of 10 bytes go out, the next round starts at
        // offset 4 with 6 left.
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<char*> execArgs(const std::string& path, const std::vector<std::string>& args,
                            std::vector<std::string>& storage) {
    storage.clear();
    storage.push_back(path);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of storage, so they are taken only once it is complete:
    // a later insertion could move the strings. The caller must keep storage alive and unchanged
    // while the list is in use.
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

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
    // An ignored signal stays ignored across exec, so without this a helper would inherit the
    // ignored SIGPIPE that processStartup sets.
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The signal set and mask stored above take effect only when their flags are set.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = usePath
                       ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
                       : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The posix_spawn functions return the error number instead of setting errno, so rc is what
    // gets reported.
    if (rc != 0) return err(sysError("fork/exec", path, rc));
    return pid;
}

void reapLater(pid_t pid) {
    // The thread outlives this call, hence the copy of pid. Nothing else may wait for the same
    // child, since its status can be collected only once.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace tarn::platform
