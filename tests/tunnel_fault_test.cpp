// Faults at every phase of a connection, and the OpenVPN child's tie to the life of this
// process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tunnel_support.h"

extern char** environ;

namespace tarn::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeOpenVPN;
using test::waitFor;
using test::waitState;

constexpr const char* kProfile = "client\nremote fw.example.com 443\n";
const std::string kKilled = "OpenVPN encerrou: signal: killed";
const std::string kLost = "a conexão com a interface de gerência do OpenVPN caiu";

const std::string& kUpToAuth = test::kScriptUpToAuth;
const std::string& kConnected = test::kScriptConnected;

TEST(TunnelFault, EveryPhaseEndsSettledAndLeavesNothing) {
    struct Case {
        const char* name;
        std::string script;
        bool waitConnected;  // wait for "connected", then let the script go on past "waitfile go"
        bool disconnect;     // call Disconnect once connected
        const char* state;
        std::string lastError;
    };
    const Case cases[] = {
        {"killed before the management connection", "die\n", false, false, "error", kKilled},
        {"killed during authentication", kUpToAuth + "die\n", false, false, "error", kKilled},
        {"killed while connected", kConnected + "waitfile go\ndie\n", true, false, "error",
         kKilled},
        {"killed while disconnecting", kConnected + "expect signal SIGTERM\ndie\n", true, true,
         "idle", ""},
        {"dropped as it opened", "accept\ndrop\n", false, false, "error", kLost},
        {"dropped during authentication", kUpToAuth + "drop\n", false, false, "error", kLost},
        {"dropped while connected", kConnected + "waitfile go\ndrop\n", true, false, "error",
         kLost},
        {"dropped while disconnecting",
         kConnected + "expect signal SIGTERM\ndrop\nsleep 300\nexit 0\n", true, true, "idle", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenVPN fake(c.script);
        Tunnel t;
        ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "secret", ""}, false));
        if (c.waitConnected) {
            ASSERT_TRUE(waitState(t, "connected")) << test::dumpLogs(t);
            fake.go("go");
        }
        if (c.disconnect) t.Disconnect();
        ASSERT_TRUE(waitFor([&] {
            const auto s = t.Status();
            return s.State == c.state && s.Detail.empty();
        })) << t.Status().State
            << " " << t.Status().LastError << "\n"
            << test::dumpLogs(t);
        EXPECT_EQ(t.Status().LastError, c.lastError);
        if (c.lastError == kLost) {
            EXPECT_TRUE(test::logHas(t, " erro: " + kLost));
        }
        EXPECT_TRUE(fake.tmpEmpty());
        const long pid = fake.pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitFor([&] { return test::processGone(pid); }));

        // The tunnel takes a new connection afterwards.
        fake.setScript(kConnected);
        ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "secret", ""}, false));
        ASSERT_TRUE(waitState(t, "connected")) << test::dumpLogs(t);
        EXPECT_EQ(t.Status().LastError, "");
        t.Disconnect();
        EXPECT_EQ(t.Status().State, "idle");
        EXPECT_TRUE(fake.tmpEmpty());
    }
}

// The child is tied to this process, not to the thread that happened to start it: a front end
// may call Connect from a thread that ends right afterwards.
TEST(TunnelFault, ChildOutlivesTheThreadThatStartedIt) {
    FakeOpenVPN fake(kUpToAuth + "waitfile go\nexpect password\n" +
                     "send >STATE:1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n");
    Tunnel t;
    std::thread([&] {
        ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "secret", ""}, false));
    }).join();
    ASSERT_TRUE(fake.waitRecorded("recv hold release"));
    fake.go("go");
    ASSERT_TRUE(waitState(t, "connected")) << test::dumpLogs(t);
    t.Disconnect();
    EXPECT_EQ(t.Status().State, "idle");
}

// Runs only in a child process started by the test below: connects through the fake from a
// short-lived thread, tells the fake's process id and its folder, and waits to be killed.
TEST(TunnelFault, HolderChild) {
    const char* out = std::getenv("TARN_HOLDER_OUT");
    if (out == nullptr) GTEST_SKIP() << "runs only as the child of KilledProgramTakesOpenVPNAlong";
    // Like OpenVPN, the fake then runs on when the management connection ends.
    auto* fake = new FakeOpenVPN(kConnected + "ignore-term\n");  // left for the parent to remove
    auto* t = new Tunnel;
    std::thread([&] {
        ASSERT_TRUE(t->Connect("gw", kProfile, {"alice", "secret", ""}, false));
    }).join();
    ASSERT_TRUE(waitState(*t, "connected"));
    { std::ofstream(std::string(out) + ".tmp") << fake->pid() << "\n" << fake->tmp() << "\n"; }
    fs::rename(std::string(out) + ".tmp", out);
    std::this_thread::sleep_for(60s);
}

TEST(TunnelFault, KilledProgramTakesOpenVPNAlong) {
    test::TempDir dir;
    const std::string out = dir.file("holder");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("TARN_HOLDER_OUT=" + out);
    // The holder's output stays in its pipes, which hold far more than it writes.
    const auto holder = test::spawnPiped(
        {platform::executablePath(), "--gtest_filter=TunnelFault.HolderChild"}, env);
    const bool ready = waitFor([&] { return fs::exists(out); }, 30s);
    long pid = 0;
    std::string fakeTmp;
    std::ifstream(out) >> pid >> fakeTmp;
    ::kill(holder.pid, SIGKILL);
    int status = 0;
    ::waitpid(holder.pid, &status, 0);
    for (int fd : {holder.in, holder.out, holder.err}) ::close(fd);
    ASSERT_TRUE(ready) << "the holder never connected";
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(waitFor([&] { return test::processGone(pid); }, 2s))
        << "OpenVPN " << pid << " outlived the program that started it";
    // The holder's fake installation, with the folder of its connection, is left behind by the
    // kill; removing it is this test's business.
    std::error_code ec;
    if (!fakeTmp.empty()) fs::remove_all(fs::path(fakeTmp).parent_path(), ec);
}

}  // namespace
}  // namespace tarn::tunnel
