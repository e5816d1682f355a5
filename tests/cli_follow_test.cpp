// The verbose display's view of the connection log.

#include <gtest/gtest.h>

#include "cli/connect.h"
#include "tunnel/tunnel.h"
#include "tunnel_access.h"

namespace tarn::cli {
namespace {

std::vector<std::string> messages(const std::vector<std::string>& stamped) {
    std::vector<std::string> out;
    for (const auto& l : stamped) out.push_back(l.substr(9));  // after "HH:MM:SS "
    return out;
}

TEST(VerboseLog, FollowsTheLogPastItsLimitWithoutRepeatsOrGaps) {
    tunnel::Tunnel tun;
    std::uint64_t shown = 0;
    EXPECT_TRUE(newLogLines(tun.LogsCounted(), shown).empty());

    // Lines built by appending: GCC 12 at -O3 warns wrongly about "a" + a temporary string.
    for (int i = 0; i < 390; ++i) {
        std::string line = "a";
        tunnel::TunnelTestAccess::log(tun, line += std::to_string(i));
    }
    auto first = messages(newLogLines(tun.LogsCounted(), shown));
    ASSERT_EQ(first.size(), 390u);
    EXPECT_EQ(first.front(), "a0");

    // The log is full now and its first lines drop out, but only the new ones are shown.
    for (int i = 0; i < 30; ++i) {
        std::string line = "b";
        tunnel::TunnelTestAccess::log(tun, line += std::to_string(i));
    }
    auto second = messages(newLogLines(tun.LogsCounted(), shown));
    ASSERT_EQ(second.size(), 30u);
    EXPECT_EQ(second.front(), "b0");
    EXPECT_EQ(second.back(), "b29");

    tunnel::TunnelTestAccess::log(tun, "c");
    EXPECT_EQ(messages(newLogLines(tun.LogsCounted(), shown)), std::vector<std::string>{"c"});
    EXPECT_TRUE(newLogLines(tun.LogsCounted(), shown).empty());
}

TEST(VerboseLog, TailGivesTheLastLinesOldestFirst) {
    const std::vector<std::string> lines{"1", "2", "3"};
    EXPECT_EQ(tail(lines, 2), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(tail(lines, 15), lines);
    EXPECT_TRUE(tail({}, 15).empty());
}

}  // namespace
}  // namespace tarn::cli
