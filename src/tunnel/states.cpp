#include "tunnel/states.h"

#include <ostream>

namespace tarn::tunnel {

std::string_view stateName(State s) {
    switch (s) {
        case State::Idle:
            return "idle";
        case State::Connecting:
            return "connecting";
        case State::Connected:
            return "connected";
        case State::Reconnecting:
            return "reconnecting";
        case State::Disconnecting:
            return "disconnecting";
        case State::Error:
            return "error";
    }
    return "error";
}

std::ostream& operator<<(std::ostream& out, State s) {
    return out << stateName(s);
}

std::string_view eventName(Event e) {
    switch (e) {
        case Event::Connect:
            return "Connect";
        case Event::Fail:
            return "Fail";
        case Event::ManagementLost:
            return "ManagementLost";
        case Event::AuthRefused:
            return "AuthRefused";
        case Event::GaveUpReconnecting:
            return "GaveUpReconnecting";
        case Event::Fatal:
            return "Fatal";
        case Event::ReportConnected:
            return "ReportConnected";
        case Event::ReportReconnecting:
            return "ReportReconnecting";
        case Event::ReportExiting:
            return "ReportExiting";
        case Event::ReportOther:
            return "ReportOther";
        case Event::RetryPaused:
            return "RetryPaused";
        case Event::StopAsked:
            return "StopAsked";
        case Event::StopWithoutProcess:
            return "StopWithoutProcess";
        case Event::Stopped:
            return "Stopped";
        case Event::ExitedBeforeUp:
            return "ExitedBeforeUp";
        case Event::ExitedClean:
            return "ExitedClean";
        case Event::ExitedWithError:
            return "ExitedWithError";
        case Event::CodeNeeded:
            return "CodeNeeded";
        case Event::CodeGiven:
            return "CodeGiven";
        case Event::ByteCount:
            return "ByteCount";
    }
    return "?";
}

namespace {

// The state stays and nothing is done.
Step stay(State s) {
    return Step{.next = s};
}

// A failure: the state becomes "error" with the event's message.
Step failure(bool log, bool stop, bool kill) {
    return Step{.next = State::Error,
                .recordError = true,
                .logError = log,
                .sendStop = stop,
                .killProcess = kill};
}

Step report(State s, State to) {
    if (s == State::Disconnecting) return Step{.next = s, .ignoredReport = true};
    return Step{.next = to, .applyReport = true};
}

// The end of the process, or of the stop that waited for it: "error" stays, anything else
// comes to rest.
Step settle(State s) {
    return stay(s == State::Error ? State::Error : State::Idle);
}

// The state stays and the event's fields apply.
Step fields(State s) {
    return Step{.next = s, .applyReport = true};
}

// The process's end: what it showed while it ran (the detail, a pause) goes with it.
Step ended(Step s) {
    s.applyReport = true;
    return s;
}

}  // namespace

Step next(State s, Event e) {
    const bool error = s == State::Error;
    const bool stopping = s == State::Disconnecting;
    switch (e) {
        case Event::Connect:
            return fields(State::Connecting);
        case Event::Fail:
            return failure(true, false, false);
        case Event::ManagementLost:
            // A stop under way ends the process by itself; an error already reported keeps its
            // message, and the process is ended all the same.
            if (stopping) return stay(s);
            if (error) return Step{.next = s, .killProcess = true};
            return failure(true, false, true);
        case Event::AuthRefused:
        case Event::GaveUpReconnecting:
            return stopping ? stay(s) : failure(false, true, false);
        case Event::Fatal:
            return stopping ? stay(s) : failure(false, false, false);
        case Event::ReportConnected:
            return report(s, State::Connected);
        case Event::ReportReconnecting:
            return report(s, s == State::Connected ? State::Reconnecting : s);
        case Event::ReportExiting:
            // The one report a stop waits for: it is OpenVPN's own account of that stop.
            if (stopping) return Step{.next = s, .applyReport = true};
            return report(s, error ? s : State::Disconnecting);
        case Event::ReportOther:
            return report(s, error || s == State::Connected ? s : State::Connecting);
        case Event::RetryPaused:
            // A tunnel that was up is down while OpenVPN waits; an error or a stop holds.
            if (error || stopping || s == State::Idle) return stay(s);
            return Step{.next = s == State::Connecting ? s : State::Reconnecting,
                        .applyReport = true};
        case Event::StopAsked:
            return stay(error ? s : State::Disconnecting);
        case Event::StopWithoutProcess:
        case Event::Stopped:
            return settle(s);
        case Event::ExitedClean:
            return ended(settle(s));
        case Event::ExitedBeforeUp:
            return ended(error ? stay(s) : failure(false, false, false));
        case Event::ExitedWithError:
            if (error || stopping) return ended(settle(s));
            return ended(failure(false, false, false));
        case Event::CodeNeeded:
            // A stop under way answers no question of OpenVPN's.
            return stopping ? stay(s) : fields(s);
        case Event::CodeGiven:
        case Event::ByteCount:
            return fields(s);
    }
    return stay(s);
}

}  // namespace tarn::tunnel
