#pragma once
// The HTTP side of the browser interface: a server on the IPv4 loopback address that carries each
// request to a Handler (api.h) and writes its Answer.
//
// Every request is bounded while it is read, before any handler sees it: 8 KiB of request line
// and headers, 64 KiB of body (chunked or not), all of it within 10 seconds, and a connection
// left idle between requests is closed after one second. Ambiguous framing (two Content-Length
// headers, one that is not a plain number, chunked with a length, any other transfer coding) and
// a Host header that is repeated or holds control characters are refused with 400. Four I/O
// threads serve all connections, so an idle one costs only its buffers; the requests that the site
// answers from memory run on those threads, the others on threads of their own, since they may
// wait for the firewall or for OpenVPN and must not hold up the page's polling. At most 1,024
// connections are held (fewer when the process may open few descriptors); beyond that the oldest
// that has not shown the token and whose handler is not running is closed. A request that
// carries the token marks its connection before its handler starts.

#include <memory>

#include "base/error.h"
#include "ui/api.h"

namespace tarn::ui {

class HttpServer {
  public:
    HttpServer();
    // Stops serving first.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on 127.0.0.1 at a port the system chooses and gives that port.
    Result<int> listenLoopback();

    // Serves the listening socket on a thread of its own. `triage` tells, once a request has
    // been read, whether it is handled on the I/O thread itself and whether it carries the token.
    void serve(Handler h, Triage triage);

    // Stops accepting, closes the connections that wait for a request and waits until the
    // requests in flight have been answered.
    void stop();

    // The server's state, shared with its connections.
    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::ui
