// Starting, watching and stopping the OpenVPN child process.

#include "tunnel/process.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/lines.h"
#include "base/random.h"
#include "settings/config.h"
#include "tunnel/credentials.h"
#include "tunnel/management.h"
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
constexpr const char* kTempPrefix = "tarnlink-";
// How long OpenVPN has to take and greet the management connection; the far end may stay
// unidentified meanwhile (not yet accepted, or not yet used by its process).
constexpr auto kGreetingTimeout = std::chrono::seconds(10);
constexpr auto kPeerCheckPause = std::chrono::milliseconds(20);
constexpr auto kClosedFarEndWait = std::chrono::milliseconds(200);

void removeDir(const std::string& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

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
        std::lock_guard lock(mu);
        if (cmd || starting) return err("já existe uma conexão ativa");
        starting = true;
        old.swap(tasks);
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
    {
        std::lock_guard lock(mu);
        creds = newCreds;
        mfa = newMfa;
        retries = 0;
        stopRequested = false;
        st = tunnel::Status{};
        st.State = kConnecting;
        st.Detail = "iniciando";
        st.Gateway = gateway;
        logs.clear();
    }
    for (const auto& line : removals) log(line);
    auto r = startProcess(profile);
    if (!r) finishStarting();
    return r;
}

void Supervisor::finishStarting() {
    {
        std::lock_guard lock(mu);
        starting = false;
    }
    startCv.notify_all();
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
    return {"--config",
            l.profilePath,
            "--management",
            "127.0.0.1",
            std::to_string(l.port),
            l.pwPath,
            "--management-hold",
            "--management-query-passwords",
            "--auth-retry",
            "interact"};
}

}  // namespace

Result<void> Supervisor::startProcess(const std::string& profile) {
    auto exe = findOpenVPN();
    if (!exe) {
        fail(exe.error());
        return err(exe.error());
    }
    auto launch = prepareLaunch(profile);
    if (!launch) {
        fail(launch.error());
        return err(launch.error());
    }
    auto child = platform::startHidden(*exe, openvpnArgs(*launch));
    if (!child) {
        removeDir(launch->dir);
        fail(wrapError("não foi possível iniciar o OpenVPN: ", child.error()));
        return err(child.error());
    }

    auto ev = std::make_shared<Latch>();
    {
        std::lock_guard lock(mu);
        cmd = *child;
        done = ev;
        starting = false;
    }
    startCv.notify_all();
    std::thread reader(&Supervisor::outputReader, this, *child);
    auto end = std::make_shared<ProcessEnd>();
    std::thread waiter(&Supervisor::processWaiter, this, *child, launch->dir, ev, end);
    std::thread connector(&Supervisor::managementConnector, this, *child, launch->port,
                          launch->pwPath, launch->password, end);
    std::lock_guard lock(mu);
    tasks.push_back(std::move(reader));
    tasks.push_back(std::move(waiter));
    tasks.push_back(std::move(connector));
    return {};
}

void Supervisor::outputReader(std::shared_ptr<platform::Child> child) {
    // An overlong line is logged in pieces rather than ending the reader: OpenVPN would block on
    // a full pipe once nobody drains it.
    LineSplitter lines(kMaxOutputLine);
    char buf[8192];
    for (;;) {
        auto n = platform::readChildOutput(*child, buf, sizeof buf);
        if (!n || *n == 0) break;
        lines.append(std::string_view(buf, *n));
        while (const auto line = lines.next()) log(line->text);
    }
    if (const auto line = lines.rest()) log(line->text);
}

void Supervisor::processWaiter(std::shared_ptr<platform::Child> child, std::string dir,
                               std::shared_ptr<Latch> ev, std::shared_ptr<ProcessEnd> end) {
    std::optional<Error> outcome;
    if (auto r = platform::waitChild(*child); !r) {
        outcome = r.error();
    } else if (*r != 0) {
        outcome = makeError("exit status " + std::to_string(*r));
    }
    end->exited.set();
    removeDir(dir);
    std::shared_ptr<MgmtConn> c;
    {
        std::lock_guard lock(mu);
        c = std::move(conn);
        conn.reset();
    }
    // Nobody writes on the connection any more; shutting it down ends the management
    // dialogue's blocked read. The lines it has already read are still handled, and the final
    // state below is set only after them, so that no late report of the ended process (its
    // EXITING, say) overwrites that state.
    if (c) platform::socketShutdown(*c->sock);
    end->dialogueOver.wait();
    {
        std::lock_guard lock(mu);
        conn.reset();
        if (cmd == child) cmd.reset();
        if (st.State != kError) {
            if (!stopRequested && !st.Since) {
                // OpenVPN ended on its own before the tunnel ever came up: whatever its exit
                // code, nothing was connected.
                st.State = kError;
                st.LastError = outcome ? "OpenVPN encerrou: " + outcome->message()
                                       : "OpenVPN encerrou antes de conectar";
            } else if (!outcome || st.State == kDisconnecting) {
                st.State = kIdle;
            } else {
                st.State = kError;
                st.LastError = "OpenVPN encerrou: " + outcome->message();
            }
        }
        st.Detail.clear();
        ev->set();
    }
}

namespace {

// Who turned out to hold the far end of the management connection.
enum class Peer {
    Ours,     // the started process, which has greeted
    Lost,     // nobody any more: the connection ended before anything was sent
    Foreign,  // another program's socket accepted the connection
    Silent,   // nobody could be identified, or nobody greeted, in time
};

struct PeerFound {
    Peer peer;
    std::optional<Error> cause;  // the failure that kept the far end from being looked at
};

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

// The child closing its end between the look at the connection table and the look at its
// files reads as someone else's socket; its FIN follows at once on loopback. Nothing was sent
// yet, so a connection found at its end is as lost as one that ends later.
PeerFound notTheProcess(platform::Socket& sock, std::optional<Error> cause) {
    const auto r = platform::socketReadable(sock, kClosedFarEndWait);
    if (r && *r && platform::socketAtEnd(sock)) return {Peer::Lost, std::nullopt};
    return {Peer::Foreign, std::move(cause)};
}

// Another local program could have taken the port between freePort and OpenVPN's own bind; it
// must not receive the management password or the user's credentials. The socket that accepted
// this very connection has to be the started process's. OpenVPN accepts and greets one
// management client at a time, at once; a local program that connected first and holds the
// interface leaves this connection unaccepted and unanswered in the queue, and the far end then
// stays unidentified.
PeerFound identifyPeer(platform::Socket& sock, const platform::Child& child,
                       std::chrono::steady_clock::time_point limit, Latch& exited) {
    for (;;) {
        const auto holder = platform::peerHolder(sock, child);
        if (!holder) return notTheProcess(sock, holder.error());
        if (*holder == platform::PeerHolder::Process) return {Peer::Ours, std::nullopt};
        if (*holder == platform::PeerHolder::Other) return notTheProcess(sock, std::nullopt);
        // The far end closed before it could be identified: nothing was sent, and the
        // connection is as lost as one that ends later.
        if (platform::socketAtEnd(sock)) return {Peer::Lost, std::nullopt};
        if (std::chrono::steady_clock::now() >= limit || exited.waitFor(kPeerCheckPause)) {
            return {Peer::Silent, std::nullopt};
        }
    }
}

// Waits for the process's first words on the connection until `limit`, and at least a second.
PeerFound awaitGreeting(platform::Socket& sock, std::chrono::steady_clock::time_point limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    const auto greeted =
        platform::socketReadable(sock, std::max(left, std::chrono::milliseconds(1000)));
    if (!greeted) return {Peer::Silent, greeted.error()};
    return {*greeted ? Peer::Ours : Peer::Silent, std::nullopt};
}

// The management port never accepted: the tunnel fails and the process is stopped.
void gaveUpConnecting(Supervisor& s, ProcessEnd& end) {
    s.fail(makeError("OpenVPN não respondeu na interface de gerência"));
    // The process waiter waits for the dialogue to be over before it can end the stop.
    end.dialogueOver.set();
    // Not Disconnect: a Connect that is joining this task would wait for it while it waited for
    // that Connect to finish starting.
    s.stop(false);
}

// A process whose management connection cannot be used runs on without anybody to drive it or
// stop it: the tunnel fails and the process is ended.
void abandonProcess(Supervisor& s, platform::Child& child, const std::string& msg,
                    const std::optional<Error>& cause) {
    s.fail(cause ? wrapError(msg + ": ", *cause) : makeError(msg));
    platform::killChild(child);
}

// Logs in on a connection that the started process holds and has greeted, records it for the
// other tasks and runs the dialogue on it until it ends.
void adoptManagement(Supervisor& s, const std::shared_ptr<platform::Child>& child,
                     const std::shared_ptr<platform::Socket>& sock, const std::string& pwPath,
                     const std::string& password, ProcessEnd& end) {
    std::error_code ec;
    fs::remove(pwPath, ec);
    auto mc = std::make_shared<MgmtConn>();
    mc->sock = sock;
    // The management password goes first and alone: a stop published on the connection before
    // it would be taken for the password.
    if (!mc->command(password)) {
        platform::socketShutdown(*sock);
        s.lostManagement(child, nullptr, end);
        return;
    }
    bool ended;
    {
        std::lock_guard lock(s.mu);
        // When the process has already ended, its waiter has taken what was recorded.
        ended = s.cmd != child || end.exited.isSet();
        if (!ended) s.conn = mc;
    }
    if (ended) {
        platform::socketShutdown(*sock);
        return;
    }
    s.manage(mc);
    s.lostManagement(child, mc, end);
}

}  // namespace

void Supervisor::managementConnector(std::shared_ptr<platform::Child> child, int port,
                                     std::string pwPath, std::string password,
                                     std::shared_ptr<ProcessEnd> end) {
    // However this task ends, the process waiter learns that the dialogue is over.
    struct Over {
        Latch& l;
        ~Over() { l.set(); }
    } over{end->dialogueOver};

    const auto sock = connectManagement(port, end->exited);
    if (!sock) {
        if (!end->exited.isSet()) gaveUpConnecting(*this, *end);
        return;
    }
    const auto limit = std::chrono::steady_clock::now() + kGreetingTimeout;
    auto found = identifyPeer(*sock, *child, limit, end->exited);
    if (found.peer == Peer::Ours) found = awaitGreeting(*sock, limit);
    if (found.peer == Peer::Ours) {
        adoptManagement(*this, child, sock, pwPath, password, *end);
        return;
    }
    platform::socketShutdown(*sock);
    switch (found.peer) {
        case Peer::Lost:
            lostManagement(child, nullptr, *end);
            break;
        case Peer::Silent:
            // A process that has ended explains the silence; its waiter reports that end.
            if (end->exited.isSet()) break;
            abandonProcess(*this, *child,
                           "a interface de gerência do OpenVPN não respondeu; outro programa "
                           "pode estar conectado a ela",
                           found.cause);
            break;
        case Peer::Foreign:
            abandonProcess(*this, *child,
                           "a porta de gerência " + std::to_string(port) +
                               " não pertence ao OpenVPN iniciado; nada foi enviado",
                           found.cause);
            break;
        case Peer::Ours:
            break;
    }
}

void Supervisor::lostManagement(const std::shared_ptr<platform::Child>& child,
                                const std::shared_ptr<MgmtConn>& mc, ProcessEnd& end) {
    // Nothing more can be written on an ended connection; Disconnect then stops by force
    // without first waiting for an answer that cannot come.
    {
        std::lock_guard lock(mu);
        if (conn == mc) conn.reset();
    }
    if (end.exited.waitFor(kLostGrace)) return;
    // The process runs on without supervision: it would hold the tunnel in whatever state it
    // was, or wait for credentials forever. A stop already under way finishes by itself.
    bool report = false;
    {
        std::lock_guard lock(mu);
        if (st.State == kDisconnecting) return;
        report = st.State != kError;
    }
    if (report) fail(makeError("a conexão com a interface de gerência do OpenVPN caiu"));
    platform::killChild(*child);
}

void Supervisor::stop(bool awaitStart) {
    std::shared_ptr<Latch> ev;
    std::shared_ptr<platform::Child> child;
    std::shared_ptr<MgmtConn> c;
    {
        std::unique_lock lock(mu);
        // A Connect under way is let finish first, so that the process it starts is stopped
        // too rather than left running with the state "idle".
        if (awaitStart) startCv.wait(lock, [this] { return !starting; });
        ev = done;
        child = cmd;
        if (!child) {
            if (st.State != kError) st.State = kIdle;
            return;
        }
        if (st.State != kError) st.State = kDisconnecting;
        stopRequested = true;
        creds.pass.clear();
        creds.code.clear();
        c = conn;
    }
    // Commands still waiting for their turn are dropped: nothing but the stop goes out now.
    if (c) (void)c->finalCommand("signal SIGTERM");
    if (!ev->waitFor(kPoliteStop)) {
        platform::killChild(*child);
        ev->wait();
    }
    set([](tunnel::Status& s) {
        if (s.State != kError) s.State = kIdle;
    });
}

}  // namespace tarn::tunnel
