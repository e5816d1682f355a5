// The notification-area icon of tarnlink.exe on a Windows desktop (Wine's virtual desktop on a
// virtual X display, tests/windows/desktop.sh), with a real tunnel to the lab: the icon's window
// is driven as the shell and the menu drive it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "lab_support.h"
#include "platform/windows/support.h"

namespace tarn {
namespace {

using namespace labtest;

// The menu's commands as the icon's window receives them from its menu.
constexpr WPARAM kConnect = 2, kDisconnect = 3, kSaveReport = 4, kAutostart = 5, kQuit = 6;
constexpr UINT kShellCallback = WM_APP + 1;

std::string text(HWND w) {
    wchar_t buf[512] = {};
    ::GetWindowTextW(w, buf, 512);
    return platform::narrow(buf);
}

// The icon's window of the process `pid`, once the icon is in the notification area.
HWND iconWindow(long pid) {
    HWND found = nullptr;
    test::waitFor(
        [&] {
            for (HWND w = ::FindWindowExW(nullptr, nullptr, L"TarnwickVPNTray", nullptr);
                 w != nullptr; w = ::FindWindowExW(nullptr, w, L"TarnwickVPNTray", nullptr)) {
                DWORD owner = 0;
                ::GetWindowThreadProcessId(w, &owner);
                if (static_cast<long>(owner) == pid && !text(w).empty()) found = w;
            }
            return found != nullptr;
        },
        30s);
    return found;
}

// The title and text of the last notice, on two lines.
std::string lastNotice(HWND icon) {
    HWND n = ::FindWindowExW(icon, nullptr, L"Static", nullptr);
    return n == nullptr ? std::string() : text(n);
}

bool waitText(const std::function<std::string()>& get, const std::string& pattern,
              std::chrono::milliseconds deadline = 60s) {
    const std::regex re(pattern);
    return test::waitFor([&] { return std::regex_search(get(), re); }, deadline);
}

std::string downloads() {
    PWSTR path = nullptr;
    std::string out;
    if (::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path) == S_OK) {
        out = platform::narrow(path);
    }
    ::CoTaskMemFree(path);
    return out;
}

std::string runEntry() {
    wchar_t buf[1024] = {};
    DWORD size = sizeof(buf);
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                       L"Tarnwick VPN", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
        return {};
    }
    return platform::narrow(buf);
}

TEST(TrayWindows, IconFollowsTheTunnelAndItsMenuDoesWhatItSays) {
    const LabInfo l = lab();
    REQUIRE_LAB(l);
    if (::FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr &&
        !test::waitFor([] { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }, 30s)) {
        GTEST_SKIP() << "no taskbar on this desktop (tests/windows/desktop.sh did not start)";
    }
    Installed inst;
    Interface ui(inst, {"ui", "--background"});
    ASSERT_TRUE(ui.up()) << ui.startLine();
    const HWND icon = iconWindow(ui.process().pid());
    ASSERT_NE(icon, nullptr) << "no icon in the notification area";
    EXPECT_EQ(text(icon), "Tarnwick VPN: Desconectado");

    // The page connects first, which saves the gateway that the icon's Connect then takes.
    ASSERT_NO_FATAL_FAILURE(signIn(ui, l, kPlainUser, kPlainPass));
    ASSERT_EQ(ui.call("/api/connect", R"({"gateway":"Filial"})").status, 200);
    const std::string up =
        R"(^Tarnwick VPN: Conectado\nFilial · 10\.213\.0\.\d+\ndesde \d\d:\d\d:\d\d$)";
    EXPECT_TRUE(waitText([&] { return text(icon); }, up)) << text(icon);
    EXPECT_TRUE(
        waitText([&] { return lastNotice(icon); }, R"(^Conectado\nFilial · 10\.213\.0\.\d+$)"))
        << lastNotice(icon);

    ::PostMessageW(icon, WM_COMMAND, kDisconnect, 0);
    EXPECT_TRUE(ui.waitState(R"("state":"idle")")) << ui.state();
    EXPECT_TRUE(waitText([&] { return text(icon); }, "^Tarnwick VPN: Desconectado$")) << text(icon);
    EXPECT_TRUE(test::waitFor(
        [&] { return test::childrenNamed(ui.process().pid(), "openvpn.exe").empty(); }, 5s));

    ::PostMessageW(icon, WM_COMMAND, kConnect, 0);
    EXPECT_TRUE(ui.waitState(R"("state":"connected")")) << ui.state();
    EXPECT_TRUE(waitText([&] { return text(icon); }, up)) << text(icon);

    // The report goes to the Downloads folder, without the password, and a notice names it.
    ::PostMessageW(icon, WM_COMMAND, kSaveReport, 0);
    ASSERT_TRUE(waitText([&] { return lastNotice(icon); }, "^Diagnóstico salvo\n", 30s))
        << lastNotice(icon);
    const std::string saved = lastNotice(icon).substr(lastNotice(icon).find('\n') + 1);
    EXPECT_EQ(std::filesystem::path(saved).parent_path(), std::filesystem::path(downloads()));
    const std::string report = test::readFile(saved);
    EXPECT_NE(report.find("notification-area icon"), std::string::npos) << report;
    EXPECT_EQ(report.find(kPlainPass), std::string::npos) << "the password is in the report";
    std::filesystem::remove(saved);

    // Start at sign-in, on and off again, in the user's Run key.
    const std::string before = runEntry();
    ::PostMessageW(icon, WM_COMMAND, kAutostart, 0);
    EXPECT_TRUE(waitText(runEntry, R"(^".*tarnlink\.exe" ui --background$)", 10s)) << runEntry();
    ::PostMessageW(icon, WM_COMMAND, kAutostart, 0);
    EXPECT_TRUE(test::waitFor([] { return runEntry().empty(); }, 10s)) << runEntry();
    EXPECT_EQ(before, "");

    // The shell's "TaskbarCreated", as a restarted shell (or a redrawn taskbar) sends it: the
    // icon is there again, and the next change still reaches it.
    ::PostMessageW(icon, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    ::Sleep(300);
    EXPECT_TRUE(waitText([&] { return text(icon); }, up, 10s)) << text(icon);

    // A right click as the shell reports it opens the menu; Escape closes it, and the icon goes
    // on answering.
    ::PostMessageW(icon, kShellCallback, 0, MAKELPARAM(WM_CONTEXTMENU, 1));
    ::Sleep(300);
    ::keybd_event(VK_ESCAPE, 0, 0, 0);
    ::keybd_event(VK_ESCAPE, 0, KEYEVENTF_KEYUP, 0);

    // Quit disconnects first, then the program ends and OpenVPN with it.
    const auto openvpn = test::childrenNamed(ui.process().pid(), "openvpn.exe");
    ASSERT_EQ(openvpn.size(), 1u);
    ::PostMessageW(icon, WM_COMMAND, kQuit, 0);
    const auto code = ui.process().wait(20s);
    ASSERT_TRUE(code.has_value()) << "tarnlink.exe did not end on Quit";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(test::processGone(openvpn.front()));
    EXPECT_TRUE(inst.tunnelDirs().empty());
    EXPECT_EQ(::IsWindow(icon), FALSE);
}

// OpenVPN's static challenge asks for a code: the icon says so in a notice.
TEST(TrayWindows, ANoticeAsksForTheNewCode) {
    const LabInfo l = lab();
    REQUIRE_LAB(l);
    if (!test::waitFor([] { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }, 30s)) {
        GTEST_SKIP() << "no taskbar on this desktop (tests/windows/desktop.sh did not start)";
    }
    Installed inst;
    Interface ui(inst, {"ui", "--background"});
    ASSERT_TRUE(ui.up()) << ui.startLine();
    const HWND icon = iconWindow(ui.process().pid());
    ASSERT_NE(icon, nullptr);
    ASSERT_NO_FATAL_FAILURE(signIn(ui, l, kGuestUser, kGuestPass));
    ASSERT_EQ(ui.call("/api/connect", R"({"gateway":"Desafio"})").status, 200);
    EXPECT_TRUE(waitText([&] { return lastNotice(icon); },
                         "^Novo código MFA necessário\nClique aqui para informar o código\\.$"))
        << lastNotice(icon);
    ASSERT_EQ(ui.call("/api/code", R"({"code":")" + std::string(kGuestCode) + R"("})").status, 200);
    EXPECT_TRUE(waitText([&] { return lastNotice(icon); }, "^Conectado\nDesafio · "))
        << lastNotice(icon);
    EXPECT_EQ(ui.call("/api/quit").status, 200);
    EXPECT_TRUE(ui.process().wait(15s).has_value());
}

}  // namespace
}  // namespace tarn
