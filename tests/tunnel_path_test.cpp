// The watch over the path to the server: what counts as a change, and OpenVPN told to start over
// when one comes while the tunnel is up.

#include <gtest/gtest.h>

#include "tunnel/pathwatch.h"
#include "tunnel_support.h"

namespace tarn::tunnel {
namespace {

using namespace std::chrono_literals;
using test::FakeOpenVPN;
using test::FakeSignals;
using test::waitFor;
using test::waitState;

// Each case gives one fresh watch a series of looks, so a look is judged against what the earlier
// ones left behind. The first look of a case wants None: with nothing to compare to, it only sets
// the starting point.
TEST(TunnelPath, WhatCountsAsAChange) {
    using C = PathWatch::Change;
    // The asleep field is a running total, not the length of one sleep. From 1000 ms to 61000 ms
    // is 60 s more and wants Resumed; 61000 ms again adds nothing and wants None; 1000 ms to 1500
    // ms is too little to count.
    struct Look {
        const char* remote;
        const char* source;
        std::chrono::milliseconds asleep;
        C want;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
    };
    const Case cases[] = {
        {"nothing moves",
         {{"198.51.100.7", "192.0.2.10", 0ms, C::None},
          {"198.51.100.7", "192.0.2.10", 0ms, C::None}}},
        {"another address reaches the server, once",
         {{"198.51.100.7", "192.0.2.10", 0ms, C::None},
          {"198.51.100.7", "192.0.2.99", 0ms, C::Path},
          {"198.51.100.7", "192.0.2.99", 0ms, C::None}}},
        {"the network goes and comes back as it was",
         {{"198.51.100.7", "192.0.2.10", 0ms, C::None},
          {"198.51.100.7", "", 0ms, C::None},
          {"198.51.100.7", "192.0.2.10", 0ms, C::None}}},
        {"the network goes and comes back with a new address",
         {{"198.51.100.7", "192.0.2.10", 0ms, C::None},
          {"198.51.100.7", "", 0ms, C::None},
          {"198.51.100.7", "10.1.1.5", 0ms, C::Path}}},
        {"a new server is taken as it is found",
         {{"198.51.100.7", "192.0.2.10", 0ms, C::None}, {"203.0.113.9", "10.1.1.5", 0ms, C::None}}},
        {"a sleep, whatever the network says after it",
         {{"198.51.100.7", "192.0.2.10", 1000ms, C::None},
          {"198.51.100.7", "192.0.2.10", 61000ms, C::Resumed},
          {"198.51.100.7", "192.0.2.10", 61000ms, C::None}}},
        {"a clock's jitter is no sleep",
         {{"198.51.100.7", "192.0.2.10", 1000ms, C::None},
          {"198.51.100.7", "192.0.2.10", 1500ms, C::None}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PathWatch watch;
        FakeSignals signals;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            const auto& l = c.looks[i];
            signals.set(l.source, l.asleep);
            EXPECT_EQ(watch.look(l.remote, signals), l.want) << "look " << i;
            EXPECT_EQ(signals.asked(), l.remote);
        }
    }
}

// The fake OpenVPN connects, then is told to start over ("signal SIGUSR1") when the path
// changes, and connects again: one signal per change, none while nothing changes.
TEST(TunnelPath, AChangedPathHasOpenVPNStartOver) {
    FakeOpenVPN fake(test::kScriptConnected +
                     "expect signal SIGUSR1\n"
                     "send >STATE:2,RECONNECTING,SIGUSR1,,,,,\n"
                     "send >HOLD:Waiting for hold release:0\n"
                     "expect hold release\n"
                     "send >PASSWORD:Need 'Auth' username/password\n"
                     "expect password\n"
                     "send >STATE:3,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n");
    auto signals = std::make_shared<FakeSignals>();
    Tunnel t;
    TunnelTestAccess::setPathSignals(t, signals);
    ASSERT_TRUE(t.Connect("gw", "client\nremote fw.example.com 443\n", {"alice", "pw", ""}, false));
    ASSERT_TRUE(waitState(t, tunnel::State::Connected)) << fake.record();
    ASSERT_TRUE(waitFor([&] { return signals->asked() == "198.51.100.7"; }));
    // A notice that changes nothing asks for nothing.
    signals->set("192.0.2.10");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fake.recordLines("recv signal SIGUSR1").empty()) << fake.record();

    signals->set("10.1.1.5");
    ASSERT_TRUE(fake.waitRecorded("recv signal SIGUSR1")) << fake.record();
    ASSERT_TRUE(test::waitLog(
        t,
        " a rede mudou (o firewall agora é alcançado a partir de 10.1.1.5): o túnel é refeito "
        "agora"));
    // Connected alone would prove nothing here, as the state may still be the one from before the
    // signal. The second password, after the one of the first login, shows that the restart has
    // got past RECONNECTING.
    ASSERT_TRUE(waitFor([&] { return fake.recordLines("recv password ").size() == 2; }))
        << fake.record();
    ASSERT_TRUE(waitState(t, tunnel::State::Connected));
    // Counted after the reconnection, so that a second signal for the same change would show.
    EXPECT_EQ(fake.recordLines("recv signal SIGUSR1").size(), 1u);
    t.Disconnect();
}

}  // namespace
}  // namespace tarn::tunnel
