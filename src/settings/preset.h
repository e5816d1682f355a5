#pragma once
// The administrator's machine-wide preset (preset.json): the firewall and its certificate's pin
// that every user of the machine starts with until they choose a firewall of their own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "settings/config.h"

namespace tarn::settings {

struct Preset {
    std::string Server;   // normalised firewall address
    firewall::Pin Pin;    // a whole raw fingerprint
    std::string Gateway;  // gateway to offer first; empty when the preset names none
    std::string Lang;     // "pt", "en" or "es"; empty when the preset names none
    // Fingerprints of the certificates that the firewall may present next, announced ahead of a
    // renewal: trusted like Pin, without a question.
    std::vector<firewall::Pin> Next;

    bool operator==(const Preset&) const = default;
};

// Decodes preset.json: a JSON object with "server" (a firewall address, normalised here) and
// "pin" (64 hexadecimal digits of either case), optionally "gateway" (a text), "lang" ("pt",
// "en" or "es") and "next" (a list of fingerprints like "pin"). Keys are matched without regard
// to letter case and others are ignored, as in config.json. Anything else is an error that says
// what is wrong; nothing is half taken.
Result<Preset> decodePreset(std::string_view text);

// The exact bytes of preset.json for a preset: "server", "pin", then "next", "gateway" and
// "lang" when they hold anything, indented, with a final newline.
std::string encodePreset(const Preset& p);

// Fingerprints as an administrator writes them: raw, or in the displayed form with colons,
// separated by commas, semicolons or blanks. An error names the first that is not one.
Result<std::vector<firewall::Pin>> parseFingerprints(std::string_view list);

// A preset from what an administrator gives an installer: the firewall's address and one or
// more fingerprints (raw, or in the displayed form with colons), separated by commas,
// semicolons or blanks. The first is the current certificate's, the others the next ones'.
// An error names the installers' option that is wrong (SERVER or FINGERPRINT), what was given
// and the form that is asked for.
Result<Preset> presetFromInstaller(std::string_view server, std::string_view fingerprints);

// Reads and decodes the preset at `path`: nothing when there is none; an error that says why it
// does not count when only administrators cannot change it (platform::readAdminFile), it is not
// a small regular file, or it is malformed.
Result<std::optional<Preset>> readPreset(const std::string& path);

// Takes the preset into settings that name no firewall: Server, Pin and, when given, Gateway;
// Lang too when given and the user has chosen none. Settings that name a firewall are left as
// they are. True when the preset was taken.
bool adoptPreset(Config& cfg, const Preset& p);

// What a front end does at its start with the settings it loaded: when they name no firewall,
// the preset at `path` (platform::presetFile() outside the tests) is read and adopted. An error,
// for the front end to show as a warning, when a preset is there but does not count; the
// settings are then left as they were.
Result<void> takePreset(Config& cfg, const std::string& path);

}  // namespace tarn::settings
