#pragma once
// The tunnel's recent state changes with their times, kept for the diagnostics report across
// connections, in a fixed ring.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "base/redact.h"
#include "tunnel/states.h"
#include "tunnel/status.h"

namespace tarn::tunnel {

// One change of the state or of its detail, and the event that caused it.
struct StateChange {
    std::chrono::system_clock::time_point at;
    State state = State::Idle;
    std::string detail;
    Event event = Event::Connect;
};

// Not locked: the Tunnel guards it with its own mutex.
class History {
  public:
    // Enough for a few attempts with their reconnections; older changes drop out.
    static constexpr std::size_t kCapacity = 48;

    void add(StateChange c) {
        if (changes_.size() == kCapacity) changes_.pop_front();
        changes_.push_back(std::move(c));
    }
    // Oldest first.
    std::vector<StateChange> list() const { return {changes_.begin(), changes_.end()}; }

  private:
    std::deque<StateChange> changes_;
};

// What the tunnel hands to the diagnostics report, its own secrets (the credentials, the MFA code
// and the management password) already removed.
struct Diagnostics {
    tunnel::Status status;
    std::vector<StateChange> changes;  // oldest first
    std::vector<std::string> log;      // oldest first
    std::string profile;               // the last connection's profile; empty before any
    // The connection's secrets, for the report to keep out of everything else it shows.
    Secrets secrets;
};

}  // namespace tarn::tunnel
