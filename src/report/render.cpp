#include <algorithm>
#include <cstdio>
#include <string_view>

#include "base/quote.h"
#include "base/version.h"
#include "firewall/address.h"
#include "firewall/pin.h"
#include "report/report.h"
#include "tunnel/status.h"

namespace tarn::report {

namespace {

// A value, a log line or a profile line longer than this is cut: the report of the fullest log
// and profile stays well under kMaxReport (400 log lines, 48 state changes and the profile's
// budget below).
constexpr std::size_t kMaxValue = 1024;
constexpr std::size_t kMaxProfile = 128 * 1024;
// What of a log line is looked at, once the known secrets are gone from all of it: far more than
// is shown, so that what removing a block or a secret's value takes away cannot bring a part
// beyond it into view.
constexpr std::size_t kMaxScan = 16 * 1024;

std::string buildText() {
    std::string b;
#if defined(__clang__)
    b = "clang " __clang_version__;
#elif defined(__GNUC__)
    b = "g++ " __VERSION__;
#endif
#if defined(_WIN32)
    b += ", Windows";
#elif defined(__linux__)
    b += ", Linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    b += " x86-64";
#elif defined(__aarch64__)
    b += " ARM64";
#endif
#if defined(NDEBUG)
    b += ", optimised";
#else
    b += ", debug";
#endif
    return b;
}

// Steps back from `at` to the start of a UTF-8 sequence; a sequence is at most four bytes, so
// bytes that only look like its middle are not followed further.
std::size_t charStart(std::string_view s, std::size_t at) {
    for (int i = 0;
         i < 3 && at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
         ++i) {
        --at;
    }
    return at;
}

// Terminal-safe, so that no value can forge a line or a key, and cut to its budget without
// splitting an escape or a UTF-8 sequence.
std::string safe(std::string_view v, std::size_t max = kMaxValue) {
    // Escaping never shortens, so no more of the input than the budget can be shown; the input
    // is cut first so that a long value costs no more than a short one.
    const std::size_t take = charStart(v, std::min(v.size(), max));
    std::string s = terminalSafe(v.substr(0, take));
    std::size_t cut = s.size();
    if (s.size() > max) {
        cut = charStart(s, max);
        const std::size_t esc = s.rfind('\\', cut);
        if (esc != std::string::npos && cut - esc < 6) cut = esc;
    }
    if (take == v.size() && cut == s.size()) return s;
    const std::size_t more = (v.size() - take) + (s.size() - cut);
    s.resize(cut);
    return s + " [" + std::to_string(more) + " more bytes cut]";
}

class Writer {
  public:
    explicit Writer(const Secrets& secrets) : secrets_(secrets) {}

    void section(std::string_view name) {
        out_ += "\n[";
        out_ += name;
        out_ += "]\n";
    }
    // Text from outside without its secrets: the known ones first, whole, then those known by
    // their form; both before anything is cut, so that no part of a secret is left behind.
    std::string clean(std::string_view v) const { return redactForms(secrets_.scrub(v)); }
    void field(std::string_view key, std::string_view value) {
        out_ += key;
        out_ += ": ";
        out_ += safe(clean(value));
        out_ += '\n';
    }
    void line(std::string_view text) {
        out_ += text;
        out_ += '\n';
    }
    // A line of a source shown as it came (the log, the profile), already clean; set in by two
    // blanks, so that it can never pass for a key or a section.
    void quoted(std::string_view text) {
        out_ += "  ";
        out_ += safe(text);
        out_ += '\n';
    }
    const Secrets& secrets() const { return secrets_; }
    std::string& text() { return out_; }

  private:
    const Secrets& secrets_;
    std::string out_;
};

std::string yesNo(bool b) {
    return b ? "yes" : "no";
}

std::string ms(long long v) {
    return std::to_string(v) + " ms";
}

std::string helperText(platform::HelperState h) {
    switch (h) {
        case platform::HelperState::Missing:
            return "not installed";
        case platform::HelperState::Stopped:
            return "stopped";
        case platform::HelperState::Running:
            return "running";
    }
    return "unknown";
}

void writeOpenVPN(Writer& w, const OpenVPNInfo& o) {
    w.section("openvpn");
    w.field("openvpn.path", o.path);
    w.field("openvpn.version", o.version);
    if (!o.error.empty()) w.field("openvpn.error", o.error);
    if (o.helper) {
        w.field("openvpn.interactive_service", helperText(*o.helper));
        w.field("openvpn.interactive_service_serves_user", yesNo(o.helperServes));
    }
}

void writeSettings(Writer& w, const Inputs& in) {
    w.section("settings");
    w.field("settings.file", in.settingsFile);
    if (!in.settingsError.empty()) w.field("settings.error", in.settingsError);
    w.field("settings.firewall", in.cfg.Server);
    w.field("settings.pin", in.cfg.Pin.empty() ? "" : firewall::FormatFP(in.cfg.Pin.text()));
    w.field("settings.user", in.cfg.User);
    w.field("settings.gateway", in.cfg.Gateway);
    w.field("settings.language", in.cfg.Lang);

    const PresetInfo& p = in.preset;
    w.field("preset.file", p.path);
    if (!p.error.empty()) {
        w.field("preset.status", "not taken: it does not count");
        w.field("preset.error", p.error);
    } else if (!p.preset) {
        w.field("preset.status", "none");
    } else {
        w.field("preset.status", "valid");
        w.field("preset.firewall", p.preset->Server);
        w.field("preset.pin", firewall::FormatFP(p.preset->Pin.text()));
        for (const auto& next : p.preset->Next) {
            w.field("preset.next_pin", firewall::FormatFP(next.text()));
        }
        w.field("preset.gateway", p.preset->Gateway);
        w.field("preset.language", p.preset->Lang);
        // The settings name the preset's firewall and certificate: they came from it.
        const bool taken = in.cfg.Server == p.preset->Server && in.cfg.Pin.matches(p.preset->Pin);
        w.field("preset.taken", yesNo(taken));
    }

    w.field("policy.status", in.policy.any() ? "set" : "none");
    for (const auto& found : in.policy.Found) w.field("policy.value", found);
    for (const auto& ignored : in.policy.Ignored) w.field("policy.ignored", ignored);
    if (in.policy.ServerFixed) w.field("policy.firewall_fixed", "yes");
}

void writeProxy(Writer& w, const Inputs& in) {
    w.section("proxy");
    if (in.proxy) {
        const firewall::ProxyShown shown = firewall::showProxy(in.proxy->url);
        // An address that curl cannot read is never shown: where its credentials end is
        // anybody's guess.
        w.field("proxy.url",
                !shown.url.empty()
                    ? shown.url
                    : "could not be read (" + std::to_string(in.proxy->url.size()) + " bytes)");
        w.field("proxy.credentials", yesNo(shown.credentials));
        w.field("proxy.tls", yesNo(in.proxy->tls));
    } else {
        w.field("proxy.url", "none (direct)");
    }
    w.field("proxy.no_proxy", in.noProxy);
}

void writeTunnel(Writer& w, const std::optional<tunnel::Diagnostics>& t) {
    w.section("tunnel");
    if (!t) {
        w.field("tunnel.state", "none in this process");
        return;
    }
    const tunnel::Status& s = t->status;
    w.field("tunnel.state", tunnel::stateName(s.State));
    w.field("tunnel.detail", s.Detail);
    w.field("tunnel.gateway", s.Gateway);
    w.field("tunnel.local_ip", s.LocalIP);
    w.field("tunnel.remote", s.Remote);
    w.field("tunnel.bytes_in", std::to_string(s.BytesIn));
    w.field("tunnel.bytes_out", std::to_string(s.BytesOut));
    w.field("tunnel.since", s.Since ? tunnel::formatRFC3339(s.Since) : "");
    w.field("tunnel.need_code", yesNo(s.NeedCode));
    w.field("tunnel.last_error", s.LastError);

    w.section("tunnel.changes");
    for (const auto& c : t->changes) {
        std::string line = tunnel::formatRFC3339(c.at) + " " +
                           std::string(tunnel::stateName(c.state)) + " (" +
                           std::string(tunnel::eventName(c.event)) + ")";
        if (!c.detail.empty()) line += " " + safe(w.clean(c.detail));
        w.line(line);
    }

    // The log as one text, so that a block spread over several lines is found whole; each line
    // escaped first, so that a line break inside one cannot start a line of its own.
    w.section("log");
    std::string log;
    for (const auto& l : t->log) {
        const std::string known = w.secrets().scrub(l);
        log += terminalSafe(std::string_view(known).substr(0, charStart(known, kMaxScan)));
        log += '\n';
    }
    log = redactForms(log);
    for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        w.quoted(std::string_view(log).substr(at, end - at));
    }

    w.section("profile");
    std::size_t budget = kMaxProfile;
    const std::string profile = w.clean(t->profile);
    std::size_t at = 0;
    while (at < profile.size()) {
        std::size_t end = profile.find('\n', at);
        if (end == std::string::npos) end = profile.size();
        std::string_view l(profile.data() + at, end - at);
        if (l.ends_with('\r')) l.remove_suffix(1);
        if (l.size() + 3 > budget) {
            w.quoted("[" + std::to_string(profile.size() - at) + " more bytes of the profile cut]");
            break;
        }
        budget -= std::min(budget, l.size() + 3);
        w.quoted(l);
        at = end + 1;
    }
}

void writeCheck(Writer& w, const Inputs& in) {
    w.section("firewall.check");
    if (!in.check) {
        w.field("check.status", in.cfg.Server.empty() ? "no firewall configured" : "not run");
        return;
    }
    const FirewallCheck& c = *in.check;
    w.field("check.server", c.server);
    w.field("check.route", "direct, without a proxy");
    const auto step = [&](std::string_view key, long long took, bool reached) {
        w.field(key, reached ? "ok, " + ms(took) : "failed");
    };
    step("check.lookup", c.steps.lookupMs, c.steps.lookupMs >= 0);
    w.field("check.address", c.steps.address);
    if (c.steps.lookupMs >= 0) step("check.tcp_connect", c.steps.connectMs, c.steps.connectMs >= 0);
    if (c.steps.connectMs >= 0) {
        step("check.tls_handshake", c.steps.handshakeMs, c.steps.handshakeMs >= 0);
    }
    if (!c.error.empty()) w.field("check.error", c.error);
    if (!c.fingerprint.empty()) {
        w.field("check.fingerprint", firewall::FormatFP(c.fingerprint.text()));
        std::string pin = "no pin saved";
        if (!in.cfg.Pin.empty()) {
            pin = in.cfg.Pin.matches(c.fingerprint) ? "matches the pin" : "DIFFERS from the pin";
        }
        w.field("check.pin", pin);
        if (!in.listed.source.empty() && in.listed.server == c.server) {
            // Which of the administrator's fingerprints the firewall presents: after a renewal
            // announced ahead, the help desk sees that the new one is in use.
            const std::size_t at = settings::listedMatch(in.listed, c.server, c.fingerprint);
            const std::string of =
                std::to_string(in.listed.pins.size()) + " listed by the " + in.listed.source;
            w.field("check.listed",
                    at != 0 ? "matches fingerprint " + std::to_string(at) + " of the " + of
                            : "matches none of the " + of);
        }
        w.field("check.system_trust", yesNo(c.trusted));
    }
    w.field("check.took", ms(c.took.count()));
}

}  // namespace

std::string render(const Inputs& in) {
    // The tunnel's secrets and the proxy's password count for everything the report shows.
    Secrets secrets = in.secrets;
    if (in.tunnel) secrets.add(in.tunnel->secrets);
    if (in.proxy) {
        for (const auto& v : firewall::showProxy(in.proxy->url).secrets) secrets.add(v);
    }
    Writer w(secrets);
    w.line(std::string(kDisplayName) + " diagnostics report");
    w.field("report.created", tunnel::formatRFC3339(in.at));
    w.field("report.source", in.source);
    w.section("product");
    w.field("product.version", kVersion);
    w.field("product.build", buildText());
    w.section("system");
    w.field("system.os", in.system);
    writeOpenVPN(w, in.openvpn);
    writeSettings(w, in);
    writeProxy(w, in);
    writeCheck(w, in);
    writeTunnel(w, in.tunnel);
    w.section("end");

    // Once more over the whole: what removing forms joined up, and the fixed text.
    std::string text = secrets.scrub(w.text());
    if (text.size() >= kMaxReport) {
        // Only a scrub that made the text longer gets here: cut at a line's end.
        constexpr std::string_view kCut = "[report cut at 1 MiB]\n";
        const std::size_t cut = text.rfind('\n', kMaxReport - kCut.size() - 2);
        text.resize(cut == std::string::npos ? 0 : cut + 1);
        const std::string withNote = text + std::string(kCut);
        if (secrets.scrub(withNote) == withNote) text = withNote;
    }
    return text;
}

std::string fileName(std::chrono::system_clock::time_point at) {
    const tunnel::LocalClock c = tunnel::localClock(std::chrono::system_clock::to_time_t(at));
    char buf[64];
    std::snprintf(buf, sizeof buf, "tarnwick-diagnostics-%04d-%02d-%02d.txt", c.year, c.month,
                  c.day);
    return buf;
}

}  // namespace tarn::report
