#pragma once
// The administrator's policy: what it may set, how it is read, and how it stands over the
// user's settings and the preset. A policy wins over the user's settings, which win over the
// preset.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/pin.h"
#include "platform/policy.h"
#include "settings/config.h"
#include "settings/preset.h"

namespace tarn::settings {

// The values a policy may hold, by their names in the policy store. The administrative
// templates (packaging/policies) write exactly these, and nothing else.
enum class PolicyKind { Text, Texts, Number };
struct PolicyName {
    std::string_view name;
    PolicyKind kind;
};
inline constexpr PolicyName kPolicyNames[] = {
    {"Server", PolicyKind::Text},               // the firewall's address
    {"Fingerprints", PolicyKind::Texts},        // its certificate's fingerprints, current and next
    {"AllowServerChange", PolicyKind::Number},  // 1: the user may choose another firewall
    {"StartAtSignIn", PolicyKind::Number},      // 1: forced on, 0: forced off
    {"Language", PolicyKind::Text},             // "pt", "en" or "es"
};

struct Policy {
    std::string Server;                 // normalised; empty when the policy names none
    std::vector<firewall::Pin> Pins;    // fingerprints the firewall's certificate may have
    bool ServerFixed = false;           // Server is set and the user may not choose another
    std::optional<bool> StartAtSignIn;  // forced on or off; nothing: the user's choice
    std::string Lang;                   // the language every page and menu takes; empty: none
    std::vector<std::string> Found;     // "where: value" for each value that counts
    std::vector<std::string> Ignored;   // each value that does not count, with why

    bool any() const { return !Found.empty(); }
};

using PolicyLookup = std::function<std::optional<platform::PolicyValue>(std::string_view)>;

// The policy from what `lookup` finds under each name of kPolicyNames. A value of the wrong
// kind or form does not count, and Ignored says so.
Policy decodePolicy(const PolicyLookup& lookup);

// The policy this system holds for the program (platform::readPolicyValue).
Policy readPolicy();

// Settings as the policy has them: its language; its firewall, in place of the user's when the
// user may not choose another, or where the user named none when they may; and, for that
// firewall, its first fingerprint as the pin when none is saved. Run before the preset is taken,
// which then only fills what neither named.
void applyPolicy(Config& cfg, const Policy& p);

// The fingerprints that an administrator lists for a firewall, the current certificate's and
// those announced ahead of a renewal: the policy's, for its firewall (or for the preset's when
// the policy names fingerprints only), else the preset's pin and next ones.
struct Listed {
    std::string server;
    std::vector<firewall::Pin> pins;
    std::string source;  // "policy" or "preset"; empty when nothing is listed
};
Listed listedTrust(const Policy& p, const std::optional<Preset>& preset);

// Which listed fingerprint admits the certificate `presented` of `server`: its place in the
// list, from 1; 0 when none does or the list is not for `server`.
std::size_t listedMatch(const Listed& l, const std::string& server, const firewall::Pin& presented);

// A certificate renewed as the administrator announced: when the settings' firewall presents
// `presented`, which the saved pin does not admit but a listed fingerprint does, that becomes
// the pin, without a question. The place of the listed fingerprint that matched, from 1; 0 when
// nothing changed.
std::size_t renewPin(Config& cfg, const Listed& l, const firewall::Pin& presented);

}  // namespace tarn::settings
