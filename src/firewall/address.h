#pragma once
// The firewall's address in its canonical form and the two text forms of a certificate
// fingerprint.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::firewall {

// Turns what the user typed (a bare host, a host with a port, a URL copied from a browser)
// into "https://" followed by the host and, when one was given, ":" and the port. The host
// keeps its letter case; an IPv6 address stays in brackets.
Result<std::string> NormalizeServer(std::string_view typed);

// The host of a normalised address without port or IPv6 brackets: the TLS server name and the
// name the certificate must match. Empty for text that is not an address.
std::string hostOf(const std::string& server);

// The port of a normalised address as typed; empty when it names none.
std::string portOf(const std::string& server);

// Where the probe connects: the host and port of a normalised address, with port 443 when the
// address names none (an IPv6 host in brackets). Empty for text that is not an address.
std::string dialAddress(const std::string& server);

// The display fingerprint: upper case, in groups of two characters joined by ":".
std::string FormatFP(std::string_view raw);

}  // namespace tarn::firewall
