#pragma once
// What stands behind a Tunnel: its status under one lock, the record of each OpenVPN process,
// and the tasks that start, watch and stop that process. Only the tunnel's own files (and its
// tests) include this header.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/alarm.h"
#include "base/error.h"
#include "base/latch.h"
#include "base/redact.h"
#include "platform/platform.h"
#include "tunnel/credentials.h"
#include "tunnel/history.h"
#include "tunnel/logring.h"
#include "tunnel/pathwatch.h"
#include "tunnel/process.h"
#include "tunnel/states.h"
#include "tunnel/status.h"

namespace tarn::tunnel {

struct MgmtConn;

// OpenVPN's command line on both ways of starting it: `rest` behind a pull filter that ignores a
// verbosity the server pushes, so that no server can have OpenVPN write its keys into the log
// (the profile's own level is capped by filterDirectives). OpenVPN applies the first filter that
// matches, and the command line's options come before the profile's, so no filter of the
// profile can let a pushed level through.
std::vector<std::string> openvpnOptions(std::vector<std::string> rest);

// Removes a folder with everything in it; quietly, as a clean-up.
void removeDir(const std::string& dir);

// One OpenVPN process and what belongs to it alone. Each of its tasks holds its run, and what a
// task reports counts only while its run is the tunnel's current one: a late event of an earlier
// process never reaches the next.
struct Run {
    // Set once, before the tasks start.
    std::shared_ptr<platform::Child> process;
    // Guarded by the supervisor's mutex.
    bool recorded = false;  // the process runs; Connect refuses meanwhile
    std::shared_ptr<MgmtConn> conn;
    std::shared_ptr<PathSignals> pathSignals;  // the path watcher's, closed when the process ends
    bool stopRequested = false;
    std::int64_t retries = 0;  // RECONNECTING reports before the first CONNECTED
    std::int64_t holds = 0;    // OpenVPN's hold notices so far
    // Latches of their own.
    Latch exited;        // the process has ended
    Latch dialogueOver;  // this side's management dialogue is over
    Latch done;          // the process has ended and its clean-up is finished
    Alarm holdRelease;   // when OpenVPN's pause before its next attempt is over
};

class Supervisor {
  public:
    Result<void> connect(const std::string& gateway, const std::string& profile,
                         const Credentials& newCreds, bool newMfa,
                         const std::vector<std::string>& removals);
    // Disconnect's work; `awaitStart` lets a Connect under way finish first.
    void stop(bool awaitStart);
    Result<void> submitCode(const std::string& newCode);
    // Stops the process and joins every task: the Tunnel's end.
    void close();

    tunnel::Status status() const;
    CountedLogs logs() const;
    tunnel::Diagnostics diagnostics() const;
    void log(std::string_view line);
    // A failure of the current connection: "error", its message, and "erro: " in the log.
    void fail(const Error& e);

  private:
    friend struct TunnelTestAccess;
    using Fields = std::function<void(tunnel::Status&)>;

    // fail for the connection of `run`.
    void failRun(const std::shared_ptr<Run>& run, const Error& e);

    // The state machine's one door. Under the lock: when `run` is the current one (null stands
    // for the tunnel's own operations), moves the state by `next` and records what the step
    // says; the step is returned for `perform`, nothing when the event came too late.
    std::optional<Step> transition(const Run* run, Event e, const std::string& message,
                                   const Fields& report);
    // What a step asks beyond the status: its log lines, the stop request, the forced end.
    // Called without the lock, for every step that transition returns.
    void perform(const std::shared_ptr<Run>& run, const Step& step, const std::string& message);
    // transition and perform in one, taking the lock.
    void on(const std::shared_ptr<Run>& run, Event e, const std::string& message = {},
            const Fields& report = {});

    // Starting OpenVPN (starter.cpp): as this process's hidden child, or through OpenVPN's
    // privileged helper; either way as a management client of a port this process listens on.
    Result<void> startChild(const std::shared_ptr<Run>& run, const std::string& profile);
    Result<void> startThroughHelper(const std::shared_ptr<Run>& run, const std::string& profile,
                                    const platform::Helper& helper);
    // The started process becomes the run's, before any of its tasks starts; then its tasks.
    void recordStarted(const std::shared_ptr<Run>& run,
                       const std::shared_ptr<platform::Child>& child, const std::string& password);
    // The tasks of a started process, the same for both ways of starting it; the reader of its
    // output only for a child whose output this process holds.
    void startTasks(const std::shared_ptr<Run>& run, bool readsOutput, const std::string& dir,
                    std::shared_ptr<platform::Listener> listener, std::string pwPath,
                    std::string password);
    void finishStarting();
    void joinTasks(std::vector<std::thread> old);

    // Watching the process and stopping it (process.cpp).
    void outputReader(std::shared_ptr<Run> run);
    void processWaiter(std::shared_ptr<Run> run, std::string dir);
    // Releases OpenVPN's hold each time the pause it asked for is over, until the process ends.
    void holdReleaser(std::shared_ptr<Run> run);
    // While the tunnel is up or coming back, has OpenVPN start over at once when the path to
    // the server changes or the machine wakes from sleep (pathwatcher.cpp).
    void pathWatcher(std::shared_ptr<Run> run);
    void pathChanged(Run& run, PathWatch::Change change, const std::string& source);

    // Meeting OpenVPN on its management connection (connector.cpp): takes the first call from
    // the started process on `listener`, logs in with `password` (removing the file `pwPath`
    // that handed it over, if any) and runs the dialogue until the connection ends.
    void managementConnector(std::shared_ptr<Run> run, std::shared_ptr<platform::Listener> listener,
                             std::string pwPath, std::string password);
    // The management connection never came about: the tunnel fails and the process is stopped.
    void managementNeverCame(const std::shared_ptr<Run>& run);
    // A process whose management connection cannot be used runs on without anybody to drive it
    // or stop it: the tunnel fails with `msg` and the process is ended.
    void abandon(const std::shared_ptr<Run>& run, const std::string& msg,
                 const std::optional<Error>& cause);
    void adoptManagement(const std::shared_ptr<Run>& run,
                         const std::shared_ptr<platform::Socket>& sock, const std::string& pwPath,
                         const std::string& password);
    void lostManagement(const std::shared_ptr<Run>& run, const std::shared_ptr<MgmtConn>& mc);
    bool isCurrent(const Run& run) const;

    // The one way OpenVPN is asked to stop, for Disconnect and for every step that asks it:
    // under the lock, the run stops answering and releasing, and the credentials are forgotten;
    // the connection to send the stop on is returned (none before it is there: the dialogue
    // sends the stop first thing). sendStop sends it, as the last command on that connection.
    std::shared_ptr<MgmtConn> markStopping(Run& run);
    static void sendStop(const std::shared_ptr<MgmtConn>& c);

    // The management dialogue (management.cpp).
    void manage(const std::shared_ptr<Run>& run, const std::shared_ptr<MgmtConn>& c);
    void handleLine(const std::shared_ptr<Run>& run, std::string_view line);
    void holdAnnounced(const std::shared_ptr<Run>& run, std::string_view rest);
    bool stopping(const Run& run) const;
    std::shared_ptr<MgmtConn> connectionOf(const Run& run) const;
    void send(const Run& run, std::string_view command);
    void sendUnlessPending(const Run& run, std::string_view command);
    void answerCredentials(const std::shared_ptr<Run>& run);
    void stateReport(const std::shared_ptr<Run>& run, std::string_view rest);
    void byteCount(const std::shared_ptr<Run>& run, std::string_view rest);
    void sendCredentials(const Run& run, const std::string& u, const std::string& p);

    mutable std::mutex mu_;
    tunnel::Status st_;
    std::shared_ptr<Run> run_;  // the current connection's process; none before the first
    Credentials creds_;
    bool mfa_ = false;
    LogRing logs_;
    History history_;
    // Every password, code and management password of the current connection, kept until the
    // next Connect clears the log that may hold them: the credentials themselves are forgotten
    // once sent, while OpenVPN may still echo them.
    Secrets connSecrets_;
    std::string profile_;  // the current connection's profile without its secrets
    // Set while a Connect is between its first check and recording its process, so that an
    // overlapping Connect is refused as if the process were already there.
    bool starting_ = false;
    std::condition_variable startCv_;  // signalled when `starting_` is cleared
    // Where the path watcher's signals come from; the system's when empty.
    std::function<Result<std::shared_ptr<PathSignals>>()> pathSignals_;
    // The tasks of the current and earlier processes; joined by the next Connect and at the end.
    std::vector<std::thread> tasks_;
};

}  // namespace tarn::tunnel
