// tarnlink.exe bringing a real tunnel up on Windows: OpenVPN for Windows (the test build made
// from Debian's sources) under Wine, against the lab's development firewall and OpenVPN server,
// which run natively on the loopback that Wine shares.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lab_support.h"

namespace tarn {
namespace {

using namespace labtest;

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
