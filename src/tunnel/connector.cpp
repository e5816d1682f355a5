// Meeting the started OpenVPN on its management connection, the same way whichever form started
// it: OpenVPN calls the port that this process listens on, and the first caller that the system
// names as that very process is logged in to and handed to the dialogue. The port was the
// system's pick for this process's own socket, so no other program can hold it first; any local
// program can still call it, and such a caller is sent nothing and dropped while the wait goes
// on.

#include <filesystem>

#include "base/deadline.h"
#include "tunnel/management.h"
#include "tunnel/peer.h"
#include "tunnel/supervisor.h"

namespace tarn::tunnel {

namespace fs = std::filesystem;

namespace {

// How long OpenVPN has to call once it has started. It calls as soon as it has read its
// options; this bounds the wait for one that hangs before it does.
constexpr auto kCallTimeout = std::chrono::seconds(240);
// How often the wait for the call looks whether the process has ended meanwhile.
constexpr auto kAcceptSlice = std::chrono::milliseconds(200);
// How long a process whose management connection has ended is given to end by itself. OpenVPN
// ends when it loses that connection, so one that still runs after this goes on without anybody
// to answer it or to stop it.
constexpr auto kLostGrace = std::chrono::seconds(2);

}  // namespace

void Supervisor::managementConnector(std::shared_ptr<Run> run,
                                     std::shared_ptr<platform::Listener> listener,
                                     std::string pwPath, std::string password) {
    // However this task ends, the process waiter learns that the dialogue is over.
    struct Over {
        Latch& l;
        ~Over() { l.set(); }
    } over{run->dialogueOver};

    const Deadline limit(kCallTimeout);
    for (;;) {
        if (run->exited.isSet()) return;
        auto sock = limit.passed()
                        ? Result<std::shared_ptr<platform::Socket>>(err("tempo esgotado"))
                        : platform::acceptWithin(*listener, std::min<std::chrono::milliseconds>(
                                                                limit.left(), kAcceptSlice));
        if (!sock) {
            if (!run->exited.isSet()) managementNeverCame(run);
            return;
        }
        if (!*sock) continue;
        const Deadline greeting(kGreetingTimeout);
        auto found = identifyPeer(**sock, *run->process, greeting, run->exited);
        if (found.peer == Peer::Ours) found = awaitGreeting(**sock, greeting);
        switch (found.peer) {
            case Peer::Ours:
                // Nobody else may call any more.
                listener.reset();
                adoptManagement(run, *sock, pwPath, password);
                return;
            case Peer::Silent:
                // Decided before the connection is dropped: OpenVPN ends when it loses it, and
                // that end must not pass for the reason of the silence. A process that had ended
                // already explains it; its waiter reports that end.
                if (!run->exited.isSet()) {
                    abandon(run, "a interface de gerência do OpenVPN não respondeu", found.cause);
                }
                platform::socketShutdown(**sock);
                return;
            case Peer::Foreign:
                // Another program called first: it was sent nothing, and the wait goes on.
                platform::socketShutdown(**sock);
                log(found.cause ? "gerência: uma conexão foi recusada: " + found.cause->message()
                                : "gerência: uma conexão de outro programa foi recusada");
                continue;
            case Peer::Lost:
                // A caller that hung up before it could be told apart: it was sent nothing, and
                // OpenVPN's own call may still come. Should OpenVPN have hung up itself, it ends
                // (its management connection is gone) and its waiter reports that end.
                platform::socketShutdown(**sock);
                continue;
        }
    }
}

// Logs in on a connection that the started process holds and has greeted, records it for the
// other tasks and runs the dialogue on it until it ends.
void Supervisor::adoptManagement(const std::shared_ptr<Run>& run,
                                 const std::shared_ptr<platform::Socket>& sock,
                                 const std::string& pwPath, const std::string& password) {
    if (!pwPath.empty()) {
        std::error_code ec;
        fs::remove(pwPath, ec);
    }
    auto mc = std::make_shared<MgmtConn>();
    mc->sock = sock;
    // The management password goes first and alone: a stop published on the connection before
    // it would be taken for the password.
    if (!mc->command(password)) {
        platform::socketShutdown(*sock);
        lostManagement(run, nullptr);
        return;
    }
    bool ended;
    {
        std::lock_guard lock(mu_);
        // When the process has already ended, its waiter has taken what was recorded.
        ended = !run->recorded || run->exited.isSet();
        if (!ended) run->conn = mc;
    }
    if (ended) {
        platform::socketShutdown(*sock);
        return;
    }
    manage(run, mc);
    lostManagement(run, mc);
}

void Supervisor::managementNeverCame(const std::shared_ptr<Run>& run) {
    failRun(run, makeError("OpenVPN não respondeu na interface de gerência"));
    // The process waiter waits for the dialogue to be over before it can end the stop.
    run->dialogueOver.set();
    // Not Disconnect: a Connect that is joining this task would wait for it while it waited for
    // that Connect to finish starting.
    stop(false);
}

void Supervisor::abandon(const std::shared_ptr<Run>& run, const std::string& msg,
                         const std::optional<Error>& cause) {
    failRun(run, cause ? wrapError(msg + ": ", *cause) : makeError(msg));
    platform::killChild(*run->process);
}

void Supervisor::lostManagement(const std::shared_ptr<Run>& run,
                                const std::shared_ptr<MgmtConn>& mc) {
    // Nothing more can be written on an ended connection; Disconnect then stops by force
    // without first waiting for an answer that cannot come.
    {
        std::lock_guard lock(mu_);
        if (run->conn == mc) run->conn.reset();
    }
    if (run->exited.waitFor(kLostGrace)) return;
    // The process runs on without supervision: it would hold the tunnel in whatever state it
    // was, or wait for credentials forever. A stop already under way finishes by itself.
    on(run, Event::ManagementLost, "a conexão com a interface de gerência do OpenVPN caiu");
}

}  // namespace tarn::tunnel
