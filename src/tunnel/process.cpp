// Starting, watching and stopping the OpenVPN child process.

#include "tunnel/process.h"

#include <filesystem>
#include <iterator>
#include <optional>

#include "base/deadline.h"
#include "base/lines.h"
#include "base/random.h"
#include "base/redact.h"
#include "settings/config.h"
#include "tunnel/credentials.h"
#include "tunnel/management.h"
#include "tunnel/peer.h"
#include "tunnel/supervisor.h"

namespace tarn::tunnel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxOutputLine = 64 * 1024;
constexpr int kConnectAttempts = 240;
constexpr auto kConnectTimeout = std::chrono::seconds(1);
constexpr auto kConnectPause = std::chrono::milliseconds(500);
constexpr auto kPoliteStop = std::chrono::seconds(8);
// How long a process whose management connection has ended is given to end by itself. OpenVPN
// closes that connection among the last steps of its exit, so one that still runs after this
// goes on without anybody to answer it or to stop it.
constexpr auto kLostGrace = std::chrono::seconds(2);
// How long the management dialogue of an ended process is given to read what is left and end
// by itself.
constexpr auto kDrainGrace = std::chrono::seconds(2);

}  // namespace

std::vector<std::string> openvpnOptions(std::vector<std::string> rest) {
    std::vector<std::string> all = {"--pull-filter", "ignore", "verb"};
    all.insert(all.end(), std::make_move_iterator(rest.begin()),
               std::make_move_iterator(rest.end()));
    return all;
}

void removeDir(const std::string& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

Result<std::string> findOpenVPN() {
    const std::string name = platform::openvpnFileName();
    std::vector<fs::path> candidates;
    for (const auto& dir : platform::programFilesDirs())
        candidates.push_back(fs::path(dir) / "OpenVPN" / "bin" / name);
    if (const std::string exe = platform::executablePath(); !exe.empty()) {
        candidates.push_back(fs::path(exe).parent_path() / "openvpn" / name);
    }
    for (const auto& dir : platform::openvpnExtraDirs()) candidates.push_back(fs::path(dir) / name);
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::exists(c, ec)) return c.string();
    }
    if (std::string found = platform::searchPath(name); !found.empty()) return found;
    return err("OpenVPN não encontrado — reinstale o Tarnwick VPN");
}

void sweepLeftovers() {
    platform::removeAbandoned(platform::tempDir(), kTempPrefix);
    settings::removeAbandonedSaves();
}

Result<void> Supervisor::connect(const std::string& gateway, const std::string& profile,
                                 const Credentials& newCreds, bool newMfa,
                                 const std::vector<std::string>& removals) {
    std::vector<std::thread> old;
    {
        std::lock_guard lock(mu_);
        if ((run_ && run_->recorded) || starting_) return err("já existe uma conexão ativa");
        starting_ = true;
        old.swap(tasks_);
    }
    // The previous process's tasks end before the reset: its process record is cleared, so its
    // output has ended and its management connection is closed. None of its lines can then
    // reach the new connection's log or status, nor a command the new OpenVPN.
    joinTasks(std::move(old));
    // Credentials that the management protocol would alter or split never leave this object.
    if (auto ok = checkCredentials(newCreds, newMfa); !ok) {
        finishStarting();
        return ok;
    }
    auto run = std::make_shared<Run>();
    {
        std::lock_guard lock(mu_);
        creds_ = newCreds;
        mfa_ = newMfa;
        connSecrets_ = Secrets{};
        connSecrets_.add(newCreds.pass);
        connSecrets_.add(newCreds.code);
        run_ = run;
        st_ = tunnel::Status{};
        st_.Detail = "iniciando";
        st_.Gateway = gateway;
        profile_ = redactForms(profile);
        (void)transition(run.get(), Event::Connect, {}, {});
        logs_.clear();
    }
    for (const auto& line : removals) log(line);
    auto r = startProcess(run, profile);
    if (!r) finishStarting();
    return r;
}

void Supervisor::finishStarting() {
    {
        std::lock_guard lock(mu_);
        starting_ = false;
    }
    startCv_.notify_all();
}

namespace {

// What one OpenVPN process is started with: a private folder holding its profile and its
// management password, and the port of its management interface.
struct Launch {
    std::string dir;
    std::string profilePath;
    std::string pwPath;
    std::string password;
    int port = 0;
};

Result<void> writeLaunchFiles(Launch& l, const std::string& profile) {
    l.profilePath = (fs::path(l.dir) / "profile.ovpn").string();
    l.pwPath = (fs::path(l.dir) / "mgmt.pw").string();
    l.password = TRY(randHex(16));
    TRY_VOID(platform::writePrivateFile(l.profilePath, profile));
    TRY_VOID(platform::writePrivateFile(l.pwPath, l.password + "\n"));
    l.port = TRY(platform::freePort());
    return {};
}

// Makes the private folder with its files and picks the port; on failure nothing is left.
Result<Launch> prepareLaunch(const std::string& profile) {
    Launch l;
    l.dir = TRY(platform::makeTempDir(kTempPrefix));
    if (auto w = writeLaunchFiles(l, profile); !w) {
        removeDir(l.dir);
        return err(w.error());
    }
    return l;
}

std::vector<std::string> openvpnArgs(const Launch& l) {
    return openvpnOptions({"--config", l.profilePath, "--management", "127.0.0.1",
                           std::to_string(l.port), l.pwPath, "--management-hold",
                           "--management-query-passwords", "--auth-retry", "interact"});
}

}  // namespace

Result<void> Supervisor::startProcess(const std::shared_ptr<Run>& run, const std::string& profile) {
    // Where OpenVPN's helper runs, it starts OpenVPN with the rights a tunnel needs, whatever
    // rights this process has: every user takes the same path.
    if (const auto helper = platform::findHelper())
        return startThroughHelper(run, profile, *helper);
    auto exe = findOpenVPN();
    if (!exe) {
        failRun(run, exe.error());
        return err(exe.error());
    }
    auto launch = prepareLaunch(profile);
    if (!launch) {
        failRun(run, launch.error());
        return err(launch.error());
    }
    auto child = platform::startHidden(*exe, openvpnArgs(*launch));
    if (!child) {
        removeDir(launch->dir);
        failRun(run, wrapError("não foi possível iniciar o OpenVPN: ", child.error()));
        return err(child.error());
    }
    recordStarted(run, *child, launch->password);
    std::vector<std::thread> tasks;
    tasks.emplace_back(&Supervisor::outputReader, this, run);
    tasks.emplace_back(&Supervisor::processWaiter, this, run, launch->dir);
    tasks.emplace_back(&Supervisor::holdReleaser, this, run);
    tasks.emplace_back(&Supervisor::pathWatcher, this, run);
    tasks.emplace_back(&Supervisor::managementConnector, this, run, launch->port, launch->pwPath,
                       launch->password);
    addTasks(std::move(tasks));
    return {};
}

void Supervisor::recordStarted(const std::shared_ptr<Run>& run,
                               const std::shared_ptr<platform::Child>& child,
                               const std::string& password) {
    run->process = child;
    {
        std::lock_guard lock(mu_);
        run->recorded = true;
        connSecrets_.add(password);
        starting_ = false;
    }
    startCv_.notify_all();
}

void Supervisor::addTasks(std::vector<std::thread> tasks) {
    std::lock_guard lock(mu_);
    for (auto& t : tasks) tasks_.push_back(std::move(t));
}

void Supervisor::outputReader(std::shared_ptr<Run> run) {
    // An overlong line is logged in pieces rather than ending the reader: OpenVPN would block on
    // a full pipe once nobody drains it.
    LineSplitter lines(kMaxOutputLine);
    char buf[8192];
    for (;;) {
        auto n = platform::readChildOutput(*run->process, buf, sizeof buf);
        if (!n || *n == 0) break;
        lines.append(std::string_view(buf, *n));
        while (const auto line = lines.next()) log(line->text);
    }
    if (const auto line = lines.rest()) log(line->text);
}

void Supervisor::processWaiter(std::shared_ptr<Run> run, std::string dir) {
    std::optional<Error> outcome;
    if (auto r = platform::waitChild(*run->process); !r) {
        outcome = r.error();
    } else if (*r != 0) {
        outcome = makeError("exit status " + std::to_string(*r));
    }
    run->exited.set();
    run->holdRelease.close();
    std::shared_ptr<PathSignals> signals;
    {
        std::lock_guard lock(mu_);
        signals = run->pathSignals;
    }
    if (signals) signals->close();
    removeDir(dir);
    std::shared_ptr<MgmtConn> c;
    {
        std::lock_guard lock(mu_);
        c = std::move(run->conn);
        run->conn.reset();
    }
    // Nobody writes on the connection any more. OpenVPN's last lines (its FATAL line among them)
    // may still wait to be read: the connection ends with the process, and the dialogue reads
    // them and then ends by itself. Shutting the connection down at once could drop them (on
    // Windows a shut-down socket gives nothing more to read), so that is kept for a connection
    // that something else still holds open, to end the dialogue's blocked read. The final state
    // below is set only after the dialogue, so that no late report of the ended process (its
    // EXITING, say) overwrites that state.
    if (c && !run->dialogueOver.waitFor(kDrainGrace)) platform::socketShutdown(*c->sock);
    run->dialogueOver.wait();
    {
        std::lock_guard lock(mu_);
        run->conn.reset();
        run->recorded = false;
        if (!run->stopRequested && !st_.Since) {
            // OpenVPN ended on its own before the tunnel ever came up: whatever its exit code,
            // nothing was connected.
            (void)transition(run.get(), Event::ExitedBeforeUp,
                             outcome ? "OpenVPN encerrou: " + outcome->message()
                                     : "OpenVPN encerrou antes de conectar",
                             {});
        } else if (outcome) {
            (void)transition(run.get(), Event::ExitedWithError,
                             "OpenVPN encerrou: " + outcome->message(), {});
        } else {
            (void)transition(run.get(), Event::ExitedClean, {}, {});
        }
        if (isCurrent(*run)) {
            st_.Detail.clear();
            st_.RetryAt.reset();
        }
        run->done.set();
    }
}

namespace {

// Connects to the process's management port; null once the attempts have run out or the
// process has ended.
std::shared_ptr<platform::Socket> connectManagement(int port, Latch& exited) {
    for (int i = 0; i < kConnectAttempts; ++i) {
        if (exited.isSet()) return nullptr;
        if (auto s = platform::tcpConnect("127.0.0.1", port, kConnectTimeout)) return *s;
        // Waking early when the process has ended lets this task finish promptly.
        exited.waitFor(kConnectPause);
    }
    return nullptr;
}

}  // namespace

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

void Supervisor::managementConnector(std::shared_ptr<Run> run, int port, std::string pwPath,
                                     std::string password) {
    // However this task ends, the process waiter learns that the dialogue is over.
    struct Over {
        Latch& l;
        ~Over() { l.set(); }
    } over{run->dialogueOver};

    const auto sock = connectManagement(port, run->exited);
    if (!sock) {
        if (!run->exited.isSet()) managementNeverCame(run);
        return;
    }
    const Deadline limit(kGreetingTimeout);
    auto found = identifyPeer(*sock, *run->process, limit, run->exited);
    if (found.peer == Peer::Ours) found = awaitGreeting(*sock, limit);
    if (found.peer == Peer::Ours) {
        adoptManagement(run, sock, pwPath, password);
        return;
    }
    platform::socketShutdown(*sock);
    switch (found.peer) {
        case Peer::Lost:
            lostManagement(run, nullptr);
            break;
        case Peer::Silent:
            // A process that has ended explains the silence; its waiter reports that end.
            if (run->exited.isSet()) break;
            abandon(run,
                    "a interface de gerência do OpenVPN não respondeu; outro programa pode estar "
                    "conectado a ela",
                    found.cause);
            break;
        case Peer::Foreign:
            abandon(run,
                    "a porta de gerência " + std::to_string(port) +
                        " não pertence ao OpenVPN iniciado; nada foi enviado",
                    found.cause);
            break;
        case Peer::Ours:
            break;
    }
}

void Supervisor::holdReleaser(std::shared_ptr<Run> run) {
    while (run->holdRelease.wait()) {
        if (!stopping(*run)) sendUnlessPending(*run, "hold release");
    }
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

void Supervisor::stop(bool awaitStart) {
    std::shared_ptr<Run> run;
    std::shared_ptr<MgmtConn> c;
    {
        std::unique_lock lock(mu_);
        // A Connect under way is let finish first, so that the process it starts is stopped
        // too rather than left running with the state "idle".
        if (awaitStart) startCv_.wait(lock, [this] { return !starting_; });
        if (!run_ || !run_->recorded) {
            (void)transition(nullptr, Event::StopWithoutProcess, {}, {});
            return;
        }
        run = run_;
        (void)transition(run.get(), Event::StopAsked, {}, {});
        run->stopRequested = true;
        run->holdRelease.cancel();
        creds_.pass.clear();
        creds_.code.clear();
        c = run->conn;
    }
    // Commands still waiting for their turn are dropped: nothing but the stop goes out now.
    if (c) (void)c->finalCommand("signal SIGTERM");
    if (!run->done.waitFor(kPoliteStop)) {
        platform::killChild(*run->process);
        run->done.wait();
    }
    on(run, Event::Stopped);
}

}  // namespace tarn::tunnel
