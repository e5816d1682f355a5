// The connect command's option parser, through the built executable: its complaints, summary and
// exit statuses are what users and scripts see.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"

namespace tarn {
namespace {

// Runs the tarnlink executable's connect command with APPDATA set to a temporary folder and
// compares its exit status and both output streams exactly. The first test puts a table of
// argument lists through one saved configuration; the second starts with none. The defaults in
// this usage text come from the configuration the first test writes, so the two must change
// together: the saved user ana "a" appears here quoted and escaped.
const std::string kSummary =
    "Usage of connect:\n"
    "  -g string\n"
    "    \tgateway SSL VPN\n"
    "  -s string\n"
    "    \tendereço do firewall (https://host[:porta]) (default \"https://fw.local\")\n"
    "  -trust\n"
    "    \tconfiar no certificado apresentado (primeiro uso) sem perguntar\n"
    "  -u string\n"
    "    \tusuário de VPN (default \"ana \\\"a\\\"\")\n"
    "  -v\tmostrar o registro do OpenVPN\n";

TEST(ConnectOptions, ComplaintsHelpAndEndOfOptions) {
    test::TempDir appdata;
    // The file stream below creates no folders; without this one nothing would be saved and the
    // summary would lack its defaults.
    std::filesystem::create_directories(appdata.file("Tarnwick VPN"));
    // A saved server whose host does not resolve keeps the runs that get past the options short.
    std::ofstream(appdata.file("Tarnwick VPN/config.json"))
        << R"({"server":"https://fw.local","user":"ana \"a\"","gateway":""})";

    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;  // exact standard error
    };
    const std::string noServer = "erro: informe o endereço do firewall\n";
    // Help exits with 0, a bad option with 2 and a later error with 1. A boolean takes its value
    // only after "=", so in "-trust false -x" the word false is the first non-option and -x goes
    // unread.
    const Case cases[] = {
        {{"-h"}, 0, kSummary},
        {{"--help"}, 0, kSummary},
        {{"-help=x"}, 0, kSummary},
        {{"-x"}, 2, "flag provided but not defined: -x\n" + kSummary},
        {{"-u", "bob", "--nope=1"}, 2, "flag provided but not defined: -nope\n" + kSummary},
        {{"-s"}, 2, "flag needs an argument: -s\n" + kSummary},
        {{"-trust=maybe"},
         2,
         "invalid boolean value \"maybe\" for -trust: parse error\n" + kSummary},
        {{"---s", "x"}, 2, "bad flag syntax: ---s\n" + kSummary},
        {{"-=x"}, 2, "bad flag syntax: -=x\n" + kSummary},
        // Parsing stops at the first non-option and after "--": what follows is ignored.
        {{"-s", " ", "stop", "-x"}, 1, noServer},
        {{"-s= ", "--", "-x"}, 1, noServer},
        {{"-s", "", "-trust", "false", "-x"}, 1, noServer},
        {{"-s", "\t", "-trust=F", "stop", "-x"}, 1, noServer},
        {{"--s=http://host"}, 1, "erro: use https://\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{test::tarnlinkPath(), "connect"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = test::runProcess(
            argv, {.env = {{"APPDATA", appdata.path()}}, .timeout = std::chrono::seconds(30)});
        // Brackets keep empty and blank arguments visible in a failure message, as in [-s][
        // ][stop][-x].
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        EXPECT_EQ(r.exitCode, c.exit) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.out, "") << label;
    }
}

TEST(ConnectOptions, NoSavedServerAndNoOptionIsAnError) {
    test::TempDir appdata;
    const auto r =
        test::runProcess({test::tarnlinkPath(), "connect"}, {.env = {{"APPDATA", appdata.path()}}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "erro: informe o endereço do firewall\n");
    EXPECT_EQ(r.out, "");
    // A run that fails for want of a server must not leave a configuration behind.
    EXPECT_FALSE(std::filesystem::exists(appdata.file("Tarnwick VPN/config.json")));
}

}  // namespace
}  // namespace tarn
