// Faults at every phase of a connection, and the OpenVPN child's tie to the process rather than
// to the thread that started it.

#include <gtest/gtest.h>

#include <thread>

#include "soak.h"
#include "tunnel_support.h"

namespace tarn::tunnel {
namespace {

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
        State state;
        std::string lastError;
    };
    const Case cases[] = {
        {"killed before the management connection", "die\n", false, false, State::Error, kKilled},
        {"killed during authentication", kUpToAuth + "die\n", false, false, State::Error, kKilled},
        {"killed while connected", kConnected + "waitfile go\ndie\n", true, false, State::Error,
         kKilled},
        {"killed while disconnecting", kConnected + "expect signal SIGTERM\ndie\n", true, true,
         State::Idle, ""},
        // OpenVPN ends when it loses its management connection; a caller that hung up before
        // it was told apart may have been another program, so the wait for the call goes on
        // until that end.
        {"dropped as it opened", "connect\ndrop\nexit 0\n", false, false, State::Error,
         "OpenVPN encerrou antes de conectar"},
        {"dropped during authentication", kUpToAuth + "drop\n", false, false, State::Error, kLost},
        {"dropped while connected", kConnected + "waitfile go\ndrop\n", true, false, State::Error,
         kLost},
        {"dropped while disconnecting",
         kConnected + "expect signal SIGTERM\ndrop\nsleep 300\nexit 0\n", true, true, State::Idle,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenVPN fake(c.script);
        Tunnel t;
        ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "secret", ""}, false));
        if (c.waitConnected) {
            ASSERT_TRUE(waitState(t, tunnel::State::Connected)) << test::dumpLogs(t);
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
        ASSERT_TRUE(waitState(t, tunnel::State::Connected)) << test::dumpLogs(t);
        EXPECT_EQ(t.Status().LastError, "");
        t.Disconnect();
        EXPECT_EQ(t.Status().State, tunnel::State::Idle);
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
    ASSERT_TRUE(waitState(t, tunnel::State::Connected)) << test::dumpLogs(t);
    t.Disconnect();
    EXPECT_EQ(t.Status().State, tunnel::State::Idle);
}

// A management line that never ends costs a bounded buffer, not memory that grows with the line:
// an overlong line is noted once in the log and ignored, the lines after it are handled, and a
// stop still gets through while the line goes on.
TEST(TunnelFault, EndlessManagementLineStaysBounded) {
    const std::string note = " linha da interface de gerência com mais de 65536 bytes ignorada";
    FakeOpenVPN fake(
        "call\nexpect hold release\nexpect hold release\n"
        "sendlong 1000000\n"
        "send >STATE:1700000001,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n"
        "waitfile go\nsendendless\n");
    Tunnel t;
    ASSERT_TRUE(t.Connect("gw", kProfile, {"alice", "secret", ""}, false));
    ASSERT_TRUE(waitState(t, tunnel::State::Connected)) << test::dumpLogs(t);
    const long before = test::measure(fake.tmp()).rssKiB;
    fake.go("go");
    ASSERT_TRUE(fake.waitRecorded("endless 64 MiB")) << fake.record();
    // An unbounded buffer would hold nearly all of the 64 MiB sent by now.
    EXPECT_LT(test::measure(fake.tmp()).rssKiB - before, 16 * 1024);
    t.Disconnect();
    EXPECT_EQ(t.Status().State, tunnel::State::Idle) << test::dumpLogs(t);
    EXPECT_TRUE(fake.recorded("recv signal SIGTERM")) << fake.record();
    int notes = 0;
    for (const auto& line : t.Logs()) {
        if (line.ends_with(note)) ++notes;
        EXPECT_EQ(line.find("xxxx"), std::string::npos) << "a piece of the long line was logged";
    }
    EXPECT_EQ(notes, 2) << test::dumpLogs(t);
}

}  // namespace
}  // namespace tarn::tunnel
