// Starting OpenVPN for a connection, in one of two forms: as this process's hidden child, or
// through OpenVPN's privileged helper, which starts it as this user with the rights a tunnel
// needs (it then runs outside this process's job). Either way OpenVPN is a management client:
// this process listens first, on a port the system picks for its own socket, and OpenVPN calls
// it as soon as it is ready (connector.cpp). OpenVPN ends itself when that connection is lost,
// which is also what happens when this process ends, however it ends.

#include <filesystem>
#include <iterator>

#include "base/random.h"
#include "tunnel/process.h"
#include "tunnel/supervisor.h"

namespace tarn::tunnel {

namespace fs = std::filesystem;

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
    std::optional<Step> begun;
    {
        std::lock_guard lock(mu_);
        creds_ = newCreds;
        mfa_ = newMfa;
        connSecrets_ = Secrets{};
        connSecrets_.add(newCreds.pass);
        connSecrets_.add(newCreds.code);
        run_ = run;
        profile_ = redactForms(profile);
        begun = transition(run.get(), Event::Connect, {}, [&](tunnel::Status& s) {
            s = tunnel::Status{};
            s.Detail = "iniciando";
            s.Gateway = gateway;
        });
        logs_.clear();
    }
    if (begun) perform(run, *begun, {});
    for (const auto& line : removals) log(line);
    // Where OpenVPN's helper runs, it starts OpenVPN with the rights a tunnel needs, whatever
    // rights this process has: every user takes the same path.
    const auto helper = platform::findHelper();
    auto r = helper ? startThroughHelper(run, profile, *helper) : startChild(run, profile);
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

// What one OpenVPN process is started with: a private folder for its files, the listener it
// is to call, and the management password it is to ask for.
struct Launch {
    std::string dir;
    std::shared_ptr<platform::Listener> listener;
    std::string password;

    std::string file(const char* name) const { return (fs::path(dir) / name).string(); }
    std::string port() const { return std::to_string(platform::listenerPort(*listener)); }
};

Result<void> openLaunch(Launch& l) {
    l.listener = TRY(platform::tcpListenLoopback());
    l.password = TRY(randHex(16));
    return {};
}

// Makes the private folder and listens; on failure nothing is left.
Result<Launch> prepareLaunch() {
    Launch l;
    l.dir = TRY(platform::makeTempDir(kTempPrefix));
    if (auto opened = openLaunch(l); !opened) {
        removeDir(l.dir);
        return err(opened.error());
    }
    return l;
}

// The options that make OpenVPN a management client of `port` that waits to be released, asks
// for the credentials, and asks again when they are refused.
std::vector<std::string> managementOptions(const std::string& port, const std::string& pw) {
    return {"--management",
            "127.0.0.1",
            port,
            pw,
            "--management-client",
            "--management-hold",
            "--management-query-passwords",
            "--auth-retry",
            "interact"};
}

// The same, as profile lines that come last and so override; the password is read from
// standard input.
std::string managementLines(const std::string& port) {
    return "\nmanagement 127.0.0.1 " + port +
           " stdin\n"
           "management-client\n"
           "management-hold\n"
           "management-query-passwords\n"
           "auth-retry interact\n";
}

}  // namespace

Result<void> Supervisor::startChild(const std::shared_ptr<Run>& run, const std::string& profile) {
    auto exe = findOpenVPN();
    if (!exe) {
        failRun(run, exe.error());
        return err(exe.error());
    }
    auto launch = prepareLaunch();
    if (!launch) {
        failRun(run, launch.error());
        return err(launch.error());
    }
    const std::string profilePath = launch->file("profile.ovpn");
    const std::string pwPath = launch->file("mgmt.pw");
    auto written = platform::writePrivateFile(profilePath, profile);
    if (written) written = platform::writePrivateFile(pwPath, launch->password + "\n");
    if (!written) {
        removeDir(launch->dir);
        failRun(run, written.error());
        return err(written.error());
    }
    std::vector<std::string> args = {"--config", profilePath};
    for (auto& a : managementOptions(launch->port(), pwPath)) args.push_back(std::move(a));
    auto child = platform::startHidden(*exe, openvpnOptions(std::move(args)));
    if (!child) {
        removeDir(launch->dir);
        failRun(run, wrapError("não foi possível iniciar o OpenVPN: ", child.error()));
        return err(child.error());
    }
    recordStarted(run, *child, launch->password);
    startTasks(run, true, launch->dir, std::move(launch->listener), pwPath,
               std::move(launch->password));
    return {};
}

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
    auto launch = prepareLaunch();
    if (!launch) return failed(launch.error());
    dir = launch->dir;
    const std::string profilePath = launch->file("profile.ovpn");
    if (auto w = platform::writePrivateFile(profilePath, profile + managementLines(launch->port()));
        !w) {
        return failed(w.error());
    }
    // The working folder is the temporary folder, not the connection's: a process's working
    // folder stays in use a moment after its end, which would keep the connection's from going.
    auto child = platform::startThroughHelper(helper, platform::tempDir(),
                                              openvpnOptions({"--config", profilePath}),
                                              launch->password + "\n");
    if (!child) return failed(child.error());

    log("OpenVPN iniciado pelo serviço do OpenVPN (processo " +
        std::to_string(platform::childPid(**child)) + ")");
    recordStarted(run, *child, launch->password);
    // OpenVPN's output goes to the null device; its log comes over the management connection.
    startTasks(run, false, dir, std::move(launch->listener), std::string(),
               std::move(launch->password));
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

void Supervisor::startTasks(const std::shared_ptr<Run>& run, bool readsOutput,
                            const std::string& dir, std::shared_ptr<platform::Listener> listener,
                            std::string pwPath, std::string password) {
    std::vector<std::thread> tasks;
    if (readsOutput) tasks.emplace_back(&Supervisor::outputReader, this, run);
    tasks.emplace_back(&Supervisor::processWaiter, this, run, dir);
    tasks.emplace_back(&Supervisor::holdReleaser, this, run);
    tasks.emplace_back(&Supervisor::pathWatcher, this, run);
    tasks.emplace_back(&Supervisor::managementConnector, this, run, std::move(listener),
                       std::move(pwPath), std::move(password));
    std::lock_guard lock(mu_);
    for (auto& t : tasks) tasks_.push_back(std::move(t));
}

}  // namespace tarn::tunnel
