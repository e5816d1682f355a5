// The executable's dispatch, run as real processes.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "fixtures.h"

namespace tarn {
namespace {

using test::runProcess;
using test::tarnlinkPath;

const char* const kUsageLine =
    "uso: tarnlink [ui | connect -s SERVIDOR -u USUÁRIO [-g GATEWAY] [-trust] | report | "
    "version]\n";

TEST(Dispatch, HelpAndVersionForms) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"-h"}, kUsageLine},
        {{"help"}, kUsageLine},
        {{"--help"}, kUsageLine},
        {{"-v"}, "Tarnwick VPN 1.0.0\n"},
        {{"version"}, "Tarnwick VPN 1.0.0\n"},
        {{"--version"}, "Tarnwick VPN 1.0.0\n"},
        {{"version", "more", "words"}, "Tarnwick VPN 1.0.0\n"},
        {{"help", "connect"}, kUsageLine},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{tarnlinkPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(argv);
        const std::string label = "args: " + c.args.front();
        EXPECT_EQ(r.exitCode, 0) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, "") << label;
    }
}

// Every other first argument goes to the browser interface, after the elevation check (the tests
// run as root, so no relaunch happens). Whatever that interface answers, it never prints the
// usage or version line, and an error comes as one "erro: " line with status 1.
TEST(Dispatch, EverythingElseGoesToTheBrowserInterface) {
    const std::vector<std::string> firsts = {"-help", "HELP", "-V", "--verbose", "Version"};
    for (const auto& first : firsts) {
        const auto r = runProcess({tarnlinkPath(), first}, {.timeout = std::chrono::seconds(5)});
        EXPECT_EQ(r.out.find("uso:"), std::string::npos) << first;
        EXPECT_EQ(r.out.find("1.0.0\n"), std::string::npos) << first;
        if (r.exitCode == 1) {
            EXPECT_EQ(r.err.rfind("erro: ", 0), 0u) << first << ": " << r.err;
            EXPECT_EQ(r.err.back(), '\n');
        }
    }
}

// The installers' commands are dispatched although the usage line leaves them out; only forms
// that end before anything is written run here, since the preset's place is the machine's.
TEST(Dispatch, PresetCommandsAreReachedAndEndWithTheirStatus) {
    const std::string pin(64, 'a');
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    };
    const Case cases[] = {
        {{"write-preset"},
         2,
         "uso: tarnlink write-preset [--check] SERVIDOR IMPRESSÕES_DIGITAIS\n"},
        {{"write-preset", "--check", "fw.example", pin}, 0, ""},
        {{"write-preset", "--check", "fw.example", "ab"},
         2,
         "FINGERPRINT inválida: \"ab\"; informe os 64 dígitos hexadecimais do SHA-256 do "
         "certificado, em pares separados por dois-pontos (AB:CD:...) ou sem separação, e separe "
         "vários por vírgulas\n"},
        {{"remove-preset", "x"}, 2, "uso: tarnlink remove-preset\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{tarnlinkPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(argv);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Dispatch, ConnectErrorsBecomeTheErrorLine) {
    test::TempDir tmp;
    const auto r = runProcess({tarnlinkPath(), "connect"}, {.env = {{"APPDATA", tmp.path()}},
                                                            .timeout = std::chrono::seconds(20)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("erro: ", 0), 0u) << r.err;
}

// The report goes to standard output with the saved settings, the proxy without its password
// and the saved firewall checked (here a closed port), and needs no elevation.
TEST(Dispatch, ReportGoesToStandardOutput) {
    test::TempDir tmp;
    std::filesystem::create_directories(tmp.path() + "/Tarnwick VPN");
    std::ofstream(tmp.path() + "/Tarnwick VPN/config.json")
        << R"({"server":"https://127.0.0.1:1","user":"maria","gateway":"Matriz","lang":"es"})";
    const auto r = runProcess({tarnlinkPath(), "report", "ignored"},
                              {.env = {{"APPDATA", tmp.path()},
                                       {"HTTPS_PROXY", "http://bob:hunter2@127.0.0.1:3128"},
                                       {"NO_PROXY", "intranet.example"}},
                               .timeout = std::chrono::seconds(30)});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Tarnwick VPN diagnostics report\nreport.created: ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n[end]\n")) << r.out;
    std::vector<std::string> wants = {
        "report.source: console\n",
        "product.version: 1.0.0\n",
        "settings.firewall: https://127.0.0.1:1\n",
        "settings.user: maria\n",
        "settings.gateway: Matriz\n",
        "settings.language: es\n",
        "proxy.url: http://127.0.0.1:3128/\nproxy.credentials: yes\n",
        "proxy.no_proxy: intranet.example\n",
        "check.route: direct, without a proxy\n",
        "check.tcp_connect: failed\n",
        "tunnel.state: none in this process\n",
    };
#ifdef _WIN32
    wants.push_back("openvpn.interactive_service: ");
    wants.push_back("\nsystem.os: ");
#endif
    for (const auto& want : wants) EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
}

#ifndef _WIN32
// The environment `vars` for the program run as an ordinary user (setpriv). Under
// ThreadSanitizer that process reads the suppressions file named in TSAN_OPTIONS, which it
// cannot where the checkout sits in a private home such as /root: it gets a copy it can read,
// in `tmp` (made readable to all).
std::vector<std::pair<std::string, std::string>> asOrdinaryUser(
    const test::TempDir& tmp, std::vector<std::pair<std::string, std::string>> vars) {
    ::chmod(tmp.path().c_str(), 0777);
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const std::string key = "suppressions=";
    if (tsan == nullptr || std::string_view(tsan).find(key) == std::string_view::npos) {
        return vars;
    }
    std::string options = tsan;
    const auto from = options.find(key) + key.size();
    const auto to = std::min(options.find(':', from), options.size());
    const std::string copy = tmp.file("tsan.supp");
    std::filesystem::copy_file(options.substr(from, to - from), copy,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0644);
    vars.emplace_back("TSAN_OPTIONS", options.replace(from, to - from, copy));
    return vars;
}

// Unelevated, the browser interface relaunches itself through the platform's elevation program
// with every argument intact, and the first process ends with status 0 at once.
TEST(Dispatch, UnelevatedStartRelaunchesWithArgumentsWhole) {
    if (::geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run the executable as an ordinary user";
    }
    test::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    const std::string record = tmp.file("args.txt");
    const auto env = [&](std::vector<std::pair<std::string, std::string>> vars) {
        return asOrdinaryUser(tmp, std::move(vars));
    };
    {
        std::ofstream fake(tmp.file("pkexec"));
        fake << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " << record << "\n";
    }
    ::chmod(tmp.file("pkexec").c_str(), 0755);

    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {{"ui"}, "[" + tarnlinkPath() + "]\n[ui]\n"},
        {{}, "[" + tarnlinkPath() + "]\n"},
        {{"ui", "two words", "x\"y"}, "[" + tarnlinkPath() + "]\n[ui]\n[two words]\n[x\"y]\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(record);
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", tarnlinkPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(argv, {.env = env({{"PATH", tmp.path() + ":/usr/bin:/bin"},
                                                     {"HOME", tmp.path()},
                                                     {"DISPLAY", ":99"}})});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_TRUE(test::waitFor([&] { return test::readFile(record) == c.want; }))
            << "recorded: " << test::readFile(record);
    }

    // Without a graphical session nobody could answer the password request: the program goes
    // on unelevated, serving its page, instead of ending as if the copy had started. It would
    // serve until idle, so it is stopped once it has had time to show its address.
    std::filesystem::remove(record);
    const auto r =
        runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    tarnlinkPath(), "ui"},
                   {.env = env({{"PATH", tmp.path() + ":/usr/bin:/bin"}, {"HOME", tmp.path()}}),
                    .unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"},
                    .timeout = std::chrono::seconds(8)});
    EXPECT_NE(r.out.find(" — http://127.0.0.1:"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(record));
}

// Without administrator rights the installers' commands refuse to write or remove anything;
// checking the arguments needs no rights.
TEST(Dispatch, PresetCommandsNeedAnAdministrator) {
    if (::geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run the executable as an ordinary user";
    }
    const std::string pin(64, 'a');
    const std::string because =
        " precisa de direitos de administrador: a predefinição vale para todos os usuários deste "
        "computador\n";
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    };
    const Case cases[] = {
        {{"write-preset", "fw.example", pin}, 2, "tarnlink write-preset" + because},
        {{"remove-preset"}, 2, "tarnlink remove-preset" + because},
        {{"write-preset", "--check", "fw.example", pin}, 0, ""},
    };
    test::TempDir tmp;
    for (const auto& c : cases) {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", tarnlinkPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(argv, {.env = asOrdinaryUser(tmp, {})});
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_EQ(r.err, c.err);
    }
}
#endif

}  // namespace
}  // namespace tarn
