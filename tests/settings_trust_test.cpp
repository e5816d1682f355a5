/*
 * Checks which certificate pin stays with which firewall address when the settings change. Tables
 * of cases drive changeTrust, which edits a Config in place and reports whether it took the step,
 * and the two questions pinnedFor and pinChanged. Address, pin and the remaining fields are
 * checked together, so a step that leaves an old pin beside a new address fails, and so does one
 * that wipes a field it should keep.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings/trust.h"

namespace tarn::settings {
namespace {

using firewall::Pin;

// kRaw and kUpper spell the same 64 hex digits and differ only in letter case, so a row that mixes
// them shows that case plays no part in comparing pins. kOther has the same length and matches
// neither.
const std::string kRaw = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kUpper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kOther(64, 'a');
const std::string kFw = "https://fw.example:8443";

TEST(ChangeTrust, ChoosingAnAddressKeepsThePinOnlyForTheSameAddress) {
    struct Case {
        const char* name;
        const char* server;
        const char* wantPin;
    };
    // Addresses are compared as plain text: "FW.example" loses the pin of "fw.example", although
    // host names ignore case.
    const Case cases[] = {
        {"same address", "https://fw.example:8443", "ab:cd"},
        {"other host", "https://other.example:8443", ""},
        {"other port", "https://fw.example:9443", ""},
        {"letter case differs", "https://FW.example:8443", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A pin is held in lower case, whatever case it was written in.
        Config cfg{
            .Server = "https://fw.example:8443", .Pin = firewall::Pin("AB:CD"), .User = "ana"};
        // Choosing the address already in use still counts as taken, so the result does not tell
        // whether the pin was dropped.
        EXPECT_TRUE(changeTrust(cfg, {TrustStep::Choose, c.server}));
        EXPECT_EQ(cfg.Server, c.server);
        EXPECT_EQ(cfg.Pin.text(), c.wantPin);
        EXPECT_EQ(cfg.User, "ana");
    }
}

// Every way a pin comes to belong to a firewall, or stops belonging to it. The user, gateway and
// language stay unless the firewall is forgotten.
TEST(ChangeTrust, EachStepLeavesAPinThatBelongsToTheServer) {
    const Config pinned{kFw, firewall::Pin(kRaw), "ana", "Matriz", "en"};
    const Config empty{"", {}, "ana", "", "es"};
    struct Case {
        const char* name;
        Config before;
        TrustChange change;
        Config want;
        // False only for the preset on settings that already name a firewall.
        bool taken = true;
    };
    const Case cases[] = {
        {"first use pins the confirmed certificate, in lower case",
         {kFw, {}, "ana", "", ""},
         {TrustStep::Confirm, kFw, Pin(kUpper)},
         {kFw, firewall::Pin(kRaw), "ana", "", ""}},
        {"a changed certificate confirmed replaces the old pin",
         pinned,
         {TrustStep::Confirm, kFw, Pin(kOther)},
         {kFw, firewall::Pin(kOther), "ana", "Matriz", "en"}},
        {"confirmed for another address",
         pinned,
         {TrustStep::Confirm, "https://other.example", Pin(kOther)},
         {"https://other.example", firewall::Pin(kOther), "ana", "Matriz", "en"}},
        {"the preset fills settings that name no firewall",
         empty,
         {TrustStep::Preset, kFw, Pin(kRaw)},
         {kFw, firewall::Pin(kRaw), "ana", "", "es"}},
        {"the preset leaves a named firewall alone",
         {"https://other.example", {}, "bob", "", ""},
         {TrustStep::Preset, kFw, Pin(kRaw)},
         {"https://other.example", {}, "bob", "", ""},
         false},
        {"forget keeps only the language",
         pinned,
         {.step = TrustStep::Forget},
         {"", {}, "", "", "en"}},
        {"an admitted certificate keeps the pin that matches it in any case",
         pinned,
         {TrustStep::Accept, kFw, Pin(kUpper)},
         pinned},
        {"an admitted certificate drops a pin that does not match it",
         pinned,
         {TrustStep::Accept, kFw, Pin(kOther)},
         {kFw, {}, "ana", "Matriz", "en"}},
        {"an admitted certificate of another address drops the pin",
         pinned,
         {TrustStep::Accept, "https://other.example", Pin(kRaw)},
         {"https://other.example", {}, "ana", "Matriz", "en"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // changeTrust works in place and the table is const, so each row runs on a copy.
        Config cfg = c.before;
        EXPECT_EQ(changeTrust(cfg, c.change), c.taken);
        // Comparing the whole Config also covers the refused preset: its wanted value equals the
        // starting one, so a refusal must leave nothing half changed.
        EXPECT_EQ(cfg, c.want);
    }
}

TEST(ChangeTrust, PinnedAndChangedCompareThePinWithThePresentedCertificate) {
    const Config pinned{kFw, firewall::Pin(kUpper), "", "", ""};
    const Config unpinned{kFw, {}, "", "", ""};
    struct Case {
        const char* name;
        const Config* cfg;
        std::string server;
        std::string presented;
        bool pinnedFor, changed;
    };
    // The two answers are not opposites. With no pin, or with the pin of another address, both are
    // false: there is nothing to compare the certificate with.
    const Case cases[] = {
        {"same certificate, other case", &pinned, kFw, kRaw, true, false},
        {"another certificate", &pinned, kFw, kOther, false, true},
        {"another address", &pinned, "https://fw.example", kRaw, false, false},
        {"no pin", &unpinned, kFw, kRaw, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pinnedFor(*c.cfg, c.server, Pin(c.presented)), c.pinnedFor);
        EXPECT_EQ(pinChanged(*c.cfg, c.server, Pin(c.presented)), c.changed);
    }
}

}  // namespace
}  // namespace tarn::settings
