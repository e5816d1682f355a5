#pragma once
// The tunnel supervisor: one OpenVPN child process, its management dialogue, the status that
// front ends read and the bounded connection log.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"
#include "tunnel/credentials.h"
#include "tunnel/event.h"
#include "tunnel/logring.h"
#include "tunnel/status.h"

namespace tarn::tunnel {

struct MgmtConn;
struct TunnelTestAccess;

// How one OpenVPN process ends: its exit, and the end of this side's management dialogue with
// it. The process waiter sets the final state only once both are over.
struct ProcessEnd {
    Event exited;
    Event dialogueOver;
};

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
    // Appends a line to the connection log. The supervisor's tasks log here, and so does a front
    // end whose own failure belongs beside the connection's lines (a settings file not saved).
    void log(std::string_view line);

  private:
    friend struct TunnelTestAccess;

    // Used by the supervisor's own tasks.
    void set(const std::function<void(tunnel::Status&)>& change);
    void fail(const Error& e);
    void manage(const std::shared_ptr<MgmtConn>& c);
    bool stopping() const;
    void send(std::string_view command);

    void handleLine(const std::string& line);
    void answerCredentials();
    void authRefused();
    void stateReport(std::string_view rest);
    void byteCount(std::string_view rest);
    void sendCredentials(const std::string& u, const std::string& p);

    void outputReader(std::shared_ptr<platform::Child> child);
    void processWaiter(std::shared_ptr<platform::Child> child, std::string dir,
                       std::shared_ptr<Event> ev, std::shared_ptr<ProcessEnd> end);
    void managementConnector(std::shared_ptr<platform::Child> child, int port, std::string pwPath,
                             std::string password, std::shared_ptr<ProcessEnd> end);
    void lostManagement(const std::shared_ptr<platform::Child>& child,
                        const std::shared_ptr<MgmtConn>& mc, ProcessEnd& end);
    Result<void> startProcess(const std::string& profile);
    void joinTasks(std::vector<std::thread> tasks);
    void finishStarting();
    // Disconnect's work; `awaitStart` lets a Connect under way finish first.
    void stop(bool awaitStart);

    mutable std::mutex mu;
    tunnel::Status st;
    std::shared_ptr<platform::Child> cmd;
    std::shared_ptr<MgmtConn> conn;
    Credentials creds;
    bool mfa = false;
    LogRing logs;
    std::shared_ptr<Event> done;
    std::int64_t retries = 0;
    // Set once Disconnect has begun to stop the current process: an end of OpenVPN before the
    // tunnel came up is a failure unless it was asked for.
    bool stopRequested = false;
    // Set while a Connect is between its first check and recording its process, so that an
    // overlapping Connect is refused as if the process were already there.
    bool starting = false;
    std::condition_variable startCv;  // signalled when `starting` is cleared
    // The tasks of the current and earlier processes; joined by the next Connect and at the end.
    std::vector<std::thread> tasks;
};

}  // namespace tarn::tunnel
