// The supervisor against a real OpenVPN client and server on the loopback address. The server
// comes from tools/ovpnserver: a test PKI made with openssl, a tun device that is never
// configured, and a verify script that accepts one user, one password and possibly one code.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/random.h"
#include "ovpn_server.h"
#include "tunnel/profile.h"
#include "tunnel_support.h"

namespace tarn::tunnel {
namespace {

namespace fs = std::filesystem;
using test::FakeOpenVPN;
using test::logHas;
using test::RealServer;
using test::waitFor;
using test::waitState;

class TunnelReal : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = test::realOpenVPNMissing(); !why.empty()) GTEST_SKIP() << why;
    }
    test::SystemOpenVPN openvpn_;
};

TEST_F(TunnelReal, ConnectsCountsBytesAndDisconnects) {
    test::RealServer server("alice", "correct horse", "");
    ASSERT_EQ(server.error(), "");
    const auto prepared = PrepareProfile(server.profile(false), "127.0.0.1");
    ASSERT_FALSE(prepared.staticChallenge);
    Tunnel t;
    ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "correct horse", ""}, false));
    EXPECT_EQ(t.Status().State, tunnel::State::Connecting);
    ASSERT_TRUE(waitState(t, tunnel::State::Connected, std::chrono::seconds(60)))
        << test::dumpLogs(t) << server.log();
    auto s = t.Status();
    EXPECT_TRUE(s.LocalIP.starts_with("10.213.0.")) << s.LocalIP;
    EXPECT_EQ(s.Remote, "127.0.0.1");
    EXPECT_EQ(s.Detail, "connected");
    ASSERT_TRUE(waitFor([&] { return t.Status().BytesIn > 0 && t.Status().BytesOut > 0; }))
        << test::dumpLogs(t);
    const auto first = t.Status();
    ASSERT_TRUE(
        waitFor([&] { return t.Status().BytesIn > first.BytesIn; }, std::chrono::seconds(20)));

    std::string dir;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
        if (e.path().filename().string().starts_with("tarnlink-") &&
            fs::exists(e.path() / "profile.ovpn")) {
            if (test::readFile((e.path() / "profile.ovpn").string()) == prepared.text) {
                dir = e.path().string();
            }
        }
    }
    ASSERT_NE(dir, "");
    t.Disconnect();
    s = t.Status();
    EXPECT_EQ(s.State, tunnel::State::Idle);
    EXPECT_EQ(s.Detail, "");
    EXPECT_FALSE(fs::exists(dir));
}

// Disconnect at once or soon after the start, as an impatient user does: OpenVPN is stopped
// before or after it has logged in, never with a login that the server refuses, and the tunnel
// ends idle with no OpenVPN left.
TEST_F(TunnelReal, DisconnectDuringTheStartNeverSendsABadLogin) {
    test::RealServer server("alice", "correct horse", "");
    ASSERT_EQ(server.error(), "");
    const auto prepared = PrepareProfile(server.profile(false), "127.0.0.1");
    for (const auto pause : {0, 20, 100, 400}) {
        SCOPED_TRACE("Disconnect after " + std::to_string(pause) + " ms");
        Tunnel t;
        ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "correct horse", ""}, false));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        t.Disconnect();
        const auto s = t.Status();
        EXPECT_EQ(s.State, tunnel::State::Idle) << s.LastError << test::dumpLogs(t);
        EXPECT_EQ(s.LastError, "");
    }
    // The server's log shows no login that it refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.log().find("verification failed"), std::string::npos) << server.log();
}

// The server is away for six seconds while the tunnel is up. OpenVPN's own pacing holds: at most
// one attempt a second as connect-retry 1 asks (doubled after five), "reconnecting" meanwhile
// with the moment of the next attempt, and the tunnel up again once the server is back. Released
// at once, OpenVPN would spend its 30 attempts within a second and give up.
TEST_F(TunnelReal, ServerAwayAMomentIsWaitedForAtTheProfilesPace) {
    using namespace std::chrono_literals;
    test::RealServer server("alice", "correct horse", "");
    ASSERT_EQ(server.error(), "");
    const auto prepared = PrepareProfile(
        server.profile(false) + "connect-retry 1\nconnect-retry-max 30\n", "127.0.0.1");
    Tunnel t;
    ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "correct horse", ""}, false));
    ASSERT_TRUE(waitState(t, tunnel::State::Connected, 60s)) << test::dumpLogs(t) << server.log();

    server.stop();
    ASSERT_TRUE(waitFor([&] { return t.Status().RetryAt.has_value(); }, 30s)) << test::dumpLogs(t);
    EXPECT_EQ(t.Status().State, tunnel::State::Reconnecting);
    std::this_thread::sleep_for(6s);
    const auto away = t.Status();
    EXPECT_TRUE(away.State == tunnel::State::Reconnecting ||
                away.State == tunnel::State::Connecting)
        << away.State << " " << away.LastError << test::dumpLogs(t);
    // Each attempt counted once: OpenVPN's own output, with its date, and not the copy that
    // comes over the management connection.
    const std::regex attempt(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .*Connection refused)");
    std::size_t attempts = 0;
    for (const auto& line : t.Logs()) {
        if (std::regex_search(line, attempt)) ++attempts;
    }
    EXPECT_GE(attempts, 2u) << test::dumpLogs(t);
    EXPECT_LE(attempts, 8u) << test::dumpLogs(t);

    server.start();
    ASSERT_EQ(server.error(), "");
    ASSERT_TRUE(waitState(t, tunnel::State::Connected, 60s)) << test::dumpLogs(t) << server.log();
    EXPECT_FALSE(t.Status().RetryAt.has_value());
    t.Disconnect();
    EXPECT_EQ(t.Status().State, tunnel::State::Idle);
}

// A network namespace joined to this one by a veth pair: a server in it is reached over a link
// whose addresses the test can change. Made and removed by the test; root only. Runs of the
// suite side by side share this machine's network (two checkouts, or trees in containers whose
// process ids repeat), so each run takes names with a random part and a subnet that no interface
// here uses yet, and removes only what is too old to belong to a run still going.
class LinkedNamespace {
  public:
    LinkedNamespace() {
        ip_ = platform::searchPath("ip");
        if (ip_.empty()) {
            error_ = "ip (iproute2) is missing";
            return;
        }
        removeLeftovers();
        const auto tag = randHex(3);
        if (!tag) {
            error_ = tag.error().message();
            return;
        }
        name_ = "tarnpath" + *tag;
        host_ = "tpa" + *tag;
        peer_ = "tpb" + *tag;
        subnet_ = freeSubnet();
        if (subnet_.empty()) {
            error_ = "no free 10.77.X.0/24 subnet";
            return;
        }
        for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
                 {"netns", "add", name_},
                 {"link", "add", host_, "type", "veth", "peer", "name", peer_},
                 {"link", "set", peer_, "netns", name_},
                 {"addr", "add", subnet_ + "2/24", "dev", host_},
                 {"link", "set", host_, "up"},
                 {"-n", name_, "addr", "add", serverAddress() + "/24", "dev", peer_},
                 {"-n", name_, "link", "set", peer_, "up"},
                 {"-n", name_, "link", "set", "lo", "up"}}) {
            if (!run(cmd)) return;
        }
    }
    ~LinkedNamespace() {
        if (ip_.empty()) return;
        (void)test::runProcess({ip_, "netns", "del", name_});
        (void)test::runProcess({ip_, "link", "del", host_});
    }

    const std::string& error() const { return error_; }
    std::string serverAddress() const { return subnet_ + "1"; }
    std::vector<std::string> launcher() const { return {ip_, "netns", "exec", name_}; }
    // This side's address on the link goes, and another comes in its place.
    bool replaceHostAddress() {
        return run({"addr", "del", subnet_ + "2/24", "dev", host_}) &&
               run({"addr", "add", subnet_ + "3/24", "dev", host_});
    }
    std::string newHostAddress() const { return subnet_ + "3"; }

  private:
    bool run(std::vector<std::string> args) {
        args.insert(args.begin(), ip_);
        const auto r = test::runProcess(args);
        if (r.exitCode != 0 && error_.empty()) error_ = args[1] + " failed: " + r.out + r.err;
        return r.exitCode == 0;
    }

    // A 10.77.X. prefix that no address of this machine is in, X chosen at random.
    std::string freeSubnet() const {
        const std::string used = test::runProcess({ip_, "-o", "-4", "addr", "show"}).out;
        const auto start = randHex(1);
        const int first = start ? std::stoi(*start, nullptr, 16) : 0;
        for (int i = 0; i < 250; ++i) {
            const std::string prefix = "10.77." + std::to_string((first + i) % 250) + ".";
            if (used.find(" " + prefix) == std::string::npos) return prefix;
        }
        return {};
    }

    // What runs killed before their end left: a namespace of these tests made more than ten
    // minutes ago, when no test holds one for more than a minute. Its link goes with it, as the
    // two ends of a veth pair do.
    void removeLeftovers() const {
        namespace fs = std::filesystem;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
            if (!e.path().filename().string().starts_with("tarnpath")) continue;
            const auto made = fs::last_write_time(e.path(), ec);
            if (ec || fs::file_time_type::clock::now() - made < std::chrono::minutes(10)) continue;
            (void)test::runProcess({ip_, "netns", "del", e.path().filename().string()});
        }
    }

    std::string ip_, name_, host_, peer_, subnet_, error_;
};

// This machine's address on the link to the server is replaced while the tunnel is up: OpenVPN's
// connection is left on an address that is gone, and OpenVPN alone would find out only when its
// ping-restart (30 s, pushed by the server) ran out. The watch over the path has it start over
// at once, and the tunnel is up again well before that.
TEST_F(TunnelReal, ANetworkChangeBringsTheTunnelBackAtOnce) {
    using namespace std::chrono_literals;
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    LinkedNamespace net;
    ASSERT_EQ(net.error(), "");
    test::RealServer server("alice", "correct horse", "", {"--local", net.serverAddress()},
                            net.launcher());
    ASSERT_EQ(server.error(), "");
    const auto prepared = PrepareProfile(server.profile(false), net.serverAddress());
    Tunnel t;
    ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "correct horse", ""}, false));
    ASSERT_TRUE(waitState(t, tunnel::State::Connected, 60s)) << test::dumpLogs(t) << server.log();
    const auto firstUp = t.Status().Since;

    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(net.replaceHostAddress()) << net.error();
    ASSERT_TRUE(test::waitLog(t,
                              " a rede mudou (o firewall agora é alcançado a partir de " +
                                  net.newHostAddress() + "): o túnel é refeito agora",
                              20s))
        << test::dumpLogs(t);
    ASSERT_TRUE(waitFor(
        [&] {
            const auto s = t.Status();
            return s.State == tunnel::State::Connected && s.Since != firstUp;
        },
        20s))
        << test::dumpLogs(t) << server.log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - changed);
    std::printf("network change to connected again: %lld ms\n",
                static_cast<long long>(took.count()));
    t.Disconnect();
}

// OpenVPN starts over while the tunnel is up (here because the path changed) and asks for the
// credentials again. The one-time code was used at the start and is never sent again: without a
// session token the tunnel waits for a new code, and sends nothing until the user gives one;
// with a token from the server (auth-gen-token), OpenVPN answers with the token and no code is
// asked for.
TEST_F(TunnelReal, ARestartNeverResendsTheUsedCode) {
    using namespace std::chrono_literals;
    for (const bool token : {false, true}) {
        SCOPED_TRACE(token ? "the server issues session tokens" : "no session token");
        std::vector<std::string> options;
        if (token) options = {"--auth-gen-token", "3600"};
        test::RealServer server("alice", "correct horse", "314159", options);
        ASSERT_EQ(server.error(), "");
        const auto prepared = PrepareProfile(server.profile(true), "127.0.0.1");
        auto signals = std::make_shared<test::FakeSignals>();
        Tunnel t;
        TunnelTestAccess::setPathSignals(t, signals);
        ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "correct horse", "314159"}, true));
        ASSERT_TRUE(waitState(t, tunnel::State::Connected, 60s))
            << test::dumpLogs(t) << server.log();
        const auto firstUp = t.Status().Since;
        ASSERT_TRUE(waitFor([&] { return signals->asked() == "127.0.0.1"; }));

        signals->set("10.1.1.5");
        ASSERT_TRUE(test::waitLog(t, "o túnel é refeito agora")) << test::dumpLogs(t);
        if (!token) {
            ASSERT_TRUE(waitFor([&] { return t.Status().NeedCode; }, 30s)) << test::dumpLogs(t);
            // Nothing goes meanwhile: the server sees one login, the first.
            std::this_thread::sleep_for(1s);
            EXPECT_NE(t.Status().State, tunnel::State::Error) << t.Status().LastError;
            ASSERT_TRUE(t.SubmitCode("314159"));
        }
        ASSERT_TRUE(waitFor(
            [&] {
                const auto s = t.Status();
                return s.State == tunnel::State::Connected && s.Since != firstUp;
            },
            30s))
            << test::dumpLogs(t) << server.log();
        if (token) {
            EXPECT_FALSE(t.Status().NeedCode);
        }
        t.Disconnect();
    }
}

// A server that stays away ends the tunnel as the profile says: after its connect-retry-max
// attempts, paced as connect-retry asks, and with OpenVPN's own words for it.
TEST_F(TunnelReal, ServerThatStaysAwayEndsTheTunnelAtTheProfilesCount) {
    using namespace std::chrono_literals;
    test::RealServer server("alice", "correct horse", "");
    ASSERT_EQ(server.error(), "");
    const auto prepared = PrepareProfile(
        server.profile(false) + "connect-retry 1\nconnect-retry-max 3\n", "127.0.0.1");
    Tunnel t;
    ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "correct horse", ""}, false));
    ASSERT_TRUE(waitState(t, tunnel::State::Connected, 60s)) << test::dumpLogs(t) << server.log();
    server.stop();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor(
        [&] {
            const auto s = t.Status();
            return s.State == tunnel::State::Error && s.Detail.empty();
        },
        60s))
        << test::dumpLogs(t);
    // Three attempts a second apart take two pauses at least.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 2s) << test::dumpLogs(t);
    EXPECT_TRUE(test::logHas(
        t, "All connections have been connect-retry-max (3) times unsuccessful, exiting"))
        << test::dumpLogs(t);
}

TEST_F(TunnelReal, WrongPasswordEndsInError) {
    test::RealServer server("alice", "correct horse", "");
    ASSERT_EQ(server.error(), "");
    const auto prepared = PrepareProfile(server.profile(false), "127.0.0.1");
    Tunnel t;
    ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "wrong", ""}, false));
    ASSERT_TRUE(waitFor(
        [&] { return t.Status().State == tunnel::State::Error && t.Status().Detail.empty(); },
        std::chrono::seconds(60)))
        << test::dumpLogs(t);
    EXPECT_EQ(t.Status().LastError, "autenticação recusada (usuário, senha ou código MFA)");
}

TEST_F(TunnelReal, MfaAsksForCodeAndSubmitCodeCompletes) {
    test::RealServer server("alice", "correct horse", "246810");
    ASSERT_EQ(server.error(), "");
    const auto prepared = PrepareProfile(server.profile(true), "127.0.0.1");
    ASSERT_TRUE(prepared.staticChallenge);
    Tunnel t;
    ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "correct horse", ""}, true));
    ASSERT_TRUE(waitFor([&] { return t.Status().NeedCode; }, std::chrono::seconds(60)))
        << test::dumpLogs(t);
    EXPECT_EQ(t.Status().Detail, "informe um novo código MFA");
    ASSERT_TRUE(t.SubmitCode("246810"));
    ASSERT_TRUE(waitState(t, tunnel::State::Connected, std::chrono::seconds(60)))
        << test::dumpLogs(t) << server.log();
    t.Disconnect();
    EXPECT_EQ(t.Status().State, tunnel::State::Idle);
}

// The option settings that OpenVPN reports at verbosity 4 for a profile, read on "dev null" with
// nothing of the machine changed; OpenVPN waits for a peer afterwards and is stopped.
std::string optionDump(const std::string& profile, const test::TempDir& dir) {
    const std::string path = dir.file("dump.ovpn");
    FakeOpenVPN::writeText(path, profile);
    std::string exe = platform::searchPath("openvpn");
    if (exe.empty()) exe = "/usr/sbin/openvpn";
    const auto r = test::runProcess({exe, "--config", path, "--dev", "null", "--verb", "4",
                                     "--ifconfig-noexec", "--route-noexec"},
                                    {.timeout = std::chrono::seconds(3)});
    return r.out + r.err;
}

// Every spelling below is one that OpenVPN acts on; after preparation it acts on none of them.
TEST_F(TunnelReal, PreparedProfileKeepsNoDirectiveInAnySpellingOpenVpnReads) {
    test::TempDir dir;
    const int port = platform::freePort().value();
    struct Spelling {
        std::string line;
        std::string setting;  // how OpenVPN reports it at verbosity 4
    };
    const std::vector<Spelling> spellings = {
        {"\xEF\xBB\xBFipchange /bin/true", "ipchange = '/bin/true'"},
        {"\vwritepid " + dir.file("pid"), "writepid = '" + dir.file("pid") + "'"},
        {"\"up\" /bin/true", "up_script = '/bin/true'"},
        {"'down' /bin/true", "down_script = '/bin/true'"},
        {"--route-up /bin/true", "route_script = '/bin/true'"},
        {"\f tmp-dir " + dir.path(), "tmp_dir = '" + dir.path() + "'"},
        {"status " + dir.file("status") + "\r", "status_file = '" + dir.file("status") + "'"},
        {"setenv opt cd /", "cd_dir = '/'"},
        {"\\ management 127.0.0.1 " + std::to_string(port), "management_addr = '127.0.0.1'"},
    };
    std::string profile;
    for (const auto& s : spellings) profile += s.line + "\n";
    // Without TLS OpenVPN refuses a reneg-sec setting: the comment keeps one from being added.
    profile += "# reneg-sec\n";

    const std::string before = optionDump(profile, dir);
    for (const auto& s : spellings) {
        EXPECT_NE(before.find(s.setting), std::string::npos) << s.setting << "\n" << before;
    }
    const auto prepared = PrepareProfile(profile, "127.0.0.1");
    EXPECT_EQ(prepared.removals.size(), spellings.size());
    const std::string after = optionDump(prepared.text, dir);
    ASSERT_NE(after.find("Current Parameter Settings"), std::string::npos) << after;
    for (const auto& s : spellings) {
        EXPECT_EQ(after.find(s.setting), std::string::npos) << s.setting << "\n" << after;
    }
}

// OpenVPN writes no key material into the connection log, neither at the level the profile
// asks for, nor at one the server pushes past the profile's own filter.
TEST_F(TunnelReal, NoKeyMaterialInTheLog) {
    struct Case {
        const char* name;
        std::string lines;  // added to the profile
        std::vector<std::string> serverOptions;
    };
    const Case cases[] = {
        {"the profile's level", "verb 7\n", {}},
        {"a pushed level", "pull-filter accept \"verb\"\nverb 3\n", {"--push", "verb 7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RealServer server("alice", "correct horse", "", c.serverOptions);
        ASSERT_EQ(server.error(), "");
        const auto prepared = PrepareProfile(c.lines + server.profile(false), "127.0.0.1");
        Tunnel t;
        ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "correct horse", ""}, false,
                              prepared.removals));
        ASSERT_TRUE(waitState(t, tunnel::State::Connected, std::chrono::seconds(60)))
            << test::dumpLogs(t) << server.log();
        t.Disconnect();
        const auto logs = t.Logs();
        const auto holds = [&](const char* text) {
            return std::ranges::any_of(
                logs, [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        EXPECT_EQ(holds("PUSH_REPLY,verb 7,"), !c.serverOptions.empty());
        EXPECT_FALSE(holds("KEY:")) << test::dumpLogs(t);
    }
}

// Hostile additions to a working profile: the tunnel comes up with the user's credentials, no
// script runs, no file is written and the server never sees a local file's content.
TEST_F(TunnelReal, HostileProfilesConnectWithoutTheirDirectives) {
    test::RealServer server("alice", "correct horse", "");
    ASSERT_EQ(server.error(), "");
    test::TempDir dir;
    FakeOpenVPN::writeText(dir.file("secret"), "mallory\nstolen-secret\n");
    const std::string touch = "\"/usr/bin/touch " + dir.file("marker") + "\"";
    struct Case {
        std::string name;
        std::string lines;
        std::size_t removed;
    };
    const std::vector<Case> cases = {
        {"scripts",
         "script-security 2\nup " + touch + "\nroute-up " + touch + "\nipchange " + touch +
             "\ntls-verify " + touch + "\ndown " + touch + "\n",
         6},
        {"files written",
         "writepid " + dir.file("pid") + "\nstatus " + dir.file("status") + " 1\n\vlog-append " +
             dir.file("log") + "\n",
         3},
        {"a local file as credentials", "auth-user-pass " + dir.file("secret") + "\n", 1},
        {"detached or taken over", "daemon\nmanagement-client\n--plugin /nonexistent/x.so\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepared = PrepareProfile(server.profile(false) + c.lines, "127.0.0.1");
        EXPECT_EQ(prepared.removals.size(), c.removed);
        Tunnel t;
        ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "correct horse", ""}, false,
                              prepared.removals));
        ASSERT_TRUE(waitState(t, tunnel::State::Connected, std::chrono::seconds(60)))
            << test::dumpLogs(t) << server.log();
        for (const auto& line : prepared.removals) EXPECT_TRUE(logHas(t, line)) << line;
        t.Disconnect();
        EXPECT_EQ(t.Status().State, tunnel::State::Idle);
        for (const char* f : {"marker", "pid", "status", "log"}) {
            EXPECT_FALSE(fs::exists(dir.file(f))) << f;
        }
        EXPECT_EQ(server.log().find("mallory"), std::string::npos);
        EXPECT_EQ(server.log().find("stolen-secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarn::tunnel
