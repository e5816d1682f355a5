#include <thread>

#include "base/latch.h"
#include "firewall/address.h"
#include "platform/platform.h"
#include "report/report.h"
#include "settings/preset.h"
#include "tunnel/process.h"

namespace tarn::report {

namespace {

// OpenVPN answers --version at once; a program that does not is ended after this long.
constexpr auto kVersionTimeout = std::chrono::seconds(5);
// Its first line is all the report shows; the rest is read and dropped.
constexpr std::size_t kMaxVersionOutput = 16 * 1024;

// The first line of `path --version`.
Result<std::string> versionLine(const std::string& path) {
    auto child = platform::startHidden(path, {"--version"});
    if (!child) return err(child.error());
    Latch finished;
    // The watchdog ends a program that hangs, which ends the read below.
    std::thread watchdog([&] {
        if (!finished.waitFor(kVersionTimeout)) platform::killChild(**child);
    });
    std::string out;
    char buf[4096];
    while (true) {
        auto n = platform::readChildOutput(**child, buf, sizeof buf);
        if (!n || *n == 0) break;
        if (out.size() < kMaxVersionOutput) out.append(buf, *n);
    }
    (void)platform::waitChild(**child);
    finished.set();
    watchdog.join();
    const std::size_t eol = out.find_first_of("\r\n");
    return out.substr(0, eol);
}

}  // namespace

Inputs gather(const settings::Config& cfg, std::string source) {
    Inputs in;
    in.at = std::chrono::system_clock::now();
    in.source = std::move(source);
    in.system = platform::systemDescription();

    if (auto exe = tunnel::findOpenVPN()) {
        in.openvpn.path = *exe;
        if (auto v = versionLine(*exe)) {
            in.openvpn.version = *v;
        } else {
            in.openvpn.error = v.error().message();
        }
    } else {
        in.openvpn.error = exe.error().message();
    }
#if defined(_WIN32)
    // Only Windows has OpenVPN's interactive service; elsewhere the tunnel runs OpenVPN itself.
    in.openvpn.helper = platform::helperState();
    in.openvpn.helperServes = platform::findHelper().has_value();
#endif

    in.settingsFile = settings::joinPath(settings::configDir(), "config.json");
    if (auto r = settings::readConfig(); !r) in.settingsError = r.error().message();
    in.cfg = cfg;

    in.preset.path = platform::presetFile();
    if (auto p = settings::readPreset(in.preset.path)) {
        in.preset.preset = *p;
    } else {
        in.preset.error = p.error().message();
    }
    in.policy = settings::readPolicy();
    in.listed = settings::listedTrust(in.policy, in.preset.preset);

    in.proxy = firewall::proxyFor(firewall::hostOf(cfg.Server), firewall::portOf(cfg.Server));
    in.noProxy = firewall::noProxyList();
    return in;
}

FirewallCheck checkFirewall(const std::string& server) {
    FirewallCheck c;
    c.server = server;
    const auto started = std::chrono::steady_clock::now();
    auto probe = firewall::Probe(server, &c.steps);
    c.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (!probe) {
        c.error = probe.error().message();
        return c;
    }
    c.fingerprint = probe->Fingerprint;
    c.trusted = probe->Trusted;
    return c;
}

}  // namespace tarn::report
