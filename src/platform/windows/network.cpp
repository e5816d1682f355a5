// TCP on the loopback on Windows, and who holds a connection's far end (Wine included).

#include "platform/network.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/shared.h"
#include "platform/windows/support.h"

namespace tarn::platform {

namespace {

Error socketError(const std::string& call, const std::string& subject = std::string()) {
    return winError(call, subject, static_cast<DWORD>(::WSAGetLastError()));
}

// A TCP socket that no child process inherits.
SOCKET newTcpSocket() {
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

struct Socket {
    SOCKET s = INVALID_SOCKET;
    std::mutex writeMu;  // one command line per write; lines from different threads never mix
    std::atomic<bool> shut{false};
    std::atomic<bool> ackAtOnce{false};  // the acknowledgement frequency has been set to 1

    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
};

Result<std::shared_ptr<Socket>> tcpConnect(const std::string& host, int port,
                                           std::chrono::milliseconds timeout) {
    TRY_VOID(ensureWinsock());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    if (hasNul(host) || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        return err(notIPv4(host));
    }
    const std::string target = dialTarget(host, port);
    auto sock = std::make_shared<Socket>();
    sock->s = newTcpSocket();
    if (sock->s == INVALID_SOCKET) return err(socketError("socket"));
    u_long nonBlocking = 1;
    if (::ioctlsocket(sock->s, FIONBIO, &nonBlocking) != 0) return err(socketError("ioctlsocket"));
    if (::connect(sock->s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return err(socketError(target));
        // Winsock reports a finished connection as writable and a failed one in the
        // exception set.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(sock->s, &writable);
        FD_SET(sock->s, &failed);
        const long long ms = std::max<long long>(0, timeout.count());
        timeval tv{};
        tv.tv_sec = static_cast<long>(std::min<long long>(ms / 1000, LONG_MAX));
        tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
        const int rc = ::select(0, nullptr, &writable, &failed, &tv);
        if (rc == SOCKET_ERROR) return err(socketError(target));
        if (rc == 0) return err(target + ": i/o timeout");
        int soErr = 0;
        int len = sizeof soErr;
        if (::getsockopt(sock->s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) !=
            0) {
            return err(socketError(target));
        }
        if (soErr != 0) return err(winError(target, "", static_cast<DWORD>(soErr)));
        if (FD_ISSET(sock->s, &failed)) return err(winError(target, "", WSAECONNREFUSED));
    }
    u_long blocking = 0;
    if (::ioctlsocket(sock->s, FIONBIO, &blocking) != 0) return err(socketError("ioctlsocket"));
    return sock;
}

Result<void> socketWrite(Socket& s, std::string_view data) {
    std::lock_guard lock(s.writeMu);
    std::size_t off = 0;
    while (off < data.size()) {
        const int chunk = static_cast<int>(
            std::min<std::size_t>(data.size() - off, static_cast<std::size_t>(INT_MAX)));
        const int n = ::send(s.s, data.data() + off, chunk, 0);
        if (n == SOCKET_ERROR) return err(socketError("write"));
        if (n == 0) return err(winError("write", "", WSAECONNRESET));
        off += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::size_t> socketRead(Socket& s, char* buf, std::size_t n) {
    if (s.shut.load()) return std::size_t{0};
    const int want = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(INT_MAX)));
    const int got = ::recv(s.s, buf, want, 0);
    if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
    // A read cut off by socketShutdown is the end of the connection, not a failure.
    if (s.shut.load()) return std::size_t{0};
    return err(socketError("read"));
}

void acknowledgeAtOnce(Socket& s) {
    if (s.ackAtOnce.exchange(true)) return;
    DWORD frequency = 1;
    DWORD returned = 0;
    // Fails before Windows 10 1703 and under Wine; acknowledgements are then delayed as usual.
    (void)::WSAIoctl(s.s, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
                     &returned, nullptr, nullptr);
}

bool socketAtEnd(Socket& s) {
    // A peek is taken only once the socket reads as readable, so the receive does not block.
    auto readable = socketReadable(s, std::chrono::milliseconds(0));
    if (!readable || !*readable) return false;
    char c;
    return ::recv(s.s, &c, 1, MSG_PEEK) == 0;
}

Result<bool> socketReadable(Socket& s, std::chrono::milliseconds timeout) {
    WSAPOLLFD p{};
    p.fd = s.s;
    p.events = POLLRDNORM;
    const int n = ::WSAPoll(&p, 1, static_cast<INT>(std::max<long long>(0, timeout.count())));
    if (n == SOCKET_ERROR) return err(socketError("poll"));
    return n > 0;
}

void socketShutdown(Socket& s) {
    // NOTE: unlike on POSIX, shutdown alone does not reliably end a recv that is already
    // waiting, so the pending call is cancelled as well. The order matters: a recv that starts
    // after the shutdown fails at once, and one that started before is cancelled.
    s.shut.store(true);
    ::shutdown(s.s, SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(s.s), nullptr);
}

void keepFromChildren(std::uintptr_t s) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

Result<int> freePort() {
    TRY_VOID(ensureWinsock());
    const SOCKET fd = newTcpSocket();
    if (fd == INVALID_SOCKET) return err(socketError("socket"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int len = sizeof addr;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const Error e = socketError("listen tcp", "127.0.0.1:0");
        ::closesocket(fd);
        return err(e);
    }
    ::closesocket(fd);
    return static_cast<int>(ntohs(addr.sin_port));
}

struct Listener {
    SOCKET s = INVALID_SOCKET;
    int port = 0;

    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() {
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
};

Result<std::shared_ptr<Listener>> tcpListenLoopback() {
    TRY_VOID(ensureWinsock());
    auto l = std::make_shared<Listener>();
    l->s = newTcpSocket();
    if (l->s == INVALID_SOCKET) return err(socketError("socket"));
    // No other socket may take the same address and port beside this one.
    BOOL exclusive = TRUE;
    ::setsockopt(l->s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(l->s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(l->s, SOMAXCONN) != 0 ||
        ::getsockname(l->s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return err(socketError("listen tcp", "127.0.0.1:0"));
    }
    l->port = ntohs(addr.sin_port);
    return l;
}

int listenerPort(const Listener& l) {
    return l.port;
}

Result<std::shared_ptr<Socket>> acceptWithin(Listener& l, std::chrono::milliseconds timeout) {
    WSAPOLLFD p{};
    p.fd = l.s;
    p.events = POLLRDNORM;
    const int n = ::WSAPoll(&p, 1, static_cast<INT>(std::max<long long>(0, timeout.count())));
    if (n == SOCKET_ERROR) return err(socketError("poll"));
    if (n == 0) return std::shared_ptr<Socket>();
    const SOCKET s = ::accept(l.s, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        // A caller that gave up in the meantime left nothing to take; that is no connection yet.
        const int e = ::WSAGetLastError();
        if (e == WSAEWOULDBLOCK || e == WSAECONNRESET) return std::shared_ptr<Socket>();
        return err(socketError("accept"));
    }
    auto sock = std::make_shared<Socket>();
    sock->s = s;
    keepFromChildren(static_cast<std::uintptr_t>(s));
    return sock;
}

namespace {

// The system's table of IPv4 TCP connections with their owning processes.
Result<std::vector<std::uint64_t>> tcpConnectionTable() {
    std::vector<std::uint64_t> buf;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 8 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buf.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1, 0);
        size = static_cast<DWORD>(buf.size() * sizeof(std::uint64_t));
        rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (rc != NO_ERROR) return err(winError("GetExtendedTcpTable", "", rc));
    return buf;
}

// The peer address of a socket that another process created. Only Wine reports no owner for a
// connection, and Wine's getpeername answers only for sockets that this process created itself,
// not for ones duplicated from another process; Wine's own request for a socket's peer
// (IOCTL_AFD_WINE_GETPEERNAME in its afd.h) answers for any socket handle.
bool wineSocketPeer(HANDLE sock, sockaddr_in& peer) {
    using IoctlFn = LONG(WINAPI*)(HANDLE, HANDLE, PVOID, PVOID, IO_STATUS_BLOCK*, ULONG, PVOID,
                                  ULONG, PVOID, ULONG);
    static const IoctlFn ioctl = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr ? nullptr : procAddress<IoctlFn>(ntdll, "NtDeviceIoControlFile");
    }();
    // CTL_CODE(FILE_DEVICE_NETWORK, 216, METHOD_BUFFERED, FILE_ANY_ACCESS)
    constexpr ULONG kWineGetPeerName = (0x12u << 16) | (216u << 2);
    if (ioctl == nullptr) return false;
    IO_STATUS_BLOCK io{};
    return ioctl(sock, nullptr, nullptr, nullptr, &io, kWineGetPeerName, nullptr, 0, &peer,
                 sizeof peer) == 0 &&
           peer.sin_family == AF_INET;
}

// What the child holds at the address `local`: the connection from `remote` itself, only other
// sockets there (its listener, or connections from elsewhere), or nothing.
enum class SocketsHeld { Ours, Others, None };
SocketsHeld childSocketsAt(const Child& c, const sockaddr_in& local, const sockaddr_in& remote) {
    const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_family == AF_INET && a.sin_addr.s_addr == b.sin_addr.s_addr &&
               a.sin_port == b.sin_port;
    };
    // The child's handle values are tried one by one rather than taken from the system's list of
    // every handle of every process: Wine 8's server crashes building that list when a process
    // is being created at the same moment (its empty handle table is walked without end).
    // Handles are multiples of four, given out lowest first, so the values are tried upwards
    // until a long run of them names nothing past the count the system gives (Wine gives none).
    DWORD count = 0;
    if (!::GetProcessHandleCount(childProcess(c), &count)) count = 0;
    constexpr ULONG_PTR kEmptyRun = 512;
    SocketsHeld held = SocketsHeld::None;
    ULONG_PTR empty = 0;
    for (ULONG_PTR value = 4; value / 4 <= count || empty < kEmptyRun; value += 4) {
        HANDLE dup = nullptr;
        if (!::DuplicateHandle(childProcess(c), reinterpret_cast<HANDLE>(value),
                               ::GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            ++empty;
            continue;
        }
        empty = 0;
        HandleGuard guard(dup);
        const auto sock = reinterpret_cast<SOCKET>(dup);
        sockaddr_in addr{};
        int len = sizeof addr;
        if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            !same(addr, local)) {
            continue;
        }
        held = SocketsHeld::Others;
        sockaddr_in peer{};
        if (wineSocketPeer(dup, peer) && same(peer, remote)) return SocketsHeld::Ours;
    }
    return held;
}

}  // namespace

Result<PeerHolder> peerHolder(Socket& s, const Child& c) {
    sockaddr_in mine{};
    sockaddr_in theirs{};
    int len = sizeof mine;
    if (::getsockname(s.s, reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
        return err(socketError("getsockname"));
    }
    len = sizeof theirs;
    if (::getpeername(s.s, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) {
        return err(socketError("getpeername"));
    }
    const std::vector<std::uint64_t> buf = TRY(tcpConnectionTable());
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    // The far end's row has the two addresses of ours swapped. The table keeps addresses and
    // ports in network order, ports in the low 16 bits of their word.
    const MIB_TCPROW_OWNER_PID* farRow = nullptr;
    for (DWORD i = 0; i < table->dwNumEntries && farRow == nullptr; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == theirs.sin_addr.s_addr &&
            static_cast<u_short>(row.dwLocalPort) == theirs.sin_port &&
            row.dwRemoteAddr == mine.sin_addr.s_addr &&
            static_cast<u_short>(row.dwRemotePort) == mine.sin_port) {
            farRow = &row;
        }
    }
    if (farRow == nullptr) return PeerHolder::Unknown;
    if (farRow->dwOwningPid != 0) {
        return farRow->dwOwningPid == static_cast<DWORD>(childPid(c)) ? PeerHolder::Process
                                                                      : PeerHolder::Other;
    }
    // No process has the id 0: the system does not know who holds the socket. Wine answers so
    // for a socket that only its server holds, as it does one that a process accepted and has
    // not used yet. The child's own handles decide then: it holds the very socket whose peer is
    // ours, or it holds only its listener (and perhaps connections from elsewhere: an attempt
    // that timed out on this side can still be in its queue) and has not taken ours yet, or it
    // holds nothing at that address, and somebody else took the connection.
    switch (childSocketsAt(c, theirs, mine)) {
        case SocketsHeld::Ours:
            return PeerHolder::Process;
        case SocketsHeld::Others:
            return PeerHolder::Unknown;
        case SocketsHeld::None:
            break;
    }
    return PeerHolder::Other;
}

}  // namespace tarn::platform
