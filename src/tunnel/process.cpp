// Starting, watching and stopping the OpenVPN child process.

#include "tunnel/process.h"

#include <cstdlib>
#include <filesystem>

#include "base/random.h"
#include "settings/config.h"
#include "tunnel/credentials.h"
#include "tunnel/management.h"
#include "tunnel/tunnel.h"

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
    for (const char* var : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"}) {
        const char* v = std::getenv(var);
        if (v != nullptr && *v != '\0')
            candidates.push_back(fs::path(v) / "OpenVPN" / "bin" / name);
    }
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

Result<void> Tunnel::Connect(const std::string& gateway, const std::string& profile,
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

void Tunnel::finishStarting() {
    {
        std::lock_guard lock(mu);
        starting = false;
    }
    startCv.notify_all();
}

Result<void> Tunnel::startProcess(const std::string& profile) {
    auto exe = findOpenVPN();
    if (!exe) {
        fail(exe.error());
        return err(exe.error());
    }
    std::string dir;
    auto failSetup = [&](Error e) -> Result<void> {
        if (!dir.empty()) removeDir(dir);
        fail(e);
        return err(std::move(e));
    };
    auto madeDir = platform::makeTempDir(kTempPrefix);
    if (!madeDir) return failSetup(madeDir.error());
    dir = *madeDir;
    const std::string profilePath = (fs::path(dir) / "profile.ovpn").string();
    const std::string pwPath = (fs::path(dir) / "mgmt.pw").string();
    auto password = randHex(16);
    if (!password) return failSetup(password.error());
    if (auto w = platform::writePrivateFile(profilePath, profile); !w) return failSetup(w.error());
    if (auto w = platform::writePrivateFile(pwPath, *password + "\n"); !w) {
        return failSetup(w.error());
    }
    auto port = platform::freePort();
    if (!port) return failSetup(port.error());

    const std::vector<std::string> args = {"--config",
                                           profilePath,
                                           "--management",
                                           "127.0.0.1",
                                           std::to_string(*port),
                                           pwPath,
                                           "--management-hold",
                                           "--management-query-passwords",
                                           "--auth-retry",
                                           "interact"};
    auto child = platform::startHidden(*exe, args);
    if (!child) {
        removeDir(dir);
        fail(wrapError("não foi possível iniciar o OpenVPN: ", child.error()));
        return err(child.error());
    }

    auto ev = std::make_shared<Event>();
    {
        std::lock_guard lock(mu);
        cmd = *child;
        done = ev;
        starting = false;
    }
    startCv.notify_all();
    std::thread reader(&Tunnel::outputReader, this, *child);
    auto end = std::make_shared<ProcessEnd>();
    std::thread waiter(&Tunnel::processWaiter, this, *child, dir, ev, end);
    std::thread connector(&Tunnel::managementConnector, this, *child, *port, pwPath, *password,
                          end);
    std::lock_guard lock(mu);
    tasks.push_back(std::move(reader));
    tasks.push_back(std::move(waiter));
    tasks.push_back(std::move(connector));
    return {};
}

void Tunnel::outputReader(std::shared_ptr<platform::Child> child) {
    std::string pending;
    char buf[8192];
    auto emit = [this](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        log(line);
    };
    for (;;) {
        auto n = platform::readChildOutput(*child, buf, sizeof buf);
        if (!n || *n == 0) break;
        pending.append(buf, *n);
        std::size_t start = 0;
        for (;;) {
            const auto nl = pending.find('\n', start);
            if (nl != std::string::npos && nl - start <= kMaxOutputLine) {
                emit(std::string_view(pending).substr(start, nl - start));
                start = nl + 1;
            } else if (pending.size() - start > kMaxOutputLine) {
                // An overlong line is logged in pieces rather than ending the reader: OpenVPN
                // would block on a full pipe once nobody drains it.
                log(std::string_view(pending).substr(start, kMaxOutputLine));
                start += kMaxOutputLine;
            } else {
                break;
            }
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) emit(pending);
}

void Tunnel::processWaiter(std::shared_ptr<platform::Child> child, std::string dir,
                           std::shared_ptr<Event> ev, std::shared_ptr<ProcessEnd> end) {
    std::optional<Error> outcome;
    if (auto r = platform::waitChild(*child); !r) {
        outcome = r.error();
    } else if (*r != 0) {
        outcome = makeError("exit status " + std::to_string(*r));
    }
    end->exited.signal();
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
        ev->signal();
    }
}

void Tunnel::managementConnector(std::shared_ptr<platform::Child> child, int port,
                                 std::string pwPath, std::string password,
                                 std::shared_ptr<ProcessEnd> end) {
    // However this task ends, the process waiter learns that the dialogue is over.
    struct Over {
        Event& e;
        ~Over() { e.signal(); }
    } over{end->dialogueOver};

    std::shared_ptr<platform::Socket> sock;
    for (int i = 0; i < kConnectAttempts; ++i) {
        if (end->exited.isSet()) return;
        auto s = platform::tcpConnect("127.0.0.1", port, kConnectTimeout);
        if (s) {
            sock = *s;
            break;
        }
        // Waking early when the process has ended lets this task finish promptly.
        end->exited.waitFor(kConnectPause);
    }
    if (!sock) {
        if (end->exited.isSet()) return;
        fail(makeError("OpenVPN não respondeu na interface de gerência"));
        // The process waiter waits for the dialogue to be over before it can end the stop.
        end->dialogueOver.signal();
        // Not Disconnect: a Connect that is joining this task would wait for it while it waited
        // for that Connect to finish starting.
        stop(false);
        return;
    }

    // Another local program could have taken the port between freePort and OpenVPN's own
    // bind; it must not receive the management password or the user's credentials. The socket
    // that accepted this very connection has to be the started process's. OpenVPN accepts and
    // greets one management client at a time, at once; a local program that connected first and
    // holds the interface leaves this connection unaccepted and unanswered in the queue, and the
    // far end then stays unidentified.
    const auto notAnswered = [&](const Result<bool>& r) {
        platform::socketShutdown(*sock);
        if (end->exited.isSet()) return;
        const std::string msg =
            "a interface de gerência do OpenVPN não respondeu; outro programa pode estar "
            "conectado a ela";
        fail(r ? makeError(msg) : wrapError(msg + ": ", r.error()));
        platform::killChild(*child);
    };
    Result<platform::PeerHolder> holder = platform::PeerHolder::Unknown;
    const auto limit = std::chrono::steady_clock::now() + kGreetingTimeout;
    for (;;) {
        holder = platform::peerHolder(*sock, *child);
        if (!holder || *holder != platform::PeerHolder::Unknown) break;
        if (platform::socketAtEnd(*sock)) {
            // The far end closed before it could be identified: nothing was sent, and the
            // connection is as lost as one that ends later.
            platform::socketShutdown(*sock);
            lostManagement(child, nullptr, *end);
            return;
        }
        if (std::chrono::steady_clock::now() >= limit || end->exited.waitFor(kPeerCheckPause)) {
            break;
        }
    }
    if (holder && *holder == platform::PeerHolder::Unknown) {
        notAnswered(false);
        return;
    }
    if (!holder || *holder != platform::PeerHolder::Process) {
        // The child closing its end between the look at the connection table and the look at
        // its files reads as someone else's socket; its FIN follows at once on loopback. Nothing
        // was sent, so a connection found at its end is as lost as one that ends later.
        if (const auto r = platform::socketReadable(*sock, kClosedFarEndWait);
            r && *r && platform::socketAtEnd(*sock)) {
            platform::socketShutdown(*sock);
            lostManagement(child, nullptr, *end);
            return;
        }
        platform::socketShutdown(*sock);
        const std::string msg = "a porta de gerência " + std::to_string(port) +
                                " não pertence ao OpenVPN iniciado; nada foi enviado";
        fail(holder ? makeError(msg) : wrapError(msg + ": ", holder.error()));
        platform::killChild(*child);
        return;
    }

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    if (auto greeted =
            platform::socketReadable(*sock, std::max(left, std::chrono::milliseconds(1000)));
        !greeted || !*greeted) {
        notAnswered(greeted);
        return;
    }

    std::error_code ec;
    fs::remove(pwPath, ec);
    auto mc = std::make_shared<MgmtConn>();
    mc->sock = sock;
    // The management password goes first and alone: a stop published on the connection before
    // it would be taken for the password.
    if (!mc->command(password)) {
        platform::socketShutdown(*sock);
        lostManagement(child, nullptr, *end);
        return;
    }
    {
        std::lock_guard lock(mu);
        if (cmd != child || end->exited.isSet()) {
            // The process has already ended; its waiter has taken what was recorded.
            platform::socketShutdown(*sock);
            return;
        }
        conn = mc;
    }
    manage(mc);
    lostManagement(child, mc, *end);
}

void Tunnel::lostManagement(const std::shared_ptr<platform::Child>& child,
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

void Tunnel::Disconnect() {
    stop(true);
}

void Tunnel::stop(bool awaitStart) {
    std::shared_ptr<Event> ev;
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
