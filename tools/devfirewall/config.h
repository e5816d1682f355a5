#pragma once
// The development firewall's configuration: its accounts, its gateways and the ways it can be
// told to misbehave for tests. Read from a small JSON file (see README.md).

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarn::devfirewall {

struct Account {
    std::string user;
    std::string password;
    std::string mfaCode;  // empty: the account signs in without MFA
};

struct GatewayConf {
    std::string name;
    std::string address;
    std::int64_t port = 0;
    std::string profile;  // the OpenVPN profile text served for this gateway
};

// Faults on request. All off by default.
struct Misbehaviour {
    bool html = false;               // every route answers 200 with an HTML page
    bool htmlErrors = false;         // error replies carry an HTML page instead of JSON
    bool notJson = false;            // successful JSON replies become plain text
    std::size_t oversize = 0;        // profiles padded to this many bytes (0: as configured)
    int delayMs = 0;                 // wait this long before every reply
    int redirects = 0;               // answer each request with this many redirects first
    bool refuseProfileOnce = false;  // the first profile request is refused with 401
    int switchCertAfter = -1;        // after this many requests, present the other certificate
    std::string jsonBody;            // when set, every JSON reply carries this body instead
    bool closeConnections = false;   // every connection ends after one reply (read at start)
};

struct Config {
    std::vector<Account> accounts;
    std::vector<GatewayConf> gateways;
    Misbehaviour misbehave;
};

// Reads the configuration file. A gateway's "profile_file" is read relative to the file's folder.
Result<Config> readConfig(const std::string& path);

// The same from JSON text; `baseDir` resolves relative profile files.
Result<Config> parseConfig(const std::string& text, const std::string& baseDir);

}  // namespace tarn::devfirewall
