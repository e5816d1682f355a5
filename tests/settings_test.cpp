/*
 * Drives the settings code through real files in a temporary folder, checking exact bytes,
 * permission bits and what is read back. The fixture points APPDATA into that folder, so the code
 * under test finds its own path and the tests find the same one through dir(). Tests of damaged or
 * foreign content plant it by hand, then call the readers, and in some cases the writers on top.
 * Expected records are Config values filled by position: server, pin, user, gateway, language. The
 * last test leaves the fixture out and sets the environment itself, to check how the folder is
 * chosen.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures.h"
#include "settings/config.h"

namespace tarn::settings {
namespace {

using test::readFile;
using test::ScopedEnv;
using test::TempDir;

// The stream is a temporary, so the data is flushed and the file closed by the end of the
// statement, before any reader opens it. Binary mode keeps Windows from turning \n into \r\n. The
// parent folder must exist already, as a stream creates none and a failed open goes unreported
// here.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Windows has no permission bits: there the folders made under APPDATA take the profile's
// owner-only access list, which these tests do not set up, so the bits are checked on POSIX.
#ifndef _WIN32
unsigned modeOf(const std::string& path) {
    // Zeroed first, so that a failed stat yields mode 0 and the comparison with 0600 or 0700 fails
    // instead of reading garbage.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits, leaving just the permissions.
    return st.st_mode & 0777;
}
#endif

class SettingsFiles : public ::testing::Test {
  protected:
    TempDir tmp;
    // Must stay declared after tmp: members are initialised in order of declaration, and this
    // value is built from tmp.path().
    ScopedEnv appdata{"APPDATA", tmp.path() + "/roaming"};
    // Only the path: neither this folder nor "roaming" above it exists until a test or a writer
    // makes it.
    std::string dir() const { return tmp.path() + "/roaming/Tarnwick VPN"; }
};

TEST_F(SettingsFiles, SaveWritesTheExactBytesAndOwnerOnlyPermissions) {
    const Config c{"https://fw.example:8443", firewall::Pin("ab12"), "ana&<bob>", "gw \u2028\u2029",
                   "pt"};
    ASSERT_TRUE(saveConfig(c).has_value());
    EXPECT_EQ(readFile(dir() + "/config.json"),
              "{\n"
              "  \"server\": \"https://fw.example:8443\",\n"
              "  \"pin\": \"ab12\",\n"
              "  \"user\": \"ana\\u0026\\u003cbob\\u003e\",\n"
              "  \"gateway\": \"gw \\u2028\\u2029\",\n"
              "  \"lang\": \"pt\"\n"
              "}");
#ifndef _WIN32
    EXPECT_EQ(modeOf(dir()), 0700u);
    EXPECT_EQ(modeOf(dir() + "/config.json"), 0600u);
#endif
    // Equality with the original also shows that the escaped &, <, > and line separators come back
    // as the plain characters.
    EXPECT_EQ(loadConfig(), c);
}

TEST_F(SettingsFiles, EmptyRecordWritesEveryKeyAndRoundTripsUnicode) {
    ASSERT_TRUE(saveConfig(Config{}).has_value());
    EXPECT_EQ(readFile(dir() + "/config.json"),
              "{\n  \"server\": \"\",\n  \"pin\": \"\",\n  \"user\": \"\",\n  \"gateway\": \"\",\n"
              "  \"lang\": \"\"\n}");
    // A quote and a backslash need escaping in JSON, while the accented letters go through as
    // UTF-8; the unset pin must come back unset.
    const Config c{"https://[::1]", {}, "joão \"jr\"\\", "filial ção", "es"};
    ASSERT_TRUE(saveConfig(c).has_value());
    EXPECT_EQ(loadConfig(), c);
}

TEST_F(SettingsFiles, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(saveConfig(Config{"https://a", firewall::Pin("p"), "u", "g", "en"}).has_value());
    // The second record is shorter than the first, so writing over the old bytes without
    // truncating would leave a tail that breaks the JSON.
    ASSERT_TRUE(saveConfig(Config{"https://b", {}, "", "", ""}).has_value());
    EXPECT_EQ(loadConfig(), (Config{"https://b", {}, "", "", ""}));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir())) ++entries;
    // config.json alone; a leftover temporary file would make it 2.
    EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFiles, SaveFailsWhenTheFolderCannotBeMade) {
    // A regular file in the place of a parent folder stops the folder from being made even for
    // root, whom permission bits would not stop.
    writeFile(tmp.path() + "/roaming", "a file where the folder should be");
    auto r = saveConfig(Config{});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("roaming"), std::string::npos) << r.error().message();
}

TEST_F(SettingsFiles, DamagedFilesReadAsEmptyOrPartialRecords) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        Config want;
    };
    // Two levels of damage: text that is not a complete JSON object gives an empty record, even
    // when a server could be made out in it, whereas a value of the wrong type empties its own
    // field and the others survive. Keys match whatever their case, and unknown ones are skipped.
    // In the last case the lone byte E3 is not valid UTF-8, so it becomes U+FFFD and the "o" after
    // it is kept.
    const Case cases[] = {
        {"missing", std::nullopt, {}},
        {"empty", "", {}},
        {"array", "[\"https://a\"]", {}},
        {"bare string", "\"https://a\"", {}},
        {"malformed", "{\"server\": \"https://a\"", {}},
        {"pin as number", R"({"server":"https://a","pin":12})", {"https://a", {}, "", "", ""}},
        {"capital keys",
         R"({"Server":"https://a","USER":"ana","Lang":"en"})",
         {"https://a", {}, "ana", "", "en"}},
        {"null and bool", R"({"server":null,"user":true,"gateway":"g"})", {"", {}, "", "g", ""}},
        {"unknown keys",
         R"({"server":"https://a","extra":{"x":1}})",
         {"https://a", {}, "", "", ""}},
        {"escapes", R"({"user":"a\u0026b"})", {"", {}, "a&b", "", ""}},
        {"a stray byte costs only its own text",
         "{\"server\":\"https://a\",\"user\":\"jo\xe3o\"}",
         {"https://a", {}, "jo\uFFFDo", "", ""}},
    };
    for (const auto& c : cases) {
        // Takes the folder away too, so "missing" runs with no folder at all and no case sees the
        // file of the one before.
        std::filesystem::remove_all(dir());
        if (c.content) {
            std::filesystem::create_directories(dir());
            writeFile(dir() + "/config.json", *c.content);
        }
        EXPECT_EQ(loadConfig(), c.want) << c.name;
    }
}

TEST_F(SettingsFiles, InstanceFileIsOneLineAndReadsBack) {
    const std::string path = instFile();
    EXPECT_EQ(path, std::filesystem::path(dir() + "/ui.json").make_preferred().string());
    // The test has made no folder at this point, so the writer has to create it.
    ASSERT_TRUE(
        writeInstance(path, Instance{51234, "0123456789abcdef0123456789abcdef"}).has_value());
    EXPECT_EQ(readFile(path), R"({"port":51234,"token":"0123456789abcdef0123456789abcdef"})");
#ifndef _WIN32
    EXPECT_EQ(modeOf(path), 0600u);
#endif
    auto in = loadInstance(path);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->Port, 51234);
    EXPECT_EQ(in->Token, "0123456789abcdef0123456789abcdef");
}

TEST_F(SettingsFiles, UnusableInstanceFilesMeanNoInstance) {
    const std::string path = instFile();
    // A port counts only as a non-zero JSON number: 0 is refused, and the text "8080" is not
    // converted.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"missing", std::nullopt},
        {"port 0", R"({"port":0,"token":"t"})"},
        {"port as text", R"({"port":"8080","token":"t"})"},
        {"no port", R"({"token":"t"})"},
        {"not json", "port=8080"},
        {"array", "[8080]"},
    };
    std::filesystem::create_directories(dir());
    for (const auto& [name, content] : cases) {
        // Removing a file that is not there is no error, which the first case relies on.
        std::filesystem::remove(path);
        if (content) writeFile(path, *content);
        EXPECT_FALSE(loadInstance(path).has_value()) << name;
    }
}

#ifndef _WIN32
// What another program may leave in the settings folder in place of a file: the writers replace
// it without writing through it, and the readers neither follow it, nor wait on it, nor take more
// than 1 MiB, and say why they did not read it.
TEST_F(SettingsFiles, LinksPipesAndLargeFilesAreNotFollowedOrRead) {
    namespace fs = std::filesystem;
    // Outside the settings folder, so a write that followed the link would show up here.
    const std::string target = tmp.path() + "/elsewhere";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;  // puts the thing at the given path
        std::string why;                               // the end of the reader's error
    };
    const Case cases[] = {
        {"link to a file",
         [&](const std::string& p) {
             writeFile(target, "precious");
             fs::create_symlink(target, p);
         },
         " é um link, não um arquivo comum; não foi lido"},
        {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
         " é um link, não um arquivo comum; não foi lido"},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         " não é um arquivo comum; não foi lido"},
        {"folder", [](const std::string& p) { fs::create_directory(p); },
         " não é um arquivo comum; não foi lido"},
        {"file over 1 MiB",
         [](const std::string& p) {
             // The token alone is 1048576 bytes and the JSON around it adds 21. The content is
             // otherwise a usable instance, so size is the only ground for refusing it.
             writeFile(p, R"({"port":1,"token":")" + std::string(1 << 20, 'a') + "\"}");
         },
         " tem mais de 1048576 bytes; não foi lido"},
    };
    fs::create_directories(dir());
    const Instance mine{51234, "0123456789abcdef0123456789abcdef"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"ui.json", "config.json"}) {
            const std::string path = dir() + "/" + name;
            // Removes a link itself, not what it points to, and clears the folder that the
            // "folder" case leaves behind.
            fs::remove_all(path);
            // Without this, the target of the first case would outlive it and the check for
            // "precious" would run in cases that have no such file.
            fs::remove(target);
            c.make(path);
            const bool isConfig = name == std::string("config.json");
            if (isConfig) {
                const auto cfg = readConfig();
                ASSERT_FALSE(cfg.has_value());
                EXPECT_EQ(cfg.error().message(), path + c.why);
                // Same file, two readers: readConfig reports the reason, loadConfig falls back to
                // an empty record.
                EXPECT_EQ(loadConfig(), Config{});
            } else {
                const auto in = readInstance(path);
                ASSERT_FALSE(in.has_value());
                EXPECT_EQ(in.error().message(), path + c.why);
            }
            if (fs::is_directory(path)) continue;  // a folder is not replaced by a file
            ASSERT_TRUE(isConfig ? saveConfig(Config{.Server = "fw"}) : writeInstance(path, mine));
            // symlink_status looks at the entry itself; plain status would follow a link left in
            // place and pass.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
            EXPECT_EQ(modeOf(path), 0600u);
            if (fs::exists(target)) {
                EXPECT_EQ(readFile(target), "precious");
            }
            if (isConfig) {
                EXPECT_EQ(readConfig()->Server, "fw");
            } else {
                EXPECT_EQ(readInstance(path)->value().Token, mine.Token);
            }
        }
    }
}

TEST_F(SettingsFiles, ExistingFolderIsNarrowedOrRefused) {
    std::filesystem::create_directories(dir());
    // A separate chmod, because the mode given at creation is cut down by the umask.
    ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
    ASSERT_TRUE(saveConfig(Config{}));
    EXPECT_EQ(modeOf(dir()), 0700u);
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    // The other writer, this time from 0755, must narrow the folder as well. The port 1 stored
    // here is what the last line of the test looks for.
    ASSERT_TRUE(writeInstance(instFile(), Instance{1, "t"}));
    EXPECT_EQ(modeOf(dir()), 0700u);

    // Another user's folder: nothing is written into it, and the error says whose it is.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
    // Both writers run while the list is built, before the first check in the body.
    for (const auto& r :
         {saveConfig(Config{.Server = "fw"}), writeInstance(instFile(), {2, "u"})}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "a pasta " + dir() +
                      " pertence a outro usuário (uid 65534); remova-a ou passe-a para o seu "
                      "usuário");
    }
    // Still 0777: the refusal comes before any narrowing. The port is likewise still 1, not the 2
    // of the refused write, and reading from the folder goes on working.
    EXPECT_EQ(modeOf(dir()), 0777u);
    EXPECT_EQ(loadInstance(instFile())->Port, 1);
}
#endif

TEST(ConfigDir, FollowsAppdataThenThePlatformFolder) {
    {
        // The doubled and the trailing slash must both disappear from the result.
        ScopedEnv a("APPDATA", "/data//roaming/");
        EXPECT_EQ(configDir(),
                  std::filesystem::path("/data/roaming/Tarnwick VPN").make_preferred().string());
    }
#ifndef _WIN32  // Windows has APPDATA alone
    {
        // An empty APPDATA counts as not set, so the choice passes to XDG_CONFIG_HOME.
        ScopedEnv a("APPDATA", "");
        ScopedEnv x("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(configDir(), "/xdg/Tarnwick VPN");
    }
    {
        ScopedEnv a("APPDATA", std::nullopt);
        ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
        ScopedEnv h("HOME", "/home/ana");
        EXPECT_EQ(configDir(), "/home/ana/.config/Tarnwick VPN");
    }
#endif
    {
        // With none of the three set, the result is a bare relative name, which resolves against
        // the current directory.
        ScopedEnv a("APPDATA", std::nullopt);
        ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
        ScopedEnv h("HOME", std::nullopt);
        EXPECT_EQ(configDir(), "Tarnwick VPN");
    }
}

}  // namespace
}  // namespace tarn::settings
