#pragma once
// Preparation of the OpenVPN profile that the firewall hands out.

#include <string>
#include <string_view>

namespace tarn::tunnel {

struct PreparedProfile {
    std::string text;
    bool staticChallenge = false;  // the profile carried a static-challenge line
};

// Removes static-challenge lines, points "remote 0.0.0.0" and "remote ::" at `host`, and
// appends "reneg-sec 0" unless the profile already mentions reneg-sec.
PreparedProfile PrepareProfile(std::string_view profile, std::string_view host);

}  // namespace tarn::tunnel
