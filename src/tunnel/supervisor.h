#pragma once
// What stands behind a Tunnel: its state under one lock and the tasks that start, watch and
// stop an OpenVPN process. Only the tunnel's own files (and its tests) include this header.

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
#include "base/latch.h"
#include "platform/platform.h"
#include "tunnel/credentials.h"
#include "tunnel/logring.h"
#include "tunnel/status.h"

namespace tarn::tunnel {

struct MgmtConn;

// How one OpenVPN process ends: its exit, and the end of this side's management dialogue with
// it. The process waiter sets the final state only once both are over.
struct ProcessEnd {
    Latch exited;
    Latch dialogueOver;
};

struct Supervisor {
    // Tunnel's operations (tunnel.cpp, process.cpp, management.cpp).
    Result<void> connect(const std::string& gateway, const std::string& profile,
                         const Credentials& newCreds, bool newMfa,
                         const std::vector<std::string>& removals);
    // Disconnect's work; `awaitStart` lets a Connect under way finish first.
    void stop(bool awaitStart);
    Result<void> submitCode(const std::string& newCode);
    // Stops the process and joins every task: the Tunnel's end.
    void close();

    // Status and log (tunnel.cpp).
    void log(std::string_view line);
    void set(const std::function<void(tunnel::Status&)>& change);
    void fail(const Error& e);

    // The process and its tasks (process.cpp).
    Result<void> startProcess(const std::string& profile);
    void finishStarting();
    void joinTasks(std::vector<std::thread> old);
    void outputReader(std::shared_ptr<platform::Child> child);
    void processWaiter(std::shared_ptr<platform::Child> child, std::string dir,
                       std::shared_ptr<Latch> ev, std::shared_ptr<ProcessEnd> end);
    void managementConnector(std::shared_ptr<platform::Child> child, int port, std::string pwPath,
                             std::string password, std::shared_ptr<ProcessEnd> end);
    void lostManagement(const std::shared_ptr<platform::Child>& child,
                        const std::shared_ptr<MgmtConn>& mc, ProcessEnd& end);

    // The management dialogue (management.cpp).
    void manage(const std::shared_ptr<MgmtConn>& c);
    bool stopping() const;
    std::shared_ptr<MgmtConn> connection() const;
    void send(std::string_view command);
    void sendUnlessPending(std::string_view command);
    void handleLine(std::string_view line);
    void answerCredentials();
    void authRefused();
    void stateReport(std::string_view rest);
    void byteCount(std::string_view rest);
    void sendCredentials(const std::string& u, const std::string& p);

    mutable std::mutex mu;
    tunnel::Status st;
    std::shared_ptr<platform::Child> cmd;
    std::shared_ptr<MgmtConn> conn;
    Credentials creds;
    bool mfa = false;
    LogRing logs;
    std::shared_ptr<Latch> done;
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
