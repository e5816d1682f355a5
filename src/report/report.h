#pragma once
// The diagnostics report for the help desk: plain UTF-8 text with stable English keys, gathered
// from what the program knows (its version, the system, OpenVPN, the settings, the proxy, the
// tunnel) and a live check of the firewall, with every secret removed.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/redact.h"
#include "firewall/proxy.h"
#include "firewall/trust.h"
#include "platform/helper.h"
#include "settings/config.h"
#include "settings/policy.h"
#include "settings/preset.h"
#include "tunnel/history.h"

namespace tarn::report {

// The OpenVPN that a connection would start.
struct OpenVPNInfo {
    std::string path;     // empty when none was found
    std::string error;    // why none was found, or why its version could not be read
    std::string version;  // the first line of its --version output
    // Windows: OpenVPN's interactive service, and whether it serves this user.
    std::optional<platform::HelperState> helper;
    bool helperServes = false;
};

struct PresetInfo {
    std::string path;
    std::optional<settings::Preset> preset;  // nothing when there is none or it does not count
    std::string error;                       // why it does not count
};

// The live check of the configured firewall.
struct FirewallCheck {
    std::string server;
    firewall::ProbeSteps steps;
    std::string error;          // empty when the handshake completed
    firewall::Pin fingerprint;  // of the certificate presented
    bool trusted = false;
    std::chrono::milliseconds took{0};
};

struct Inputs {
    std::chrono::system_clock::time_point at;
    std::string source;  // "console" or "browser interface"
    std::string system;
    OpenVPNInfo openvpn;
    std::string settingsFile;
    std::string settingsError;
    settings::Config cfg;
    PresetInfo preset;
    settings::Policy policy;
    // The fingerprints that the policy or the preset lists for the firewall, from both above.
    settings::Listed listed;
    std::optional<firewall::ProxyChoice> proxy;
    std::string noProxy;
    // Nothing when no tunnel runs in this process.
    std::optional<tunnel::Diagnostics> tunnel;
    // Nothing when no firewall is configured or the check was not asked for.
    std::optional<FirewallCheck> check;
    // The values the caller holds that must not appear (passwords, codes, tokens).
    Secrets secrets;
};

// The longest report: what the sections hold is cut to fit well below it.
inline constexpr std::size_t kMaxReport = 1024 * 1024;

// The report's text. Every value from outside is made terminal-safe and cut to a bounded length,
// everything recognisable as a secret is removed, and then every form of every known secret.
std::string render(const Inputs& in);

// Everything but the tunnel and the check, from this machine and the settings as they are now.
Inputs gather(const settings::Config& cfg, std::string source);

// Looks up, connects to and shakes hands with the firewall, directly, within the probe's time-out;
// every outcome is a result, never an error.
FirewallCheck checkFirewall(const std::string& server);

// "tarnwick-diagnostics-YYYY-MM-DD.txt" for the local date of `at`.
std::string fileName(std::chrono::system_clock::time_point at);

}  // namespace tarn::report
