// OpenVPN started by OpenVPN's privileged helper, which starts it as this user with the rights a
// tunnel needs. OpenVPN then runs outside this process's job, so it is made a management client
// of this process: it calls a port that this process listens on, and it ends itself when that
// connection is lost, which is also what happens when this process ends however it ends.

#include <filesystem>

#include "base/deadline.h"
#include "base/random.h"
#include "tunnel/peer.h"
#include "tunnel/supervisor.h"

namespace tarn::tunnel {

namespace fs = std::filesystem;

namespace {

// How long OpenVPN has to call the management port once the helper has started it: as long as
// a directly started OpenVPN has to open its own port.
constexpr auto kCallTimeout = std::chrono::seconds(240);
constexpr auto kAcceptSlice = std::chrono::milliseconds(200);

// What OpenVPN needs beyond the profile, last so that it overrides: the management interface as
// a client of this process, with its password read from standard input, and the same hold,
// queries and retry rule as a directly started OpenVPN has on its command line.
std::string managementLines(int port) {
    return "\nmanagement 127.0.0.1 " + std::to_string(port) +
           " stdin\n"
           "management-client\n"
           "management-hold\n"
           "management-query-passwords\n"
           "auth-retry interact\n";
}

}  // namespace

Result<void> Supervisor::startThroughHelper(const std::shared_ptr<Run>& run,
                                            const std::string& profile,
                                            const platform::Helper& helper) {
    std::string dir;
    const auto failed = [&](const Error& e) -> Result<void> {
        if (!dir.empty()) removeDir(dir);
        const Error shown =
            wrapError("não foi possível iniciar o OpenVPN pelo serviço do OpenVPN: ", e);
        failRun(run, shown);
        return err(shown);
    };
    auto made = platform::makeTempDir(kTempPrefix);
    if (!made) return failed(made.error());
    dir = *made;
    auto listener = platform::tcpListenLoopback();
    if (!listener) return failed(listener.error());
    auto password = randHex(16);
    if (!password) return failed(password.error());
    const std::string profilePath = (fs::path(dir) / "profile.ovpn").string();
    const int port = platform::listenerPort(**listener);
    if (auto w = platform::writePrivateFile(profilePath, profile + managementLines(port)); !w) {
        return failed(w.error());
    }
    // The working folder is the temporary folder, not the connection's: a process's working
    // folder stays in use a moment after its end, which would keep the connection's from going.
    auto child = platform::startThroughHelper(
        helper, platform::tempDir(), openvpnOptions({"--config", profilePath}), *password + "\n");
    if (!child) return failed(child.error());

    log("OpenVPN iniciado pelo serviço do OpenVPN (processo " +
        std::to_string(platform::childPid(**child)) + ")");
    recordStarted(run, *child, *password);
    // OpenVPN's output goes to the null device; its log comes over the management connection.
    std::vector<std::thread> tasks;
    tasks.emplace_back(&Supervisor::processWaiter, this, run, dir);
    tasks.emplace_back(&Supervisor::holdReleaser, this, run);
    tasks.emplace_back(&Supervisor::pathWatcher, this, run);
    tasks.emplace_back(&Supervisor::managementAcceptor, this, run, std::move(*listener),
                       std::move(*password));
    addTasks(std::move(tasks));
    return {};
}

void Supervisor::managementAcceptor(std::shared_ptr<Run> run,
                                    std::shared_ptr<platform::Listener> listener,
                                    std::string password) {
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
        if (found.peer == Peer::Ours) {
            // Nobody else may call any more.
            listener.reset();
            adoptManagement(run, *sock, {}, password);
            return;
        }
        platform::socketShutdown(**sock);
        switch (found.peer) {
            case Peer::Foreign:
                // Another program called first: it was sent nothing, and the wait goes on.
                log("gerência: uma conexão de outro programa foi recusada");
                continue;
            case Peer::Lost:
                // A caller that hung up before it could be told apart: it was sent nothing, and
                // OpenVPN's own call may still come. Should OpenVPN have hung up itself, it ends
                // (its management connection is gone) and its waiter reports that end.
                continue;
            case Peer::Silent:
                if (run->exited.isSet()) return;
                abandon(run, "a interface de gerência do OpenVPN não respondeu", found.cause);
                return;
            case Peer::Ours:
                return;
        }
    }
}

}  // namespace tarn::tunnel
