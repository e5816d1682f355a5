// A stand-in for OpenVPN in the tunnel tests. It checks the command line and the two files it
// is handed, serves the management interface on the given port and plays a script of
// notifications chosen by the test.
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
//   listen          listen on the management port, accept, check the management password
//   accept          listen on the management port and accept, nothing more
//   drop            close the management connection and go on without one
//   die             end at once by SIGKILL, as a crash or a kill would
//   squat           let a separate process take the management port instead, then wait
//   busy            listen on the management port but never accept, as OpenVPN does while
//                   another client holds its management interface; then wait
//   send TEXT       write TEXT and CR LF on the management connection
//   expect PREFIX   read command lines until one begins with PREFIX
//   ignore-term     from now on "signal SIGTERM" is recorded but not obeyed
//   waitfile NAME   wait until a file NAME appears beside the script (the test's go-ahead)
// After the script the fake serves commands until "signal SIGTERM" or the end of the
// connection; it then reports EXITING and ends with code 0.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string gRecord;
int gConn = -1;
std::string gPending;
bool gIgnoreTerm = false;

void record(const std::string& line) {
    if (gRecord.empty()) return;
    std::ofstream(gRecord, std::ios::app) << line << "\n";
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

void writeConn(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(gConn, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// One command line from the management connection; false at its end.
bool readLine(std::string& line) {
    for (;;) {
        const auto nl = gPending.find('\n');
        if (nl != std::string::npos) {
            line = gPending.substr(0, nl);
            gPending.erase(0, nl + 1);
            record("recv " + line);
            return true;
        }
        char buf[4096];
        const ssize_t n = ::read(gConn, buf, sizeof buf);
        if (n <= 0) return false;
        recordRaw(buf, static_cast<std::size_t>(n));
        gPending.append(buf, static_cast<std::size_t>(n));
    }
}

int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        record("bind failed");
        std::exit(5);
    }
    return fd;
}

// Listens on the management port and takes one connection; the listening socket stays open,
// as OpenVPN's does.
int acceptOn(int port) {
    const int lfd = listenOn(port);
    return ::accept(lfd, nullptr, nullptr);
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
    if (gIgnoreTerm) {
        for (;;) ::pause();
    }
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* r = std::getenv("TARN_FAKE_RECORD")) gRecord = r;
    std::vector<std::string> args(argv + 1, argv + argc);
    record("pid " + std::to_string(::getpid()));
    for (const auto& a : args) record("arg " + a);
    if (args.size() != 10) {
        record("bad argument count");
        return 2;
    }
    const std::string profile = args[1];
    const int port = std::atoi(args[4].c_str());
    const std::string pwFile = args[5];
    struct stat sb {};
    if (::stat(profile.c_str(), &sb) == 0)
        record("mode profile " + std::to_string(sb.st_mode & 0777));
    if (::stat(pwFile.c_str(), &sb) == 0) record("mode pw " + std::to_string(sb.st_mode & 0777));
    const std::string pwText = readFile(pwFile);
    record("pw bytes " + std::to_string(pwText.size()));
    const std::string password = pwText.substr(0, pwText.find('\n'));

    const char* scriptPath = std::getenv("TARN_FAKE_SCRIPT");
    std::istringstream script(scriptPath ? readFile(scriptPath) : std::string("listen\n"));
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
        } else if (op == "listen") {
            gConn = acceptOn(port);
            writeConn("ENTER PASSWORD:");
            std::string line;
            if (!readLine(line) || line != password) {
                record("bad management password");
                writeConn("ERROR: bad password\r\n");
                return 3;
            }
            writeConn("SUCCESS: password is correct\r\n");
            writeConn(
                ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n");
            // The listening socket stays open, as OpenVPN's does.
        } else if (op == "accept") {
            gConn = acceptOn(port);
        } else if (op == "drop") {
            ::shutdown(gConn, SHUT_RDWR);
            ::close(gConn);
            gConn = -1;
        } else if (op == "die") {
            ::raise(SIGKILL);
        } else if (op == "busy") {
            (void)listenOn(port);
            record("busy");
            for (;;) ::pause();
        } else if (op == "squat") {
            if (::fork() == 0) {
                // Keep the output pipe free so that the supervisor sees this process's end.
                std::freopen("/dev/null", "w", stdout);
                std::freopen("/dev/null", "w", stderr);
                const int lfd = listenOn(port);
                record("squatter listening");
                alarm(20);
                gConn = ::accept(lfd, nullptr, nullptr);
                std::string line;
                while (readLine(line)) {
                }
                record("squatter done");
                std::_Exit(0);
            }
            for (;;) ::pause();
        } else if (op == "send") {
            writeConn(arg + "\r\n");
        } else if (op == "expect") {
            std::string line;
            do {
                if (!readLine(line)) return 4;
                if (line == "signal SIGTERM" && !gIgnoreTerm && arg != "signal SIGTERM") exiting();
            } while (line.rfind(arg, 0) != 0);
        } else if (op == "ignore-term") {
            gIgnoreTerm = true;
        } else if (op == "waitfile") {
            std::string dir = scriptPath ? scriptPath : ".";
            dir = dir.substr(0, dir.rfind('/') + 1);
            struct stat fsb {};
            while (::stat((dir + arg).c_str(), &fsb) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    if (gConn < 0) {
        for (;;) ::pause();
    }
    serve();
}
