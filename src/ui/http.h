#pragma once
// The HTTP side of the browser interface: a server on the IPv4 loopback address that carries each
// request to a Handler (api.h) and writes its Answer.

#include <atomic>
#include <memory>
#include <thread>

#include "base/error.h"
#include "ui/api.h"

namespace httplib {
class Server;
}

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

    // Serves the listening socket on a task of its own, one task per connection.
    void serve(Handler h);

    // Stops accepting and waits until the requests in flight have been answered.
    void stop();

  private:
    std::unique_ptr<httplib::Server> svr_;
    std::thread thread_;
    std::atomic<bool> finished_{false};  // the accepting loop has returned
};

}  // namespace tarn::ui
