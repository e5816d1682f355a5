// The administrator's preset: its decoding, when it counts, and how a front end's settings take
// it at start.

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures.h"
#include "settings/preset.h"
#include "settings/trust.h"

namespace tarn::settings {
namespace {

using test::TempDir;

// 64 digits that include the letters a to f, so that changing the case really changes the text.
const std::string kPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Uses kPin, so it must stay below it: constants of one file are initialised in the order they are
// written.
const std::string kGood = R"({"server":"https://fw.example:8443","pin":")" + kPin + R"("})";

// The stream is a temporary that closes at the end of the statement, so the data is on disk when
// this returns. An existing file is overwritten.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

TEST(PresetDecode, GoodFormsAreNormalised) {
    std::string upper = kPin;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Everything here departs from the stored form at once: keys in another case, spaces around
    // the server, no scheme, a pin in capitals and a key the preset does not know.
    const auto p = decodePreset(R"({"Server":"  fw.example ","PIN":")" + upper +
                                R"(","gateway":"Matriz","lang":"en","other":1})");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, (Preset{"https://fw.example", firewall::Pin(kPin), "Matriz", "en"}));

    const auto bare = decodePreset(kGood);
    ASSERT_TRUE(bare) << bare.error().message();
    // The port is kept, and the gateway and language that were not given are empty, not errors.
    EXPECT_EQ(*bare, (Preset{"https://fw.example:8443", firewall::Pin(kPin), "", ""}));
}

// The next certificates' fingerprints, announced ahead of a renewal, travel with the preset; an
// installer's list (raw or displayed, any separator) gives the current one first.
TEST(PresetDecode, NextFingerprintsAndTheInstallersList) {
    const std::string next = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
    const auto p = decodePreset(R"({"server":"fw.example","pin":")" + kPin + R"(","next":[")" +
                                next + R"("]})");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Next, std::vector<firewall::Pin>{firewall::Pin(next)});
    // What encodePreset writes must decode to an equal preset, the next fingerprints included.
    EXPECT_EQ(decodePreset(encodePreset(*p)).value(), *p);
    // Fixes the written text to the byte: the order of the keys, two-space indents and the final
    // newline. The empty gateway and language are left out.
    EXPECT_EQ(encodePreset(*p), "{\n  \"server\": \"https://fw.example\",\n  \"pin\": \"" + kPin +
                                    "\",\n  \"next\": [\n    \"" + next + "\"\n  ]\n}\n");
    // A text instead of a list, a list holding a number, and a fingerprint that is too short. Each
    // one makes the whole preset fail; the bad part is not just dropped.
    const std::vector<std::string> bads = {R"("next":")" + next + R"(")", R"("next":[1])",
                                           R"("next":["00:11"])"};
    for (const std::string& bad : bads) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(
            decodePreset(R"({"server":"fw.example","pin":")" + kPin + R"(",)" + bad + "}"));
    }

    std::string shown;
    // Builds the displayed form, with a colon before each pair but the first: "ffeedd..." becomes
    // "ff:ee:dd...", 32 pairs and 31 colons, 95 characters.
    for (std::size_t i = 0; i < next.size(); i += 2) {
        if (i > 0) shown += ':';
        shown.append(next, i, 2);
    }
    // Mixes a raw and a displayed fingerprint, separated by a semicolon and a space. The colons
    // inside the second must not split it.
    const auto both = presetFromInstaller("fw.example", kPin + "; " + shown);
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(*both,
              (Preset{"https://fw.example", firewall::Pin(kPin), "", "", {firewall::Pin(next)}}));
    EXPECT_EQ(presetFromInstaller("fw.example", kPin)->Next.size(), 0u);

    // The refusals name the installers' option and what was given, and say what is asked for.
    const std::string form =
        "; informe os 64 dígitos hexadecimais do SHA-256 do certificado, em pares separados por "
        "dois-pontos (AB:CD:...) ou sem separação, e separe vários por vírgulas";
    struct Refusal {
        std::string server;
        std::string fingerprints;
        std::string message;  // followed by `form` for a fingerprint
    };
    // Drops "ff:", which leaves 31 whole pairs, 62 digits: well formed but one pair short.
    const std::string pairShort = shown.substr(3);
    // When one item of a list is bad, the message quotes that item alone: "abc", not the good
    // fingerprint before it. When the list holds no item at all, it quotes the whole text as
    // given, spaces included.
    const Refusal refusals[] = {
        {"fw.example", " , ", "FINGERPRINT inválida: \" , \""},
        {"fw.example", "", "FINGERPRINT inválida: \"\""},
        {"fw.example", kPin + ",abc", "FINGERPRINT inválida: \"abc\""},
        {"fw.example", pairShort, "FINGERPRINT inválida: \"" + pairShort + "\""},
        {"http://fw.example", kPin,
         "SERVER inválido: \"http://fw.example\"; use https://host ou https://host:porta"},
        {"", kPin, "SERVER inválido: \"\"; use https://host ou https://host:porta"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.server + " " + r.fingerprints);
        const auto p = presetFromInstaller(r.server, r.fingerprints);
        ASSERT_FALSE(p);
        // Only the fingerprint refusals end in the long explanation; those for the server carry
        // their own short hint.
        const bool fingerprint = r.message.starts_with("FINGERPRINT");
        EXPECT_EQ(p.error().message(), fingerprint ? r.message + form : r.message);
    }
}

TEST(PresetDecode, MalformedPresetsSayWhy) {
    // Starts with a comma so that it can follow the server member directly in the texts below.
    const std::string pin = R"(,"pin":")" + kPin + R"(")";
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // the exact message; empty: any message
    };
    // The length is checked before the digits. "00:11:22" is refused for its 8 characters, since
    // the colons count and the displayed form is not accepted here. Dropping one digit and adding
    // "g" gives 64 characters again, so that text gets as far as the digit check. A null pin is
    // reported as missing, while an empty server is reported differently from an absent one.
    const Case cases[] = {
        {"not JSON", "{\"server\":", ""},
        {"empty file", "", ""},
        {"an array", "[]", "não é um objeto JSON"},
        {"no server", R"({"pin":")" + kPin + R"("})", "falta \"server\""},
        {"server a number", R"({"server":1)" + pin + "}", "\"server\" deve ser um texto"},
        {"server over http", R"({"server":"http://fw.example")" + pin + "}", "use https://"},
        {"server empty", R"({"server":"")" + pin + "}", "informe o endereço do firewall"},
        {"no pin", R"({"server":"fw.example"})", "falta \"pin\""},
        {"pin too short", R"({"server":"fw.example","pin":")" + kPin.substr(1) + R"("})",
         "\"pin\" deve ter 64 dígitos hexadecimais (tem 63 caracteres)"},
        {"pin in display form", R"({"server":"fw.example","pin":"00:11:22"})",
         "\"pin\" deve ter 64 dígitos hexadecimais (tem 8 caracteres)"},
        {"pin not hexadecimal", R"({"server":"fw.example","pin":")" + kPin.substr(1) + R"(g"})",
         "\"pin\" deve ter só dígitos hexadecimais"},
        {"pin null", R"({"server":"fw.example","pin":null})", "falta \"pin\""},
        {"gateway a number", R"({"server":"fw.example")" + pin + R"(,"gateway":7})",
         "\"gateway\" deve ser um texto"},
        {"unknown language", R"({"server":"fw.example")" + pin + R"(,"lang":"fr"})",
         "\"lang\" deve ser \"pt\", \"en\" ou \"es\""},
    };
    for (const auto& c : cases) {
        const auto p = decodePreset(c.text);
        // error() may only be asked for when there is no value, so a preset wrongly accepted has
        // to end the test here.
        ASSERT_FALSE(p) << c.name;
        EXPECT_FALSE(p.error().message().empty()) << c.name;
        if (!c.want.empty()) {
            EXPECT_EQ(p.error().message(), c.want) << c.name;
        }
    }
}

TEST(PresetAdopt, TakenOnlyIntoSettingsWithoutAFirewall) {
    const Preset p{"https://fw.example", firewall::Pin(kPin), "Matriz", "en"};

    // A user name alone does not count as having a firewall. The preset fills in the server, pin,
    // gateway and language, and "ana" stays.
    Config fresh{"", {}, "ana", "", ""};
    EXPECT_TRUE(adoptPreset(fresh, p));
    EXPECT_EQ(fresh, (Config{"https://fw.example", firewall::Pin(kPin), "ana", "Matriz", "en"}));

    // After "forget this firewall" only the language is left, and it stays the user's.
    Config forgotten{"", {}, "", "", "es"};
    // The preset says "en" and the settings "es": the language is taken only where none is set.
    EXPECT_TRUE(
        adoptPreset(forgotten, Preset{"https://fw.example", firewall::Pin(kPin), "", "en"}));
    EXPECT_EQ(forgotten, (Config{"https://fw.example", firewall::Pin(kPin), "", "", "es"}));

    // These settings have a server but no pin. The server alone decides, so the preset must not
    // supply its pin, and nothing else may change either.
    const Config own{"https://other.example", {}, "bob", "Sala", "pt"};
    Config mine = own;
    EXPECT_FALSE(adoptPreset(mine, p));
    EXPECT_EQ(mine, own);

    // Choosing another firewall afterwards drops the preset's pin: first-use trust, as for any
    // address that has none.
    changeTrust(fresh, {TrustStep::Choose, "https://other.example"});
    EXPECT_TRUE(fresh.Pin.empty());
}

// The framework makes a new object for each test, so every test starts with its own temporary
// folder and no preset file.
class PresetFile : public ::testing::Test {
  protected:
    // The order of these three members matters: each is initialised from the one before it.
    TempDir tmp;
    std::string dir = tmp.path() + "/etc";
    std::string file = dir + "/preset.json";
    // Also called directly by a test that rebuilds the folder between its cases. The mode is set
    // explicitly so that the umask of whoever runs the tests does not decide it.
    void SetUp() override {
        std::filesystem::create_directory(dir);
#ifndef _WIN32
        ::chmod(dir.c_str(), 0755);
#endif
    }
};

TEST_F(PresetFile, MissingFileOrFolderIsNoPreset) {
    // There are two layers to check: the result itself must not be an error, and the optional
    // inside it must be empty. A missing preset is normal, not a failure.
    const auto none = readPreset(file);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none);
    const auto noFolder = readPreset(tmp.path() + "/nowhere/preset.json");
    ASSERT_TRUE(noFolder) << noFolder.error().message();
    EXPECT_FALSE(*noFolder);
}

TEST_F(PresetFile, TakeLeavesSettingsAloneUnlessItCounts) {
    // Settings that name a firewall never read the preset, not even a broken one.
    writeFile(file, "{broken");
    Config own{"https://other.example", {}, "", "", ""};
    EXPECT_TRUE(takePreset(own, file));
    EXPECT_EQ(own.Server, "https://other.example");

    // A malformed preset is taken not at all, and the warning says where and why.
    Config fresh;
    const auto bad = takePreset(fresh, file);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("a predefinição do administrador foi ignorada: "))
        << bad.error().message();
    EXPECT_EQ(fresh, Config{});
    // This is valid JSON with a good server and language; only the pin is bad. If fields were
    // copied as they were read, the server or "en" would show up in `fresh`.
    writeFile(file, R"({"server":"https://fw.example","pin":"abc","lang":"en"})");
    EXPECT_FALSE(takePreset(fresh, file));
    EXPECT_EQ(fresh, Config{});
}

#ifndef _WIN32
// Who may change the file and its folder decides whether it counts. Ownership by root can be set
// up only as root.
TEST_F(PresetFile, CountsOnlyWhenOnlyRootCanChangeIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to root and to others";
    // Any id but root's would do. It needs no account, because chown takes the bare number.
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        // Spoils one thing in an otherwise good folder and file, so the expected warning can have
        // only that cause.
        std::function<void(const std::string& dir, const std::string& file)> arrange;
        std::string want;  // empty: the preset counts; else the end of the warning
    };
    // The modes differ from the good ones by a single write bit: 0664 adds the group's to 0644,
    // 0646 adds the others', and 0775 adds the group's to the folder's 0755.
    const Case cases[] = {
        {"root's, 0644 in 0755", [](auto&, auto&) {}, ""},
        {"file of another user", [](auto&, auto& f) { (void)::chown(f.c_str(), kOther, 0); },
         "/etc/preset.json não pertence ao root"},
        {"file writable by its group", [](auto&, auto& f) { ::chmod(f.c_str(), 0664); },
         "/etc/preset.json pode ser alterado por outros usuários além do root"},
        {"file writable by others", [](auto&, auto& f) { ::chmod(f.c_str(), 0646); },
         "/etc/preset.json pode ser alterado por outros usuários além do root"},
        {"folder writable by its group", [](auto& d, auto&) { ::chmod(d.c_str(), 0775); },
         "/etc pode ser alterado por outros usuários além do root"},
        {"folder of another user", [](auto& d, auto&) { (void)::chown(d.c_str(), kOther, 0); },
         "/etc não pertence ao root"},
        {"file a link to a good one",
         [](auto& d, auto& f) {
             // The link's target is the good file itself, still root's and 0644, so only the link
             // can be the reason for the refusal.
             std::filesystem::rename(f, d + "/real.json");
             std::filesystem::create_symlink(d + "/real.json", f);
         },
         "/etc/preset.json é um link, não um arquivo comum; não foi lido"},
        {"file a folder",
         [](auto&, auto& f) {
             std::filesystem::remove(f);
             std::filesystem::create_directory(f);
         },
         "/etc/preset.json não é um arquivo comum; não foi lido"},
    };
    for (const auto& c : cases) {
        // The case before may have changed owners or modes, or put a link or a folder where the
        // file was, so everything is rebuilt. `arrange` has to come last, or the set-up would undo
        // it.
        std::filesystem::remove_all(dir);
        SetUp();
        writeFile(file, kGood);
        ::chmod(file.c_str(), 0644);
        c.arrange(dir, file);
        // Must be new for each case: settings that already name a firewall return success without
        // reading the file.
        Config cfg;
        const auto took = takePreset(cfg, file);
        if (c.want.empty()) {
            ASSERT_TRUE(took) << c.name << ": " << took.error().message();
            EXPECT_EQ(cfg, (Config{"https://fw.example:8443", firewall::Pin(kPin), "", "", ""}))
                << c.name;
            continue;
        }
        ASSERT_FALSE(took) << c.name;
        // Only the end is compared, because the path in the message begins with the temporary
        // folder, which differs from run to run.
        EXPECT_TRUE(took.error().message().ends_with(c.want))
            << c.name << ": " << took.error().message();
        EXPECT_EQ(cfg, Config{}) << c.name;
    }
}

TEST_F(PresetFile, AFolderThatIsALinkDoesNotCount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to root";
    writeFile(file, kGood);
    ::chmod(file.c_str(), 0644);
    const std::string linked = tmp.path() + "/linked";
    // The folder behind the link is the good one, so the same file read through `dir` would pass
    // this check.
    std::filesystem::create_directory_symlink(dir, linked);
    const auto p = readPreset(linked + "/preset.json");
    ASSERT_FALSE(p);
    // readPreset is called directly, so the message lacks the opening that takePreset puts before
    // it and can be compared whole.
    EXPECT_EQ(p.error().message(), "a pasta " + linked + " é um link");
}
#endif

#ifdef _WIN32
// Replaces the access list of `path` with the one `sddl` gives, nothing inherited.
void setAccessList(const std::string& path, const wchar_t* sddl) {
    // The conversion allocates the descriptor, and LocalFree has to release it. A failed assertion
    // in this helper leaves only the helper; the calling test goes on.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                                       nullptr));
    const std::wstring wpath = std::filesystem::path(path).wstring();
    // The PROTECTED flag keeps the folder's inheritable entries out, so the list given is the
    // whole list.
    const BOOL ok = ::SetFileSecurityW(
        wpath.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
    ::LocalFree(sd);
    ASSERT_TRUE(ok) << path << ": " << ::GetLastError();
}

// A file of the user who runs the program counts; one that the access list of the file, or of
// its folder, lets everyone change does not.
TEST_F(PresetFile, CountsOnlyWhenOnlyAdministratorsCanChangeIt) {
    // The file keeps the access list it got on creation, which is the good case; the refusals
    // below change only that.
    writeFile(file, kGood);
    Config cfg;
    const auto took = takePreset(cfg, file);
    ASSERT_TRUE(took) << took.error().message();
    EXPECT_EQ(cfg.Server, "https://fw.example:8443");

    // A protected list that gives full access to the system account (SY) and to everyone (WD),
    // with entries that files and folders created inside inherit. Everyone's identifier is
    // S-1-1-0, which is what the messages are expected to name.
    const std::wstring everyone = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)";
    setAccessList(file, everyone.c_str());
    Config byFile;
    auto refused = takePreset(byFile, file);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().ends_with("preset.json pode ser alterado por S-1-1-0"))
        << refused.error().message();
    EXPECT_EQ(byFile, Config{});

    // A second folder, because the file in the first one is now open to everyone and would be
    // refused for its own list.
    const std::string other = tmp.path() + "/open";
    std::filesystem::create_directory(other);
    writeFile(other + "/preset.json", kGood);
    // Set after the file was written: SetFileSecurityW does not pass inheritable entries on to
    // files already there. The file itself stays good and the refusal must come from the folder,
    // as the checks for "a pasta " and "open" confirm.
    setAccessList(other, everyone.c_str());
    Config byFolder;
    refused = takePreset(byFolder, other + "/preset.json");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("a pasta "), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(refused.error().message().ends_with("open pode ser alterado por S-1-1-0"))
        << refused.error().message();
    EXPECT_EQ(byFolder, Config{});
}
#endif

}  // namespace
}  // namespace tarn::settings
