#pragma once
// TCP on the loopback: connections, a free port, a listener, and who holds the far end of a
// connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/program.h"

namespace tarn::platform {

// A TCP connection. Shutting it down wakes a blocked reader; the descriptor is released when
// the last owner lets go, so a reader on another thread never reads a reused descriptor.
struct Socket;

Result<std::shared_ptr<Socket>> tcpConnect(const std::string& host, int port,
                                           std::chrono::milliseconds timeout);

// Writes all bytes; writes from different threads are serialised, so each call goes out whole.
Result<void> socketWrite(Socket& s, std::string_view data);

// Reads up to n bytes; 0 when the peer has closed or the socket was shut down.
Result<std::size_t> socketRead(Socket& s, char* buf, std::size_t n);

// Has the system acknowledge what arrives on `s` at once instead of delaying the acknowledgement
// in the hope of sending it along with data. A peer that writes one answer in several small
// writes holds each later write until the earlier is acknowledged (Nagle), so with delayed
// acknowledgements every such answer waits for the delay timer (40 ms on Linux, up to 200 ms on
// Windows). Linux: TCP_QUICKACK, which the kernel drops again by itself, so this is called after
// every read. Windows: an acknowledgement frequency of 1, set once for the socket's life (from
// Windows 10 1703). Where the system offers neither (Wine), nothing changes.
void acknowledgeAtOnce(Socket& s);

// Waits until the socket has bytes to read or the peer has closed it: true then, false when
// `timeout` passes first (poll on POSIX, WSAPoll on Windows).
Result<bool> socketReadable(Socket& s, std::chrono::milliseconds timeout);

// Whether the peer has closed the connection and no byte is left to read; looks without taking
// anything and without waiting.
bool socketAtEnd(Socket& s);

// Ends both directions; a blocked socketRead returns.
void socketShutdown(Socket& s);

// Keeps a socket that a library opened from being inherited by child processes (close-on-exec;
// not inheritable on Windows). `s` is the native socket: a descriptor or a SOCKET.
void keepFromChildren(std::uintptr_t s);

// A TCP port on 127.0.0.1 that was free a moment ago (listen on port 0, read, close).
Result<int> freePort();

// A listening socket on 127.0.0.1 at a port that the system chose, kept from child processes,
// with the system's full backlog: a caller that finds the queue full is refused, and OpenVPN
// takes a refused management call as fatal, so other local programs must not be able to fill
// it while the call is awaited.
struct Listener;
Result<std::shared_ptr<Listener>> tcpListenLoopback();
int listenerPort(const Listener& l);

// The next connection to `l`; null when none arrives within `timeout`.
Result<std::shared_ptr<Socket>> acceptWithin(Listener& l, std::chrono::milliseconds timeout);

// Who holds the far end of the loopback connection `s` (the socket that accepted it),
// measured against the child process `c`. This names the process that actually took the
// connection, not merely one that listens on the port. Unknown while the system cannot tell
// yet: the connection still waits in the listener's queue, or the child has not taken it.
enum class PeerHolder { Process, Other, Unknown };
Result<PeerHolder> peerHolder(Socket& s, const Child& c);

}  // namespace tarn::platform
