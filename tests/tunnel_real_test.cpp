// The supervisor against a real OpenVPN client and server on the loopback address. The server
// comes from tools/ovpnserver: a test PKI made with openssl, a tun device that is never
// configured, and a verify script that accepts one user, one password and possibly one code.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ovpn_server.h"
#include "tunnel/profile.h"
#include "tunnel_support.h"

namespace tarn::tunnel {
namespace {

namespace fs = std::filesystem;
using test::waitFor;
using test::waitState;

class TunnelReal : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = test::realOpenVPNMissing(); !why.empty()) GTEST_SKIP() << why;
    }
    // The real OpenVPN is found in the system folders, not in a program-files folder.
    test::ScopedEnv w64_{"ProgramW6432", std::nullopt};
    test::ScopedEnv pf_{"ProgramFiles", std::nullopt};
    test::ScopedEnv pf86_{"ProgramFiles(x86)", std::nullopt};
};

TEST_F(TunnelReal, ConnectsCountsBytesAndDisconnects) {
    test::RealServer server("alice", "correct horse", "");
    ASSERT_EQ(server.error(), "");
    const auto prepared = PrepareProfile(server.profile(false), "127.0.0.1");
    ASSERT_FALSE(prepared.staticChallenge);
    Tunnel t;
    ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "correct horse", ""}, false));
    EXPECT_EQ(t.Status().State, "connecting");
    ASSERT_TRUE(waitState(t, "connected", std::chrono::seconds(60)))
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
    EXPECT_EQ(s.State, "idle");
    EXPECT_EQ(s.Detail, "");
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(TunnelReal, WrongPasswordEndsInError) {
    test::RealServer server("alice", "correct horse", "");
    ASSERT_EQ(server.error(), "");
    const auto prepared = PrepareProfile(server.profile(false), "127.0.0.1");
    Tunnel t;
    ASSERT_TRUE(t.Connect("lab", prepared.text, {"alice", "wrong", ""}, false));
    ASSERT_TRUE(waitFor([&] { return t.Status().State == "error" && t.Status().Detail.empty(); },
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
    ASSERT_TRUE(waitState(t, "connected", std::chrono::seconds(60)))
        << test::dumpLogs(t) << server.log();
    t.Disconnect();
    EXPECT_EQ(t.Status().State, "idle");
}

}  // namespace
}  // namespace tarn::tunnel
