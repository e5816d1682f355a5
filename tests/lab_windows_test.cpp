// tarnlink.exe bringing a real tunnel up on Windows: OpenVPN for Windows (the test build made
// from Debian's sources) under Wine, against the lab's development firewall and OpenVPN server,
// which run natively on the loopback that Wine shares.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "live_process.h"
#include "ui_support.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lab's accounts (lab/lab.sh): aluno signs in without a code; convidado signs in to the
// firewall without one, but its gateway "Desafio" asks for a code through OpenVPN's static
// challenge.
constexpr const char* kPlainUser = "aluno";
constexpr const char* kPlainPass = "tarnwick-aluno";
constexpr const char* kGuestUser = "convidado";
constexpr const char* kGuestPass = "tarnwick-convidado";
constexpr const char* kGuestCode = "135790";
// The lab's OpenVPN server hands out addresses of this network.
constexpr const char* kConnectedLine = "Conectado: IP 10.213.0.";

struct LabInfo {
    std::string unavailable;  // why the lab cannot run here; empty when it runs
    std::string server;       // https://127.0.0.1:PORT
    std::string fingerprint;  // raw SHA-256 of the firewall's certificate
};

LabInfo lab() {
    LabInfo l;
    const std::string state = TARN_LAB_STATE;
    l.unavailable = test::readFile(state + "/unavailable");
    const std::string line = test::readFile(state + "/line");
    std::smatch m;
    if (std::regex_search(line, m,
                          std::regex(R"(devfirewall (https://127\.0\.0\.1:\d+) port=\d+ )"
                                     R"(sha256=([0-9a-f]{64}))"))) {
        l.server = m[1].str();
        l.fingerprint = m[2].str();
    } else if (l.unavailable.empty()) {
        l.unavailable = "the lab did not start: " + line;
    }
    return l;
}

#define REQUIRE_LAB(l)                                             \
    if (!(l).unavailable.empty()) GTEST_SKIP() << (l).unavailable; \
    static_assert(true)

// The test build of openvpn.exe installed where OpenVPN's own installer puts it, under a
// private Program Files, with private settings and temporary folders for the program.
class Installed {
  public:
    Installed() {
        fs::create_directories(root_.path() + "/OpenVPN/bin");
        fs::copy_file(TARN_TEST_OPENVPN, root_.path() + "/OpenVPN/bin/openvpn.exe");
        fs::create_directories(tmp());
        fs::create_directories(appdata());
    }
    std::string tmp() const { return root_.path() + "/tmp"; }
    std::string appdata() const { return root_.path() + "/appdata"; }
    // The folders a connection of the program leaves in the temporary folder.
    std::vector<std::string> tunnelDirs() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp())) {
            if (e.path().filename().string().starts_with("tarnlink-")) {
                out.push_back(e.path().string());
            }
        }
        return out;
    }
    test::RunOptions options(const std::string& input = "") const {
        return {.input = input,
                .env = {{"ProgramFiles", root_.path()},
                        {"APPDATA", appdata()},
                        {"TMP", tmp()},
                        {"TEMP", tmp()},
                        {"TARNLINK_DEBUG", "1"}},
                .unsetEnv = {"ProgramW6432", "ProgramFiles(x86)"}};
    }

  private:
    test::TempDir root_;
};

std::vector<std::string> connectArgs(const LabInfo& l, const std::string& user,
                                     const std::string& gateway) {
    return {
        test::tarnlinkPath(), "connect", "-s", l.server, "-u", user, "-g", gateway, "-trust", "-v"};
}

// --- The console command ---------------------------------------------------------------------

TEST(LabWindows, ConsoleConnectsAndCtrlBreakEndsInOrder) {
    const LabInfo l = lab();
    REQUIRE_LAB(l);
    Installed inst;
    test::LiveProcess p(connectArgs(l, kPlainUser, "Filial"),
                        inst.options(std::string(kPlainPass) + "\n"), true);
    ASSERT_TRUE(p.started()) << p.err();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.waitOut(kConnectedLine, 60s)) << p.out() << p.err();
    std::cout << "connected after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms (console, from the start of tarnlink.exe)\n";
    const auto openvpn = test::childrenNamed(p.pid(), "openvpn.exe");
    ASSERT_EQ(openvpn.size(), 1u);
    EXPECT_EQ(inst.tunnelDirs().size(), 1u);

    if (const unsigned long error = p.ctrlBreak(); error != 0) {
        // The program is ended outright instead, and OpenVPN must still go with it before the
        // test moves on: nothing of this test may outlive it.
        p.kill();
        ASSERT_TRUE(p.wait(5s).has_value()) << "tarnlink.exe did not end when killed";
        EXPECT_TRUE(test::waitFor([&] { return test::processGone(openvpn.front()); }, 2s))
            << "OpenVPN " << openvpn.front() << " outlived the program that started it";
        GTEST_SKIP() << "Wine here delivers no console control event (GenerateConsoleCtrlEvent "
                        "fails with error "
                     << error << "), so Ctrl+C cannot be sent to tarnlink.exe";
    }
    const auto code = p.wait(20s);
    ASSERT_TRUE(code.has_value()) << "tarnlink.exe did not end on Ctrl+Break\n" << p.out();
    EXPECT_EQ(*code, 0) << p.out() << p.err();
    EXPECT_NE(p.out().find("\nEncerrando…\n"), std::string::npos) << p.out();
    EXPECT_TRUE(test::processGone(openvpn.front()));
    EXPECT_TRUE(inst.tunnelDirs().empty()) << "the tunnel's folder is left";
}

// The program killed outright while connected: the job object ends OpenVPN with it, and the
// next start removes the folder the killed one left.
TEST(LabWindows, KilledWhileConnectedTakesOpenVpnAlongAndIsSweptNextTime) {
    const LabInfo l = lab();
    REQUIRE_LAB(l);
    Installed inst;
    long openvpn = 0;
    {
        test::LiveProcess p(connectArgs(l, kPlainUser, "Filial"),
                            inst.options(std::string(kPlainPass) + "\n"));
        ASSERT_TRUE(p.waitOut(kConnectedLine, 60s)) << p.out() << p.err();
        const auto children = test::childrenNamed(p.pid(), "openvpn.exe");
        ASSERT_EQ(children.size(), 1u);
        openvpn = children.front();
        p.kill();
        ASSERT_TRUE(p.wait(5s).has_value());
    }
    EXPECT_TRUE(test::waitFor([&] { return test::processGone(openvpn); }, 2s))
        << "OpenVPN " << openvpn << " outlived the program that started it";
    ASSERT_EQ(inst.tunnelDirs().size(), 1u) << "the killed program's folder should still be there";

    // Any later start sweeps it first, here one whose firewall cannot be reached.
    const auto r = test::runProcess(
        {test::tarnlinkPath(), "connect", "-s", "https://127.0.0.1:1", "-u", kPlainUser},
        inst.options("x\n"));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(inst.tunnelDirs().empty()) << "the leftover folder was not swept";
}

// --- The browser interface's API
// ------------------------------------------------------------------

// tarnlink.exe's browser interface, started with the installed OpenVPN, addressed through its
// API as the page does.
class Interface {
  public:
    explicit Interface(const Installed& inst) : proc_({test::tarnlinkPath()}, inst.options()) {
        if (!proc_.waitOut("\n", 30s)) return;
        std::smatch m;
        const std::string first = proc_.out();
        if (std::regex_search(first, m,
                              std::regex(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32}))"))) {
            port_ = std::stoi(m[1].str());
            token_ = m[2].str();
        }
    }
    bool up() const { return port_ != 0; }
    std::string startLine() const { return proc_.out() + proc_.err(); }
    test::HttpReply call(const std::string& path, const std::string& body = "{}") {
        return test::apiCall(port_, token_, path, body);
    }
    std::string state() { return test::apiCall(port_, token_, "/api/state", "", "GET").body; }
    bool waitState(const std::string& piece, std::chrono::milliseconds deadline = 60s) {
        return test::waitFor([&] { return state().find(piece) != std::string::npos; }, deadline);
    }
    test::LiveProcess& process() { return proc_; }

  private:
    test::LiveProcess proc_;
    int port_ = 0;
    std::string token_;
};

// Trusts the lab's firewall and signs in.
void signIn(Interface& ui, const LabInfo& l, const std::string& user, const std::string& pass) {
    auto r = ui.call("/api/trust",
                     R"({"server":")" + l.server + R"(","fp":")" + l.fingerprint + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    r = ui.call("/api/login", R"({"user":")" + user + R"(","pass":")" + pass + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
}

TEST(LabWindows, InterfaceLogsInConnectsDisconnectsAndQuits) {
    const LabInfo l = lab();
    REQUIRE_LAB(l);
    Installed inst;
    Interface ui(inst);
    ASSERT_TRUE(ui.up()) << ui.startLine();
    ASSERT_NO_FATAL_FAILURE(signIn(ui, l, kPlainUser, kPlainPass));

    const auto asked = std::chrono::steady_clock::now();
    auto r = ui.call("/api/connect", R"({"gateway":"Filial"})");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(ui.waitState(R"("state":"connected")")) << ui.state();
    std::cout << "connected after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - asked)
                     .count()
              << " ms (browser interface, from Connect)\n";
    EXPECT_TRUE(std::regex_search(ui.state(), std::regex(R"("local_ip":"10\.213\.0\.\d+")")))
        << ui.state();
    ASSERT_EQ(test::childrenNamed(ui.process().pid(), "openvpn.exe").size(), 1u);

    r = ui.call("/api/disconnect");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(ui.state().find(R"("state":"idle")"), std::string::npos) << ui.state();
    EXPECT_TRUE(test::waitFor(
        [&] { return test::childrenNamed(ui.process().pid(), "openvpn.exe").empty(); }, 5s));
    EXPECT_TRUE(inst.tunnelDirs().empty());

    r = ui.call("/api/quit");
    EXPECT_EQ(r.status, 200) << r.body;
    const auto code = ui.process().wait(15s);
    ASSERT_TRUE(code.has_value()) << "the interface did not end on quit";
    EXPECT_EQ(*code, 0);
}

// The static challenge: OpenVPN asks for a code the firewall did not, the page hands one over
// and the tunnel comes up. A wrong code is refused by the server and ends the attempt.
TEST(LabWindows, StaticChallengeAsksForANewCodeAndRefusesAWrongOne) {
    const LabInfo l = lab();
    REQUIRE_LAB(l);
    Installed inst;
    Interface ui(inst);
    ASSERT_TRUE(ui.up()) << ui.startLine();
    ASSERT_NO_FATAL_FAILURE(signIn(ui, l, kGuestUser, kGuestPass));

    struct Case {
        std::string code;
        std::string expect;
    };
    for (const Case& c : {Case{"000000", R"("last_error":"autenticação recusada)"},
                          Case{kGuestCode, R"("state":"connected")"}}) {
        SCOPED_TRACE("code " + c.code);
        auto r = ui.call("/api/connect", R"({"gateway":"Desafio"})");
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_TRUE(ui.waitState(R"("need_code":true)")) << ui.state();
        r = ui.call("/api/code", R"({"code":")" + c.code + R"("})");
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_TRUE(ui.waitState(c.expect)) << ui.state();
        r = ui.call("/api/disconnect");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(test::waitFor(
            [&] { return test::childrenNamed(ui.process().pid(), "openvpn.exe").empty(); }, 5s));
    }
    EXPECT_EQ(ui.call("/api/quit").status, 200);
    EXPECT_TRUE(ui.process().wait(15s).has_value());
}

}  // namespace
}  // namespace tarn
