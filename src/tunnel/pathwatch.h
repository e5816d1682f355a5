#pragma once
// The watch over the path between this machine and the tunnel's server. OpenVPN on its own
// notices a dead path only when its ping-restart timer runs out, often a minute or two after the
// network changed under it; the watch notices the change itself and has OpenVPN start over.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace tarn::tunnel {

// What the watch asks of the system (the platform layer's network watch; a fake in tests).
class PathSignals {
  public:
    virtual ~PathSignals() = default;
    // Waits for a notice of changed addresses, links or routes: true when one came within
    // `timeout`, false when none did or after close.
    virtual bool awaitNotice(std::chrono::milliseconds timeout) = 0;
    // Ends the waiting, now and from then on.
    virtual void close() = 0;
    // The local address the machine would send from to reach `address`; empty when none.
    virtual std::string sourceAddressFor(const std::string& address) = 0;
    // How long the machine has been asleep since it started.
    virtual std::chrono::milliseconds timeAsleep() = 0;
};

// The system's signals.
Result<std::shared_ptr<PathSignals>> systemPathSignals();

// Tells, each time it looks, whether the path to the server has changed since it last looked:
// another local address now reaches the server (a new network, a new address on the same one),
// or the machine has slept meanwhile. Changes that the tunnel itself makes (its own adapter, its
// routes) leave the address that reaches the server as it was, so they do not count.
class PathWatch {
  public:
    enum class Change { None, Path, Resumed };

    // Forgets what it saw: the next look only takes note of how things are.
    void reset();
    Change look(const std::string& remote, PathSignals& signals);
    // The local address that reached the server at the last look that found one.
    const std::string& source() const { return source_; }

  private:
    std::string remote_;
    std::string source_;
    std::optional<std::chrono::milliseconds> asleep_;
};

}  // namespace tarn::tunnel
