// A short soak: many connections in a row through one Tunnel leave this process holding what it
// held before. The long run with its report is bench/tunnel_soak.cpp.

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "ovpn_server.h"
#include "soak.h"
#include "tunnel/profile.h"

namespace tarn::tunnel {
namespace {

using test::FakeOpenVPN;

// Resident memory is compared only without sanitizers, which keep freed memory on purpose.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSlackKiB = LONG_MAX / 2;
#else
constexpr long kSlackKiB = 1024;
#endif

TEST(TunnelSoak, FiftyFakeCyclesLeakNothing) {
    FakeOpenVPN fake("");
    Tunnel t;
    // One round of every kind first, so that what a process makes once (the thread that forks
    // children, the allocator's arenas) is there before the count.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(test::fakeCycle(t, fake, i), "");
    const auto before = test::measureSettled(fake.tmp());
    for (int i = 0; i < 50; ++i) ASSERT_EQ(test::fakeCycle(t, fake, i), "");
    const auto after = test::measureSettled(fake.tmp());
    EXPECT_TRUE(test::noLeak(before, after, kSlackKiB)) << test::compare(before, after);
}

TEST(TunnelSoak, RealOpenVPNCyclesLeakNothing) {
    if (const auto why = test::realOpenVPNMissing(); !why.empty()) GTEST_SKIP() << why;
    test::SystemOpenVPN openvpn;
    test::TempDir tmp;
    test::ScopedEnv tmpdir("TMPDIR", tmp.path());
    test::RealServer server("alice", "correct horse", "");
    ASSERT_EQ(server.error(), "");
    const auto prepared = PrepareProfile(server.profile(false), "127.0.0.1");
    Tunnel t;
    ASSERT_EQ(test::realCycle(t, prepared.text, "alice", "correct horse"), "");
    const auto before = test::measureSettled(tmp.path());
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(test::realCycle(t, prepared.text, "alice", "correct horse"), "");
    const auto after = test::measureSettled(tmp.path());
    EXPECT_TRUE(test::noLeak(before, after, kSlackKiB)) << test::compare(before, after);
}

}  // namespace
}  // namespace tarn::tunnel
