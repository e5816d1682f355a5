// The browser interface as a real process: the start line, ui.json, the hand-off to a running
// instance, stale instance files, the idle shutdown and quit, and requests still in flight when
// the process ends. ui_harness runs the same interface with a short supervising clock.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "firewall_helpers.h"
#include "settings/config.h"
#include "tunnel/management.h"
#include "tunnel_support.h"
#include "ui_support.h"

extern char** environ;

namespace tarn::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHarness = std::string(TARN_BIN_DIR) + "/tests/ui_harness";

// A started interface process with its output collected in the background.
class UiProcess {
  public:
    UiProcess(std::vector<std::string> argv, std::vector<std::string> env)
        : c_(test::spawnPiped(std::move(argv), std::move(env))) {
        ::close(c_.in);
        outReader_ = std::thread([this] { drain(c_.out, out_); });
        errReader_ = std::thread([this] { drain(c_.err, err_); });
    }
    ~UiProcess() {
        if (!exit_) {
            ::kill(c_.pid, SIGKILL);
            (void)waitExit(10s);
        }
        outReader_.join();
        errReader_.join();
        ::close(c_.out);
        ::close(c_.err);
    }

    std::string out() const {
        std::lock_guard lock(mu_);
        return out_;
    }
    std::string err() const {
        std::lock_guard lock(mu_);
        return err_;
    }
    // The exit status once the process has ended within `deadline`.
    std::optional<int> waitExit(std::chrono::milliseconds deadline) {
        test::waitFor(
            [&] {
                int status = 0;
                if (::waitpid(c_.pid, &status, WNOHANG) == c_.pid) {
                    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                }
                return exit_.has_value();
            },
            deadline);
        return exit_;
    }
    bool alive() { return !waitExit(0ms).has_value(); }
    long pid() const { return c_.pid; }
    // A field of /proc/PID/status as a number (VmRSS in kB, Threads); -1 when absent.
    long status(const std::string& field) const {
        std::istringstream in(test::readFile("/proc/" + std::to_string(c_.pid) + "/status"));
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
        }
        return -1;
    }
    void signal(int sig) const { ::kill(c_.pid, sig); }

    // Port and token from the start line.
    bool started(int& port, std::string& token) {
        static const std::regex line(
            "^Tarnwick VPN 1\\.0\\.0 \xE2\x80\x94 "
            "http://127\\.0\\.0\\.1:([0-9]+)/\\?t=([0-9a-f]{32})\n$");
        std::smatch m;
        std::string o;  // the match refers into it
        const bool ok = test::waitFor([&] {
            o = out();
            return std::regex_match(o, m, line);
        });
        if (!ok) return false;
        port = std::stoi(m[1]);
        token = m[2];
        return true;
    }

  private:
    void drain(int fd, std::string& into) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard lock(mu_);
            into.append(buf, static_cast<std::size_t>(n));
        }
    }

    test::PipedChild c_;
    mutable std::mutex mu_;
    std::string out_, err_;
    std::thread outReader_, errReader_;
    std::optional<int> exit_;
};

// Another local program that listens on a port the interface once recorded: it answers every
// request the same way and keeps what it was sent.
class OtherListener {
  public:
    enum Reply { OkToAll, MadeUpProof, Silent, CloseAtOnce };

    explicit OtherListener(Reply reply) : reply_(reply) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OtherListener() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    OtherListener(const OtherListener&) = delete;
    OtherListener& operator=(const OtherListener&) = delete;

    int port() const { return port_; }
    std::string received() const {
        std::lock_guard lock(mu_);
        return received_;
    }

  private:
    void serve() {
        std::vector<int> open;
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (reply_ == CloseAtOnce) {
                ::close(c);
                continue;
            }
            char buf[4096];
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 1000) > 0) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                std::lock_guard lock(mu_);
                if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
            }
            const std::string body = reply_ == OkToAll
                                         ? "{\"ok\":true}\n"
                                         : "{\"proof\":\"" + std::string(64, 'a') + "\"}\n";
            if (reply_ != Silent) {
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                (void)!::write(c, answer.data(), answer.size());
                ::close(c);
            } else {
                open.push_back(c);
            }
        }
        for (int c : open) ::close(c);
    }

    Reply reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::string received_;
};

class UiLife : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_.file("bin"));
        // Stands in for the desktop's opener: records the page it was given.
        test::TestCA::writeFile(home_.file("bin/xdg-open"),
                                "#!/bin/sh\ncat \"$1\" >> '" + home_.file("opened") + "'\n");
        fs::permissions(home_.file("bin/xdg-open"), fs::perms::owner_all);
    }

    std::vector<std::string> env() const {
        std::vector<std::string> out;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("APPDATA=") || entry.starts_with("PATH=")) continue;
            out.push_back(entry);
        }
        out.push_back("APPDATA=" + home_.file("app"));
        const char* path = std::getenv("PATH");
        out.push_back("PATH=" + home_.file("bin") + ":" +
                      (path != nullptr ? path : "/usr/bin:/bin"));
        return out;
    }
    std::unique_ptr<UiProcess> tarnlink() const {
        return std::make_unique<UiProcess>(std::vector<std::string>{test::tarnlinkPath()}, env());
    }
    std::unique_ptr<UiProcess> harness(int tickMs, int idleMs) const {
        return std::make_unique<UiProcess>(
            std::vector<std::string>{kHarness, std::to_string(tickMs), std::to_string(idleMs)},
            env());
    }

    std::string dir() const { return home_.file("app") + "/Tarnwick VPN"; }
    std::string instFile() const { return dir() + "/ui.json"; }
    std::string opened() const { return test::readFile(home_.file("opened")); }
    static std::string page(int port, const std::string& token) {
        return "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token;
    }
    static int mode(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    test::TempDir home_;
};

TEST_F(UiLife, StartsHandsOffAndQuitsOnce) {
    auto first = tarnlink();
    int port = 0;
    std::string token;
    ASSERT_TRUE(first->started(port, token)) << first->out() << first->err();
    EXPECT_EQ(test::readFile(instFile()),
              "{\"port\":" + std::to_string(port) + ",\"token\":\"" + token + "\"}");
    EXPECT_EQ(mode(instFile()), 0600);
    EXPECT_EQ(mode(dir()), 0700);
    // The browser is sent to the address through an owner-only page.
    ASSERT_TRUE(test::waitFor([&] { return count(opened(), page(port, token)) == 2; })) << opened();
    EXPECT_EQ(mode(dir() + "/open.html"), 0600);

    // A second start opens the running instance's page and ends.
    const auto second = test::runProcess(
        {test::tarnlinkPath()},
        {.env = {{"APPDATA", home_.file("app")}, {"PATH", home_.file("bin") + ":/usr/bin:/bin"}},
         .timeout = 20s});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, "");
    ASSERT_TRUE(test::waitFor([&] { return count(opened(), page(port, token)) == 4; })) << opened();
    EXPECT_TRUE(first->alive());

    // Quit twice: both answered, one end.
    for (int i = 0; i < 2; ++i) {
        const auto r = test::apiCall(port, token, "/api/quit");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"ok\":true}\n");
    }
    EXPECT_EQ(first->waitExit(10s), 0);
    EXPECT_EQ(first->err(), "");
    EXPECT_FALSE(fs::exists(instFile()));
    EXPECT_FALSE(fs::exists(dir() + "/open.html"));
    EXPECT_EQ(test::rawHttp(port, {}).status, 0) << "nothing answers on the port any more";
}

// A start with the desktop session opens no page, nor does a second one; the user's own start
// then opens the page of the interface that runs.
TEST_F(UiLife, AStartWithTheSessionOpensNoPage) {
    const std::vector<std::string> background = {test::tarnlinkPath(), "ui", "--background"};
    auto first = std::make_unique<UiProcess>(background, env());
    int port = 0;
    std::string token;
    ASSERT_TRUE(first->started(port, token)) << first->out() << first->err();
    const test::RunOptions opts{
        .env = {{"APPDATA", home_.file("app")}, {"PATH", home_.file("bin") + ":/usr/bin:/bin"}},
        .timeout = 20s};
    const auto second = test::runProcess(background, opts);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(opened(), "");
    EXPECT_FALSE(fs::exists(dir() + "/open.html"));

    const auto user = test::runProcess({test::tarnlinkPath()}, opts);
    EXPECT_EQ(user.exitCode, 0) << user.err;
    EXPECT_TRUE(test::waitFor([&] { return count(opened(), page(port, token)) == 2; })) << opened();
    EXPECT_EQ(test::apiCall(port, token, "/api/quit").status, 200);
    EXPECT_EQ(first->waitExit(10s), 0);
}

TEST_F(UiLife, StaleInstanceFilesAreReplaced) {
    // Recorded port with nothing behind it.
    const auto closed = platform::freePort();
    ASSERT_TRUE(closed);
    ASSERT_TRUE(settings::writeInstance(instFile(), {*closed, std::string(32, 'a')}));
    auto a = tarnlink();
    int portA = 0;
    std::string tokenA;
    ASSERT_TRUE(a->started(portA, tokenA)) << a->out() << a->err();
    EXPECT_NE(portA, *closed);
    EXPECT_EQ(settings::loadInstance(instFile())->Port, portA);

    // Recorded port of a live instance, with a token it does not take (the ping gets 403).
    ASSERT_TRUE(settings::writeInstance(instFile(), {portA, std::string(32, 'b')}));
    auto b = tarnlink();
    int portB = 0;
    std::string tokenB;
    ASSERT_TRUE(b->started(portB, tokenB)) << b->out() << b->err();
    EXPECT_NE(portB, portA);
    EXPECT_NE(tokenB, tokenA);
    const auto inst = settings::loadInstance(instFile());
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->Port, portB);
    EXPECT_EQ(inst->Token, tokenB);

    EXPECT_EQ(test::apiCall(portA, tokenA, "/api/quit").status, 200);
    EXPECT_EQ(test::apiCall(portB, tokenB, "/api/quit").status, 200);
    EXPECT_EQ(a->waitExit(10s), 0);
    EXPECT_EQ(b->waitExit(10s), 0);
}

// The recorded port now belongs to another program: the next start gives it no token, opens no
// browser on it, and starts an instance of its own.
TEST_F(UiLife, HandOffProvesTheInstanceBeforeTrustingThePort) {
    struct Case {
        const char* name;
        OtherListener::Reply reply;
    };
    const Case cases[] = {
        {"answers every request with 200", OtherListener::OkToAll},
        {"answers with a made-up proof", OtherListener::MadeUpProof},
        {"never answers", OtherListener::Silent},
        {"closes at once", OtherListener::CloseAtOnce},
    };
    const std::string oldToken(32, 'c');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtherListener other(c.reply);
        ASSERT_GT(other.port(), 0);
        ASSERT_TRUE(settings::writeInstance(instFile(), {other.port(), oldToken}));
        auto ui = tarnlink();
        int port = 0;
        std::string token;
        ASSERT_TRUE(ui->started(port, token)) << ui->out() << ui->err();
        EXPECT_NE(port, other.port());
        EXPECT_EQ(other.received().find(oldToken), std::string::npos) << other.received();
        EXPECT_EQ(opened().find(":" + std::to_string(other.port()) + "/"), std::string::npos);
        EXPECT_EQ(settings::loadInstance(instFile())->Token, token);
        EXPECT_EQ(test::apiCall(port, token, "/api/quit").status, 200);
        EXPECT_EQ(ui->waitExit(10s), 0);
        EXPECT_EQ(ui->err(), "");
    }
}

// An instance that ends removes ui.json only while the file still names it.
TEST_F(UiLife, EndingInstanceKeepsAnotherInstancesRecord) {
    auto ui = tarnlink();
    int port = 0;
    std::string token;
    ASSERT_TRUE(ui->started(port, token)) << ui->out() << ui->err();
    ASSERT_TRUE(settings::writeInstance(instFile(), {port + 1, token}));
    ui->signal(SIGTERM);
    EXPECT_EQ(ui->waitExit(10s), 0);
    const auto inst = settings::loadInstance(instFile());
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->Port, port + 1);
}

// A pipe, a link to a device or a huge file in place of ui.json neither holds up the start nor
// fills the memory; the start says why it was not read and replaces it.
TEST_F(UiLife, UnreadableInstanceFileIsReplacedPromptly) {
    fs::create_directories(dir());
    ASSERT_EQ(::mkfifo(instFile().c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    auto ui = tarnlink();
    int port = 0;
    std::string token;
    ASSERT_TRUE(ui->started(port, token)) << ui->out() << ui->err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(ui->err(), "aviso: " + instFile() + " não é um arquivo comum; não foi lido\n");
    EXPECT_EQ(settings::loadInstance(instFile())->Token, token);
    EXPECT_EQ(test::apiCall(port, token, "/api/quit").status, 200);
    EXPECT_EQ(ui->waitExit(10s), 0);
}

// Without the token, a huge chunked body and a flood of header lines leave the memory where it
// was; 300 connections that never finish their headers take no thread each, lock nobody out,
// and do not hold up the end.
TEST_F(UiLife, HostileLoadWithoutTheTokenStaysBounded) {
    auto ui = tarnlink();
    int port = 0;
    std::string token;
    ASSERT_TRUE(ui->started(port, token)) << ui->out() << ui->err();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(test::apiCall(port, token, "/api/state", "", "GET").status, 200);
    const long rssBefore = ui->status("VmRSS");

    {
        auto sock = platform::tcpConnect("127.0.0.1", port, 2s);
        ASSERT_TRUE(sock);
        ASSERT_TRUE(platform::socketWrite(
            **sock,
            "POST /api/lang HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
        const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
        int sent = 0;
        while (sent < 400 && platform::socketWrite(**sock, chunk)) ++sent;
        EXPECT_LT(sent, 400) << "the body was taken whole";
    }
    std::string lines;
    for (int i = 0; i < 30000; ++i) lines += "X-Line-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(test::statusOf(test::rawExchange(
                  port, "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n" + lines + "\r\n")),
              431);
    const long rssAfter = ui->status("VmRSS");
    EXPECT_LT(rssAfter - rssBefore, 8 * 1024) << rssBefore << " kB before, " << rssAfter;

    // The opener's reaper is a thread of its own that ends with the opener, at a moment of its
    // own: it has started once the opener has run, and its end may only lower the count.
    ASSERT_TRUE(test::waitFor([&] { return !opened().empty(); }));
    const long threadsBefore = ui->status("Threads");
    std::vector<std::shared_ptr<platform::Socket>> held;
    for (int i = 0; i < 300; ++i) {
        auto s = platform::tcpConnect("127.0.0.1", port, 2s);
        ASSERT_TRUE(s);
        if (i % 2 == 0) {
            ASSERT_TRUE(platform::socketWrite(**s, "GET / HTTP/1.1\r\nX-A: b\r\n"));
        }
        held.push_back(*s);
    }
    ASSERT_TRUE(test::waitFor([&] { return ui->status("VmRSS") > 0; }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(test::apiCall(port, token, "/api/state", "", "GET").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_LE(ui->status("Threads"), threadsBefore);

    const auto signalled = std::chrono::steady_clock::now();
    ui->signal(SIGTERM);
    EXPECT_EQ(ui->waitExit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
    EXPECT_FALSE(fs::exists(instFile()));
    EXPECT_EQ(ui->err(), "");
}

// More half-sent requests than the process may open descriptors: the oldest of them are
// closed to make room, so the page is still answered, a disconnect still works, and the process
// does not spin on failed accepts.
TEST_F(UiLife, FloodBeyondTheDescriptorLimitKeepsThePageAnswered) {
    // A shell's ulimit -n sets both limits, so the interface cannot raise its own.
    UiProcess ui({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\"", test::tarnlinkPath()}, env());
    int port = 0;
    std::string token;
    ASSERT_TRUE(ui.started(port, token)) << ui.out() << ui.err();
    std::vector<std::shared_ptr<platform::Socket>> held;
    for (int i = 0; i < 400; ++i) {
        auto s = platform::tcpConnect("127.0.0.1", port, 2s);
        ASSERT_TRUE(s) << i;
        (void)platform::socketWrite(**s, "GET /api/state HTTP/1.1\r\n");
        held.push_back(*s);
    }
    const auto cpu = [&] {
        std::istringstream in(test::readFile("/proc/" + std::to_string(ui.pid()) + "/stat"));
        std::string field;
        long ticks = 0;
        // utime and stime are the 14th and 15th fields; the name (2nd) holds no blank here.
        for (int i = 1; i <= 15 && in >> field; ++i) {
            if (i >= 14) ticks += std::stol(field);
        }
        return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    const double before = cpu();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(test::apiCall(port, token, "/api/state", "", "GET").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    std::this_thread::sleep_for(3s);
    EXPECT_LT(cpu() - before, 0.6);
    EXPECT_EQ(test::apiCall(port, token, "/api/disconnect", "{}").status, 200);
    held.clear();
    ui.signal(SIGTERM);
    EXPECT_EQ(ui.waitExit(5s), 0) << ui.err();
}

TEST_F(UiLife, IdleShutdownAfterTheLimitWithoutRequests) {
    auto ui = harness(100, 800);
    int port = 0;
    std::string token;
    ASSERT_TRUE(ui->started(port, token)) << ui->out() << ui->err();
    // Guarded requests keep it up well past the limit; failed checks and files do not count.
    auto quietFrom = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(test::apiCall(port, token, "/api/state", "", "GET").status, 200);
        quietFrom = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(ui->alive());
    while (ui->alive() && std::chrono::steady_clock::now() - quietFrom < 1500ms) {
        test::apiCall(port, "wrong", "/api/ping", "", "GET");
        test::HttpCall file;
        file.path = "/";
        file.headers = {{"Host", "127.0.0.1:" + std::to_string(port)}};
        test::rawHttp(port, file);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(ui->waitExit(10s), 0) << ui->err();
    EXPECT_GE(std::chrono::steady_clock::now() - quietFrom, 800ms);
    EXPECT_EQ(ui->err(), "");
    EXPECT_FALSE(fs::exists(instFile()));
}

TEST_F(UiLife, InterruptEndsInOrder) {
    auto ui = harness(100, 60000);
    int port = 0;
    std::string token;
    ASSERT_TRUE(ui->started(port, token)) << ui->out() << ui->err();
    ASSERT_TRUE(fs::exists(instFile()));
    ui->signal(SIGINT);
    EXPECT_EQ(ui->waitExit(10s), 0);
    EXPECT_EQ(ui->err(), "");
    EXPECT_FALSE(fs::exists(instFile()));
    EXPECT_FALSE(fs::exists(dir() + "/open.html"));
}

// A tunnel under way keeps the interface up without requests; quit stops OpenVPN first.
TEST_F(UiLife, TunnelKeepsItUpAndQuitStopsOpenVPN) {
    test::FakeOpenVPN fake("call\nexpect hold release\n");
    auto fw = test::startFirewall(
        {.accounts = {{"ana", "pw", ""}}, .gateways = {{"Lab", "127.0.0.1", 1194, "client\n"}}},
        test::selfSignedCert());
    {
        test::ScopedEnv appdata("APPDATA", home_.file("app"));
        ASSERT_TRUE(
            settings::saveConfig({fw->address(), firewall::Pin(fw->fingerprint()), "", "", ""}));
    }
    // The idle limit must outlast the test's own gaps between its calls (login, then connect) on
    // a loaded machine; the wait below is well past it.
    auto ui = harness(100, 1000);
    int port = 0;
    std::string token;
    ASSERT_TRUE(ui->started(port, token)) << ui->out() << ui->err();
    const auto login = test::apiCall(port, token, "/api/login", R"({"user":"ana","pass":"pw"})");
    ASSERT_EQ(login.status, 200) << login.body << fw->requests().back().body;
    ASSERT_EQ(test::apiCall(port, token, "/api/connect", R"({"gateway":"Lab"})").body,
              "{\"ok\":true}\n");
    ASSERT_TRUE(fake.waitRecorded("recv hold release"));
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(ui->alive()) << "the tunnel is connecting";
    EXPECT_EQ(test::apiCall(port, token, "/api/quit").status, 200);
    EXPECT_EQ(ui->waitExit(15s), 0) << ui->err();
    EXPECT_TRUE(fake.recorded("recv signal SIGTERM")) << fake.record();
    EXPECT_EQ(ui->err(), "");
    EXPECT_FALSE(fs::exists(instFile()));
}

// Requests still waiting for the firewall when the interface ends: a clean end all the same.
TEST_F(UiLife, EndsCleanlyWithRequestsInFlight) {
    devfirewall::Config conf{.accounts = {{"ana", "pw", ""}}};
    conf.misbehave.delayMs = 1500;
    auto fw = test::startFirewall(conf, test::selfSignedCert());
    {
        test::ScopedEnv appdata("APPDATA", home_.file("app"));
        ASSERT_TRUE(
            settings::saveConfig({fw->address(), firewall::Pin(fw->fingerprint()), "", "", ""}));
    }
    auto ui = harness(100, 60000);
    int port = 0;
    std::string token;
    ASSERT_TRUE(ui->started(port, token)) << ui->out() << ui->err();
    std::vector<std::thread> logins;
    int answers[4] = {};
    for (int i = 0; i < 4; ++i) {
        logins.emplace_back([&, i] {
            answers[i] =
                test::apiCall(port, token, "/api/login", R"({"user":"ana","pass":"pw"})").status;
        });
    }
    ASSERT_TRUE(test::waitFor([&] { return !fw->requests().empty(); }));
    EXPECT_EQ(test::apiCall(port, token, "/api/quit").status, 200);
    EXPECT_EQ(ui->waitExit(30s), 0);
    for (auto& t : logins) t.join();
    for (int status : answers) EXPECT_EQ(status, 200) << "requests in flight are still answered";
    EXPECT_EQ(ui->err(), "");
    EXPECT_FALSE(fs::exists(instFile()));
}

}  // namespace
}  // namespace tarn::ui
