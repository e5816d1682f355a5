// What runs that ended without their clean-up left behind is removed when tarnlink starts
// again; what a running process uses, and what is not the user's, stays.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "platform/platform.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The owner mark of a process that has ended since: taken while it ran.
std::string deadMark() {
    int gate[2];
    if (pipe(gate) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(gate[1]);
        char c;
        [[maybe_unused]] ssize_t n = read(gate[0], &c, 1);
        _exit(0);
    }
    close(gate[0]);
    const std::string mark = platform::processMark(pid);
    close(gate[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return mark;
}

TEST(Leftovers, NextStartRemovesWhatEndedRunsLeft) {
    TempDir tmp, appdata;
    const std::string settings = appdata.file("Tarnwick VPN");
    fs::create_directories(settings);
    const std::string dead = deadMark();
    ASSERT_FALSE(dead.empty());
    EXPECT_FALSE(platform::markRunning(dead));
    const std::string live = platform::ownerMark();
    ASSERT_TRUE(platform::markRunning(live));
    // This process's id with another start time: a later process that got a dead one's id.
    const std::string reused = std::to_string(getpid()) + "-1";

    struct Entry {
        std::string path;
        bool folder;
        bool kept;
    };
    std::vector<Entry> entries = {
        {tmp.file("tarnlink-" + dead + "-a1B2c3"), true, false},
        {tmp.file("tarnlink-" + reused + "-d4E5f6"), true, false},
        {tmp.file("tarnlink-" + live + "-g7H8i9"), true, true},
        {tmp.file("tarnlink-x1Y2z3"), true, true},  // no mark: nobody's to judge
        {tmp.file("other-" + dead + "-j0K1l2"), true, true},
        {settings + "/.config.json.tmp-" + dead + "-m3N4o5", false, false},
        {settings + "/.config.json.tmp-" + live + "-p6Q7r8", false, true},
        {settings + "/config.json", false, true},
    };
    for (const auto& e : entries) {
        if (e.folder) {
            fs::create_directory(e.path);
            std::ofstream(e.path + "/profile.ovpn") << "client\n";
            std::ofstream(e.path + "/mgmt.pw") << "0123456789abcdef0123456789abcdef\n";
        } else {
            std::ofstream(e.path) << "{}";
        }
    }
    // A link with a dead mark leads elsewhere; neither it nor what it leads to is touched.
    fs::create_directory(tmp.file("target"));
    std::ofstream(tmp.file("target/keep")) << "x";
    const std::string link = tmp.file("tarnlink-" + dead + "-link");
    fs::create_directory_symlink(tmp.file("target"), link);
    entries.push_back({link, false, true});
    // Another user's folder is not this user's to remove, whatever its mark says.
    if (geteuid() == 0) {
        const std::string theirs = tmp.file("tarnlink-" + dead + "-theirs");
        fs::create_directory(theirs);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        entries.push_back({theirs, true, true});
    }

    const auto r = test::runProcess({test::tarnlinkPath(), "connect"},
                                    {.env = {{"APPDATA", appdata.path()}, {"TMPDIR", tmp.path()}}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "erro: informe o endereço do firewall\n");
    for (const auto& e : entries) {
        EXPECT_EQ(fs::exists(fs::symlink_status(e.path)), e.kept) << e.path;
    }
    EXPECT_TRUE(fs::exists(tmp.file("target/keep")));
}

// A mark that does not start with a process id that the system could have given is never taken
// for a process that ended: what carries it stays.
TEST(Leftovers, MarksWithoutAProcessIdCountAsRunning) {
    const char* const marks[] = {
        "",               // no dash
        "12345",          // no dash
        "-5",             // no id
        "12a-3",          // not a number
        "0-5",            // no process has the id 0
        "12345678901-1",  // longer than any id
        "4294967296-1",   // beyond 32 bits
        "3000000000-1",   // beyond pid_t: as a negative id it would name a process group
    };
    for (const char* mark : marks) EXPECT_TRUE(platform::markRunning(mark)) << mark;
}

}  // namespace
}  // namespace tarn
