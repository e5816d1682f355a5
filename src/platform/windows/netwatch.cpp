// The network watch on Windows: the IP Helper's change notices, a connected UDP socket, and the
// interrupt time with and without the time asleep.

#include "platform/netwatch.h"

#include <atomic>
#include <vector>

#include "platform/windows/support.h"

namespace tarn::platform {

// Turns the system's interface, address and route change callbacks into one event that a thread
// can wait on, and answers two separate questions: which local address reaches a destination, and
// how long the machine has slept. watchNetwork registers the callbacks with a raw pointer to the
// shared record, awaitNetworkNotice consumes the event they set, and closeNetworkNotices ends
// current and later waits. Registrations last until the record is destroyed, so whoever waits or
// closes must still hold it.
struct NetworkNotices {
    HANDLE changed = nullptr;  // set by the notices' callbacks, taken by the waiter
    HANDLE closed = nullptr;   // set once by closeNetworkNotices
    std::vector<HANDLE> registrations;
    std::atomic<bool> isClosed{false};

    NetworkNotices() = default;
    NetworkNotices(const NetworkNotices&) = delete;
    NetworkNotices& operator=(const NetworkNotices&) = delete;
    ~NetworkNotices() {
        // Cancelling waits for a callback under way, so none runs on a freed record.
        for (HANDLE h : registrations) ::CancelMibChangeNotify2(h);
        // Closed only after the cancellations above, because a callback still under way sets this
        // event.
        if (changed) ::CloseHandle(changed);
        if (closed) ::CloseHandle(closed);
    }
};

namespace {

void CALLBACK interfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    ::SetEvent(static_cast<NetworkNotices*>(context)->changed);
}

void CALLBACK addressChanged(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    ::SetEvent(static_cast<NetworkNotices*>(context)->changed);
}

void CALLBACK routeChanged(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    ::SetEvent(static_cast<NetworkNotices*>(context)->changed);
}

}  // namespace

Result<std::shared_ptr<NetworkNotices>> watchNetwork() {
    auto n = std::make_shared<NetworkNotices>();
    // Auto-reset: a burst of notices before a wait collapses into one wake-up, and a notice that
    // comes between two waits is kept for the next.
    n->changed = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Manual-reset: once set it stays set, so it releases every waiter.
    n->closed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!n->changed || !n->closed) return err(lastError("CreateEventW"));
    HANDLE h = nullptr;
    // FALSE asks for no initial callback, so the event is first set by a real change. If a later
    // registration fails, the early return destroys the record, which cancels those already
    // stored.
    DWORD rc = ::NotifyIpInterfaceChange(AF_UNSPEC, interfaceChanged, n.get(), FALSE, &h);
    if (rc != NO_ERROR) return err(winError("NotifyIpInterfaceChange", "", rc));
    n->registrations.push_back(h);
    rc = ::NotifyUnicastIpAddressChange(AF_UNSPEC, addressChanged, n.get(), FALSE, &h);
    if (rc != NO_ERROR) return err(winError("NotifyUnicastIpAddressChange", "", rc));
    n->registrations.push_back(h);
    rc = ::NotifyRouteChange2(AF_UNSPEC, routeChanged, n.get(), FALSE, &h);
    if (rc != NO_ERROR) return err(winError("NotifyRouteChange2", "", rc));
    n->registrations.push_back(h);
    return n;
}

bool awaitNetworkNotice(NetworkNotices& n, std::chrono::milliseconds timeout) {
    if (n.isClosed) return false;
    // With both events set, the wait reports the lowest index, so closing wins over a change.
    const HANDLE both[2] = {n.closed, n.changed};
    const DWORD r = ::WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(timeout.count()));
    // A time-out or a failed wait also gives false; the flag is read again for a close that came
    // during the wait.
    return r == WAIT_OBJECT_0 + 1 && !n.isClosed;
}

void closeNetworkNotices(NetworkNotices& n) {
    // Set before the event, so a waiter it wakes already sees the flag.
    n.isClosed = true;
    ::SetEvent(n.closed);
}

std::string sourceAddressFor(const std::string& address) {
    if (!ensureWinsock()) return {};
    sockaddr_storage to{};
    int toLen = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(9);
        toLen = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(9);
        toLen = sizeof *v6;
    } else {
        return {};
    }
    const SOCKET s =
        ::WSASocketW(to.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return {};
    std::string out;
    sockaddr_storage from{};
    int fromLen = sizeof from;
    // Connecting a UDP socket sends nothing: the system just picks a route and binds the local
    // address that getsockname then reads.
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), toLen) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&from), &fromLen) == 0) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* a =
            from.ss_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr);
        if (::inet_ntop(from.ss_family, a, text, sizeof text)) out = text;
    }
    ::closesocket(s);
    return out;
}

std::chrono::milliseconds timeAsleep() {
    // Both in units of 100 ns; the unbiased time leaves out the time asleep.
    ULONGLONG unbiased = 0;
    if (!::QueryUnbiasedInterruptTime(&unbiased)) return std::chrono::milliseconds(0);
    const ULONGLONG ticks = ::GetTickCount64();
    // Total since the system started: 3,600,000 ticks and an unbiased 30,000,000,000 (3,000,000
    // ms) give 600,000 ms asleep.
    const long long asleep =
        static_cast<long long>(ticks) - static_cast<long long>(unbiased / 10000);
    // The clocks are read one after the other and rounded, so a slightly negative difference
    // counts as 0.
    return std::chrono::milliseconds(asleep > 0 ? asleep : 0);
}

}  // namespace tarn::platform
