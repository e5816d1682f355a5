// The tunnel's state machine: every (state, event) pair against the table below, and the run
// records that keep an earlier process's events away from the next one.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tunnel/states.h"
#include "tunnel/tunnel.h"
#include "tunnel_access.h"

namespace tarn::tunnel {
namespace {

// One cell: the next state's letter (I idle, C connecting, N connected, R reconnecting,
// D disconnecting, E error), then what is done: r records the message as LastError, l logs it
// as "erro: …", a applies the report's fields, i logs the report as ignored, s asks OpenVPN to
// stop, k ends the process by force.
std::string cell(const Step& s) {
    static const std::map<State, char> letter = {
        {State::Idle, 'I'},         {State::Connecting, 'C'},    {State::Connected, 'N'},
        {State::Reconnecting, 'R'}, {State::Disconnecting, 'D'}, {State::Error, 'E'}};
    std::string out(1, letter.at(s.next));
    if (s.recordError) out += 'r';
    if (s.logError) out += 'l';
    if (s.applyReport) out += 'a';
    if (s.ignoredReport) out += 'i';
    if (s.sendStop) out += 's';
    if (s.killProcess) out += 'k';
    return out;
}

TEST(TunnelStates, EveryStateAndEventFollowsTheTable) {
    // Columns: from idle, connecting, connected, reconnecting, disconnecting, error.
    const std::map<Event, std::string> table = {
        // A Connect replaces the whole status.
        {Event::Connect, "Ca Ca Ca Ca Ca Ca"},
        // Every failure of a step is reported, in a stop as anywhere.
        {Event::Fail, "Erl Erl Erl Erl Erl Erl"},
        // Unsupervised, the process is ended; a stop under way ends it by itself.
        {Event::ManagementLost, "Erlk Erlk Erlk Erlk D Ek"},
        // A refusal, a give-up or a FATAL line during a stop belongs to that stop.
        {Event::AuthRefused, "Ers Ers Ers Ers D Ers"},
        {Event::GaveUpReconnecting, "Ers Ers Ers Ers D Ers"},
        {Event::Fatal, "Er Er Er Er D Er"},
        // A CONNECTED that was on its way when the stop began shows no tunnel coming up.
        {Event::ReportConnected, "Na Na Na Na Di Na"},
        {Event::ReportReconnecting, "Ia Ca Ra Ra Di Ea"},
        {Event::ReportExiting, "Da Da Da Da Da Ea"},
        {Event::ReportOther, "Ca Ca Na Ca Di Ea"},
        // The wait before OpenVPN's next attempt shows; it changes neither an error nor a stop.
        {Event::RetryPaused, "I Ca Ra Ra D E"},
        {Event::StopAsked, "D D D D D E"},
        {Event::StopWithoutProcess, "I I I I I E"},
        {Event::Stopped, "I I I I I E"},
        // The process's end takes what it showed while it ran (the detail, a pause) along.
        {Event::ExitedBeforeUp, "Era Era Era Era Era Ea"},
        {Event::ExitedClean, "Ia Ia Ia Ia Ia Ea"},
        {Event::ExitedWithError, "Era Era Era Era Ia Ea"},
        // A question of OpenVPN's during a stop is left unanswered.
        {Event::CodeNeeded, "Ia Ca Na Ra D Ea"},
        {Event::CodeGiven, "Ia Ca Na Ra Da Ea"},
        {Event::ByteCount, "Ia Ca Na Ra Da Ea"},
    };
    for (const Event e : kAllEvents) {
        SCOPED_TRACE(eventName(e));
        ASSERT_TRUE(table.contains(e)) << "no row for this event";
        std::istringstream row(table.at(e));
        for (const State s : kAllStates) {
            std::string want;
            row >> want;
            EXPECT_EQ(cell(next(s, e)), want) << "from " << s;
        }
    }
}

TEST(TunnelStates, NamesAreTheOnesTheFrontEndsShow) {
    std::string all;
    for (const State s : kAllStates) all += std::string(stateName(s)) + " ";
    EXPECT_EQ(all, "idle connecting connected reconnecting disconnecting error ");
}

TEST(TunnelStates, EventOfAnEarlierProcessChangesNothing) {
    Tunnel t;
    const auto first = TunnelTestAccess::newRun(t);
    const auto second = TunnelTestAccess::newRun(t);
    TunnelTestAccess::on(t, Event::Connect);
    // The first process ends with an error, and its stop finishes, after the second began.
    TunnelTestAccess::onRun(t, first, Event::ExitedWithError, "OpenVPN encerrou: exit status 1");
    TunnelTestAccess::onRun(t, first, Event::Stopped);
    EXPECT_EQ(t.Status().State, State::Connecting);
    EXPECT_EQ(t.Status().LastError, "");
    TunnelTestAccess::onRun(t, second, Event::Fatal, "x");
    EXPECT_EQ(t.Status().State, State::Error);
    EXPECT_EQ(t.Status().LastError, "x");
}

}  // namespace
}  // namespace tarn::tunnel
