#pragma once
// The directives of a downloaded profile that must not reach OpenVPN, and their removal.

#include <string>
#include <string_view>
#include <vector>

namespace tarn::tunnel {

struct FilteredProfile {
    std::string text;
    // One connection-log line for each directive or line taken out, in profile order.
    std::vector<std::string> removals;
};

// Takes out of an OpenVPN profile every directive that would run a program, load a library,
// detach or change the OpenVPN process, send a local file's content away, write a local file,
// change the management interface, or let unknown options through; an `auth-user-pass` that
// names a file or carries inline credentials becomes the bare directive, and a `verb` above 4,
// where OpenVPN starts to write key material into its log, becomes `verb 4`. Lines are read the
// way OpenVPN reads a configuration file, so every spelling that OpenVPN acts on is caught.
// Every other line stays as it was.
FilteredProfile filterDirectives(std::string_view profile);

// The tokens that OpenVPN reads from one configuration line (quotes, backslash escapes and
// comments applied). Empty for a blank or comment line, and for a line that OpenVPN skips
// because of a bad escape or an unclosed quote.
std::vector<std::string> configTokens(std::string_view line);

}  // namespace tarn::tunnel
