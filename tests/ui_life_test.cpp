// The browser interface as a real process: the start line, ui.json, the hand-off to a running
// instance, stale instance files, the idle shutdown and quit, and requests still in flight when
// the process ends. ui_harness runs the same interface with a short supervising clock.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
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
    EXPECT_EQ(settings::readInstance(instFile())->Port, portA);

    // Recorded port of a live instance, with a token it does not take (the ping gets 403).
    ASSERT_TRUE(settings::writeInstance(instFile(), {portA, std::string(32, 'b')}));
    auto b = tarnlink();
    int portB = 0;
    std::string tokenB;
    ASSERT_TRUE(b->started(portB, tokenB)) << b->out() << b->err();
    EXPECT_NE(portB, portA);
    EXPECT_NE(tokenB, tokenA);
    const auto inst = settings::readInstance(instFile());
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->Port, portB);
    EXPECT_EQ(inst->Token, tokenB);

    EXPECT_EQ(test::apiCall(portA, tokenA, "/api/quit").status, 200);
    EXPECT_EQ(test::apiCall(portB, tokenB, "/api/quit").status, 200);
    EXPECT_EQ(a->waitExit(10s), 0);
    EXPECT_EQ(b->waitExit(10s), 0);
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
    test::FakeOpenVPN fake("listen\nexpect hold release\n");
    auto fw = test::startFirewall(
        {.accounts = {{"ana", "pw", ""}}, .gateways = {{"Lab", "127.0.0.1", 1194, "client\n"}}},
        test::selfSignedCert());
    {
        test::ScopedEnv appdata("APPDATA", home_.file("app"));
        ASSERT_TRUE(settings::saveConfig({fw->address(), fw->fingerprint(), "", "", ""}));
    }
    auto ui = harness(100, 300);
    int port = 0;
    std::string token;
    ASSERT_TRUE(ui->started(port, token)) << ui->out() << ui->err();
    const auto login = test::apiCall(port, token, "/api/login", R"({"user":"ana","pass":"pw"})");
    ASSERT_EQ(login.status, 200) << login.body << fw->requests().back().body;
    ASSERT_EQ(test::apiCall(port, token, "/api/connect", R"({"gateway":"Lab"})").body,
              "{\"ok\":true}\n");
    ASSERT_TRUE(fake.waitRecorded("recv hold release"));
    std::this_thread::sleep_for(1500ms);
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
        ASSERT_TRUE(settings::saveConfig({fw->address(), fw->fingerprint(), "", "", ""}));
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
