#include "ui/http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"

namespace tarn::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Request line and headers together. The page's requests take a few hundred bytes.
constexpr std::size_t kHeaderLimit = 8 * 1024;
// Room for the headers plus what a read may bring of the body beyond them.
constexpr std::size_t kBufferLimit = kHeaderLimit + 8 * 1024;
// A whole request, from its first byte to the end of its body.
constexpr auto kRequestTime = 10s;
// A connection left idle between requests is closed after this time. The page polls once a
// second, so its connection mostly stays open; kept short because a quit waits for nothing
// but the requests in flight, and an idle connection costs memory for as long as it lasts.
constexpr auto kIdleTime = 1s;
// An answer the client does not take within this time is dropped with its connection.
constexpr auto kWriteTime = 10s;
// What an answer still being written is given once the server stops.
constexpr auto kStopWriteTime = 500ms;
// After an answer to a refused request the rest of what the client sends is read and thrown
// away for a moment before the connection closes, so that the refusal reaches it instead of a
// reset; bounded in time and bytes.
constexpr auto kLingerTime = 1s;
constexpr std::size_t kLingerBytes = 256 * 1024;
// Handlers running at once off the I/O thread; more wait in a queue. One connection has at most
// one request in flight, so the queue is bounded by the connections.
constexpr std::size_t kMaxWorkers = 64;
// Descriptors kept free of connections for the rest of the process: the tunnel's child and its
// management connection, the firewall client, the settings files.
constexpr long kDescriptorReserve = 128;
// Connections held at once. The page needs a handful; beyond the cap the oldest connection that
// has not shown the token is closed, so a flood of half-sent requests can neither take the last
// descriptor nor lock the page out.
constexpr long kMaxConnections = 1024;
// After a failed accept (no descriptor left, say) the next waits this long, so that a
// connection the system cannot hand over does not keep a core busy.
constexpr auto kAcceptPause = 100ms;

bool isMethodServed(bhttp::verb v) {
    switch (v) {
        case bhttp::verb::get:
        case bhttp::verb::head:
        case bhttp::verb::post:
        case bhttp::verb::put:
        case bhttp::verb::patch:
        case bhttp::verb::delete_:
        case bhttp::verb::options:
            return true;
        default:
            return false;
    }
}

bool allDigits(beast::string_view s) {
    if (s.empty() || s.size() > 18) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Why a request whose headers were read must be refused, or nullptr. The parser already refuses
// malformed lengths, conflicting ones and chunked together with a length; what it lets through
// and a careful server does not is checked here: a request that two readers could frame or
// address differently.
const char* ambiguity(const bhttp::request<bhttp::string_body>& req) {
    std::size_t hosts = 0, lengths = 0, codings = 0;
    for (const auto& f : req) {
        switch (f.name()) {
            case bhttp::field::host:
                ++hosts;
                for (unsigned char c : f.value()) {
                    if (c < 0x20 || c == 0x7f) return "Host inválido";
                }
                break;
            case bhttp::field::content_length:
                ++lengths;
                if (!allDigits(f.value())) return "Content-Length inválido";
                break;
            case bhttp::field::transfer_encoding:
                ++codings;
                if (!beast::iequals(f.value(), "chunked")) return "Transfer-Encoding não aceito";
                break;
            default:
                break;
        }
    }
    if (hosts > 1) return "Host repetido";
    if (lengths > 1) return "Content-Length repetido";
    if (codings > 1 || (codings == 1 && lengths == 1)) return "corpo com tamanho ambíguo";
    return nullptr;
}

}  // namespace

class Connection;
using Clock = std::chrono::steady_clock;

// I/O threads. The connections are dealt out among them, so that the page's polling and a load
// of quick requests can use two cores; each connection stays on one thread for its whole life.
// Four rather than one per core: a thread that the system sets aside holds up every connection
// it serves, and with two of them under load on two cores one answer in a hundred waited 2 to
// 3 ms; with four it waited under 0.5 ms (bench/ui_state_bench.sh).
constexpr std::size_t kLoops = 4;

// One I/O thread with the connections it serves; all of it is touched on that thread only.
struct Loop {
    // Declared before the I/O context, whose end destroys the connections that pending
    // operations still hold.
    std::unordered_set<Connection*> live;
    bool stopping = false;
    bool sweeping = false;

    asio::io_context ioc{1};
    // The connections' deadlines are looked at by one sweep over all of them rather than by a
    // timer per connection, which would cost system calls on every request.
    asio::steady_timer sweepTimer{ioc};
    // Keeps the thread running while it has no connection, until the server stops.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    std::thread thread;

    void beginShutdown();
    void ensureSweep();
    void sweep();
};

struct HttpServer::Impl {
    // The live connections of every loop, oldest first, for closing the oldest when the cap is
    // reached. Declared before the loops, whose end may end connections. A connection takes its
    // entry out when it ends, unless it was closed from here.
    using AgeList = std::list<std::weak_ptr<Connection>>;
    std::mutex ageMu;  // guards byAge and each connection's place in it
    AgeList byAge;
    std::atomic<long> open{0};  // accepted connections not yet ended
    long cap = 0;

    std::array<Loop, kLoops> loops;
    tcp::acceptor acceptor{loops[0].ioc};
    asio::steady_timer acceptPause{loops[0].ioc};
    std::size_t next = 0;  // the loop that takes the next connection; used on loops[0] only

    // Makes room for one more connection: closes the oldest that has not shown the token and
    // whose handler does not run when the cap is reached; false when there is none.
    bool makeRoom();
    Handler handler;
    Triage triage;

    // The handlers that run off the I/O thread.
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    std::mutex workMu;  // guards workers, running and queue
    std::list<Worker> workers;
    std::size_t running = 0;
    std::deque<std::function<void()>> queue;

    void accept();
    void runOff(std::function<void()> job);
    void workLoop(std::list<Worker>::iterator self, std::function<void()> job);
    void joinWorkers();
};

// How often the deadlines are looked at; a connection may outlive its deadline by this much.
constexpr auto kSweepPeriod = 100ms;

// One accepted connection: reads a request with its bounds, hands it to the handler, writes the
// answer, and waits for the next request until it has been idle for kIdleTime.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Made on the acceptor's thread; everything after start() runs on the loop's thread.
    Connection(HttpServer::Impl& srv, Loop& loop, tcp::socket sock)
        : srv_(srv), loop_(loop), sock_(std::move(sock)), buf_(kBufferLimit) {}
    ~Connection() {
        {
            std::lock_guard lock(srv_.ageMu);
            if (age_) srv_.byAge.erase(*age_);
        }
        --srv_.open;
        loop_.live.erase(this);
        // The I/O thread's work ends with its last connection once the server stops.
        if (loop_.stopping && loop_.live.empty()) loop_.sweepTimer.cancel();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() {
        loop_.live.insert(this);
        readRequest();
    }

    Clock::time_point deadline() const { return deadline_; }
    Loop& loop() const { return loop_; }
    // Whether the connection is kept when room must be made: some request on it carried the
    // session's token, or a handler works on its request. One that merely has an answer pending
    // is not kept, or a program that never reads could hold every place.
    bool kept() const { return authorized_.load() || handling_.load(); }

    // Has the connection closed for room on its own thread, like every other step of it. The
    // room was made while its request still waited to be read; a request that has reached its
    // handler since (its loop was busy, the close queued behind the read) is answered instead,
    // and the connection takes its place among the live ones again, as the newest. The cap is
    // then passed by one until the next connection makes room.
    void closeFromAfar() {
        asio::post(loop_.ioc, [self = shared_from_this()] {
            if (!self->kept()) return self->expire();
            std::lock_guard lock(self->srv_.ageMu);
            if (!self->age_) self->age_ = self->srv_.byAge.insert(self->srv_.byAge.end(), self);
        });
    }

    // Closes the socket: the pending operation ends with an error, and the connection with it.
    void expire() {
        beast::error_code ec;
        sock_.close(ec);
    }

    // Closes the connection unless its handler runs; that one closes after its answer, which
    // is given a short time to go out if it is being written already.
    void closeIfIdle() {
        if (handling_) return;
        if (writing_) return setDeadline(kStopWriteTime);
        expire();
    }

  private:
    void setDeadline(Clock::duration d) {
        deadline_ = Clock::now() + d;
        loop_.ensureSweep();
    }

    void awaitNext() {
        if (loop_.stopping) return closeNow();
        if (buf_.size() > 0) return readRequest();
        // The request's own time starts with its first byte.
        setDeadline(kIdleTime);
        sock_.async_read_some(buf_.prepare(kHeaderLimit),
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                  if (ec) return self->closeNow();
                                  self->buf_.commit(n);
                                  self->readRequest();
                              });
    }

    void readRequest() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        setDeadline(kRequestTime);
        bhttp::async_read_header(
            sock_, buf_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return readFailed(ec);
        const auto& req = parser_->get();
        if (const char* why = ambiguity(req)) return refuse(400, why);
        if (!isMethodServed(req.method())) return refuse(405, "método não aceito");
        if (const auto expect = req[bhttp::field::expect]; !expect.empty()) {
            if (!beast::iequals(expect, "100-continue")) return refuse(417, "Expect não aceito");
            if (!parser_->is_done()) {
                // The client waits for this before it sends the body.
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                                  [self = shared_from_this()](beast::error_code e, std::size_t) {
                                      if (e) return self->closeNow();
                                      self->readBody();
                                  });
                return;
            }
        }
        readBody();
    }

    void readBody() {
        bhttp::async_read(sock_, buf_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->readFailed(ec);
                              self->dispatch();
                          });
    }

    void readFailed(beast::error_code ec) {
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
            return refuse(431, "cabeçalhos grandes demais");
        }
        if (ec == bhttp::error::body_limit) return refuse(413, "corpo grande demais");
        // A malformed request is told so; a timeout, an end or an error of the connection
        // itself leaves nobody to tell.
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
            ec != bhttp::error::need_more) {
            return refuse(400, "pedido malformado");
        }
        closeNow();
    }

    void dispatch() {
        auto& req = parser_->get();
        handling_ = true;
        // A handler's own time is not bounded here: a disconnect waits for OpenVPN.
        deadline_ = Clock::time_point::max();
        Request r;
        r.method = std::string(req.method_string());
        const auto target = req.target();
        r.path = std::string(target.substr(0, target.find('?')));
        r.host = std::string(req[bhttp::field::host]);
        r.token = std::string(req["X-Token"]);
        r.contentType = std::string(req[bhttp::field::content_type]);
        r.challenge = std::string(req["X-Challenge"]);
        r.body = std::move(req.body());
        const bool keepAlive = req.keep_alive();
        const bool head = req.method() == bhttp::verb::head;
        parser_.reset();

        // Marked before the handler starts, so that a request of the page is never closed for
        // room while it is handled, however long the firewall takes.
        const Treatment t = srv_.triage(r);
        if (t.authorized) authorized_ = true;
        if (t.atOnce) {
            // Quick answers from memory: the page's polling is served here without a thread.
            Answer a;
            srv_.handler(r, a);
            return respond(std::move(a), keepAlive, head);
        }
        auto guard = asio::make_work_guard(loop_.ioc);
        srv_.runOff([self = shared_from_this(), r = std::move(r), keepAlive, head,
                     guard = std::move(guard)]() mutable {
            Answer a;
            self->srv_.handler(r, a);
            auto& ioc = self->loop_.ioc;
            // The connection and the guard travel with the answer, so that the connection
            // ends on the I/O thread and that thread keeps running until it has been written.
            asio::post(ioc, [self = std::move(self), a = std::move(a), keepAlive, head,
                             guard = std::move(guard)]() mutable {
                self->respond(std::move(a), keepAlive, head);
            });
        });
    }

    // The answer in HTTP/1.1 form. Written by hand: the headers are the handler's own, checked
    // there, and a serializer would only add allocations on the page's polling path.
    void compose(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view body, bool head, bool close) {
        out_.clear();
        out_ += "HTTP/1.1 ";
        out_ += std::to_string(status);
        out_ += ' ';
        out_ += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
        out_ += "\r\n";
        for (const auto& [name, value] : headers) {
            out_ += name;
            out_ += ": ";
            out_ += value;
            out_ += "\r\n";
        }
        out_ += "Content-Length: ";
        out_ += std::to_string(body.size());
        out_ += close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
        if (!head) out_ += body;
    }

    void respond(Answer&& a, bool keepAlive, bool head) {
        handling_ = false;
        const bool close = !keepAlive || loop_.stopping;
        compose(a.status, a.headers, a.body, head, close);
        write(close, false);
    }

    // An answer of the HTTP side itself to a request that no handler sees.
    void refuse(int status, const char* why) {
        parser_.reset();
        static const std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Type", "text/plain; charset=utf-8"},
            {"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", "no-store"},
        };
        compose(status, headers, std::string(why) + "\n", false, true);
        write(true, true);
    }

    void write(bool close, bool refused) {
        writing_ = true;
        setDeadline(loop_.stopping ? kStopWriteTime : kWriteTime);
        asio::async_write(
            sock_, asio::buffer(out_),
            [self = shared_from_this(), close, refused](beast::error_code ec, std::size_t) {
                self->writing_ = false;
                if (ec) return self->closeNow();
                if (refused) return self->linger();
                if (close) return self->closeNow();
                self->awaitNext();
            });
    }

    void linger() {
        beast::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        buf_.clear();
        setDeadline(kLingerTime);
        drain();
    }

    void drain() {
        sock_.async_read_some(buf_.prepare(kHeaderLimit),
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                  self->lingered_ += n;
                                  if (ec || self->lingered_ > kLingerBytes) {
                                      return self->closeNow();
                                  }
                                  self->drain();
                              });
    }

    void closeNow() {
        deadline_ = Clock::time_point::max();
        beast::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }

    HttpServer::Impl& srv_;
    Loop& loop_;
    tcp::socket sock_;
    beast::flat_buffer buf_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::string out_;  // the answer being written
    Clock::time_point deadline_ = Clock::time_point::max();
    bool writing_ = false;  // an answer is being written
    std::size_t lingered_ = 0;
    // Read by the acceptor's thread.
    std::atomic<bool> handling_{false};    // a handler works on this connection's request
    std::atomic<bool> authorized_{false};  // a request on it carried the token

  public:
    // The connection's entry in srv_.byAge while it has one; guarded by srv_.ageMu.
    std::optional<HttpServer::Impl::AgeList::iterator> age_;
};

void HttpServer::Impl::accept() {
    Loop& to = loops[next++ % kLoops];
    acceptor.async_accept(to.ioc, [this, &to](beast::error_code ec, tcp::socket sock) {
        if (loops[0].stopping || !acceptor.is_open()) return;
        if (ec) {
            acceptPause.expires_after(kAcceptPause);
            acceptPause.async_wait([this](beast::error_code e) {
                if (!e && !loops[0].stopping && acceptor.is_open()) accept();
            });
            return;
        }
        if (makeRoom()) {
            ++open;
            sock.set_option(tcp::no_delay(true), ec);
            auto c = std::make_shared<Connection>(*this, to, std::move(sock));
            {
                std::lock_guard lock(ageMu);
                c->age_ = byAge.insert(byAge.end(), c);
            }
            // The connection starts on its own loop's thread, which alone touches its set.
            asio::post(to.ioc, [c = std::move(c), &to] {
                if (!to.stopping) c->start();
            });
        }
        accept();
    });
}

bool HttpServer::Impl::makeRoom() {
    if (open.load() < cap) return true;
    // A connection looked at here may end on its own thread meanwhile; its last reference then
    // goes back to that thread, where alone it may end (its end also takes ageMu).
    std::vector<std::shared_ptr<Connection>> seen;
    bool made = false;
    {
        std::lock_guard lock(ageMu);
        for (auto it = byAge.begin(); it != byAge.end(); ++it) {
            // An ended connection that has not yet taken its entry out is passed over.
            auto c = it->lock();
            if (!c) continue;
            made = !c->kept();
            if (made) {
                byAge.erase(it);
                c->age_.reset();
                c->closeFromAfar();
            }
            seen.push_back(std::move(c));
            if (made) break;
        }
    }
    for (auto& c : seen) {
        auto& ioc = c->loop().ioc;
        asio::post(ioc, [c = std::move(c)] {});
    }
    return made;
}

void Loop::beginShutdown() {
    stopping = true;
    keep.reset();
    // Closing completes the connections' pending reads with an error; each then ends.
    const std::vector<Connection*> all(live.begin(), live.end());
    for (Connection* c : all) c->closeIfIdle();
    if (live.empty()) sweepTimer.cancel();
}

void Loop::ensureSweep() {
    if (sweeping) return;
    sweeping = true;
    sweepTimer.expires_after(kSweepPeriod);
    sweepTimer.async_wait([this](beast::error_code) { sweep(); });
}

void Loop::sweep() {
    sweeping = false;
    const auto now = Clock::now();
    const std::vector<Connection*> all(live.begin(), live.end());
    for (Connection* c : all) {
        if (c->deadline() <= now) c->expire();
    }
    // Without connections nothing is looked at, and the I/O thread sleeps.
    if (!live.empty()) ensureSweep();
}

void HttpServer::Impl::runOff(std::function<void()> job) {
    std::lock_guard lock(workMu);
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->done) {
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
    if (running >= kMaxWorkers) {
        queue.push_back(std::move(job));
        return;
    }
    ++running;
    auto it = workers.emplace(workers.end());
    it->thread = std::thread(&Impl::workLoop, this, it, std::move(job));
}

void HttpServer::Impl::workLoop(std::list<Worker>::iterator self, std::function<void()> job) {
    for (;;) {
        job();
        job = nullptr;
        std::lock_guard lock(workMu);
        if (queue.empty()) {
            self->done = true;
            --running;
            return;
        }
        job = std::move(queue.front());
        queue.pop_front();
    }
}

void HttpServer::Impl::joinWorkers() {
    std::list<Worker> all;
    {
        std::lock_guard lock(workMu);
        all.swap(workers);
    }
    for (auto& w : all) w.thread.join();
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
    stop();
}

Result<int> HttpServer::listenLoopback() {
    beast::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto& acc = impl_->acceptor;
    acc.open(at.protocol(), ec);
    if (!ec) acc.bind(at, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acc.close();
        return err("listen tcp 127.0.0.1:0: " + ec.message());
    }
    return static_cast<int>(acc.local_endpoint().port());
}

void HttpServer::serve(Handler h, Triage triage) {
    const long limit = platform::raiseDescriptorLimit();
    impl_->cap = std::min(kMaxConnections, std::max(limit - kDescriptorReserve, limit / 4));
    impl_->handler = std::move(h);
    impl_->triage = std::move(triage);
    impl_->accept();
    for (Loop& l : impl_->loops) {
        l.keep.emplace(asio::make_work_guard(l.ioc));
        l.thread = std::thread([&l] { l.ioc.run(); });
    }
}

void HttpServer::stop() {
    if (!impl_->loops[0].thread.joinable()) {
        beast::error_code ec;
        impl_->acceptor.close(ec);
        return;
    }
    // Each I/O thread runs until its last connection has ended: the idle ones close at once, the
    // ones with a request in flight after writing its answer.
    asio::post(impl_->loops[0].ioc, [this] {
        beast::error_code ec;
        impl_->acceptor.close(ec);
        impl_->acceptPause.cancel();
    });
    for (Loop& l : impl_->loops) asio::post(l.ioc, [&l] { l.beginShutdown(); });
    for (Loop& l : impl_->loops) l.thread.join();
    impl_->joinWorkers();
}

}  // namespace tarn::ui
