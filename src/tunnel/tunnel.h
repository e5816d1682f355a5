#pragma once
// The tunnel supervisor: one OpenVPN child process, its management dialogue, the status that
// front ends read and the bounded connection log.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnel/credentials.h"
#include "tunnel/history.h"
#include "tunnel/logring.h"
#include "tunnel/status.h"

namespace tarn::tunnel {

class Supervisor;
struct TunnelTestAccess;

class Tunnel {
  public:
    Tunnel();
    // Stops a running OpenVPN and waits for the connection's tasks.
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Starts OpenVPN for a prepared profile. No error once the process has started; the
    // tunnel is not up yet then, and callers follow Status(). `removals` are the lines that
    // profile preparation reported, logged first in the new connection's log.
    Result<void> Connect(const std::string& gateway, const std::string& profile,
                         const Credentials& creds, bool mfa,
                         const std::vector<std::string>& removals = {});

    // Stops OpenVPN: "signal SIGTERM" first, forced after 8 seconds. Returns once no process
    // runs any more.
    void Disconnect();

    // Hands over a new MFA code. An error, with nothing stored or sent, when the code cannot
    // travel safely on the management connection.
    Result<void> SubmitCode(const std::string& code);

    tunnel::Status Status() const;
    std::vector<std::string> Logs() const;
    // The lines and the number of lines appended since the last Connect.
    CountedLogs LogsCounted() const;
    // The status, the recent state changes, the log and the last profile, for the diagnostics
    // report.
    tunnel::Diagnostics Diagnostics() const;
    // Appends a line to the connection log. The supervisor's tasks log here, and so does a front
    // end whose own failure belongs beside the connection's lines (a settings file not saved).
    void log(std::string_view line);

  private:
    friend struct TunnelTestAccess;

    // The state and the tasks behind this interface (tunnel/supervisor.h).
    std::unique_ptr<Supervisor> sup_;
};

}  // namespace tarn::tunnel
