// The console and its control events on Windows.

#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/deadline.h"
#include "platform/windows/support.h"

namespace tarn::platform {

bool stdinIsTerminal() {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    return ::GetConsoleMode(in, &mode) != 0;
}

namespace {

// The console mode to restore, kept where the console's control handler can reach it. The
// handler runs on a thread of its own, so the mode is published before the flag.
std::atomic<HANDLE> gEchoHandle{nullptr};
std::atomic<DWORD> gSavedMode{0};
std::atomic<bool> gEchoOff{false};

// Puts echo back when Ctrl+C or a close arrives during the password prompt, then hands the
// event on to the next handler (the signal queue, or the system's, which ends the process).
BOOL WINAPI restoreEchoOnControl(DWORD) {
    restoreEcho();
    return FALSE;
}

}  // namespace

struct EchoGuard::State {
    bool active = false;
};

EchoGuard::EchoGuard() : state_(std::make_unique<State>()) {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return;
    gEchoHandle = in;
    gSavedMode = mode;
    ::SetConsoleCtrlHandler(restoreEchoOnControl, TRUE);
    gEchoOff = true;
    if (!::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) gEchoOff = false;
    state_->active = true;
}

EchoGuard::~EchoGuard() {
    if (!state_->active) return;
    restoreEcho();
    ::SetConsoleCtrlHandler(restoreEchoOnControl, FALSE);
}

void restoreEcho() {
    if (gEchoOff.exchange(false)) ::SetConsoleMode(gEchoHandle.load(), gSavedMode.load());
}

namespace {

// One slot: 0 when empty, else the number of the waiting signal. The auto-reset event wakes
// waitSignal once per signal put into the slot.
std::atomic<int> gPendingSignal{0};
std::atomic<HANDLE> gSignalEvent{nullptr};

BOOL WINAPI queueConsoleSignal(DWORD type) {
    int sig = 0;
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            sig = 2;
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            sig = 15;
            break;
        default:
            return FALSE;
    }
    int empty = 0;
    if (gPendingSignal.compare_exchange_strong(empty, sig)) ::SetEvent(gSignalEvent.load());
    if (sig == 15) {
        // The system ends the process as soon as this handler returns from a close, logoff or
        // shutdown event. Holding it here gives the program its grace period to stop OpenVPN
        // and delete its files; the process then ends through main, or by the system once
        // the grace period is over.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void subscribeSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) return;
        gSignalEvent = event;
        if (!::SetConsoleCtrlHandler(queueConsoleSignal, TRUE)) {
            gSignalEvent = nullptr;
            ::CloseHandle(event);
        }
    });
}

void holdSignals() {}

int waitSignal(std::chrono::milliseconds timeout) {
    const HANDLE event = gSignalEvent.load();
    if (event == nullptr) {
        std::this_thread::sleep_for(timeout);
        return 0;
    }
    const Deadline deadline(timeout);
    for (;;) {
        const DWORD ms = static_cast<DWORD>(
            std::min<long long>(deadline.left().count(), static_cast<long long>(INFINITE) - 1));
        const DWORD rc = ::WaitForSingleObject(event, ms);
        if (rc != WAIT_OBJECT_0) return 0;
        if (const int sig = gPendingSignal.exchange(0); sig != 0) return sig;
    }
}

}  // namespace tarn::platform
