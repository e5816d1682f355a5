#include "ui/http.h"

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>

namespace tarn::ui {

namespace {

// A request's header must arrive within this time; a connection left idle between requests is
// closed after it as well.
constexpr time_t kHeaderSeconds = 10;
// The largest body taken at all. Routes look at the first 65,536 bytes; a little more is read so
// that a longer body reaches them and reads as empty, while a huge one cannot fill the memory.
constexpr std::size_t kMaxBody = 1 << 20;
// Connections served at once; one more waits until one of these ends.
constexpr std::size_t kMaxConnections = 128;

// One thread per connection, as many as there are connections up to a bound, so that requests
// that wait (a disconnect waits for OpenVPN to stop) never hold up the others the way a fixed
// pool of workers would. Shutting down waits for every thread.
class ThreadPerConnection : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mu_);
        reapLocked();
        cv_.wait(lock, [&] { return running_ < kMaxConnections; });
        ++running_;
        auto it = threads_.emplace(threads_.end());
        *it = Entry{};
        it->thread = std::thread([this, it, fn = std::move(fn)] {
            fn();
            std::lock_guard done(mu_);
            it->done = true;
            --running_;
            cv_.notify_all();
        });
    }

    void shutdown() override {
        std::list<Entry> all;
        {
            std::lock_guard lock(mu_);
            all.swap(threads_);
        }
        for (auto& e : all) e.thread.join();
    }

  private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };

    void reapLocked() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mu_;  // guards threads_ and running_
    std::condition_variable cv_;
    std::list<Entry> threads_;
    std::size_t running_ = 0;
};

Request toRequest(const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    r.host = req.get_header_value("Host");
    r.token = req.get_header_value("X-Token");
    r.contentType = req.get_header_value("Content-Type");
    r.body = req.body;
    return r;
}

void writeAnswer(Answer&& a, httplib::Response& res) {
    std::string type;
    for (auto& [name, value] : a.headers) {
        if (name == "Content-Type") {
            type = value;
        } else {
            res.set_header(name, value);
        }
    }
    res.status = a.status;
    res.set_content(std::move(a.body), type.c_str());
}

}  // namespace

HttpServer::HttpServer() : svr_(std::make_unique<httplib::Server>()) {
    svr_->new_task_queue = [] { return new ThreadPerConnection; };
    svr_->set_read_timeout(kHeaderSeconds, 0);
    svr_->set_keep_alive_timeout(kHeaderSeconds);
    // A page polls once a second on one connection; closing it every few requests would only
    // cost new connections.
    svr_->set_keep_alive_max_count(1000000);
    svr_->set_payload_max_length(kMaxBody);
    svr_->set_tcp_nodelay(true);
}

HttpServer::~HttpServer() {
    stop();
}

Result<int> HttpServer::listenLoopback() {
    errno = 0;
    const int port = svr_->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        const int e = errno;
        return err("listen tcp 127.0.0.1:0: " +
                   std::string(e != 0 ? std::strerror(e) : "não foi possível escutar"));
    }
    return port;
}

void HttpServer::serve(Handler h) {
    const auto handle = [h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
        Answer a;
        h(toRequest(req), a);
        writeAnswer(std::move(a), res);
    };
    // The library reads no body for GET and HEAD, so those are answered before its routing,
    // which matches every handler's pattern as a regular expression. Every other method goes
    // through handlers registered for all paths, which run once the body has been read.
    svr_->set_pre_routing_handler([handle](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    const std::string any = ".*";
    svr_->Post(any, handle);
    svr_->Put(any, handle);
    svr_->Patch(any, handle);
    svr_->Delete(any, handle);
    svr_->Options(any, handle);
    thread_ = std::thread([this] {
        (void)svr_->listen_after_bind();
        finished_ = true;
    });
}

void HttpServer::stop() {
    if (!thread_.joinable()) return;
    // The accepting loop may not have started yet; stop() only takes effect once it has.
    while (!svr_->is_running() && !finished_) std::this_thread::yield();
    svr_->stop();
    thread_.join();
}

}  // namespace tarn::ui
