#pragma once
// The settings record (config.json) and the running browser interface's record (ui.json),
// both in the settings folder "Tarnwick VPN".

#include <optional>
#include <string>

#include "base/error.h"
#include "firewall/pin.h"

namespace tarn::settings {

// The persisted settings. Pin always belongs to Server: both change only through changeTrust
// (settings/trust.h), and a pin is compared only as a firewall::Pin.
struct Config {
    std::string Server;   // normalised firewall address; empty when none is configured
    firewall::Pin Pin;    // raw fingerprint confirmed for Server; empty when none
    std::string User;     // user name of the last successful login
    std::string Gateway;  // last gateway a tunnel was started to
    std::string Lang;     // language of the browser interface, stored as received

    bool operator==(const Config&) const = default;
};

// The running browser interface: port on 127.0.0.1 and access token.
struct Instance {
    long long Port = 0;
    std::string Token;
};

// "Tarnwick VPN" under APPDATA, else under the platform's per-user configuration folder,
// else relative to the working folder. Worked out afresh on every call.
std::string configDir();

// The path of ui.json in the settings folder.
std::string instFile();

// The names of the readers of both files keep one rule: a read... function may fail and gives an
// error value; a load... function never fails and gives the defaults (an empty record, or
// nothing) wherever the read would have failed.

// The settings; an empty record when the file is missing or damaged. An error when something
// other than a regular file of at most 1 MiB is in its place, or it cannot be read.
Result<Config> readConfig();

// readConfig without the reason: an empty record on an error as well.
Config loadConfig();

// Writes the whole record to config.json, replacing the old file atomically.
Result<void> saveConfig(const Config& c);

// Removes the temporary files that saves interrupted in processes that no longer run left in
// the settings folder.
void removeAbandonedSaves();

// The exact bytes of config.json for a record.
std::string encodeConfig(const Config& c);

// Decodes config.json leniently: keys without regard to letter case, values that are not
// texts left empty; anything that is not a JSON object gives the empty record.
Config decodeConfig(std::string_view text);

// The exact bytes of ui.json.
std::string encodeInstance(const Instance& in);

// Writes ui.json (folder 0700, file 0600) at `path`, replacing the old file atomically.
Result<void> writeInstance(const std::string& path, const Instance& in);

// Reads ui.json at `path`; nothing when it is missing, not valid or has port 0. An error when
// something other than a regular file of at most 1 MiB is in its place.
Result<std::optional<Instance>> readInstance(const std::string& path);

// readInstance without the reason: nothing on an error as well.
std::optional<Instance> loadInstance(const std::string& path);

// Decodes ui.json; nothing when it is not valid or has port 0.
std::optional<Instance> decodeInstance(std::string_view text);

// Joins path parts with the platform's separator and removes redundant separators.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace tarn::settings
