// Test helpers on POSIX systems: temporary folders, the environment and child processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "fixtures.h"

extern char** environ;

namespace tarn::test {

bool underWine() {
    return false;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place with a unique ending, so the string has to be
    // writable.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarntest-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the variable changes, because setenv and unsetenv may invalidate the pointer
    // from getenv. The environment belongs to the whole process, so no other thread should be
    // reading it meanwhile.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        // An empty old_ means the variable did not exist before, which differs from its being set
        // to an empty value.
        unsetenv(name_.c_str());
    }
}

PipedChild spawnPiped(std::vector<std::string> argv, std::vector<std::string> env) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of other programs that are started while this
    // child runs.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Everything the child needs is built before forking: only async-signal-safe calls after.
    std::vector<char*> cargv, envp;
    // The arrays point into the strings of argv and env, which are parameters by value and so stay
    // alive until execve.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The copies made by dup2 lack the close-on-exec flag and survive execve, while the
        // originals close there.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(cargv[0], cargv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and buffered output
        // inherited from the parent.
        _exit(127);
    }
    // If the parent kept the write ends open, reading the child's output would never reach end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return {pid, in[1], out[0], err[0]};
}

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
    std::vector<std::string> envStrings;
    // Variables to be unset or replaced are left out here and the replacements appended
    // afterwards, so a replaced name does not appear twice.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : opts.unsetEnv) drop = drop || u == name;
        for (const auto& kv : opts.env) drop = drop || kv.first == name;
        if (!drop) envStrings.push_back(entry);
    }
    for (const auto& kv : opts.env) envStrings.push_back(kv.first + "=" + kv.second);
    const PipedChild child = spawnPiped(argv, std::move(envStrings));
    const pid_t pid = child.pid;

    // The input goes in on its own thread so that a child that writes before it reads never
    // deadlocks against us.
    std::thread writer([fd = child.in, input = opts.input] {
        // A child may exit without reading its input; the write then fails and ends the loop
        // instead of killing the test process. The setting applies to the whole process and stays
        // in place.
        signal(SIGPIPE, SIG_IGN);
        std::size_t off = 0;
        while (off < input.size()) {
            const ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        // Closing the pipe is what tells the child that its input has ended.
        close(fd);
    });

    ProcessResult r;
    const auto end = std::chrono::steady_clock::now() + opts.timeout;
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    int open = 2;
    bool timedOut = false;
    char buf[4096];
    while (open > 0) {
        // Computed anew each round, so steady output cannot extend the total timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, including a hang-up without data, which read reports as
            // end of file.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores entries with a negative descriptor.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // Without the kill, waitpid below could block for as long as the child runs.
    if (timedOut) kill(pid, SIGKILL);
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Joined after the child has ended: its end of the input pipe is closed by then, so a writer
    // blocked on a full pipe can finish.
    writer.join();
    r.exitCode = (!timedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace tarn::test
