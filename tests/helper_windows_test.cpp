// tarnlink.exe connecting through OpenVPN's interactive service, the way a user who is not an
// administrator connects on Windows: OpenVPN's own openvpnserv.exe (built from the same Debian
// source as the test openvpn.exe) runs as a service in this prefix (tests/windows/helper.sh),
// and the tunnel comes up against the lab. Under Wine every user counts as an administrator, so
// these cases show the path and its checks, not the missing rights.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

// clang-format off
#include "platform/windows/support.h"  // first: the system's headers in the order they need
// clang-format on
#include "lab_support.h"
#include "platform/platform.h"

namespace tarn {
namespace {

using namespace labtest;
using ::testing::HasSubstr;

// The service as tarnlink finds it, and the OpenVPN processes it started.
struct Service {
    platform::Helper helper;

    std::vector<long> openvpns() const { return test::childrenNamed(helper.pid, "openvpn.exe"); }
};

#define REQUIRE_SERVICE(s)                                                                  \
    const auto found_ = platform::findHelper();                                             \
    ASSERT_TRUE(found_.has_value()) << "OpenVPN's interactive service does not serve here"; \
    const Service s{*found_};                                                               \
    static_assert(true)

TEST(HelperWindows, ConsoleConnectsThroughTheServiceAndOpenVpnEndsWhenTarnlinkIsKilled) {
    const LabInfo l = lab();
    REQUIRE_LAB(l);
    REQUIRE_SERVICE(svc);
    Installed inst;
    long openvpn = 0;
    {
        test::LiveProcess p(connectArgs(l, kPlainUser, "Filial"),
                            inst.options(std::string(kPlainPass) + "\n"));
        ASSERT_TRUE(p.waitOut(kConnectedLine, 60s)) << p.out() << p.err();
        EXPECT_THAT(p.out() + p.err(), HasSubstr("OpenVPN iniciado pelo serviço do OpenVPN"));
        // OpenVPN is the service's child, not tarnlink's.
        EXPECT_TRUE(test::childrenNamed(p.pid(), "openvpn.exe").empty());
        const auto started = svc.openvpns();
        ASSERT_EQ(started.size(), 1u);
        openvpn = started.front();
        EXPECT_EQ(inst.tunnelDirs().size(), 1u);

        p.kill();
        ASSERT_TRUE(p.wait(5s).has_value());
    }
    // The management connection ends with the killed program, and OpenVPN with it.
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::waitFor([&] { return test::processGone(openvpn); }, 10s))
        << "OpenVPN " << openvpn << " outlived the killed program";
    std::cout << "OpenVPN ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - killed)
                     .count()
              << " ms after tarnlink.exe was killed\n";
    // OpenVPN went, and its folder stays for the next start to sweep.
    ASSERT_EQ(inst.tunnelDirs().size(), 1u);
    const auto r = test::runProcess(
        {test::tarnlinkPath(), "connect", "-s", "https://127.0.0.1:1", "-u", kPlainUser},
        inst.options("x\n"));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(inst.tunnelDirs().empty()) << "the leftover folder was not swept";
}

TEST(HelperWindows, InterfaceConnectsAndDisconnectsThroughTheService) {
    const LabInfo l = lab();
    REQUIRE_LAB(l);
    REQUIRE_SERVICE(svc);
    Installed inst;
    Interface ui(inst);
    ASSERT_TRUE(ui.up()) << ui.startLine();
    ASSERT_NO_FATAL_FAILURE(signIn(ui, l, kPlainUser, kPlainPass));

    auto r = ui.call("/api/connect", R"({"gateway":"Filial"})");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(ui.waitState(R"("state":"connected")")) << ui.state();
    EXPECT_TRUE(test::childrenNamed(ui.process().pid(), "openvpn.exe").empty());
    ASSERT_EQ(svc.openvpns().size(), 1u);
    // The help desk's report tells that the service runs and serves this user, and that it
    // started this tunnel's OpenVPN.
    const auto report = ui.report();
    EXPECT_EQ(report.status, 200);
    EXPECT_THAT(report.body, HasSubstr("\nopenvpn.interactive_service: running\n"
                                       "openvpn.interactive_service_serves_user: yes\n"));
    EXPECT_THAT(report.body, HasSubstr("\ntunnel.state: connected\n"));
    EXPECT_THAT(report.body, HasSubstr(" OpenVPN iniciado pelo serviço do OpenVPN (processo "));
    EXPECT_EQ(report.body.find(kPlainPass), std::string::npos);

    r = ui.call("/api/disconnect");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(ui.state().find(R"("state":"idle")"), std::string::npos) << ui.state();
    EXPECT_TRUE(test::waitFor([&] { return svc.openvpns().empty(); }, 10s));
    for (const auto& d : inst.tunnelDirs()) {
        ADD_FAILURE() << "left: " << d;
        for (const auto& e : fs::directory_iterator(d)) ADD_FAILURE() << "  holds " << e.path();
    }
    EXPECT_EQ(ui.call("/api/quit").status, 200);
    EXPECT_TRUE(ui.process().wait(15s).has_value());
}

// The service's answer: the process id, or its refusal with the service's own words (its lines end
// in LF; the system's text in a refusal ends in CR LF, and under Wine the text may be "(null)").
TEST(HelperWindows, ReplyGivesTheProcessOrTheServicesRefusal) {
    struct Case {
        std::wstring reply;
        unsigned long pid;    // 0: an error
        std::string message;  // a piece of the error's message
    };
    const Case cases[] = {
        {L"0x00000000\n0x00000130\nProcess ID", 0x130, ""},
        {L"0x00000000\n0x0000ABCD\nProcess ID\r\n", 0xabcd, ""},
        {L"0x20000001\nYou have specified a config file location (C:\\x.ovpn) that requires "
         L"admin approval\r\n(null)",
         0,
         "o serviço do OpenVPN recusou iniciar o OpenVPN (0x20000001): You have specified a "
         "config file location (C:\\x.ovpn) that requires admin approval: (null)"},
        {L"0x00000005\nCreateProcessAsUser\nAccess is denied.\r\n", 0,
         "(0x00000005): CreateProcessAsUser: Access is denied."},
        {L"0x00000000\n0x00000000\nProcess ID", 0, "respondeu algo inesperado"},
        {L"0x0\n0x130\nProcess ID", 0, "respondeu algo inesperado"},
        {L"0x00000000\n0x00000130", 0, "respondeu algo inesperado"},
        {L"", 0, "respondeu algo inesperado"},
        {L"0x0000000g\n0x00000130\nProcess ID", 0, "respondeu algo inesperado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply.begin(), c.reply.end()));
        const auto r = platform::parseHelperReply(c.reply);
        if (c.pid != 0) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, c.pid);
        } else {
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_THAT(r.error().message(), HasSubstr(c.message));
        }
    }
}

// A program that serves the pipe in the service's place (it made the pipe first, or took its
// name while the service was stopped) is refused before it is sent a single byte.
TEST(HelperWindows, AnotherServerOfThePipeGetsNothing) {
    REQUIRE_SERVICE(svc);
    const std::string name =
        "\\\\.\\pipe\\tarnwick-test-" + std::to_string(::GetCurrentProcessId());
    const std::wstring wname(name.begin(), name.end());
    const HANDLE server = ::CreateNamedPipeW(
        wname.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::atomic<bool> connected{false};
    std::atomic<unsigned long> received{0};
    std::thread squatter([&] {
        OVERLAPPED ov{};
        ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD got = 0;
        if (!::ConnectNamedPipe(server, &ov)) {
            const DWORD e = ::GetLastError();
            if (e == ERROR_IO_PENDING && ::WaitForSingleObject(ov.hEvent, 10000) != WAIT_OBJECT_0) {
                ::CancelIoEx(server, &ov);
                ::GetOverlappedResult(server, &ov, &got, TRUE);
                ::CloseHandle(ov.hEvent);
                return;
            }
        }
        connected = true;
        // Everything the client writes, until it goes.
        char buf[4096];
        for (;;) {
            ::ResetEvent(ov.hEvent);
            got = 0;
            BOOL ok = ::ReadFile(server, buf, sizeof buf, &got, &ov);
            if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
                ok = ::GetOverlappedResult(server, &ov, &got, TRUE);
            }
            received += got;
            if (!ok && ::GetLastError() != ERROR_MORE_DATA) break;
        }
        ::CloseHandle(ov.hEvent);
    });

    platform::Helper helper = svc.helper;
    helper.pipe = name;
    const auto r = platform::startThroughHelper(helper, "C:\\", {"--config", "x.ovpn"},
                                                "the management password\n");
    squatter.join();
    ::CloseHandle(server);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("não é atendido pelo serviço do OpenVPN"));
    EXPECT_THAT(r.error().message(), HasSubstr("nada foi enviado"));
    EXPECT_TRUE(connected.load()) << "tarnlink never reached the other server";
    EXPECT_EQ(received.load(), 0u);
}

}  // namespace
}  // namespace tarn
