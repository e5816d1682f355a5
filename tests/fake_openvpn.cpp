// A stand-in for OpenVPN in the tunnel tests. It checks the command line and the two files it
// is handed, calls the management port it is given as a management client and plays a script
// of notifications chosen by the test.
//
// Environment: TARN_FAKE_SCRIPT names the script; TARN_FAKE_RECORD names a file to which it
// appends what it saw ("pid", "arg", "mode", "recv" lines), with the raw management bytes in
// TARN_FAKE_RECORD + ".raw".
//
// Script commands, one per line:
//   out TEXT        print TEXT and a line feed on standard output
//   outlong N       print N letters x and a line feed on standard output
//   sleep MS        pause
//   exit CODE       end at once with CODE
//   call            connect to the management port, ask for the management password and
//                   check it
//   connect         connect to the management port, nothing more
//   drop            close the management connection and go on without one
//   die             end at once by SIGKILL, as a crash or a kill would
//   stranger        have a separate process connect to the management port first, and go on
//                   once it has; it records "stranger recv" and what it is sent, and
//                   "stranger done" when the connection ends (20 s after it connected at most)
//   send TEXT       write TEXT and CR LF on the management connection
//   sendlong N      write N letters x and CR LF on the management connection
//   sendendless     write letters x without a line feed on the management connection until a
//                   command line arrives or the connection ends, recording "endless N MiB" at
//                   every 8 MiB; at most 1 GiB, so that a test that never stops it still ends
//   expect PREFIX   read command lines until one begins with PREFIX
//   slow-commands MS  from now on take MS to execute each command, as a loaded OpenVPN may;
//                   input that arrives meanwhile is recorded as "input during COMMAND"
//   ignore-term     from now on "signal SIGTERM" is recorded but not obeyed
//   split-answers   from now on write each answer in two writes, as OpenVPN does: the
//                   password's SUCCESS and then the greeting, and once "log on" has been read
//                   the command's log line and then its SUCCESS; the second write waits until
//                   the first is acknowledged (Nagle's rule, which OpenVPN's socket keeps). On
//                   Linux that wait is recorded as "ack wait MS"
//   waitfile NAME   wait until a file NAME appears beside the script (the test's go-ahead)
// After the script the fake serves commands until "signal SIGTERM" or the end of the
// connection; it then reports EXITING and ends with code 0. Like OpenVPN, it answers each
// command line it reads with one SUCCESS or ERROR line.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

#ifdef _WIN32
using Sock = SOCKET;
constexpr Sock kNoSock = INVALID_SOCKET;
#else
using Sock = int;
constexpr Sock kNoSock = -1;
#endif

std::string gRecord;
Sock gConn = kNoSock;
std::string gPending;
bool gIgnoreTerm = false;
int gCommandPauseMs = 0;
bool gAnswering = true;  // off while the management password is read
bool gSplitAnswers = false;
bool gLogOn = false;  // "log on" has been read

void record(const std::string& line) {
    if (gRecord.empty()) return;
    std::ofstream(gRecord, std::ios::app | std::ios::binary) << line << "\n";
}

void recordRaw(const char* data, std::size_t n) {
    if (gRecord.empty()) return;
    std::ofstream(gRecord + ".raw", std::ios::app | std::ios::binary).write(data, n);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// False when the connection has failed.
bool writeConn(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        const auto n = ::send(gConn, s.data() + off, static_cast<int>(s.size() - off), 0);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits until everything written on the management connection has been acknowledged and
// records how long that took. Elsewhere than on Linux, Nagle's rule alone holds the next write
// back and nothing is recorded.
void awaitAcknowledged() {
#ifdef __linux__
    const auto start = std::chrono::steady_clock::now();
    const auto waited = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    for (;;) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(gConn, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return;
        if (info.tcpi_unacked == 0 || waited() >= 1000) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    record("ack wait " + std::to_string(waited()));
#endif
}

// Writes `first`, then `second` once `first` has been acknowledged when answers are split,
// else both in one write.
void writeAnswer(const std::string& first, const std::string& second) {
    if (!gSplitAnswers) {
        writeConn(first + second);
        return;
    }
#ifdef __linux__
    // Nagle's rule is kept by waiting here, so the second write goes out the moment the
    // acknowledgement arrives and the wait can be measured.
    const int one = 1;
    ::setsockopt(gConn, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#endif
    if (!writeConn(first)) return;
    awaitAcknowledged();
    writeConn(second);
}

// Whether bytes wait on the management connection, without taking them.
bool inputWaiting() {
    if (!gPending.empty()) return true;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(gConn, &readable);
    timeval none{};
    return ::select(static_cast<int>(gConn) + 1, &readable, nullptr, nullptr, &none) > 0;
}

// OpenVPN's answer to a command line.
std::string answerTo(const std::string& line) {
    if (line.rfind("username \"Auth\" ", 0) == 0) {
        return "SUCCESS: 'Auth' username entered, but not yet verified";
    }
    if (line.rfind("password \"Auth\" ", 0) == 0) {
        return "SUCCESS: 'Auth' password entered, but not yet verified";
    }
    if (line == "state on") return "SUCCESS: real-time state notification set to ON";
    if (line == "log on") return "SUCCESS: real-time log notification set to ON";
    if (line.rfind("bytecount ", 0) == 0) return "SUCCESS: bytecount interval changed";
    if (line == "hold release") return "SUCCESS: hold release succeeded";
    if (line.rfind("signal ", 0) == 0) return "SUCCESS: signal " + line.substr(7) + " thrown";
    return "ERROR: unknown command, enter 'help' for more options";
}

// Executes a command as far as the dialogue goes: its answer. OpenVPN for Windows reads its
// input again while it writes out the answer or a notification, and a command line that arrives
// then is lost; input that arrives before the answer is therefore recorded.
void answer(const std::string& line) {
    if (gCommandPauseMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gCommandPauseMs));
        if (inputWaiting()) record("input during " + line.substr(0, line.find(' ')));
    }
    const std::string reply = answerTo(line) + "\r\n";
    if (gSplitAnswers && gLogOn) {
        // OpenVPN logs each command as it executes it; the password's value is left out.
        const std::string shown = line.rfind("password ", 0) == 0 ? "password [...]" : line;
        writeAnswer(">LOG:1700000000,D,MANAGEMENT: CMD '" + shown + "'\r\n", reply);
    } else {
        writeConn(reply);
    }
    if (line == "log on") gLogOn = true;
}

// One command line from the management connection; false at its end.
bool readLine(std::string& line) {
    for (;;) {
        const auto nl = gPending.find('\n');
        if (nl != std::string::npos) {
            line = gPending.substr(0, nl);
            gPending.erase(0, nl + 1);
            record("recv " + line);
            if (gAnswering) answer(line);
            return true;
        }
        char buf[4096];
        const auto n = ::recv(gConn, buf, sizeof buf, 0);
        if (n <= 0) return false;
        recordRaw(buf, static_cast<std::size_t>(n));
        gPending.append(buf, static_cast<std::size_t>(n));
    }
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A connection to the management port; none when it is refused, as OpenVPN then ends.
Sock connectTo(int port) {
    const Sock fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        record("connect failed");
        return kNoSock;
    }
    return fd;
}

[[noreturn]] void waitForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The stranger: connects to the management port, records what it is sent, and ends 20 seconds
// after it connected at most, whatever happens.
[[noreturn]] void stranger(int port) {
    gConn = connectTo(port);
    if (gConn == kNoSock) std::_Exit(5);
    record("stranger connected");
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(0);
    }).detach();
    char buf[4096];
    for (;;) {
        const auto n = ::recv(gConn, buf, sizeof buf, 0);
        if (n <= 0) break;
        record("stranger recv " + std::string(buf, static_cast<std::size_t>(n)));
    }
    record("stranger done");
    std::_Exit(0);
}

#ifdef _WIN32
// Whether the file's access list admits only the system, the administrators and the user this
// process runs as: what mode 0600 means on Windows. Recorded as that mode, so one expectation
// of the tests holds on both systems.
bool ownerOnly(const std::string& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    alignas(8) char userBuf[256];
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, userBuf, sizeof userBuf, &size);
    ::CloseHandle(token);
    const PSID user = reinterpret_cast<TOKEN_USER*>(userBuf)->User.Sid;
    alignas(8) char systemSid[SECURITY_MAX_SID_SIZE];
    alignas(8) char adminsSid[SECURITY_MAX_SID_SIZE];
    DWORD n1 = sizeof systemSid;
    DWORD n2 = sizeof adminsSid;
    ::CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &n1);
    ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsSid, &n2);
    bool ok = dacl != nullptr && dacl->AceCount > 0;
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) ok = false;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (!ok || header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        ok = ::EqualSid(sid, user) || ::EqualSid(sid, systemSid) || ::EqualSid(sid, adminsSid);
    }
    ::LocalFree(sd);
    return ok;
}

void recordMode(const std::string& what, const std::string& path) {
    if (std::filesystem::exists(path))
        record("mode " + what + (ownerOnly(path) ? " 384" : " other"));
}

// The stranger runs as a separate program: this one again, with nothing inherited, so that the
// supervisor sees the end of the output pipe when the fake itself is stopped.
void startStranger(int port) {
    char self[MAX_PATH];
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string cmd = std::string("\"") + self + "\" --stranger " + std::to_string(port);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &si, &pi)) {
        record("stranger not started");
        return;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
}
#else
void recordMode(const std::string& what, const std::string& path) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0)
        record("mode " + what + " " + std::to_string(sb.st_mode & 0777));
}

void startStranger(int port) {
    if (::fork() == 0) {
        // Keep the output pipe free so that the supervisor sees this process's end.
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        stranger(port);
    }
}
#endif

// Waits until the stranger has connected (60 s at most), so that its connection is the first
// in the queue of the management port. The bound is far above what the stranger needs: under
// Wine, on a machine busy with other builds, starting one more program of the prefix has taken
// more than ten seconds.
void awaitStranger() {
    for (int i = 0; i < 6000; ++i) {
        if (readFile(gRecord).find("stranger connected\n") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    record("stranger never connected");
}

void exiting() {
    writeConn(">STATE:1700000000,EXITING,SIGTERM,,,,,\r\n");
    std::exit(0);
}

// Serves commands until the end of the connection or an obeyed "signal SIGTERM".
void serve() {
    std::string line;
    while (readLine(line)) {
        if (line == "signal SIGTERM" && !gIgnoreTerm) exiting();
    }
    if (gIgnoreTerm) waitForever();
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    WSADATA wsa{};
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    // Output goes out byte for byte, as on POSIX: no line feed becomes CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (const char* r = std::getenv("TARN_FAKE_RECORD")) gRecord = r;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--stranger") stranger(std::atoi(args[1].c_str()));
#ifdef _WIN32
    record("pid " + std::to_string(::GetCurrentProcessId()));
#else
    record("pid " + std::to_string(::getpid()));
#endif
    for (const auto& a : args) record("arg " + a);
    // A pull filter, then the profile and the management interface as a client.
    if (args.size() != 14 || args[9] != "--management-client") {
        record("bad argument count");
        return 2;
    }
    const std::string profile = args[4];
    const int port = std::atoi(args[7].c_str());
    const std::string pwFile = args[8];
    recordMode("profile", profile);
    recordMode("pw", pwFile);
    const std::string pwText = readFile(pwFile);
    record("pw bytes " + std::to_string(pwText.size()));
    const std::string password = pwText.substr(0, pwText.find('\n'));

    const char* scriptPath = std::getenv("TARN_FAKE_SCRIPT");
    std::istringstream script(scriptPath ? readFile(scriptPath) : std::string("call\n"));
    std::string cmdline;
    while (std::getline(script, cmdline)) {
        const auto sp = cmdline.find(' ');
        const std::string op = cmdline.substr(0, sp);
        const std::string arg = sp == std::string::npos ? "" : cmdline.substr(sp + 1);
        if (op == "out") {
            std::printf("%s\n", arg.c_str());
            std::fflush(stdout);
        } else if (op == "outlong") {
            std::string s(static_cast<std::size_t>(std::atol(arg.c_str())), 'x');
            std::printf("%s\n", s.c_str());
            std::fflush(stdout);
        } else if (op == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg.c_str())));
        } else if (op == "exit") {
            return std::atoi(arg.c_str());
        } else if (op == "call") {
            gConn = connectTo(port);
            if (gConn == kNoSock) return 5;
            writeConn("ENTER PASSWORD:");
            std::string line;
            gAnswering = false;
            const bool read = readLine(line);
            gAnswering = true;
            if (!read || line != password) {
                record("bad management password");
                writeConn("ERROR: bad password\r\n");
                return 3;
            }
            const std::string greeting =
                ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";
            // OpenVPN writes the greeting while it still executes the password line.
            if (gCommandPauseMs > 0) {
                writeConn("SUCCESS: password is correct\r\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(gCommandPauseMs));
                if (inputWaiting()) record("input during management password");
                writeConn(greeting);
            } else {
                writeAnswer("SUCCESS: password is correct\r\n", greeting);
            }
        } else if (op == "connect") {
            gConn = connectTo(port);
            if (gConn == kNoSock) return 5;
        } else if (op == "drop") {
#ifdef _WIN32
            ::shutdown(gConn, SD_BOTH);
            ::closesocket(gConn);
#else
            ::shutdown(gConn, SHUT_RDWR);
            ::close(gConn);
#endif
            gConn = kNoSock;
        } else if (op == "die") {
#ifdef _WIN32
            ::TerminateProcess(::GetCurrentProcess(), 9);
#else
            ::raise(SIGKILL);
#endif
        } else if (op == "stranger") {
            startStranger(port);
            awaitStranger();
        } else if (op == "send") {
            writeConn(arg + "\r\n");
        } else if (op == "sendlong") {
            writeConn(std::string(static_cast<std::size_t>(std::atol(arg.c_str())), 'x') + "\r\n");
        } else if (op == "sendendless") {
            const std::string chunk(64 * 1024, 'x');
            for (long sent = 1; sent <= 16 * 1024 && !inputWaiting() && writeConn(chunk); ++sent) {
                if (sent % 128 == 0) record("endless " + std::to_string(sent / 16) + " MiB");
            }
        } else if (op == "expect") {
            std::string line;
            do {
                if (!readLine(line)) return 4;
                if (line == "signal SIGTERM" && !gIgnoreTerm && arg != "signal SIGTERM") exiting();
            } while (line.rfind(arg, 0) != 0);
        } else if (op == "slow-commands") {
            gCommandPauseMs = std::atoi(arg.c_str());
        } else if (op == "split-answers") {
            gSplitAnswers = true;
        } else if (op == "ignore-term") {
            gIgnoreTerm = true;
        } else if (op == "waitfile") {
            std::string dir = scriptPath ? scriptPath : ".";
            dir = dir.substr(0, dir.rfind('/') + 1);
            while (!std::filesystem::exists(dir + arg)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    if (gConn == kNoSock) waitForever();
    serve();
}
