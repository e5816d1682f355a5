// The console connect command end to end: the built tarnlink against the local lab (the
// development firewall and a real OpenVPN server on 127.0.0.1).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "firewall_helpers.h"
#include "fixtures.h"
#include "platform/platform.h"
#include "tunnel_support.h"

// POSIX leaves this declaration to the program; Terminal copies its child's environment from it.
extern char** environ;

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;
using test::waitFor;

// Processes whose command line holds `needle`.
std::vector<pid_t> pidsWithArg(const std::string& needle) {
    // The tests pass the path of their own temporary folder, which is part of OpenVPN's command
    // line and so tells their processes from others on the machine. Arguments are separated by
    // zero bytes in cmdline, so the needle must lie within one of them. A process that has ended
    // but has not been reaped has an empty cmdline there and is not counted.
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Processes are the entries of /proc whose names consist of digits; this also keeps stoi
        // below from failing on a name.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = readFile(e.path().string() + "/cmdline");
        if (cmd.find(needle) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

// The lab, started through its own script in a process group of its own.
class Lab {
  public:
    // Starts the script and waits until it reports that it is ready. A timeout does not throw; it
    // leaves ready() false and the output in log, so a test has to assert ready() before it uses
    // the address.
    explicit Lab(const std::vector<std::string>& extra = {}) {
        const int fwPort = platform::freePort().value();
        const int vpnPort = platform::freePort().value();
        std::vector<std::string> args{std::string(TARN_SOURCE_DIR) + "/lab/lab.sh",
                                      "--state",
                                      dir_.file("state"),
                                      "--build",
                                      TARN_BIN_DIR,
                                      "--fw-port",
                                      std::to_string(fwPort),
                                      "--vpn-port",
                                      std::to_string(vpnPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string out = dir_.file("lab.out");
        pid_ = fork();
        if (pid_ == 0) {
            // The group lets the destructor signal the script and what it started together,
            // without reaching the test process.
            setpgid(0, 0);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            // The pointers refer into the strings of args, which stay unchanged until the exec.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached when the exec failed. _exit skips the exit handlers and buffered output that
            // the child copied from the test process.
            _exit(127);
        }
        ready_ =
            waitFor([&] { return readFile(out).find("lab: ready") != std::string::npos; }, 60s);
        // Read again after the wait, so the address and fingerprint lines are taken from the
        // output as it stands at readiness.
        const std::string text = readFile(out);
        std::smatch m;
        if (std::regex_search(text, m, std::regex("lab: firewall (\\S+)"))) server = m[1];
        if (std::regex_search(text, m, std::regex("lab: fingerprint (\\S+)"))) display = m[1];
        if (!ready_) log = text;
    }

    // The negative number addresses the whole process group. The wait then blocks until the script
    // has ended, before the members, the state folder among them, are destroyed. A failed fork
    // leaves -1 and nothing to stop.
    ~Lab() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    bool ready() const { return ready_; }
    // The raw fingerprint: the display form in lower case without colons.
    std::string raw() const {
        // For example, "AB:0C" becomes "ab0c", the form in which the settings file keeps a pin.
        std::string r;
        for (char c : display) {
            // The cast through unsigned char is needed because tolower is undefined for negative
            // values.
            if (c != ':')
                r.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        return r;
    }

    std::string server, display, log;
    // The lab's OpenVPN server log.
    std::string vpnLog() const { return readFile(dir_.file("state/vpn/server.log")); }

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A started tarnlink's end: its exit status, taken once.
class Started {
  public:
    // The derived constructors set the number, and the derived destructors call stop(), since this
    // base class does not end the process on its own.
    pid_t pid() const { return pid_; }

    // The exit status, or -1 when it did not end in time (or ended by a signal).
    int wait(std::chrono::milliseconds d = 30s) {
        int status = 0;
        const bool ended = waitFor(
            [&] {
                // Polls without blocking, so that the time limit holds. The result is kept with
                // the flag, because a process can be reaped once: a later wait() or stop() then
                // uses the stored code and does not ask for a number that the system may have
                // given to another process.
                if (!reaped_ && waitpid(pid_, &status, WNOHANG) == pid_) {
                    reaped_ = true;
                    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                }
                return reaped_;
            },
            d);
        return ended ? code_ : -1;
    }

  protected:
    // Kills it unless it has already ended.
    void stop() {
        // Without the first check, kill(-1) would signal every process this user may signal, and
        // these tests run as root. The second spares a number that may be in use again.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            wait(5s);
        }
    }

    pid_t pid_ = -1;

  private:
    bool reaped_ = false;
    int code_ = -1;
};

// A running tarnlink whose standard input stays open and whose output is collected as it comes.
class Running : public Started {
  public:
    // Builds the child's environment from the given entries and the PATH of this process, then
    // starts it with its three standard streams on pipes.
    Running(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        std::vector<std::string> argv{test::tarnlinkPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envS = env;
        if (const char* path = getenv("PATH")) envS.push_back(std::string("PATH=") + path);
        const auto child = test::spawnPiped(std::move(argv), std::move(envS));
        pid_ = child.pid;
        stdin_ = child.in;
        // Each stream has a thread of its own, so the child cannot block on a full pipe while the
        // test waits for text on the other one. The threads hold this object's address, so it must
        // stay in place while they run.
        readers_.emplace_back([this, fd = child.out] { drain(fd, out_); });
        readers_.emplace_back([this, fd = child.err] { drain(fd, err_); });
    }

    ~Running() {
        // The order matters: once the child is gone its ends of the pipes close, the reading
        // threads see the end and the joins return. Joining first would wait for a child that may
        // still be running.
        stop();
        closeInput();
        for (auto& t : readers_) t.join();
    }

    void write(const std::string& s) { (void)::write(stdin_, s.data(), s.size()); }
    void closeInput() {
        // The descriptor is reset to -1, so the destructor can call this again after a test has
        // closed the input itself.
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }

    // Returns a copy made under the lock, because the reading thread may be appending at the same
    // moment.
    std::string out() const {
        std::lock_guard l(mu_);
        return out_;
    }
    std::string err() const {
        std::lock_guard l(mu_);
        return err_;
    }
    // Searches all output since the start, so text that came before the call matches at once. To
    // wait for a second appearance of the same text, a caller would need another way.
    bool waitOut(const std::string& s, std::chrono::milliseconds d = 60s) const {
        return waitFor([&] { return out().find(s) != std::string::npos; }, d);
    }

  private:
    void drain(int fd, std::string& into) {
        char buf[4096];
        for (;;) {
            // The read happens outside the lock; holding it here would block out() and err() for
            // as long as the child is silent. Zero bytes or an error ends the thread's work.
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard l(mu_);
            into.append(buf, static_cast<std::size_t>(n));
        }
        close(fd);
    }

    int stdin_ = -1;
    mutable std::mutex mu_;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

// tarnlink on a pseudo-terminal of its own, as in a terminal window: it leads the session, and
// its process group is the terminal's foreground group.
class Terminal : public Started {
  public:
    Terminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        // Everything the child needs is built before forking.
        std::vector<std::string> argvS{test::tarnlinkPath()};
        argvS.insert(argvS.end(), args.begin(), args.end());
        // This process's environment with `env` laid over it.
        std::vector<std::string> envS = env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // The name keeps its "=", so an inherited "TMP=" is not mistaken for a given
            // "TMPDIR=". An inherited entry with a name that is also in env is left out, so the
            // child does not see two values for it.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& mine : env) replaced = replaced || mine.starts_with(name);
            if (!replaced) envS.push_back(entry);
        }
        std::vector<char*> argv, envp;
        for (auto& a : argvS) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envS) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The child gets the terminal as its standard input, output and error and as its
        // controlling terminal, while this process keeps the master side, through which it types
        // and reads the screen.
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    ~Terminal() {
        // The process is killed before its terminal closes, so a test that stops early does not
        // also start the orderly end that a hang-up brings.
        stop();
        hangUp();
    }

    int master() const { return master_; }
    const std::string& screen() const { return screen_; }

    bool readUntil(const std::string& want, std::chrono::milliseconds d = 60s) {
        return waitFor(
            [&] {
                pollfd p{master_, POLLIN, 0};
                // Takes what is already there without waiting, then lets waitFor check the text
                // and pause. On Linux a read from the master fails once the other side is fully
                // closed, which ends this loop; what was read before stays in the screen text.
                while (master_ >= 0 && poll(&p, 1, 0) > 0) {
                    char buf[1024];
                    const ssize_t n = read(master_, buf, sizeof buf);
                    if (n <= 0) break;
                    screen_.append(buf, static_cast<std::size_t>(n));
                }
                return screen_.find(want) != std::string::npos;
            },
            d);
    }

    // The bytes pass through the terminal as keys do: in its usual mode "\r" arrives as a newline,
    // and "\x03" becomes SIGINT for the foreground group.
    void type(const std::string& s) { (void)write(master_, s.data(), s.size()); }

    // Closes the terminal, as closing its window does.
    void hangUp() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    std::string screen_;
};

// Fields of /proc/<pid>/stat after the command name: [0] state, [1] parent, [2] process group,
// [3] session, [4] controlling terminal.
std::vector<std::string> statFields(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold blanks or a closing parenthesis,
    // so the fields are counted from the last one. "12 (a b) S 1" gives "S" and "1".
    const auto close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream rest(stat.substr(close + 1));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// Gives each test its own settings folder through APPDATA and its own temporary folder through
// TMPDIR. The second also marks the OpenVPN processes that belong to the test. Tests start a Lab,
// run tarnlink against it and then compare its output, exit status and settings file, and most end
// by checking that nothing is left.
class ConnectCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no lab is started on a machine that
        // cannot carry it.
        if (geteuid() != 0 || access("/dev/net/tun", F_OK) != 0) {
            GTEST_SKIP() << "the lab's OpenVPN server needs root and /dev/net/tun";
        }
        if (access(test::tarnlinkPath().c_str(), X_OK) != 0) GTEST_SKIP() << "tarnlink not built";
    }

    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"APPDATA", appdata.path()}, {"TMPDIR", tmp.path()}};
    }
    // The same two variables as env(), in the NAME=value form that Running and Terminal take.
    std::vector<std::string> envList() const {
        return {"APPDATA=" + appdata.path(), "TMPDIR=" + tmp.path()};
    }
    std::string configPath() const { return appdata.file("Tarnwick VPN/config.json"); }

    void saveConfig(const std::string& text) const {
        fs::create_directories(appdata.file("Tarnwick VPN"));
        std::ofstream(configPath()) << text;
    }

    // The exact bytes expected in the settings file, so a test can compare it as text as well as
    // write it beforehand. The values go in without JSON escaping and must not need any.
    static std::string configText(const std::string& server, const std::string& pin,
                                  const std::string& user, const std::string& gateway) {
        return "{\n  \"server\": \"" + server + "\",\n  \"pin\": \"" + pin + "\",\n  \"user\": \"" +
               user + "\",\n  \"gateway\": \"" + gateway + "\",\n  \"lang\": \"\"\n}";
    }

    // No OpenVPN of this test is left, and its temporary folder is gone.
    void expectCleanedUp() const {
        // OpenVPN may take a moment to end, so this polls; the folder is looked at afterwards.
        EXPECT_TRUE(waitFor([&] { return pidsWithArg(tmp.path()).empty(); }, 15s))
            << "an OpenVPN of this test still runs";
        for (const auto& e : fs::directory_iterator(tmp.path())) {
            // rfind with position 0 tests for a prefix, so other entries in the folder are
            // ignored.
            EXPECT_EQ(e.path().filename().string().rfind("tarnlink-", 0), std::string::npos)
                << "left behind: " << e.path();
        }
    }

    TempDir appdata, tmp;
};

TEST_F(ConnectCommand, MfaLoginUnknownGatewayTrustAndInterrupt) {
    Lab lab;
    ASSERT_TRUE(lab.ready()) << lab.log;
    // The name given with -g is not the one connected to: the run goes on with Matriz, and that
    // name is also what the settings file must hold at the end.
    Running run({"connect", "-s", lab.server, "-u", "demo", "-g", "Nenhum", "-trust"}, envList());
    // Both answers are written at once and stay in the pipe until the prompts read them.
    run.write("tarnwick-demo\n246810\n");
    ASSERT_TRUE(run.waitOut("Conectado: IP ")) << run.out() << run.err();
    // The wildcard remote "::" of the Matriz profile only reaches the server once it is rewritten
    // to the firewall's host.
    ASSERT_TRUE(run.waitOut(" via 127.0.0.1\n")) << run.out();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0) << run.err();

    const std::string out = run.out();
    // Input from a pipe is not echoed, so no typed newline follows the code prompt and the next
    // message continues on its line. The newline after "Senha: " comes from tarnlink.
    const std::string head = "Certificado de " + lab.server + " (SHA-256):\n  " + lab.display +
                             "\nSenha: \nCódigo MFA: Conectando a Matriz … (Ctrl+C encerra)\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\nConectado: IP 10\\.213\\.0\\.\\d+ via 127\\.0\\.0\\.1\n")))
        << out;
    EXPECT_TRUE(out.ends_with("\n\nEncerrando…\n")) << out;
    EXPECT_EQ(run.err(), "");
    // The pin is saved in its raw form, although the screen shows the one with colons.
    EXPECT_EQ(readFile(configPath()), configText(lab.server, lab.raw(), "demo", "Matriz"));
    expectCleanedUp();
}

// Ctrl+C while OpenVPN is still starting: the command ends without a login that the server
// refuses and without reporting a failure, and no OpenVPN is left.
TEST_F(ConnectCommand, InterruptDuringTheStartSendsNoLogin) {
    Lab lab;
    ASSERT_TRUE(lab.ready()) << lab.log;
    // The signal lands at a slightly different point of the start each time, so several rounds
    // cover more of it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Running run({"connect", "-s", lab.server, "-u", "aluno", "-trust"}, envList());
        run.write("tarnwick-aluno\n");
        ASSERT_TRUE(run.waitOut("(Ctrl+C encerra)\n")) << run.out() << run.err();
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), 0) << run.err();
        EXPECT_TRUE(run.out().ends_with("\nEncerrando…\n")) << run.out();
        EXPECT_EQ(run.out().find("Falha:"), std::string::npos) << run.out();
        expectCleanedUp();
    }
    // The server's log spans all rounds, so one look at the end covers each of them.
    EXPECT_EQ(lab.vpnLog().find("verification failed"), std::string::npos) << lab.vpnLog();
}

TEST_F(ConnectCommand, SystemTrustedFirewallAndOpenVpnEndingByItself) {
    TempDir pki;
    const std::string script =
        "set -e; cd " + pki.path() +
        "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=TestCA -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.crt 2>/dev/null"
        "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1"
        " -keyout fw.key -out fw.csr 2>/dev/null"
        "; printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext"
        "; openssl x509 -req -in fw.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext -out fw.crt 2>/dev/null";
    ASSERT_EQ(test::runProcess({"/bin/sh", "-c", script}).exitCode, 0);
    Lab lab({"--fw-cert", pki.file("fw.crt"), "--fw-key", pki.file("fw.key")});
    ASSERT_TRUE(lab.ready()) << lab.log;

    auto env = envList();
    // OpenSSL takes its default trusted certificates from the file named here, so the firewall's
    // certificate counts as trusted by the system. That is why no fingerprint is shown below and
    // the saved pin is empty.
    env.push_back("SSL_CERT_FILE=" + pki.file("ca.crt"));
    // The blanks around the address must not reach the settings file, and those around the
    // password below must not spoil the login.
    Running run({"connect", "-s", " " + lab.server + " ", "-g", "Filial"}, env);
    run.write("aluno\n  tarnwick-aluno  \n");
    ASSERT_TRUE(run.waitOut("Conectado: IP ")) << run.out() << run.err();

    // OpenVPN ends cleanly on its own: the command ends with success and no message.
    const auto pids = pidsWithArg(tmp.path());
    // Exactly one process may match, or the signal could go to something other than the tunnel.
    ASSERT_EQ(pids.size(), 1u);
    kill(pids[0], SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
    const std::string out = run.out();
    EXPECT_EQ(out.rfind("Usuário: Senha: \nConectando a Filial … (Ctrl+C encerra)\n", 0), 0u)
        << out;
    EXPECT_EQ(out.find("Certificado de"), std::string::npos) << out;
    EXPECT_EQ(out.find("Encerrando"), std::string::npos) << out;
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(readFile(configPath()), configText(lab.server, "", "aluno", "Filial"));
    expectCleanedUp();
}

TEST_F(ConnectCommand, StaticChallengeWithoutMfaLoginAsksForANewCode) {
    Lab lab;
    ASSERT_TRUE(lab.ready()) << lab.log;
    // With address, pin, user and gateway saved, the command needs no options and asks for no
    // confirmation; the password is its first question.
    saveConfig(configText(lab.server, lab.raw(), "convidado", "Desafio"));
    Running run({"connect"}, envList());
    run.write("tarnwick-convidado\n");
    ASSERT_TRUE(run.waitOut("Novo código MFA: ")) << run.out() << run.err();
    EXPECT_TRUE(run.out().find("… informe um novo código MFA\n") != std::string::npos) << run.out();
    // The code is written after its prompt has appeared, as a person would do it, while OpenVPN is
    // already waiting for the answer.
    run.write("135790\n");
    ASSERT_TRUE(run.waitOut("Conectado: IP ")) << run.out() << run.err();
    // A termination request ends the command as Ctrl+C does, with status 0 and the same closing
    // line.
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_TRUE(run.out().ends_with("\nEncerrando…\n")) << run.out();
    expectCleanedUp();
}

TEST_F(ConnectCommand, RefusedByOpenVpnEndsWithTheFailureReport) {
    Lab lab;
    ASSERT_TRUE(lab.ready()) << lab.log;
    saveConfig(configText(lab.server, lab.raw(), "convidado", "Desafio"));
    // Password and code are both supplied in advance; the login passes and the server then refuses
    // the code 000000.
    const auto r = test::runProcess({test::tarnlinkPath(), "connect"},
                                    {.input = "tarnwick-convidado\n000000\n", .env = env()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "erro: autenticação recusada (usuário, senha ou código MFA)\n");
    const auto report = r.out.find("Falha: autenticação recusada (usuário, senha ou código MFA)\n");
    ASSERT_NE(report, std::string::npos) << r.out;
    // The report closes with the log's last lines, each indented by three blanks.
    const std::string after = r.out.substr(report);
    EXPECT_NE(after.find("\n   "), std::string::npos) << after;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    expectCleanedUp();
}

TEST_F(ConnectCommand, FailuresBeforeTheTunnelLeaveTheSettingsAlone) {
    Lab lab;
    ASSERT_TRUE(lab.ready()) << lab.log;
    const std::string block =
        "Certificado de " + lab.server + " (SHA-256):\n  " + lab.display + "\n";
    const std::string question = "Confere com o informado pelo administrador? [s/N] ";
    const std::string wrongPassword = "erro: invalid username or password\n";
    const std::string notConfirmed = "erro: certificado não confirmado\n";
    // Given without the leading "erro: ", since the loop compares the end of the error text and
    // checks the prefix separately.
    const std::string changed =
        "certificado do firewall mudou ou não é confiável — confirme a impressão digital "
        "novamente\n";
    // 64 hex digits is the length of a SHA-256 fingerprint, so this pin is well formed but does
    // not match the lab's certificate.
    const std::string otherPin(64, 'a');

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::optional<std::string> saved;  // config.json before the run
        std::string out;                   // exact standard output
        std::string errEnd;                // how standard error ends
    };
    // The accepted answers are followed by a wrong password: the login error shows that the
    // question was passed. An empty answer, "nao" and the end of input all count as a refusal, and
    // no password is asked for. The last case relies on nothing listening on port 443 of this
    // machine, so it fails before a certificate could be shown.
    const std::vector<Case> cases = {
        {"answer s",
         {"-s", lab.server, "-u", "demo"},
         "s\nwrong\n",
         std::nullopt,
         block + question + "Senha: \n",
         wrongPassword},
        {"answer Sim",
         {"-s", lab.server, "-u", "demo"},
         "Sim\nwrong\n",
         std::nullopt,
         block + question + "Senha: \n",
         wrongPassword},
        {"empty answer",
         {"-s", lab.server, "-u", "demo"},
         "\n",
         std::nullopt,
         block + question,
         notConfirmed},
        {"answer nao", {"-s", lab.server}, "nao\n", std::nullopt, block + question, notConfirmed},
        {"input at its end", {"-s", lab.server}, "", std::nullopt, block + question, notConfirmed},
        {"trust with input at its end",
         {"-s", lab.server, "-trust"},
         "",
         std::nullopt,
         block + "Usuário: Senha: \n",
         "erro: invalid username or password\n"},
        {"saved pin no longer matches",
         {"-u", "demo"},
         "tarnwick-demo\n",
         configText(lab.server, otherPin, "demo", "Matriz"),
         "Senha: \n",
         changed},
        {"explicit port 443 is another address",
         {"-s", "https://127.0.0.1:443", "-u", "demo"},
         "",
         configText(lab.server, lab.raw(), "demo", "Matriz"),
         "",
         "erro: não foi possível conectar a 127.0.0.1:443: "},
    };
    for (const auto& c : cases) {
        // Clears what the case before left, so a file found afterwards can only come from this
        // run.
        fs::remove_all(appdata.file("Tarnwick VPN"));
        if (c.saved) saveConfig(*c.saved);
        std::vector<std::string> argv{test::tarnlinkPath(), "connect"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = test::runProcess(argv, {.input = c.input, .env = env()});
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        // An expectation that ends in ": " is followed by the system's own reason, whose wording
        // is not fixed; it is therefore compared as the start of the text.
        if (c.errEnd.ends_with(": ")) {
            EXPECT_EQ(r.err.rfind(c.errEnd, 0), 0u) << c.name << ": " << r.err;
        } else {
            EXPECT_TRUE(r.err.ends_with(c.errEnd)) << c.name << ": " << r.err;
            EXPECT_EQ(r.err.rfind("erro: ", 0), 0u) << c.name << ": " << r.err;
        }
        // A failed run must leave an existing file byte for byte as it was, and must not create
        // one where there was none.
        if (c.saved) {
            EXPECT_EQ(readFile(configPath()), *c.saved) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(configPath())) << c.name;
        }
    }
}

// At a real terminal the password is not echoed, and echo is back on afterwards.
TEST_F(ConnectCommand, PasswordIsNotEchoedAtATerminal) {
    Lab lab;
    ASSERT_TRUE(lab.ready()) << lab.log;
    Terminal term({"connect", "-s", lab.server, "-u", "aluno", "-trust"},
                  {"APPDATA=" + appdata.path()});
    // Keys are sent once the prompt is there; sent earlier, while echo is still on, they would be
    // shown by the terminal itself.
    ASSERT_TRUE(term.readUntil("Senha: ")) << term.screen();
    const std::string secret = "wrong-but-secret";
    term.type(secret + "\r");
    EXPECT_TRUE(term.readUntil("erro: ")) << term.screen();
    EXPECT_EQ(term.wait(), 1);
    // On Linux the settings read through the master are those of the terminal the child used, and
    // they can still be read after it has ended.
    termios after{};
    ASSERT_EQ(tcgetattr(term.master(), &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo was left off";
    // The terminal would have echoed the keys right after the prompt, so they would stand before
    // the error text that was already read.
    EXPECT_EQ(term.screen().find(secret), std::string::npos) << term.screen();
}

// Closing the terminal window while connected ends the command as a termination does: the
// tunnel is stopped and nothing is left.
TEST_F(ConnectCommand, ClosingTheTerminalDisconnectsAndCleansUp) {
    Lab lab;
    ASSERT_TRUE(lab.ready()) << lab.log;
    Terminal term({"connect", "-s", lab.server, "-u", "aluno", "-g", "Filial", "-trust"},
                  envList());
    ASSERT_TRUE(term.readUntil("Senha: ")) << term.screen();
    term.type("tarnwick-aluno\r");
    ASSERT_TRUE(term.readUntil("Conectado: IP ")) << term.screen();
    // Makes sure there is a tunnel to stop, or the check for leftovers at the end would prove
    // nothing.
    ASSERT_EQ(pidsWithArg(tmp.path()).size(), 1u);
    term.hangUp();
    // Status 0 means that the hang-up was handled: a process that SIGHUP kills has no exit status,
    // and wait() would give -1.
    EXPECT_EQ(term.wait(), 0) << "tarnlink did not end by itself after the hang-up";
    expectCleanedUp();
}

// A Ctrl+C at the terminal reaches tarnlink only: OpenVPN runs outside the terminal's session,
// and tarnlink stops it once the prompt it waits at has been answered.
TEST_F(ConnectCommand, CtrlCAtTheCodePromptReachesOnlyTarnlink) {
    Lab lab;
    ASSERT_TRUE(lab.ready()) << lab.log;
    saveConfig(configText(lab.server, lab.raw(), "convidado", "Desafio"));
    Terminal term({"connect"}, envList());
    ASSERT_TRUE(term.readUntil("Senha: ")) << term.screen();
    term.type("tarnwick-convidado\r");
    ASSERT_TRUE(term.readUntil("Novo código MFA: ")) << term.screen();
    // OpenVPN is already running while tarnlink waits at this prompt, so its place among sessions
    // and groups can be read from /proc.
    const auto pids = pidsWithArg(tmp.path());
    ASSERT_EQ(pids.size(), 1u);
    const auto ovpn = statFields(pids[0]);
    ASSERT_GE(ovpn.size(), 5u);
    // tarnlink leads its session and group, so its process number is also the number of both.
    EXPECT_NE(ovpn[2], std::to_string(term.pid())) << "OpenVPN is in the terminal's process group";
    EXPECT_NE(ovpn[3], std::to_string(term.pid())) << "OpenVPN is in the terminal's session";
    // Terminal number 0 in /proc stands for no controlling terminal.
    EXPECT_EQ(ovpn[4], "0") << "OpenVPN has a controlling terminal";

    // The prompt goes on waiting after the interrupt, so the code is still typed to release it;
    // the stop follows then, and it must not be reported as a failure.
    term.type("\x03");
    term.type("135790\r");
    ASSERT_TRUE(term.readUntil("Encerrando…")) << term.screen();
    EXPECT_EQ(term.wait(), 0);
    EXPECT_EQ(term.screen().find("Falha"), std::string::npos) << term.screen();
    expectCleanedUp();
}

// Killed outright while connected, tarnlink takes its OpenVPN along at once; the folder of the
// connection, which only an orderly end removes, goes at the next start.
TEST_F(ConnectCommand, KilledWhileConnectedTakesOpenVpnAlongAndTheNextStartSweeps) {
    Lab lab;
    ASSERT_TRUE(lab.ready()) << lab.log;
    Running run({"connect", "-s", lab.server, "-u", "aluno", "-g", "Filial", "-trust"}, envList());
    run.write("tarnwick-aluno\n");
    ASSERT_TRUE(run.waitOut("Conectado: IP ")) << run.out() << run.err();
    ASSERT_EQ(pidsWithArg(tmp.path()).size(), 1u);
    run.signal(SIGKILL);
    // Reaps the killed process; its status of -1 tells nothing here.
    run.wait();
    // Two seconds is far less than the 15 allowed after an orderly end, since here OpenVPN has to
    // go together with its parent.
    EXPECT_TRUE(waitFor([&] { return pidsWithArg(tmp.path()).empty(); }, 2s))
        << "OpenVPN outlived the killed tarnlink";

    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        left += e.path().filename().string().starts_with("tarnlink-");
    // One folder must be left at this point, or the sweep below would have nothing to remove.
    EXPECT_EQ(left, 1u);
    // An empty settings folder and no options make this start fail early with status 1. It shares
    // the temporary folder with the killed run, so the leftover is within its reach.
    TempDir fresh;
    const auto r = test::runProcess({test::tarnlinkPath(), "connect"},
                                    {.env = {{"APPDATA", fresh.path()}, {"TMPDIR", tmp.path()}}});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    expectCleanedUp();
}

// Text that the firewall and OpenVPN supply reaches the terminal with its control characters
// escaped: an escape sequence or a carriage return cannot clear the screen or forge a line.
TEST(ConnectConsole, ServerTextIsShownEscaped) {
    // Needs neither root nor a TUN device, since the firewall runs inside the test and a scripted
    // program plays OpenVPN; hence the plain test without the fixture.
    if (access(test::tarnlinkPath().c_str(), X_OK) != 0) GTEST_SKIP() << "tarnlink not built";
    // Would clear the screen, return to the start of the line and write a false success message
    // there.
    const std::string forged = "\x1b[2J\rConectado: IP 6.6.6.6";
    devfirewall::Config config;
    config.accounts = {{"ana", "pw", ""}};
    config.gateways = {{"gw\x1b[2J\tx", "x", 1, "client\n"}};
    auto fw = test::startFirewall(config, test::selfSignedCert());
    // The script sends a log line that would set the window title, then a fatal message with the
    // forged line, so both ways from OpenVPN to the screen are covered. The gateway name above
    // covers the way from the firewall.
    test::FakeOpenVPN fake(
        "call\nexpect hold release\nsend >LOG:1,I,title \x1b]0;pwned\x07\n"
        "send >FATAL:bad" +
        forged + "\n");
    TempDir appdata;
    const auto r = test::runProcess(
        {test::tarnlinkPath(), "connect", "-s", fw->address(), "-u", "ana", "-trust", "-v"},
        {.input = "pw\n", .env = {{"APPDATA", appdata.path()}}});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // The escape byte and the carriage return appear as \x1b and \x0d; the printable rest is
    // unchanged and stays on the line of its message.
    const std::string shown = "\\x1b[2J\\x0dConectado: IP 6.6.6.6";
    EXPECT_NE(r.out.find("Conectando a gw\\x1b[2J\\x09x … (Ctrl+C encerra)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("title \\x1b]0;pwned\\x07\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Falha: bad" + shown + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "erro: bad" + shown + "\n");
    // Looks for the raw bytes in both streams, in case they slip out beside the escaped text. The
    // newline is not among them because tarnlink's own lines end with it.
    for (const char c : {'\x1b', '\x07', '\r'}) {
        EXPECT_EQ(r.out.find(c), std::string::npos) << int(c);
        EXPECT_EQ(r.err.find(c), std::string::npos) << int(c);
    }
}

}  // namespace
}  // namespace tarn
