// Profile preparation: no directive that the filter takes out survives in a spelling that
// OpenVPN reads, no verbosity above 4 either, and preparing a prepared profile changes nothing
// more.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "tunnel/directives.h"
#include "tunnel/profile.h"

namespace {

// A few of the directives that must never reach OpenVPN, checked here apart from the filter's
// own table.
constexpr std::array kNever = {"up",     "down",   "script-security", "plugin",   "daemon",
                               "config", "log",    "log-append",      "status",   "writepid",
                               "cd",     "chroot", "management",      "route-up", "tls-verify"};

bool never(std::string_view name) {
    if (name.size() >= 3 && name.starts_with("--")) name.remove_prefix(2);
    if (name.starts_with("management")) return true;
    for (const char* n : kNever) {
        if (name == n) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto first = tarn::tunnel::PrepareProfile(in, "fw.example.com");
    const auto second = tarn::tunnel::PrepareProfile(first.text, "fw.example.com");
    FUZZ_CHECK(second.text == first.text);
    FUZZ_CHECK(second.removals.empty());
    FUZZ_CHECK(!second.staticChallenge);

    std::string_view rest = first.text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        FUZZ_CHECK(line.size() <= 254);
        if (const auto nul = line.find('\0'); nul != std::string_view::npos) {
            line = line.substr(0, nul);
        }
        if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        const auto p = tarn::tunnel::configTokens(line);
        if (p.empty()) continue;
        FUZZ_CHECK(!never(p[0]));
        if (p[0] == "auth-user-pass" || p[0] == "--auth-user-pass") FUZZ_CHECK(p.size() == 1);
        if (p[0] == "setenv" && p.size() > 1) FUZZ_CHECK(p[1] != "opt");
        // No level at which OpenVPN writes its keys into the log.
        if (p[0] == "verb" || p[0] == "--verb") {
            FUZZ_CHECK(p.size() == 2 && p[1].size() == 1 && p[1][0] >= '0' && p[1][0] <= '4');
        }
    }
    return 0;
}
