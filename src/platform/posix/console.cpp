// The console and its signals on Linux and other POSIX systems.

#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/deadline.h"

namespace tarn::platform {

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
    const Deadline deadline(timeout);
    for (;;) {
        const auto left = deadline.left();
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
    const Deadline deadline(timeout);
    for (;;) {
        const int rc = ::poll(&p, 1, static_cast<int>(deadline.left().count()));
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
