// Starting with the desktop session on POSIX: the XDG autostart entry, its place, its Exec line
// and what may stand in its place.

#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "platform/process.h"

namespace tarn::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The entry this program writes for an executable whose path needs no quotes.
std::string entryFor(const std::string& exe) {
    return "[Desktop Entry]\nType=Application\nName=Tarnwick VPN\nExec=" + exe +
           " ui\nIcon=tarnwick-vpn\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

TEST(Autostart, EntryIsWrittenReadBackAndRemoved) {
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.file("config"));
    const std::string exe = executablePath();
    ASSERT_EQ(exe.find_first_of(" \t\"'\\$%`"), std::string::npos)
        << "the literal entry below expects a build folder whose path needs no quotes";
    const std::string entry = dir.file("config/autostart/tarnwick-vpn.desktop");

    EXPECT_FALSE(autostartEnabled());
    ASSERT_TRUE(setAutostart(false)) << "turning off a missing entry is no error";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "on" : "on again");
        const auto on = setAutostart(true);
        ASSERT_TRUE(on) << on.error().message();
        EXPECT_EQ(test::readFile(entry), entryFor(exe));
        EXPECT_TRUE(autostartEnabled());
    }
    // The folders that were missing are made owner-only, and no temporary file is left.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("config/autostart").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("config/autostart")), {}), 1);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "off" : "off again");
        ASSERT_TRUE(setAutostart(false));
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_FALSE(autostartEnabled());
    }
}

// XDG_CONFIG_HOME counts only as an absolute path; otherwise the entry goes under HOME. An
// existing autostart folder keeps the mode the user gave it.
TEST(Autostart, EntryPlaceFollowsTheEnvironment) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::string where;  // the autostart folder, inside `dir`
    };
    const Case cases[] = {
        {"absolute XDG_CONFIG_HOME", dir.file("xdg"), "xdg/autostart"},
        {"no XDG_CONFIG_HOME", std::nullopt, "home/.config/autostart"},
        {"empty XDG_CONFIG_HOME", "", "home/.config/autostart"},
        {"relative XDG_CONFIG_HOME", "xdg", "home/.config/autostart"},
    };
    ScopedEnv home("HOME", dir.file("home"));
    fs::create_directories(dir.file("home/.config/autostart"));
    ::chmod(dir.file("home/.config/autostart").c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        const std::string entry = dir.file(c.where + "/tarnwick-vpn.desktop");
        ASSERT_TRUE(setAutostart(true));
        EXPECT_TRUE(fs::is_regular_file(entry));
        EXPECT_TRUE(autostartEnabled());
        ASSERT_TRUE(setAutostart(false));
        EXPECT_FALSE(fs::exists(entry));
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("home/.config/autostart").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    ScopedEnv noHome("HOME", std::nullopt);
    ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_FALSE(autostartEnabled());
    EXPECT_TRUE(setAutostart(false));
    const auto on = setAutostart(true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(),
              "HOME não está definido; não há onde gravar o início automático");
}

// Only an entry whose main group's Exec starts this very program counts as on; turning on
// replaces any other.
TEST(Autostart, EntriesOfOthersCountAsOffAndAreReplaced) {
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
    const std::string exe = executablePath();
    const std::string entry = dir.file("autostart/tarnwick-vpn.desktop");
    struct Case {
        const char* name;
        std::string text;
        bool on;
    };
    const Case cases[] = {
        {"this program", entryFor(exe), true},
        {"blanks around the equals sign", "[Desktop Entry]\nExec = " + exe + " ui\n", true},
        {"in quotes", "[Desktop Entry]\nExec=\"" + exe + "\" ui --x\n", true},
        {"another program", "[Desktop Entry]\nExec=/usr/bin/other ui\n", false},
        {"this path as a prefix", "[Desktop Entry]\nExec=" + exe + "x ui\n", false},
        {"in another group only",
         "[Desktop Entry]\nName=x\n[Desktop Action a]\nExec=" + exe + " ui\n", false},
        {"no Exec", "[Desktop Entry]\nName=Tarnwick VPN\n", false},
        {"not a desktop entry", std::string(70 * 1024, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(entry, c.text);
        EXPECT_EQ(autostartEnabled(), c.on);
        ASSERT_TRUE(setAutostart(true));
        EXPECT_EQ(test::readFile(entry), entryFor(exe));
    }
}

// The user's own folder holds the entry, so a link at its place is someone's arrangement (or a
// trap): it is refused rather than written through or replaced, and counts as off. Turning off
// removes the link alone.
TEST(Autostart, LinkAtTheEntrysPlaceIsRefused) {
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
    const std::string entry = dir.file("autostart/tarnwick-vpn.desktop");
    const std::string target = dir.file("elsewhere.desktop");
    const std::string targetText = entryFor(executablePath());
    writeText(target, targetText);
    fs::create_directories(dir.file("autostart"));
    fs::create_symlink(target, entry);

    EXPECT_FALSE(autostartEnabled());
    const auto on = setAutostart(true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(), entry + " é um link; o início automático não foi gravado");
    EXPECT_TRUE(fs::is_symlink(entry));
    EXPECT_EQ(test::readFile(target), targetText);

    ASSERT_TRUE(setAutostart(false));
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    EXPECT_EQ(test::readFile(target), targetText);
}

// Runs only as the child of the test below, from a copy of this executable: turns the entry on
// and reads it back.
TEST(Autostart, EnableChild) {
    if (std::getenv("TARN_AUTOSTART_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only as the child of ExecQuotesAPathWithReservedCharacters";
    }
    const auto on = setAutostart(true);
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_TRUE(autostartEnabled());
}

// A program in a folder whose name holds a blank, quotes, a dollar sign, a backslash and a
// percent sign: Exec quotes it by the desktop-entry rules, and the program reads its own entry
// back as on, while another program reads it as off.
TEST(Autostart, ExecQuotesAPathWithReservedCharacters) {
    TempDir dir;
    const std::string folder = dir.file("a b\"c$d\\e%f");
    fs::create_directories(folder);
    const std::string copy = folder + "/platform_tests";
    fs::copy_file(executablePath(), copy);
    fs::permissions(copy, fs::perms::owner_all);

    test::RunOptions opts;
    opts.env = {{"TARN_AUTOSTART_CHILD", "1"}, {"XDG_CONFIG_HOME", dir.path()}};
    const auto child = test::runProcess({copy, "--gtest_filter=Autostart.EnableChild"}, opts);
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;

    const std::string text = test::readFile(dir.file("autostart/tarnwick-vpn.desktop"));
    EXPECT_NE(
        text.find("\nExec=\"" + dir.path() + "/a b\\\\\"c\\\\$d\\\\\\\\e%%f/platform_tests\" ui\n"),
        std::string::npos)
        << text;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
    EXPECT_FALSE(autostartEnabled());
}

}  // namespace
}  // namespace tarn::platform
