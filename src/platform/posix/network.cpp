// TCP on the loopback on Linux and other POSIX systems.

#include "platform/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/deadline.h"
#include "platform/posix/support.h"
#include "platform/shared.h"

namespace tarn::platform {

namespace fs = std::filesystem;

// Carries IPv4 TCP connections and can tell whether a given child process holds the far end of
// one. A Socket comes from tcpConnect, or from acceptWithin on a Listener, and then serves the
// read, write and wait functions; its descriptor is closed when the last shared owner goes.
// Writers share a lock, while reads take none. peerHolder matches the connection's addresses
// against the system's tables under /proc.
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
        return err(notIPv4(host));
    }
    const std::string target = dialTarget(host, port);
    auto sock = std::make_shared<Socket>();
    // Non-blocking for the connect alone, so that poll can limit the wait.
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
        // Writable means only that the attempt has ended; SO_ERROR tells how: 0 for a connection,
        // or a code such as ECONNREFUSED.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (rc < 0) soErr = errno;
        if (soErr != 0) return err(sysError(target, "", soErr));
    }
    // Back to blocking: socketWrite and socketRead return an EAGAIN as an error, so a merely idle
    // or full socket would look broken.
    const int flags = ::fcntl(sock->fd, F_GETFL);
    ::fcntl(sock->fd, F_SETFL, flags & ~O_NONBLOCK);
    return sock;
}

Result<void> socketWrite(Socket& s, std::string_view data) {
    std::lock_guard lock(s.writeMu);
    std::size_t off = 0;
    while (off < data.size()) {
        // send may take only part of the data: if it takes 6 of 10 bytes, off becomes 6 and the
        // next round sends the other 4. With MSG_NOSIGNAL a closed peer gives EPIPE instead of a
        // SIGPIPE, which could end the process.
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
    const Deadline deadline(timeout);
    for (;;) {
        pollfd p{s.fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(deadline.left().count()));
        // An end of stream or a socket error counts as readable too; the read that follows tells
        // which.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return err(sysError("poll", "", errno));
    }
}

void acknowledgeAtOnce(Socket& s) {
#ifdef TCP_QUICKACK
    // Linux does not keep this option set for good, so one call does not cover the whole
    // connection.
    const int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
    (void)s;
#endif
}

bool socketAtEnd(Socket& s) {
    char c;
    // MSG_PEEK leaves waiting data for socketRead, and MSG_DONTWAIT gives -1 when there is none.
    // Both cases, like an error, answer false.
    return ::recv(s.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Wakes a thread blocked in socketRead. The descriptor stays open until the last owner goes, so
// its number cannot be reused under that thread.
void socketShutdown(Socket& s) {
    ::shutdown(s.fd, SHUT_RDWR);
}

void keepFromChildren(std::uintptr_t s) {
    const int fd = static_cast<int>(s);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Port 0 lets the system choose, and getsockname reads the choice back. The socket is closed
// before the return, so the number is not reserved for the caller.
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

struct Listener {
    int fd = -1;
    int port = 0;

    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::shared_ptr<Listener>> tcpListenLoopback() {
    auto l = std::make_shared<Listener>();
    l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l->fd < 0) return err(sysError("socket", "", errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(l->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(l->fd, SOMAXCONN) != 0 ||
        ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return err(sysError("listen tcp", "127.0.0.1:0", errno));
    }
    l->port = ntohs(addr.sin_port);
    return l;
}

int listenerPort(const Listener& l) {
    return l.port;
}

// Gives a null pointer, not an error, when nobody connects in time, so the result needs a test of
// its own before use.
Result<std::shared_ptr<Socket>> acceptWithin(Listener& l, std::chrono::milliseconds timeout) {
    pollfd p{l.fd, POLLIN, 0};
    int rc;
    do {
        // poll takes a negative timeout as no limit; raised to 0, it checks once and returns.
        rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return err(sysError("poll", "", errno));
    if (rc == 0) return std::shared_ptr<Socket>();
    const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A caller that gave up in the meantime left nothing to take; that is no connection yet.
    if (fd < 0) {
        if (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR) {
            return std::shared_ptr<Socket>();
        }
        return err(sysError("accept", "", errno));
    }
    auto sock = std::make_shared<Socket>();
    sock->fd = fd;
    return sock;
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

// Finds the connection's inode in /proc/net/tcp, then looks for it among the child's open
// descriptors. Unknown means that no usable inode was found; Other means that the child's
// descriptors were all walked without a match.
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
        // The two queue sizes are joined by a colon, as are the timer's two values, so each pair
        // reads as one word and the inode is the tenth.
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
        // The separate lec lets a descriptor that closes during the walk be passed over without
        // ending it.
        if (fs::read_symlink(it->path(), lec).string() == want && !lec) return PeerHolder::Process;
    }
    // A walk cut short, for example because the child has exited, proves nothing about the holder
    // and so must not end as Other.
    if (ec) return err(sysError("open", fdDir, ec.value()));
    return PeerHolder::Other;
}

}  // namespace tarn::platform
