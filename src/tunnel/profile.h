#pragma once
// Preparation of the OpenVPN profile that the firewall hands out.

#include <string>
#include <string_view>
#include <vector>

namespace tarn::tunnel {

struct PreparedProfile {
    std::string text;
    bool staticChallenge = false;  // the profile carried a static-challenge line
    // One connection-log line for each directive taken out (see filterDirectives).
    std::vector<std::string> removals;
};

// Removes static-challenge lines, points "remote 0.0.0.0" and "remote ::" at `host`, takes out
// the directives that must not reach OpenVPN (filterDirectives), and appends "reneg-sec 0"
// unless the profile still mentions reneg-sec.
PreparedProfile PrepareProfile(std::string_view profile, std::string_view host);

}  // namespace tarn::tunnel
