#pragma once
// The console: whether standard input is a terminal, its echo, and the signals that end a run.

#include <chrono>
#include <memory>

namespace tarn::platform {

bool stdinIsTerminal();

// Switches echo of standard input off until the returned guard is dropped.
class EchoGuard {
  public:
    EchoGuard();
    ~EchoGuard();
    EchoGuard(const EchoGuard&) = delete;
    EchoGuard& operator=(const EchoGuard&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Restores echo if a guard is active; for the interrupt path.
void restoreEcho();

// Delivers the interrupt (2) and termination (15) signals through a queue of one slot: a signal
// that arrives while one waits is dropped. Windows: Ctrl+C and Ctrl+Break as 2, closing the
// console, logging off and shutting down as 15. POSIX: SIGINT as 2; SIGTERM and SIGHUP (the
// terminal was closed) as 15.
void subscribeSignals();

// Waits up to `timeout` for a signal; gives its number, or 0 after the timeout. POSIX: a thread
// that holds the signals (holdSignals) takes one that waits straight from the system; any other
// takes what the handler of subscribeSignals queued.
int waitSignal(std::chrono::milliseconds timeout);

// POSIX: keeps the interrupt, termination and hang-up signals from the calling thread and every
// thread it starts afterwards; one that comes waits until waitSignal takes it, so no handler runs
// on a thread that is blocked elsewhere or cannot run it yet. Windows: nothing to do; console
// events come on a thread of their own.
void holdSignals();

}  // namespace tarn::platform
