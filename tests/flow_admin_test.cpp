// The settings both front ends start with under the administrator's word (policy over the user's
// settings over the preset), and a certificate renewal announced ahead taken against a real TLS
// firewall.

#include <gtest/gtest.h>

#include "firewall_helpers.h"
#include "flow/admin.h"

namespace tarn::flow {
namespace {

using settings::Config;
using settings::Policy;
using settings::Preset;

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

Policy policy(std::string server, std::vector<std::string> pins, bool fixed,
              std::string lang = {}) {
    Policy p;
    p.Server = std::move(server);
    for (auto& pin : pins) p.Pins.emplace_back(pin);
    p.ServerFixed = fixed && !p.Server.empty();
    p.Lang = std::move(lang);
    if (!p.Server.empty() || !p.Pins.empty() || !p.Lang.empty()) p.Found = {"HKLM: …"};
    return p;
}

TEST(FlowAdmin, PolicyOverUserOverPreset) {
    const Preset preset{
        "https://preset.example", firewall::Pin(kA), "Matriz", "en", {firewall::Pin(kB)}};
    const Config mine{"https://mine.example", firewall::Pin(kC), "ana", "Lab", "pt"};
    struct Case {
        const char* name;
        Config user;
        Policy policy;
        std::optional<Preset> preset;
        std::string wantServer, wantPin, wantLang;
    };
    const Case cases[] = {
        {"the preset fills empty settings", {}, {}, preset, "https://preset.example", kA, "en"},
        {"the user's firewall over the preset", mine, {}, preset, "https://mine.example", kC, "pt"},
        {"a fixed firewall over the user's", mine, policy("https://fw.example", {kB, kA}, true),
         preset, "https://fw.example", kB, "pt"},
        {"a fixed firewall keeps the user's pin for it",
         {"https://fw.example", firewall::Pin(kC), "ana", "", ""},
         policy("https://fw.example", {kA}, true),
         std::nullopt,
         "https://fw.example",
         kC,
         ""},
        {"a firewall the user may change: theirs stays", mine,
         policy("https://fw.example", {kA}, false), preset, "https://mine.example", kC, "pt"},
        {"a firewall the user may change, over the preset",
         {},
         policy("https://fw.example", {kA}, false),
         preset,
         "https://fw.example",
         kA,
         ""},
        {"the policy's language over the user's", mine, policy("", {}, false, "es"), std::nullopt,
         "https://mine.example", kC, "es"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = settle(c.user, c.policy, c.preset);
        EXPECT_EQ(l.cfg.Server, c.wantServer);
        EXPECT_EQ(l.cfg.Pin, firewall::Pin(c.wantPin));
        EXPECT_EQ(l.cfg.Lang, c.wantLang);
        EXPECT_TRUE(l.warnings.empty()) << l.warnings.front();
    }

    // A damaged preset matters only to settings that need it.
    const auto damaged = Result<std::optional<Preset>>(err("preset.json: não é um objeto JSON"));
    EXPECT_TRUE(settle(mine, {}, damaged).warnings.empty());
    const Loaded fresh = settle(Config{}, {}, damaged);
    ASSERT_EQ(fresh.warnings.size(), 1u);
    EXPECT_EQ(fresh.warnings.front(),
              "a predefinição do administrador foi ignorada: preset.json: não é um objeto JSON");
}

// The firewall now presents its new certificate: a saved pin of the old one moves to it when
// the new one is listed, and stays when it is not (the login then refuses the certificate).
TEST(FlowAdmin, RenewalAnnouncedAheadIsTakenFromTheFirewall) {
    const auto fw = test::startFirewall({}, test::selfSignedCert());
    const std::string server = "https://127.0.0.1:" + std::to_string(fw->port());
    const firewall::Pin presented(fw->fingerprint());
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        Config cfg{server, firewall::Pin(kA), "ana", "Lab", ""};
        settings::Listed l{server, {firewall::Pin(kA)}, "preset"};
        if (listed) l.pins.push_back(presented);
        const auto renewed = renewListedPin(cfg, l);
        ASSERT_TRUE(renewed) << renewed.error().message();
        EXPECT_EQ(*renewed, listed ? 2u : 0u);
        EXPECT_EQ(cfg.Pin, listed ? presented : firewall::Pin(kA));
    }
    // Nothing listed for the firewall, or no pin saved: no look at it at all.
    Config none{"https://127.0.0.1:1", firewall::Pin(kA), "", "", ""};
    EXPECT_EQ(renewListedPin(none, {}).value_or(99), 0u);
}

}  // namespace
}  // namespace tarn::flow
