// The management dialogue's reading side: whatever OpenVPN's side of the connection sends, the
// status stays one of its six states with consistent fields, and the log holds whole lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "tunnel/tunnel.h"
#include "tunnel_access.h"

namespace {

// One loopback listener for the whole run; each input arrives on a new connection to it.
int listener(int& port) {
    static int fd = -1;
    static int boundPort = 0;
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        FUZZ_CHECK(::listen(fd, 16) == 0);
        socklen_t len = sizeof a;
        FUZZ_CHECK(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0);
        boundPort = ntohs(a.sin_port);
    }
    port = boundPort;
    return fd;
}

bool knownState(tarn::tunnel::State s) {
    for (const auto k : tarn::tunnel::kAllStates) {
        if (s == k) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The loopback socket's buffer takes the whole input before anything reads it.
    if (size > 256 * 1024) return 0;
    int port = 0;
    const int lfd = listener(port);
    auto sock = tarn::platform::tcpConnect("127.0.0.1", port, std::chrono::seconds(5));
    FUZZ_CHECK(sock.has_value());
    const int peer = ::accept(lfd, nullptr, nullptr);
    FUZZ_CHECK(peer >= 0);
    for (std::size_t off = 0; off < size;) {
        const ssize_t n = ::write(peer, data + off, size - off);
        FUZZ_CHECK(n > 0);
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);

    tarn::tunnel::Tunnel t;
    auto mc = std::make_shared<tarn::tunnel::MgmtConn>();
    mc->sock = *sock;
    tarn::tunnel::TunnelTestAccess::manage(t, mc, "0123456789abcdef0123456789abcdef");
    ::close(peer);

    const auto st = t.Status();
    FUZZ_CHECK(knownState(st.State));
    if (st.State == tarn::tunnel::State::Connected) FUZZ_CHECK(st.Since.has_value());
    FUZZ_CHECK(st.Detail.find('\n') == std::string::npos);
    const auto logs = t.Logs();
    FUZZ_CHECK(logs.size() <= 400);
    for (const auto& line : logs) FUZZ_CHECK(line.find('\n') == std::string::npos);
    return 0;
}
