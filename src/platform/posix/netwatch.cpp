// The network watch on Linux: rtnetlink, a connected UDP socket, and the two clocks.

#include "platform/netwatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

#include "platform/posix/support.h"

namespace tarn::platform {

// Reports changes to the machine's links, addresses and routes, and tells which local address
// reaches a given one and how long the system has slept. watchNetwork opens a pipe and, on Linux,
// a route socket; awaitNetworkNotice polls them, and closeNetworkNotices ends that wait from
// another thread through the closed flag and the pipe. The descriptors are closed when the last
// shared owner goes.
struct NetworkNotices {
    int fd = -1;
    // Written once by closeNetworkNotices, so that a wait on another thread returns.
    int wake[2] = {-1, -1};
    std::atomic<bool> closed{false};

    ~NetworkNotices() {
        for (const int f : {fd, wake[0], wake[1]}) {
            if (f >= 0) ::close(f);
        }
    }
};

Result<std::shared_ptr<NetworkNotices>> watchNetwork() {
    auto n = std::make_shared<NetworkNotices>();
    // An early return drops the only owner, whose destructor closes what was opened so far and
    // skips descriptors still at -1.
    if (::pipe2(n->wake, O_CLOEXEC | O_NONBLOCK) != 0) return err(sysError("pipe2", "", errno));
#ifdef __linux__
    n->fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (n->fd < 0) return err(sysError("socket", "AF_NETLINK", errno));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                     RTMGRP_IPV6_ROUTE;
    if (::bind(n->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return err(sysError("bind", "AF_NETLINK", errno));
    }
#endif
    return n;
}

bool awaitNetworkNotice(NetworkNotices& n, std::chrono::milliseconds timeout) {
    if (n.closed) return false;
    pollfd fds[2] = {{n.wake[0], POLLIN, 0}, {n.fd, POLLIN, 0}};
    // Without a route socket only the pipe is polled, so the call waits out the timeout and
    // returns false.
    const int count = n.fd >= 0 ? 2 : 1;
    if (::poll(fds, count, static_cast<int>(timeout.count())) <= 0) return false;
    // Closing wins over a notice that arrived with it. The byte stays in the pipe unread.
    if (n.closed || (fds[0].revents & POLLIN)) return false;
    if (count < 2 || !(fds[1].revents & POLLIN)) return false;
    // What the messages say is not needed: the caller looks at the outcome. A burst of them is
    // one notice; an overrun (ENOBUFS) is a notice too.
    char buf[8192];
    while (::recv(n.fd, buf, sizeof buf, MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
    }
    return true;
}

void closeNetworkNotices(NetworkNotices& n) {
    // The flag is set before the byte is written, so a waiter woken by the pipe already finds it
    // true.
    if (n.closed.exchange(true)) return;
    const char one = 1;
    (void)!::write(n.wake[1], &one, 1);
}

std::string sourceAddressFor(const std::string& address) {
    sockaddr_storage to{};
    socklen_t toLen = 0;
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
    // Connecting a UDP socket sends nothing: the system picks a route and a source address for it,
    // which getsockname then reads. With no route the connect fails and the result is empty.
    const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string out;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &fromLen) == 0) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* a =
            from.ss_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr);
        if (::inet_ntop(from.ss_family, a, text, sizeof text)) out = text;
    }
    ::close(fd);
    return out;
}

std::chrono::milliseconds timeAsleep() {
#ifdef CLOCK_BOOTTIME
    timespec boot{}, mono{};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
        ::clock_gettime(CLOCK_MONOTONIC, &mono) != 0) {
        return std::chrono::milliseconds(0);
    }
    const auto ms = [](const timespec& t) {
        return std::chrono::milliseconds(static_cast<long long>(t.tv_sec) * 1000 +
                                         t.tv_nsec / 1000000);
    };
    // The boot clock runs on during suspend and the monotonic one stands still, so the difference
    // is the total sleep since boot: 5000.250 s against 4400.100 s gives 600150 ms. A new sleep
    // shows as growth between two calls.
    return ms(boot) - ms(mono);
#else
    return std::chrono::milliseconds(0);
#endif
}

}  // namespace tarn::platform
