// Status, its JSON form and the connection log.

#include <gtest/gtest.h>

#include <ctime>

#include "fixtures.h"
#include "tunnel/logring.h"
#include "tunnel/status.h"
#include "tunnel/tunnel.h"
#include "tunnel_access.h"

namespace tarn::tunnel {
namespace {

using namespace std::chrono;

// "HH:MM:SS " followed by `text`.
bool isStamped(const std::string& line, const std::string& text) {
    // The stamp takes nine characters, eight for the time and one space. The length is compared
    // first because substr(9) throws on a line shorter than that, and because the fixed indexes
    // below then stay inside the line.
    if (line.size() != 9 + text.size() || line.substr(9) != text) return false;
    for (std::size_t i : {0, 1, 3, 4, 6, 7}) {
        if (line[i] < '0' || line[i] > '9') return false;
    }
    return line[2] == ':' && line[5] == ':' && line[8] == ' ';
}

// Sets the process's time zone for one test.
class ZoneGuard {
  public:
    // The variable is set in the initializer list, before the body runs, so tzset already reads
    // the new TZ when it sets up local time for the C library.
    explicit ZoneGuard(const char* tz) : env_("TZ", tz) { ::tzset(); }
    ~ZoneGuard() { ::tzset(); }

  private:
    test::ScopedEnv env_;
};

TEST(TunnelStatus, NewTunnelIsIdleWithZeroTimeInJson) {
    Tunnel t;
    const auto s = t.Status();
    EXPECT_EQ(s.State, tunnel::State::Idle);
    EXPECT_TRUE(t.Logs().empty());
    // A tunnel that has not run has no start time, and its JSON says so with the year 1 instead of
    // leaving the member out or writing 1970.
    EXPECT_EQ(statusJson(s),
              "{\"state\":\"idle\",\"detail\":\"\",\"gateway\":\"\",\"local_ip\":\"\","
              "\"remote\":\"\",\"bytes_in\":0,\"bytes_out\":0,"
              "\"since\":\"0001-01-01T00:00:00Z\",\"need_code\":false,\"last_error\":\"\"}");
}

TEST(TunnelStatus, JsonCarriesEveryMemberInOrder) {
    ZoneGuard zone("UTC0");
    Status s;
    s.State = State::Connected;
    s.Detail = "connected";
    s.Gateway = "gw \"a\"";
    s.LocalIP = "10.8.0.6";
    s.Remote = "198.51.100.7";
    // This is 2^53 + 1, the first whole number a double cannot hold. A writer that went through
    // floating point would print a number ending in 992.
    s.BytesIn = 9007199254740993;
    s.BytesOut = -1;
    // The 120 ms have to come out as ".12", without the trailing zero.
    s.Since = sys_days{2024y / 3 / 9} + 14h + 3min + 27s + 120ms;
    s.NeedCode = true;
    s.LastError = "<x>";
    EXPECT_EQ(statusJson(s),
              "{\"state\":\"connected\",\"detail\":\"connected\",\"gateway\":\"gw \\\"a\\\"\","
              "\"local_ip\":\"10.8.0.6\",\"remote\":\"198.51.100.7\","
              "\"bytes_in\":9007199254740993,\"bytes_out\":-1,"
              "\"since\":\"2024-03-09T14:03:27.12Z\",\"need_code\":true,"
              "\"last_error\":\"\\u003cx\\u003e\"}");
}

TEST(TunnelStatus, Rfc3339UsesLocalOffsetAndTrimsFraction) {
    struct Case {
        const char* tz;
        sys_time<nanoseconds> t;
        const char* want;
    };
    const auto base = sys_days{2024y / 1 / 15} + 12h;
    // POSIX counts offsets west of UTC as positive, so "<-03>3" lies three hours behind: noon
    // becomes 09:00 with -03:00. "-5:30" lies ahead and turns noon into 17:30 with +05:30.
    const Case cases[] = {
        {"UTC0", base, "2024-01-15T12:00:00Z"},
        {"UTC0", base + 1ns, "2024-01-15T12:00:00.000000001Z"},
        {"UTC0", base + 500ms, "2024-01-15T12:00:00.5Z"},
#ifdef _WIN32
        // The Windows C library reads TZ in its own form: a three-letter name, then the hours
        // west of UTC.
        {"BRT3", base, "2024-01-15T09:00:00-03:00"},
        {"IST-5:30", base + 123456us, "2024-01-15T17:30:00.123456+05:30"},
#else
        {"<-03>3", base, "2024-01-15T09:00:00-03:00"},
        {"<+0530>-5:30", base + 123456us, "2024-01-15T17:30:00.123456+05:30"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ZoneGuard zone(c.tz);
        EXPECT_EQ(formatRFC3339(time_point_cast<system_clock::duration>(c.t)), c.want);
    }
}

TEST(TunnelLog, KeepsNewest400LinesWithStamps) {
    Tunnel t;
    for (int i = 1; i <= 401; ++i) TunnelTestAccess::log(t, "line " + std::to_string(i));
    const auto lines = t.Logs();
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_TRUE(isStamped(lines.front(), "line 2")) << lines.front();
    EXPECT_TRUE(lines.back().ends_with(" line 401")) << lines.back();
    const auto counted = t.LogsCounted();
    EXPECT_EQ(counted.total, 401u);
    EXPECT_EQ(counted.lines, lines);
}

TEST(TunnelLog, StoresLinesUnchanged) {
    Tunnel t;
    TunnelTestAccess::log(t, "");
    TunnelTestAccess::log(t, "  tab\there \"q\" \\ ");
    const auto lines = t.Logs();
    ASSERT_EQ(lines.size(), 2u);
    // An empty text still takes a line, made of the nine-character stamp alone.
    EXPECT_EQ(lines[0].size(), 9u);
    EXPECT_EQ(lines[1].substr(9), "  tab\there \"q\" \\ ");
}

TEST(TunnelLog, RingWrapsManyTimesAndClears) {
    LogRing ring(3);
    const auto now = system_clock::now();
    // Ten lines through three places leave 7, 8 and 9, and the total is 10.
    for (int i = 0; i < 10; ++i) ring.append(std::to_string(i), now);
    auto lines = ring.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(" 7"));
    EXPECT_TRUE(lines[2].ends_with(" 9"));
    EXPECT_EQ(ring.total(), 10u);
    // Clearing also sets the total back to zero, and the ring takes new lines afterwards as a new
    // one would.
    ring.clear();
    EXPECT_TRUE(ring.lines().empty());
    EXPECT_EQ(ring.total(), 0u);
    ring.append("again", now);
    ASSERT_EQ(ring.lines().size(), 1u);
    EXPECT_TRUE(ring.lines()[0].ends_with(" again"));
}

TEST(TunnelLog, StampFollowsLocalTime) {
    ZoneGuard zone("<-03>3");
    LogRing ring;
    // 02:04:05 UTC less three hours is 23:04:05 of the day before. The 999 ms of the next line are
    // cut off, not rounded up to 23:04:06.
    ring.append("a", sys_days{2024y / 1 / 15} + 2h + 4min + 5s);
    ring.append("b", sys_days{2024y / 1 / 15} + 2h + 4min + 5s + 999ms);
    ring.append("c", sys_days{2024y / 1 / 15} + 2h + 4min + 6s);
    EXPECT_EQ(ring.lines(), (std::vector<std::string>{"23:04:05 a", "23:04:05 b", "23:04:06 c"}));
}

TEST(TunnelFail, SetsErrorAndLogsEveryFailure) {
    Tunnel t;
    TunnelTestAccess::fail(t, makeError("primeira"));
    auto s = t.Status();
    EXPECT_EQ(s.State, tunnel::State::Error);
    EXPECT_EQ(s.LastError, "primeira");
    // The tunnel is already in the error state here. The second failure still replaces LastError
    // and adds its own log line.
    TunnelTestAccess::fail(t, makeError("segunda"));
    s = t.Status();
    EXPECT_EQ(s.LastError, "segunda");
    const auto lines = t.Logs();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" erro: primeira"));
    EXPECT_TRUE(lines[1].ends_with(" erro: segunda"));
}

TEST(TunnelDisconnect, WithoutProcessTurnsAnyStateButErrorIdle) {
    Tunnel t;
    // The event moves only the state and starts no process, so Disconnect has nothing to stop and
    // goes straight to idle.
    TunnelTestAccess::on(t, Event::Connect);
    t.Disconnect();
    EXPECT_EQ(t.Status().State, tunnel::State::Idle);
    TunnelTestAccess::fail(t, makeError("x"));
    t.Disconnect();
    EXPECT_EQ(t.Status().State, tunnel::State::Error);
    EXPECT_EQ(t.Status().LastError, "x");
}

}  // namespace
}  // namespace tarn::tunnel
