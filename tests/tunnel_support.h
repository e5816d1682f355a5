#pragma once
// Helpers of the tunnel tests: the fake OpenVPN set up as an installed OpenVPN, its record,
// and polling a tunnel's status and log.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tunnel/pathwatch.h"
#include "tunnel/process.h"
#include "tunnel/tunnel.h"
#include "tunnel_access.h"

namespace tarn::test {

// Installs the fake OpenVPN under a private program-files folder with a script, and points
// the temporary folder of the tunnel at a private place so that its removal can be checked.
class FakeOpenVPN {
  public:
    explicit FakeOpenVPN(const std::string& script) {
        namespace fs = std::filesystem;
        fs::create_directories(dir_.path() + "/OpenVPN/bin");
#ifdef _WIN32
        fs::copy_file(FAKE_OPENVPN, dir_.path() + "/OpenVPN/bin/openvpn.exe");
#else
        fs::create_symlink(FAKE_OPENVPN, dir_.path() + "/OpenVPN/bin/openvpn");
#endif
        fs::create_directories(tmp());
        writeText(dir_.file("script"), script);
        env_.push_back(std::make_unique<ScopedEnv>("ProgramW6432", std::nullopt));
        env_.push_back(std::make_unique<ScopedEnv>("ProgramFiles", dir_.path()));
        env_.push_back(std::make_unique<ScopedEnv>("ProgramFiles(x86)", std::nullopt));
        env_.push_back(std::make_unique<ScopedEnv>("TARN_FAKE_SCRIPT", dir_.file("script")));
        env_.push_back(std::make_unique<ScopedEnv>("TARN_FAKE_RECORD", dir_.file("record")));
        env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tmp()));
#ifdef _WIN32
        // Windows takes the temporary folder from TMP, then TEMP.
        env_.push_back(std::make_unique<ScopedEnv>("TMP", tmp()));
        env_.push_back(std::make_unique<ScopedEnv>("TEMP", tmp()));
#endif
    }

    static void writeText(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    // Replaces the script for the next start.
    void setScript(const std::string& script) const {
        writeText(dir_.file("script"), script);
    }

    // Lets a script's "waitfile NAME" go on.
    void go(const std::string& name) const {
        writeText(dir_.file(name), "");
    }

    std::string record() const {
        return readFile(dir_.file("record"));
    }
    std::string raw() const {
        return readFile(dir_.file("record.raw"));
    }
    bool recorded(const std::string& line) const {
        // Built by appending: GCC 12 at -O3 warns wrongly about "\n" + a temporary string.
        std::string all = "\n";
        all += record();
        return all.find("\n" + line + "\n") != std::string::npos;
    }
    bool waitRecorded(const std::string& line) const {
        return waitFor([&] { return recorded(line); });
    }
    // The lines of the record that begin with `prefix`.
    std::vector<std::string> recordLines(const std::string& prefix) const {
        std::vector<std::string> out;
        std::string rec = record();
        std::size_t pos = 0;
        while (pos < rec.size()) {
            const auto nl = rec.find('\n', pos);
            std::string line = rec.substr(pos, nl - pos);
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
            pos = nl == std::string::npos ? rec.size() : nl + 1;
        }
        return out;
    }
    // The tunnel's temporary folder, named by the profile path the fake was given.
    std::string tunnelDir() const {
        // The profile's path follows the pull filter and --config.
        auto args = recordLines("arg ");
        if (args.size() < 5) return {};
        return std::filesystem::path(args[4].substr(4)).parent_path().string();
    }
    // The process id of the fake started last; 0 before one has started.
    long pid() const {
        const auto lines = recordLines("pid ");
        return lines.empty() ? 0 : std::stol(lines.back().substr(4));
    }
    // Forgets what earlier starts recorded.
    void clearRecord() const {
        std::error_code ec;
        std::filesystem::remove(dir_.file("record"), ec);
        std::filesystem::remove(dir_.file("record.raw"), ec);
    }
    std::string tmp() const {
        return dir_.path() + "/tmp";
    }
    bool tmpEmpty() const {
        return std::filesystem::is_empty(tmp());
    }

  private:
    TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Scripts of a well-behaved OpenVPN for the fake: up to its credentials request, and on to the
// tunnel being up.
inline const std::string kScriptUpToAuth =
    "call\n"
    "expect hold release\n"
    "send >STATE:1700000000,WAIT,,,,,,\n"
    "send >PASSWORD:Need 'Auth' username/password\n";
inline const std::string kScriptConnected =
    kScriptUpToAuth +
    "expect password\n"
    "send >STATE:1700000001,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n"
    "send >BYTECOUNT:1234,5678\n";

// Signals set by the test: the address that reaches the server, the time asleep, and notices.
class FakeSignals final : public tunnel::PathSignals {
  public:
    bool awaitNotice(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [this] { return notice_ || closed_; });
        const bool got = notice_ && !closed_;
        notice_ = false;
        return got;
    }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    std::string sourceAddressFor(const std::string& address) override {
        std::lock_guard lock(mu_);
        asked_ = address;
        return source_;
    }
    std::chrono::milliseconds timeAsleep() override {
        std::lock_guard lock(mu_);
        return asleep_;
    }

    // Changes what the system says and sends a notice.
    void set(const std::string& source,
             std::chrono::milliseconds asleep = std::chrono::milliseconds(0)) {
        std::lock_guard lock(mu_);
        source_ = source;
        asleep_ = asleep;
        notice_ = true;
        cv_.notify_all();
    }
    std::string asked() {
        std::lock_guard lock(mu_);
        return asked_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string source_ = "192.0.2.10";
    std::string asked_;
    std::chrono::milliseconds asleep_{0};
    bool notice_ = false;
    bool closed_ = false;
};

inline bool waitState(tunnel::Tunnel& t, tunnel::State state,
                      std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    return waitFor([&] { return t.Status().State == state; }, deadline);
}

inline bool logHas(const tunnel::Tunnel& t, const std::string& suffix) {
    for (const auto& l : t.Logs()) {
        if (l.size() >= suffix.size() &&
            l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

inline bool waitLog(tunnel::Tunnel& t, const std::string& suffix,
                    std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    return waitFor([&] { return logHas(t, suffix); }, deadline);
}

inline std::string dumpLogs(const tunnel::Tunnel& t) {
    std::string out;
    for (const auto& l : t.Logs()) out += "  " + l + "\n";
    return out;
}

}  // namespace tarn::test
