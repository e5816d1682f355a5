// The browser interface's HTTP server over raw sockets: requests bounded and checked before the
// site sees them, and connections that send nothing or trickle cannot lock the page out.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <thread>

#include "base/json.h"
#include "firewall_helpers.h"
#include "fixtures.h"
#include "tunnel_support.h"
#include "ui/api.h"
#include "ui/http.h"
#include "ui_support.h"

namespace tarn::ui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// The real site behind a real server, with a count of the requests that reached it.
class UiHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto p = http.listenLoopback();
        ASSERT_TRUE(p) << p.error().message();
        port = *p;
        http.serve(
            [this, site = routes(*s, port)](const Request& r, Answer& a) {
                ++reached;
                site(r, a);
            },
            triage(*s, port));
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string lang() {
        std::lock_guard lock(s->mu);
        return s->cfg.Lang;
    }

    test::TempDir app;
    test::ScopedEnv appdata{"APPDATA", app.path()};
    std::unique_ptr<uiServer> s = newServer({}, kToken);
    HttpServer http;
    int port = 0;
    std::atomic<int> reached{0};
};

std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST_F(UiHttp, AmbiguousOrOversizedRequestsNeverReachTheSite) {
    const std::string json = R"({"lang":"xx"})";
    const std::string head = "POST /api/lang HTTP/1.1\r\nHost: " + host() +
                             "\r\nX-Token: " + kToken + "\r\nContent-Type: application/json\r\n";
    const std::string length = "Content-Length: 13\r\n";
    const std::string chunkedTE = "Transfer-Encoding: chunked\r\n";
    std::string manyLines;
    for (int i = 0; i < 2000; ++i) manyLines += "A: b\r\n";
    const std::string big = json + std::string(65536 - json.size(), ' ');

    struct Case {
        const char* name;
        std::string request;
        int status;
        bool reaches;
    };
    const Case cases[] = {
        {"plain", head + length + "\r\n" + json, 200, true},
        {"chunked", head + chunkedTE + "\r\n" + chunked(json, 5), 200, true},
        {"body of exactly 64 KiB", head + "Content-Length: 65536\r\n\r\n" + big, 200, true},
        {"two Host headers, the right one first",
         head + "Host: other.example\r\n" + length + "\r\n" + json, 400, false},
        {"Host with a NUL after it",
         "POST /api/lang HTTP/1.1\r\nHost: " + host() + std::string("\0x", 2) + "\r\nX-Token: " +
             kToken + "\r\nContent-Type: application/json\r\n" + length + "\r\n" + json,
         400, false},
        {"two equal Content-Length", head + length + length + "\r\n" + json, 400, false},
        {"Content-Length 16abc", head + "Content-Length: 16abc\r\n\r\n" + json + "pad", 400, false},
        {"Content-Length as a list", head + "Content-Length: 13, 13\r\n\r\n" + json, 400, false},
        {"chunked and Content-Length", head + chunkedTE + length + "\r\n" + chunked(json, 13), 400,
         false},
        {"Content-Length and chunked", head + length + chunkedTE + "\r\n" + chunked(json, 13), 400,
         false},
        {"chunked twice", head + chunkedTE + chunkedTE + "\r\n" + chunked(json, 13), 400, false},
        {"another coding", head + "Transfer-Encoding: gzip\r\n\r\n" + json, 400, false},
        {"one header over 8 KiB",
         head + "X-Pad: " + std::string(9000, 'a') + "\r\n" + length + "\r\n" + json, 431, false},
        {"2,000 header lines", head + manyLines + length + "\r\n" + json, 431, false},
        {"body over 64 KiB", head + "Content-Length: 65537\r\n\r\n" + big + " ", 413, false},
        {"chunked body over 64 KiB", head + chunkedTE + "\r\n" + chunked(big + " ", 4096), 413,
         false},
        {"bad chunk size", head + chunkedTE + "\r\nzz\r\n" + json + "\r\n0\r\n\r\n", 400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(s->mu);
            s->cfg.Lang = "pt";
        }
        reached = 0;
        const std::string raw = test::rawExchange(port, c.request);
        EXPECT_EQ(test::statusOf(raw), c.status) << raw.substr(0, 300);
        EXPECT_NE(raw.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << raw;
        EXPECT_EQ(reached, c.reaches ? 1 : 0);
        EXPECT_EQ(lang(), c.reaches ? "xx" : "pt");
    }
}

// Every answer carries nosniff; the page, whose address holds the token, is never cached.
TEST_F(UiHttp, SecurityHeadersOnEveryAnswer) {
    struct Case {
        const char* name;
        std::string path, host;
        int status;
        const char* cacheControl;
    };
    const Case cases[] = {
        {"the page", "/", host(), 200, "no-store"},
        {"a script", "/app.js", host(), 200, ""},
        {"an API answer", "/api/ping", host(), 200, "no-store"},
        {"a refused token", "/api/state", host(), 403, "no-store"},
        {"no such file", "/nothing", host(), 404, ""},
        {"another host", "/", "localhost:" + std::to_string(port), 421, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpCall call;
        call.path = c.path;
        call.headers = {{"Host", c.host}};
        if (c.path == "/api/ping") call.headers.emplace_back("X-Token", kToken);
        const auto r = test::rawHttp(port, call);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(r.header("cache-control"), c.cacheControl);
    }
}

// Connections that never finish their headers: a new request is still answered at once, and the
// server stops at once; no thread waits on any of them.
TEST_F(UiHttp, IdleAndTricklingConnectionsLockNothingOut) {
    std::vector<std::shared_ptr<platform::Socket>> idle, trickling;
    for (int i = 0; i < 150; ++i) {
        auto a = platform::tcpConnect("127.0.0.1", port, 2s);
        auto b = platform::tcpConnect("127.0.0.1", port, 2s);
        ASSERT_TRUE(a && b);
        idle.push_back(*a);
        ASSERT_TRUE(platform::socketWrite(**b, "GET /api/state HTTP/1.1\r\n"));
        trickling.push_back(*b);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (auto& t : trickling) (void)platform::socketWrite(*t, "X-Slow: 1\r\n");
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(50ms);
        }
    });
    std::this_thread::sleep_for(1500ms);  // past the idle time of a kept-open connection

    const auto asked = std::chrono::steady_clock::now();
    const auto r = test::apiCall(port, kToken, "/api/state", "", "GET");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(took, 1s);

    const auto stopping = std::chrono::steady_clock::now();
    http.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    done = true;
    trickle.join();
    // Each connection was closed by the server.
    for (auto& sock : idle) {
        const auto ready = platform::socketReadable(*sock, 2s);
        EXPECT_TRUE(ready && *ready && platform::socketAtEnd(*sock));
    }
}

// A local program without the token opens fresh connections as fast as it can, far beyond the
// 1,024 that the server holds, while the firewall takes its time: the page's login and connect,
// each on a fresh connection of its own, are answered all the same.
TEST_F(UiHttp, AFloodOfConnectionsNeverClosesThePagesRequests) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 8192) {
        GTEST_SKIP() << "the flood needs 8,192 descriptors";
    }
    test::FakeOpenVPN fake("call\nexpect hold release\n");
    devfirewall::Config conf;
    conf.accounts = {{"ana", "pw", ""}};
    conf.gateways = {{"Lab", "127.0.0.1", 1194, "client\nremote 0.0.0.0 1194\n"}};
    auto fw = test::startFirewall(conf, test::selfSignedCert());
    const auto trusted = test::apiCall(
        port, kToken, "/api/trust",
        R"({"server":")" + fw->address() + R"(","fp":")" + fw->fingerprint() + R"("})");
    ASSERT_EQ(trusted.status, 200) << trusted.body;
    devfirewall::Misbehaviour slow;
    slow.delayMs = 700;
    fw->setMisbehaviour(slow);

    std::atomic<bool> done{false};
    std::atomic<long> opened{0};
    std::thread flood([&] {
        // Held until far more have come after them; bounded in count and time.
        std::deque<std::shared_ptr<platform::Socket>> held;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done && opened < 200000 && std::chrono::steady_clock::now() < end) {
            auto c = platform::tcpConnect("127.0.0.1", port, 1s);
            if (!c) continue;
            held.push_back(std::move(*c));
            ++opened;
            if (held.size() > 3000) held.pop_front();
        }
    });
    ASSERT_TRUE(test::waitFor([&] { return opened > 1100; }));
    // As a browser does, the page waits for its connection through the system's repeated
    // attempts while the flood keeps the queue of the listening socket full.
    const auto login =
        test::apiCall(port, kToken, "/api/login", R"({"user":"ana","pass":"pw"})", "POST", 20s);
    const auto connect =
        test::apiCall(port, kToken, "/api/connect", R"({"gateway":"Lab"})", "POST", 20s);
    const long during = opened;
    done = true;
    flood.join();
    EXPECT_EQ(login.status, 200) << login.failure << login.body;
    EXPECT_EQ(connect.status, 200) << connect.failure << connect.body;
    EXPECT_TRUE(fake.waitRecorded("recv hold release"));
    EXPECT_GT(during, 2200) << "the flood did not fill the server's places while the page asked";
    s->tun->Disconnect();
}

// A kept-open connection is closed after a second without a request; one whose headers trickle
// in is closed ten seconds after its first byte.
TEST_F(UiHttp, IdleAndHeaderDeadlines) {
    auto kept = platform::tcpConnect("127.0.0.1", port, 2s);
    auto slow = platform::tcpConnect("127.0.0.1", port, 2s);
    ASSERT_TRUE(kept && slow);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::socketWrite(**slow, "GET /api/state HTTP/1.1\r\n"));
    ASSERT_TRUE(platform::socketWrite(**kept, "GET /api/ping HTTP/1.1\r\nHost: " + host() +
                                                  "\r\nX-Token: " + kToken + "\r\n\r\n"));
    std::string answer;
    char buf[4096];
    ASSERT_TRUE(test::waitFor([&] {
        if (const auto r = platform::socketReadable(**kept, 100ms); !r || !*r) return false;
        const auto n = platform::socketRead(**kept, buf, sizeof buf);
        if (n && *n > 0) answer.append(buf, *n);
        return answer.ends_with("{\"ok\":true}\n");
    })) << answer;
    EXPECT_EQ(test::statusOf(answer), 200);
    const auto ready = platform::socketReadable(**kept, 5s);
    ASSERT_TRUE(ready && *ready);
    EXPECT_TRUE(platform::socketAtEnd(**kept));
    const auto keptFor = std::chrono::steady_clock::now() - start;
    EXPECT_GE(keptFor, 900ms);
    EXPECT_LT(keptFor, 3s);

    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 13s) {
        (void)platform::socketWrite(**slow, "X-Slow: 1\r\n");
        const auto r = platform::socketReadable(**slow, 500ms);
        closed = r && *r;
    }
    const auto slowFor = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_GE(slowFor, 9500ms);
    EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace tarn::ui
