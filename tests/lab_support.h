#pragma once
// What the Windows tests that bring a real tunnel up share: the lab (its firewall and OpenVPN
// server run natively on the loopback that Wine shares), the test build of openvpn.exe
// installed where OpenVPN's installer puts it, and tarnlink.exe's browser interface.

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "live_process.h"
#include "ui_support.h"

namespace tarn::labtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lab's accounts (lab/lab.sh): aluno signs in without a code; convidado signs in to the
// firewall without one, but its gateway "Desafio" asks for a code through OpenVPN's static
// challenge.
inline constexpr const char* kPlainUser = "aluno";
inline constexpr const char* kPlainPass = "tarnwick-aluno";
inline constexpr const char* kGuestUser = "convidado";
inline constexpr const char* kGuestPass = "tarnwick-convidado";
inline constexpr const char* kGuestCode = "135790";
// The lab's OpenVPN server hands out addresses of this network.
inline constexpr const char* kConnectedLine = "Conectado: IP 10.213.0.";

struct LabInfo {
    std::string unavailable;  // why the lab cannot run here; empty when it runs
    std::string server;       // https://127.0.0.1:PORT
    std::string fingerprint;  // raw SHA-256 of the firewall's certificate
};

// The lab as tests/windows/lab.sh started it.
LabInfo lab();

#define REQUIRE_LAB(l)                                             \
    if (!(l).unavailable.empty()) GTEST_SKIP() << (l).unavailable; \
    static_assert(true)

// The test build of openvpn.exe installed where OpenVPN's own installer puts it, under a
// private Program Files, with private settings and temporary folders for the program.
class Installed {
  public:
    Installed() {
        fs::create_directories(root_.path() + "/OpenVPN/bin");
        fs::copy_file(TARN_TEST_OPENVPN, root_.path() + "/OpenVPN/bin/openvpn.exe");
        fs::create_directories(tmp());
        fs::create_directories(appdata());
    }
    std::string tmp() const { return root_.path() + "/tmp"; }
    std::string appdata() const { return root_.path() + "/appdata"; }
    // The folders a connection of the program leaves in the temporary folder.
    std::vector<std::string> tunnelDirs() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp())) {
            if (e.path().filename().string().starts_with("tarnlink-")) {
                out.push_back(e.path().string());
            }
        }
        return out;
    }
    test::RunOptions options(const std::string& input = "") const {
        return {.input = input,
                .env = {{"ProgramFiles", root_.path()},
                        {"APPDATA", appdata()},
                        {"TMP", tmp()},
                        {"TEMP", tmp()},
                        {"TARNLINK_DEBUG", "1"}},
                .unsetEnv = {"ProgramW6432", "ProgramFiles(x86)"}};
    }

  private:
    test::TempDir root_;
};

// The console command's arguments for a connection to the lab's `gateway` as `user`.
std::vector<std::string> connectArgs(const LabInfo& l, const std::string& user,
                                     const std::string& gateway);
// tarnlink.exe's browser interface, started with the installed OpenVPN and `args`, addressed
// through its API as the page does.
class Interface {
  public:
    explicit Interface(const Installed& inst, std::vector<std::string> args = {})
        : proc_(withProgram(std::move(args)), inst.options()) {
        if (!proc_.waitOut("\n", 30s)) return;
        std::smatch m;
        const std::string first = proc_.out();
        if (std::regex_search(first, m,
                              std::regex(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32}))"))) {
            port_ = std::stoi(m[1].str());
            token_ = m[2].str();
        }
    }
    bool up() const { return port_ != 0; }
    std::string startLine() const { return proc_.out() + proc_.err(); }
    test::HttpReply call(const std::string& path, const std::string& body = "{}") {
        return test::apiCall(port_, token_, path, body);
    }
    std::string state() { return test::apiCall(port_, token_, "/api/state", "", "GET").body; }
    test::HttpReply report() { return test::apiCall(port_, token_, "/api/report", "", "GET"); }
    bool waitState(const std::string& piece, std::chrono::milliseconds deadline = 60s) {
        return test::waitFor([&] { return state().find(piece) != std::string::npos; }, deadline);
    }
    test::LiveProcess& process() { return proc_; }

  private:
    static std::vector<std::string> withProgram(std::vector<std::string> args) {
        args.insert(args.begin(), test::tarnlinkPath());
        return args;
    }

    test::LiveProcess proc_;
    int port_ = 0;
    std::string token_;
};

// Trusts the lab's firewall and signs in.
void signIn(Interface& ui, const LabInfo& l, const std::string& user, const std::string& pass);

}  // namespace tarn::labtest
