// The console connect command of tarnlink.exe on Windows: the development firewall running
// natively on the build machine, the fake OpenVPN installed under a private Program Files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "firewall/address.h"
#include "tunnel_support.h"
#include "windows_support.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using test::FakeOpenVPN;

// A well-behaved OpenVPN that comes up, reports the tunnel, and ends by itself.
const std::string kUpAndDown =
    "call\n"
    "expect hold release\n"
    "send >HOLD:Waiting for hold release:0\n"
    "expect hold release\n"
    "send >PASSWORD:Need 'Auth' username/password\n"
    "expect password\n"
    "send >STATE:1700000002,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194,,\n"
    "sleep 3000\n"
    "send >STATE:1700000003,EXITING,,,,,,\n"
    "exit 0\n";

std::string configText(const std::string& server, const std::string& pin, const std::string& user,
                       const std::string& gateway) {
    return "{\n  \"server\": \"" + server + "\",\n  \"pin\": \"" + pin + "\",\n  \"user\": \"" +
           user + "\",\n  \"gateway\": \"" + gateway + "\",\n  \"lang\": \"\"\n}";
}

TEST(ConnectCommandWindows, TrustsLogsInRunsOpenVpnAndEndsWithIt) {
    const auto fw = test::nativeFirewall();
    ASSERT_FALSE(fw.server.empty()) << "no development firewall: " << fw.line;
    test::TempDir appdata;  // made before the fake points the temporary folder elsewhere
    FakeOpenVPN fake(kUpAndDown);
    const auto r = test::runProcess(
        {test::tarnlinkPath(), "connect", "-s", fw.server, "-u", "ana", "-g", "Lab", "-trust"},
        {.input = "s3cr3t-pw\n",
         .env = {{"APPDATA", appdata.path()}},
         .timeout = std::chrono::seconds(90)});

    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string head = "Certificado de " + fw.server + " (SHA-256):\n  " +
                             firewall::FormatFP(fw.fingerprint) +
                             "\nSenha: \nConectando a Lab … (Ctrl+C encerra)\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    EXPECT_NE(r.out.find("\nConectado: IP 10.8.0.6 via 198.51.100.7\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(fake.recorded("recv username \"Auth\" \"ana\"")) << fake.record();
    EXPECT_EQ(test::readFile(test::pathIn(appdata.path(), "Tarnwick VPN/config.json")),
              configText(fw.server, fw.fingerprint, "ana", "Lab"));
    EXPECT_TRUE(test::waitFor([&] { return fake.tmpEmpty(); })) << "the tunnel's folder is left";
}

TEST(ConnectCommandWindows, RefusedLoginStartsNoOpenVpn) {
    const auto fw = test::nativeFirewall();
    ASSERT_FALSE(fw.server.empty()) << "no development firewall: " << fw.line;
    test::TempDir appdata;  // made before the fake points the temporary folder elsewhere
    FakeOpenVPN fake(kUpAndDown);
    const auto r = test::runProcess(
        {test::tarnlinkPath(), "connect", "-s", fw.server, "-u", "ana", "-g", "Lab", "-trust"},
        {.input = "errada\n", .env = {{"APPDATA", appdata.path()}}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "erro: invalid username or password\n");
    EXPECT_EQ(fake.record(), "") << "OpenVPN was started";
    EXPECT_FALSE(fs::exists(test::pathIn(appdata.path(), "Tarnwick VPN/config.json")));
}

}  // namespace
}  // namespace tarn
