#pragma once
// OpenVPN's management connection and the quoting of what travels on it.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace tarn::tunnel {

// The management connection. Commands go out one at a time: each waits until OpenVPN has
// answered the one before it (a line beginning "SUCCESS:" or "ERROR:"; for the management
// password, the greeting that follows its SUCCESS). OpenVPN for Windows
// reads its input again while it writes out a reply or a notification in the middle of executing
// a command, and a command line that arrives in that moment is lost: it is appended behind the
// end of the line still being executed, which is then executed a second time. With one command
// in flight nothing can arrive then, on any system. Once a write fails, nothing more is
// written; reading is the caller's and goes on.
struct MgmtConn {
    std::shared_ptr<platform::Socket> sock;

    // Writes the command line (without its line feed) now, or once the commands before it have
    // been answered.
    Result<void> command(std::string line);
    // As command, unless the same line waits or is in flight already: it would ask for nothing
    // that the one on its way does not.
    Result<void> commandUnlessPending(std::string line);
    // Drops the commands still waiting and makes `line` the next and last to go out: commands
    // given after it are dropped too. The stop goes this way, so nothing follows it.
    Result<void> finalCommand(std::string line);
    // OpenVPN's answer to the command in flight has arrived; the next one goes out.
    Result<void> answered();

  private:
    // Takes the next command to write, marking it in flight; empty when one is in flight already
    // or none waits.
    std::optional<std::string> takeNext();
    Result<void> writeNext();

    std::mutex mu;
    std::deque<std::string> waiting;
    std::optional<std::string> inFlight;  // written, not yet answered
    bool closed = false;                  // a final command was given, or a write failed
};

// The static-challenge response: "SCRV1:" + Base64(pass) + ":" + Base64(code).
std::string scrv1(std::string_view pass, std::string_view code);

// The value between double quotes, backslashes doubled first, then double quotes escaped.
std::string mgmtQuote(std::string_view s);

}  // namespace tarn::tunnel
