/*
 * Runs one whole connection per call through a Tunnel and takes stock of what this process holds,
 * so that a caller can compare the figures before and after many of them. The cycles return an
 * empty string on success and a description of the failure otherwise. A reading comes from /proc
 * and the temporary folder, is repeated until it holds still, and two readings become a table or a
 * verdict. A cycle begins with Connect, so the Tunnel it is given must have no connection running.
 */
#include "soak.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace tarn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A "Name:  value kB" line of /proc/self/status.
long statusField(const std::string& status, const std::string& name) {
    // The line feed ties the name to the start of a line, so the text needs one in front of its
    // first line too. For "\nThreads:\t5" the match is at 0 and the number is read from 0 + 7 + 2,
    // just behind the colon; stol skips the tab.
    const auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) return -1;
    return std::stol(status.substr(at + name.size() + 2));
}

// An empty prefix counts every entry. A folder that cannot be opened gives 0, and an error on the
// way ends the count without throwing.
long countEntries(const std::string& dir, const std::string& prefix) {
    long n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) ++n;
    }
    return n;
}

}  // namespace

Resources measure(const std::string& tempDir) {
    Resources r;
    // The count includes the descriptor that reads the folder itself. Each reading has it, so it
    // cancels out in a comparison.
    r.fds = countEntries("/proc/self/fd", "");
    const std::string status = "\n" + readFile("/proc/self/status");
    r.threads = statusField(status, "Threads");
    r.rssKiB = statusField(status, "VmRSS");
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readFile(it->path().string() + "/stat");
        // The command name stands in parentheses and may hold spaces or a ')' of its own, so the
        // fields are read from behind the last one: "42 (a) b) S 7" gives state S and parent 7.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid != self) continue;
        ++r.children;
        if (state == "Z") ++r.zombies;
    }
    r.tempFolders = countEntries(tempDir, "tarnlink-");
    return r;
}

Resources measureSettled(const std::string& tempDir) {
    Resources last = measure(tempDir);
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(50ms);
        const Resources now = measure(tempDir);
        // Memory is left out, as it may go on drifting. If the three counts never agree in 40
        // rounds of 50 ms, the last reading is returned and no error is raised.
        if (now.fds == last.fds && now.threads == last.threads && now.children == last.children)
            return now;
        last = now;
    }
    return last;
}

std::string compare(const Resources& before, const Resources& after) {
    std::ostringstream out;
    auto row = [&](const char* name, long a, long b) {
        out << "  " << name << ": " << a << " -> " << b << " (" << (b - a >= 0 ? "+" : "")
            << (b - a) << ")\n";
    };
    row("open file descriptors", before.fds, after.fds);
    row("threads", before.threads, after.threads);
    row("resident memory KiB", before.rssKiB, after.rssKiB);
    row("child processes", before.children, after.children);
    row("zombies", before.zombies, after.zombies);
    row("temporary folders", before.tempFolders, after.tempFolders);
    return out.str();
}

bool noLeak(const Resources& before, const Resources& after, long slackKiB) {
    // Zombies must be none at all, not merely no more than before. The other counts may fall, and
    // only memory has slack.
    return after.fds <= before.fds && after.threads <= before.threads &&
           after.children <= before.children && after.zombies == 0 &&
           after.tempFolders <= before.tempFolders && after.rssKiB <= before.rssKiB + slackKiB;
}

std::string fakeCycle(tunnel::Tunnel& t, FakeOpenVPN& fake, int i) {
    // The remainder picks the ending and the quotient its variant, so the pattern repeats every 8
    // cycles. Cycle 5 gives kind 1 with `other` set: exit status 1 and an Error. Kinds 0 and 2
    // have no variant.
    const int kind = i % 4;
    const bool other = (i / 4) % 2 == 1;
    std::string script;
    tunnel::State state = tunnel::State::Idle;
    std::string lastError;
    switch (kind) {
        case 0:  // ended by Disconnect
            script = kScriptConnected;
            break;
        case 1:  // ended by the child's own exit
            script = kScriptConnected + "sleep 20\nexit " + (other ? "1" : "0") + "\n";
            if (other) {
                state = tunnel::State::Error;
                lastError = "OpenVPN encerrou: exit status 1";
            }
            break;
        case 2:  // ended by an authentication failure
            script = kScriptUpToAuth +
                     "expect password\n"
                     "send >PASSWORD:Verification Failed: 'Auth'\n"
                     "expect signal SIGTERM\n"
                     "send >STATE:1700000002,EXITING,auth-failure,,,,,\n"
                     "exit 1\n";
            state = tunnel::State::Error;
            lastError = "autenticação recusada (usuário, senha ou código MFA)";
            break;
        default:  // the management connection dropped mid-session
            script = kScriptConnected + "sleep 20\ndrop\n" + (other ? "" : "sleep 20\nexit 0\n");
            if (other) {
                state = tunnel::State::Error;
                lastError = "a conexão com a interface de gerência do OpenVPN caiu";
            }
            break;
    }
    fake.clearRecord();
    fake.setScript(script);
    if (auto r =
            t.Connect("gw", "client\nremote fw.example.com 443\n", {"alice", "secret", ""}, false);
        !r) {
        return "Connect: " + r.error().message();
    }
    if (kind == 0) {
        // Only this kind stays connected until told to stop. The others end by themselves, and a
        // wait for Connected could miss that short state.
        if (!waitState(t, tunnel::State::Connected)) return "never connected:\n" + dumpLogs(t);
        t.Disconnect();
    }
    const bool settled = waitFor(
        [&] {
            const auto s = t.Status();
            // Error can show while the child is still ending; the empty Detail is what marks the
            // end.
            return s.State == state && s.Detail.empty();
        },
        20s);
    const auto s = t.Status();
    if (!settled || s.LastError != lastError) {
        return "cycle " + std::to_string(i) + " ended as " + std::string(stateName(s.State)) +
               " (" + s.LastError + "), not " + std::string(stateName(state)) + " (" + lastError +
               ")\n" + dumpLogs(t);
    }
    const long pid = fake.pid();
    if (pid <= 0 || !processGone(pid)) return "the fake " + std::to_string(pid) + " is left";
    if (!fake.tmpEmpty()) return "the connection's folder is left";
    return {};
}

std::string realCycle(tunnel::Tunnel& t, const std::string& profile, const std::string& user,
                      const std::string& pass) {
    if (auto r = t.Connect("lab", profile, {user, pass, ""}, false); !r) {
        return "Connect: " + r.error().message();
    }
    if (!waitState(t, tunnel::State::Connected, 60s)) return "never connected:\n" + dumpLogs(t);
    t.Disconnect();
    // Read without waiting: Disconnect returns once the connection has ended.
    const auto s = t.Status();
    if (s.State != tunnel::State::Idle)
        return "ended as " + std::string(stateName(s.State)) + " (" + s.LastError + ")";
    return {};
}

}  // namespace tarn::test
