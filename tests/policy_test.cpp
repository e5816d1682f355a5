// The administrator's policy: how its values are read, which fingerprints it lists and how a
// renewal announced ahead replaces the saved pin, and the administrative templates that write it.

#include "settings/policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace tarn::settings {
namespace {

// The letters are themselves hexadecimal digits, so 64 of one make a well-formed SHA-256
// fingerprint, and the three can't be mistaken for one another.
const std::string kOld(64, 'a');
const std::string kNew(64, 'b');
const std::string kOther(64, 'c');

// A policy value holds a list of texts, a possible number and the place it came from. One string
// is therefore a list of one, with the number unset, which is how a reader tells a text from a
// number.
platform::PolicyValue text(std::string t) {
    return {{std::move(t)}, std::nullopt, "HKLM"};
}
platform::PolicyValue texts(std::vector<std::string> t) {
    return {std::move(t), std::nullopt, "HKLM"};
}
// The list of texts stays empty here. The "HKLM" in these helpers is what the expected lines in
// Ignored begin with.
platform::PolicyValue number(std::uint32_t n) {
    return {{}, n, "HKLM"};
}

// Stands in for the registry: a name that is not in the map is answered with nullopt, as a value
// nobody set.
Policy decode(const std::map<std::string, platform::PolicyValue>& values) {
    return decodePolicy([&](std::string_view name) -> std::optional<platform::PolicyValue> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    });
}

TEST(PolicyDecode, ValuesAndWhatDoesNotCount) {
    // The second fingerprint starts with the capital pair "BB" and a colon, then 62 small letters.
    // It must still come out equal to kNew, so neither case nor separators count.
    const Policy p = decode({{"Server", text("fw.example")},
                             {"Fingerprints", texts({kOld, "BB:" + kNew.substr(2)})},
                             {"StartAtSignIn", number(0)},
                             {"Language", text("es")}});
    EXPECT_EQ(p.Server, "https://fw.example");
    EXPECT_EQ(p.Pins, (std::vector<firewall::Pin>{firewall::Pin(kOld), firewall::Pin(kNew)}));
    EXPECT_TRUE(p.ServerFixed) << "a firewall the policy names is fixed unless it allows a change";
    // A 0 is a decision, not an absence: the optional holds false, while a value never set leaves
    // it empty.
    EXPECT_EQ(p.StartAtSignIn, std::optional<bool>(false));
    EXPECT_EQ(p.Lang, "es");
    EXPECT_TRUE(p.Ignored.empty());
    // Found gets one entry for each value accepted, here the four given above.
    EXPECT_EQ(p.Found.size(), 4u);
    EXPECT_FALSE(
        decode({{"Server", text("fw.example")}, {"AllowServerChange", number(1)}}).ServerFixed);
    EXPECT_FALSE(decode({}).any());

    struct Case {
        std::string name;
        platform::PolicyValue value;
        std::string want;  // the line in Ignored
    };
    // Only one value is set in each case, so the single line in Ignored must be about it. "abc"
    // has the right type but is no fingerprint; its empty `want` leaves the wording open and only
    // the count is checked.
    const Case cases[] = {
        {"Server", text("http://fw.example"), "HKLM: use https://"},
        {"Server", number(1), "HKLM: Server deve ser um texto"},
        {"Fingerprints", texts({"abc"}), ""},
        {"Fingerprints", number(3), "HKLM: Fingerprints deve ser uma lista de textos"},
        {"AllowServerChange", number(2), "HKLM: AllowServerChange deve ser o número 0 ou 1"},
        {"StartAtSignIn", text("1"), "HKLM: StartAtSignIn deve ser o número 0 ou 1"},
        {"Language", text("fr"), "HKLM: Language deve ser \"pt\", \"en\" ou \"es\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Policy bad = decode({{c.name, c.value}});
        // This must stop the test on failure, because front() on an empty list below is undefined.
        ASSERT_EQ(bad.Ignored.size(), 1u);
        if (!c.want.empty()) {
            EXPECT_EQ(bad.Ignored.front(), c.want);
        }
        // A refused value leaves no trace: it is not counted as found and no field changes.
        // ServerFixed stays false as well, since no valid server was named.
        EXPECT_TRUE(bad.Found.empty());
        EXPECT_TRUE(bad.Server.empty() && bad.Pins.empty() && bad.Lang.empty() &&
                    !bad.StartAtSignIn && !bad.ServerFixed);
    }
}

TEST(PolicyListed, ThePolicysListElseThePresets) {
    const Preset preset{"https://fw.example", firewall::Pin(kOld), "", "", {firewall::Pin(kNew)}};
    // Fingerprints without a server have no firewall of their own. They apply to the preset's
    // firewall when there is one, and otherwise to none.
    Policy pins = decode({{"Fingerprints", texts({kOther})}});
    Policy both = decode({{"Server", text("vpn.example")}, {"Fingerprints", texts({kOther})}});
    struct Case {
        const char* name;
        Policy policy;
        std::optional<Preset> preset;
        Listed want;
    };
    // The order of the pins matters: the preset's current pin comes first, then its next ones. The
    // policy's fingerprints replace the preset's instead of joining them, so the third case
    // expects kOther alone. With no firewall known, even the source stays empty.
    const Case cases[] = {
        {"nothing", {}, std::nullopt, {}},
        {"the preset's pin and next",
         {},
         preset,
         {"https://fw.example", {firewall::Pin(kOld), firewall::Pin(kNew)}, "preset"}},
        {"the policy's fingerprints for the preset's firewall",
         pins,
         preset,
         {"https://fw.example", {firewall::Pin(kOther)}, "policy"}},
        {"the policy's own firewall",
         both,
         preset,
         {"https://vpn.example", {firewall::Pin(kOther)}, "policy"}},
        {"fingerprints for no firewall", pins, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Listed got = listedTrust(c.policy, c.preset);
        EXPECT_EQ(got.server, c.want.server);
        EXPECT_EQ(got.pins, c.want.pins);
        EXPECT_EQ(got.source, c.want.source);
    }
}

// The firewall's certificate renewed: the saved pin is replaced silently only when the new
// certificate is one the administrator listed for that firewall.
TEST(PolicyRenewal, OnlyAListedCertificateReplacesThePin) {
    const Listed listed{"https://fw.example", {firewall::Pin(kOld), firewall::Pin(kNew)}, "policy"};
    struct Case {
        const char* name;
        std::string server, saved, presented;
        // The place in the list that the pin was renewed to, counted from 1; 0 means that nothing
        // was replaced. With the list {kOld, kNew}, moving to kNew gives 2.
        std::size_t wantAt;
        std::string wantPin;
    };
    // In the second case the saved pin is in no list, yet it is replaced, because only the
    // presented certificate has to be listed. In the last, kNew is listed, but for fw.example, so
    // the pin saved for another address stays.
    const Case cases[] = {
        {"renewed to the next listed", "https://fw.example", kOld, kNew, 2, kNew},
        {"a saved pin the list lacks, the current listed", "https://fw.example", kOther, kOld, 1,
         kOld},
        {"unchanged", "https://fw.example", kOld, kOld, 0, kOld},
        {"renewed to one not listed", "https://fw.example", kOld, kOther, 0, kOld},
        {"another firewall", "https://other.example", kOld, kNew, 0, kOld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because renewPin changes the settings in place.
        Config cfg{c.server, firewall::Pin(c.saved), "ana", "Lab", ""};
        EXPECT_EQ(renewPin(cfg, listed, firewall::Pin(c.presented)), c.wantAt);
        EXPECT_EQ(cfg.Pin, firewall::Pin(c.wantPin));
        EXPECT_EQ(cfg.Server, c.server);
        EXPECT_EQ(cfg.User, "ana") << "a renewal keeps what was kept for the firewall";
    }
}

// A file that cannot be opened gives an empty string, which the callers assert against.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The templates cannot drift from the program: every value they write is one it reads, under
// the key it reads, and every value it reads has a template; each language names every string.
TEST(PolicyTemplates, WriteExactlyWhatTheProgramReads) {
    const std::string dir = std::string(TARN_SOURCE_DIR) + "/packaging/policies";
    const std::string admx = readText(dir + "/tarnwick-vpn.admx");
    ASSERT_FALSE(admx.empty());
    // A set, because the templates may name the same value more than once.
    std::set<std::string> written;
    // The pattern contains a parenthesis followed by a quote, which would end a plain raw string;
    // the `re` delimiter prevents that.
    const std::regex value(R"re(valueName="([^"]+)")re");
    for (auto it = std::sregex_iterator(admx.begin(), admx.end(), value);
         it != std::sregex_iterator(); ++it) {
        written.insert((*it)[1]);
    }
    std::set<std::string> read;
    for (const auto& n : kPolicyNames) read.insert(std::string(n.name));
    // Equality checks both directions: a value only the templates write fails, and so does one
    // only the program reads.
    EXPECT_EQ(written, read);
    const std::regex key(R"re(key="([^"]+)")re");
    for (auto it = std::sregex_iterator(admx.begin(), admx.end(), key);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1], "Software\\Policies\\Tarnwick VPN");
    }

    std::set<std::string> ids;
    // Matches references such as $(string.Name) and keeps just the Name, which the language files
    // must define.
    const std::regex ref(R"re(\$\(string\.([A-Za-z0-9_]+)\))re");
    for (auto it = std::sregex_iterator(admx.begin(), admx.end(), ref);
         it != std::sregex_iterator(); ++it) {
        ids.insert((*it)[1]);
    }
    std::set<std::string> presentations;
    const std::regex shown(R"re(\$\(presentation\.([A-Za-z0-9_]+)\))re");
    for (auto it = std::sregex_iterator(admx.begin(), admx.end(), shown);
         it != std::sregex_iterator(); ++it) {
        presentations.insert((*it)[1]);
    }
    for (const char* lang : {"en-US", "pt-BR", "es-ES"}) {
        SCOPED_TRACE(lang);
        const std::string adml = readText(dir + "/" + lang + "/tarnwick-vpn.adml");
        ASSERT_FALSE(adml.empty());
        // This is a plain text search, so the id must be the element's only attribute, written
        // exactly in this form; another attribute or extra space would count as missing.
        for (const auto& id : ids) {
            EXPECT_NE(adml.find("<string id=\"" + id + "\">"), std::string::npos) << id;
        }
        for (const auto& id : presentations) {
            EXPECT_NE(adml.find("<presentation id=\"" + id + "\">"), std::string::npos) << id;
        }
    }
}

}  // namespace
}  // namespace tarn::settings
