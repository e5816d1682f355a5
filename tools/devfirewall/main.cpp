// devfirewall: the development firewall. Serves the firewall's VPN API over HTTPS on a loopback
// address for tests and local demonstrations. See README.md for the flags and the
// configuration file.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "certs.h"
#include "config.h"
#include "firewall/address.h"
#include "firewall/trust.h"
#include "platform/platform.h"
#include "server.h"

namespace {

constexpr const char* kUsage =
    "usage: devfirewall --config FILE [--host 127.0.0.1|::1] [--port N]\n"
    "                   [--cert FILE --key FILE] [--cert-out FILE]\n"
    "                   [--alt-cert FILE --alt-key FILE] [--switch-cert-after N]\n"
    "                   [--log FILE] [--quiet]\n"
    "                   [--html] [--html-errors] [--not-json] [--oversize BYTES]\n"
    "                   [--delay-ms N] [--redirects N] [--refuse-profile-once]\n"
    "                   [--close-connections]\n";

// Names that need no value; they are stored as "true", or as the text after "=" when there is one.
// A new flag must be listed here or in kValued, or the parser rejects it.
const std::vector<std::string> kSwitches = {
    "html", "html-errors", "not-json", "quiet", "refuse-profile-once", "help", "close-connections"};
const std::vector<std::string> kValued = {"config",   "host",     "port",
                                          "cert",     "key",      "cert-out",
                                          "alt-cert", "alt-key",  "switch-cert-after",
                                          "log",      "oversize", "delay-ms",
                                          "redirects"};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& e : v) {
        if (e == s) return true;
    }
    return false;
}

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& msg) {
    std::fprintf(stderr, "devfirewall: %s\n", msg.c_str());
    return 1;
}

bool toInt(const std::string& s, long long& out) {
    char* end = nullptr;
    out = std::strtoll(s.c_str(), &end, 10);
    // The end pointer must reach the terminator, so "12x" is refused. The empty string needs its
    // own test, because strtoll stops at the terminator there too.
    return !s.empty() && end != nullptr && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarn::devfirewall;
    std::map<std::string, std::string> opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (!a.starts_with("-")) return fail("unexpected argument " + a + "\n" + kUsage);
        // One dash and two mean the same: "-port" and "--port" both become "port".
        a.erase(0, a.starts_with("--") ? 2 : 1);
        std::string value;
        // Splits at the first "=", so "--log=a=b" gives the name "log" and the value "a=b".
        const auto eq = a.find('=');
        const bool joined = eq != std::string::npos;
        if (joined) {
            value = a.substr(eq + 1);
            a.erase(eq);
        }
        if (a == "h") a = "help";
        if (contains(kSwitches, a)) {
            opt[a] = joined ? value : "true";
        } else if (contains(kValued, a)) {
            if (!joined) {
                if (i + 1 >= argc) return fail("flag --" + a + " needs a value");
                // Takes the next argument whatever it looks like, so "--switch-cert-after -1"
                // works. Advancing i keeps the loop from reading the value as a flag.
                value = argv[++i];
            }
            // A repeated flag overwrites the earlier value, so the last one counts.
            opt[a] = value;
        } else {
            return fail("unknown flag --" + a + "\n" + kUsage);
        }
    }
    // Comes after the whole command line is parsed, but before --config is demanded, so --help
    // works alone.
    if (opt.count("help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!opt.count("config")) return fail(std::string("--config is required\n") + kUsage);

    auto config = readConfig(opt["config"]);
    if (!config) return fail(config.error().msg);
    Misbehaviour& m = config->misbehave;
    // "--html=false" counts as not given. As each switch is only ORed into the configuration, the
    // command line can add one of these faults but not remove one that the file sets.
    auto on = [&](const char* name) { return opt.count(name) && opt[name] != "false"; };
    m.html = m.html || on("html");
    m.htmlErrors = m.htmlErrors || on("html-errors");
    m.notJson = m.notJson || on("not-json");
    m.refuseProfileOnce = m.refuseProfileOnce || on("refuse-profile-once");
    m.closeConnections = m.closeConnections || on("close-connections");
    long long n = 0;
    // Leaves the field alone when the flag is absent, so the configuration's value stands. The
    // cast strips the reference to get the field's own type, which differs between callers.
    auto number = [&](const char* name, auto& field) -> bool {
        if (!opt.count(name)) return true;
        if (!toInt(opt[name], n) || n < -1) return false;
        field = static_cast<std::remove_reference_t<decltype(field)>>(n);
        return true;
    };
    long long port = 0;
    // The shared check admits -1, which for switch-cert-after means no switch, so the port needs a
    // range test of its own. Without --port it stays 0, and start() picks a free one.
    if (!number("oversize", m.oversize) || !number("delay-ms", m.delayMs) ||
        !number("redirects", m.redirects) || !number("switch-cert-after", m.switchCertAfter) ||
        !number("port", port) || port < 0 || port > 65535) {
        return fail("a numeric flag has an invalid value");
    }

    Identity identity;
    // Either flag alone selects loading from files; the missing one is then passed as an empty
    // path.
    if (opt.count("cert") || opt.count("key")) {
        auto loaded = loadIdentity(opt["cert"], opt["key"]);
        if (!loaded) return fail(loaded.error().msg);
        identity = std::move(*loaded);
    } else {
        auto made = selfSigned(CertOptions{});
        if (!made) return fail(made.error().msg);
        identity = std::move(*made);
    }
    std::optional<Identity> alternate;
    if (opt.count("alt-cert") || opt.count("alt-key")) {
        auto loaded = loadIdentity(opt["alt-cert"], opt["alt-key"]);
        if (!loaded) return fail(loaded.error().msg);
        alternate = std::move(*loaded);
    }
    // Written before the server starts, so the file is there by the time the address is printed.
    if (opt.count("cert-out")) {
        std::ofstream out(opt["cert-out"], std::ios::binary | std::ios::trunc);
        out << certPem(identity, true);
        if (!out) return fail("cannot write " + opt["cert-out"]);
    }

    // The configuration is moved away here, so `m`, which refers into it, must not be used
    // afterwards. The faults have to be merged before this point.
    DevFirewall fw(std::move(*config), identity, std::move(alternate));
    if (opt.count("log")) fw.setLogFile(opt["log"]);
    if (!on("quiet")) {
        // Runs on the server's threads. The flush makes each line appear at once even when stdout
        // is a pipe.
        fw.onRequest([](const std::string& line) {
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        });
    }
    tarn::platform::subscribeSignals();
    auto bound = fw.start(opt.count("host") ? opt["host"] : "127.0.0.1", static_cast<int>(port));
    if (!bound) return fail(bound.error().msg);

    const std::string fp = fw.fingerprint();
    // The first line is for programs: the address, the port and the raw fingerprint.
    std::fprintf(stdout, "devfirewall %s port=%d sha256=%s\n", fw.address().c_str(), *bound,
                 fp.c_str());
    std::fprintf(stdout, "certificate SHA-256: %s\n", tarn::firewall::FormatFP(fp).c_str());
    // A piped stdout is buffered in full; without this flush, a program waiting for the port would
    // see nothing while the loop below runs.
    std::fflush(stdout);

    // A result of 0 means that no signal came within the second, so the loop waits again.
    while (tarn::platform::waitSignal(std::chrono::seconds(1)) == 0) {
    }
    fw.stop();
    return 0;
}
