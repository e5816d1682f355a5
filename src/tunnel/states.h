#pragma once
// The tunnel's six states and the one function that moves between them. Every change of the
// state goes through `next`: what happened (the event) and the state it found decide the state
// that follows and what the supervisor does about it. Nothing else assigns a state.

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace tarn::tunnel {

enum class State : std::uint8_t {
    Idle,           // no OpenVPN process; nothing under way
    Connecting,     // a connection is being set up
    Connected,      // the tunnel is up
    Reconnecting,   // the tunnel was up and OpenVPN is re-establishing it
    Disconnecting,  // the tunnel is being stopped
    Error,          // the connection failed; the status's LastError says why
};
inline constexpr State kAllStates[] = {State::Idle,         State::Connecting,    State::Connected,
                                       State::Reconnecting, State::Disconnecting, State::Error};

// The name the page's API and the console show: "idle", "connecting", …
std::string_view stateName(State s);
std::ostream& operator<<(std::ostream& out, State s);

enum class Event : std::uint8_t {
    Connect,             // a Connect replaced the status for a new process
    Fail,                // a step of the supervisor failed (start, management port, …)
    ManagementLost,      // the management connection ended and the process runs on unsupervised
    AuthRefused,         // OpenVPN reports the credentials refused
    GaveUpReconnecting,  // the third RECONNECTING report before the tunnel was ever up
    Fatal,               // OpenVPN's FATAL line
    ReportConnected,     // OpenVPN's state reports: CONNECTED,
    ReportReconnecting,  // RECONNECTING,
    ReportExiting,       // EXITING,
    ReportOther,         // and every other name
    RetryPaused,         // OpenVPN holds before its next attempt, for the pause it names
    StopAsked,           // Disconnect found a process running
    StopWithoutProcess,  // Disconnect found none
    Stopped,             // Disconnect's process has ended
    ExitedBeforeUp,      // the process ended by itself, unasked, before the tunnel was ever up
    ExitedClean,         // the process ended without an error
    ExitedWithError,     // the process ended with an error
    CodeNeeded,          // OpenVPN asks for the credentials and a new one-time code is needed
    CodeGiven,           // a new one-time code was given
    ByteCount,           // OpenVPN's count of the bytes through the tunnel
};
inline constexpr Event kAllEvents[] = {Event::Connect,
                                       Event::Fail,
                                       Event::ManagementLost,
                                       Event::AuthRefused,
                                       Event::GaveUpReconnecting,
                                       Event::Fatal,
                                       Event::ReportConnected,
                                       Event::ReportReconnecting,
                                       Event::ReportExiting,
                                       Event::ReportOther,
                                       Event::RetryPaused,
                                       Event::StopAsked,
                                       Event::StopWithoutProcess,
                                       Event::Stopped,
                                       Event::ExitedBeforeUp,
                                       Event::ExitedClean,
                                       Event::ExitedWithError,
                                       Event::CodeNeeded,
                                       Event::CodeGiven,
                                       Event::ByteCount};

std::string_view eventName(Event e);

// What follows an event: the next state, and what the supervisor does besides.
struct Step {
    State next;
    bool recordError = false;    // the event's message becomes LastError
    bool logError = false;       // … and the log gets "erro: " and the message
    bool applyReport = false;    // the event's fields of the status apply (see Supervisor::on)
    bool ignoredReport = false;  // a report that arrived during a stop; logged, nothing changes
    bool sendStop = false;       // OpenVPN is asked to stop ("signal SIGTERM")
    bool killProcess = false;    // the process is ended by force
};

// "error" holds until a new Connect or a CONNECTED report; a later failure only replaces its
// message. Once a stop is under way only the process's end changes the state: what OpenVPN
// reports meanwhile (a CONNECTED that was on its way, a refusal or a FATAL caused by the stop)
// belongs to that stop.
Step next(State s, Event e);

}  // namespace tarn::tunnel
