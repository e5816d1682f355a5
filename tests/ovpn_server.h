#pragma once
// A real OpenVPN server on the loopback address for the tests that bring a tunnel up: the scripts
// of tools/ovpnserver make a test PKI, start the server with a tun device that is never configured
// and accept one user, one password and possibly one code.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "platform/platform.h"
#include "tunnel/tunnel.h"

namespace tarn::test {

inline const std::string kOvpnTools = std::string(TARN_SOURCE_DIR) + "/tools/ovpnserver";

// A running OpenVPN server with its own PKI and work folder; stopped at the end.
class RealServer {
  public:
    // `serverOptions` go to the server's OpenVPN after its configuration; `launcher`, when
    // given, is the command that the server is started through (into a network namespace, say).
    RealServer(const std::string& user, const std::string& pass, const std::string& code,
               const std::vector<std::string>& serverOptions = {},
               const std::vector<std::string>& launcher = {}) {
        const auto pki = runProcess({"/bin/sh", kOvpnTools + "/make-pki.sh", dir_.file("pki")});
        if (pki.exitCode != 0) {
            error_ = "make-pki.sh failed: " + pki.out + pki.err;
            return;
        }
        auto port = platform::freePort();
        if (!port) {
            error_ = port.error().message();
            return;
        }
        port_ = *port;
        args_ = launcher;
        args_.insert(args_.end(), {"/bin/sh", kOvpnTools + "/start-server.sh", dir_.file("pki"),
                                   dir_.file("work"), std::to_string(port_), user, pass});
        if (!code.empty()) args_.push_back(code);
        if (!serverOptions.empty()) {
            args_.push_back("--");
            args_.insert(args_.end(), serverOptions.begin(), serverOptions.end());
        }
        start();
    }
    ~RealServer() { stop(); }

    // Ends the server at once, as a crash or a power cut would; its clients see the connection
    // reset.
    void stop() {
        if (child_) {
            platform::killChild(*child_);
            (void)platform::waitChild(*child_);
            child_.reset();
        }
        if (drain_.joinable()) drain_.join();
    }
    // Starts the server, or starts it again after stop on the same port with the same PKI and
    // accounts; error() tells whether it came up.
    void start() {
        error_.clear();
        (void)std::remove(dir_.file("work/server.log").c_str());
        auto child = platform::startHidden(
            args_.front(), std::vector<std::string>(args_.begin() + 1, args_.end()));
        if (!child) {
            error_ = child.error().message();
            return;
        }
        child_ = *child;
        drain_ = std::thread([c = child_, this] {
            char buf[4096];
            for (;;) {
                auto n = platform::readChildOutput(*c, buf, sizeof buf);
                if (!n || *n == 0) break;
                output_.append(buf, *n);
            }
        });
        if (!waitFor(
                [&] {
                    return log().find("Initialization Sequence Completed") != std::string::npos;
                },
                std::chrono::seconds(30))) {
            error_ = "server did not start:\n" + log();
        }
    }

    const std::string& error() const { return error_; }
    std::string log() const { return readFile(dir_.file("work/server.log")); }

    std::string profile(bool mfa) const {
        std::vector<std::string> args = {"/bin/sh", kOvpnTools + "/make-client-profile.sh",
                                         dir_.file("pki"), std::to_string(port_), "0.0.0.0"};
        if (mfa) args.push_back("mfa");
        return runProcess(args).out;
    }

  private:
    TempDir dir_;
    std::vector<std::string> args_;
    int port_ = 0;
    std::shared_ptr<platform::Child> child_;
    std::thread drain_;
    std::string output_;
    std::string error_;
};

// Whether a real OpenVPN server can run here; the reason when it cannot.
inline std::string realOpenVPNMissing() {
    if (!std::filesystem::exists("/dev/net/tun")) {
        return "/dev/net/tun is missing, so the OpenVPN server cannot run here";
    }
    if (platform::searchPath("openvpn").empty() && !std::filesystem::exists("/usr/sbin/openvpn")) {
        return "OpenVPN is not installed";
    }
    return {};
}

// Has findOpenVPN find the installed OpenVPN in the system folders, not in a program-files
// folder.
struct SystemOpenVPN {
    ScopedEnv w64{"ProgramW6432", std::nullopt};
    ScopedEnv pf{"ProgramFiles", std::nullopt};
    ScopedEnv pf86{"ProgramFiles(x86)", std::nullopt};
};

}  // namespace tarn::test
