#pragma once
// The settings as both front ends start with them, under the administrator's word: the user's
// settings, the policy over them, then the preset where neither named a firewall; and the
// certificate renewal that the administrator announced ahead.

#include <string>
#include <vector>

#include "base/error.h"
#include "settings/config.h"
#include "settings/policy.h"
#include "settings/preset.h"

namespace tarn::flow {

struct Loaded {
    settings::Config cfg;
    settings::Policy policy;
    settings::Listed listed;            // the fingerprints the policy or the preset lists
    std::vector<std::string> warnings;  // for the front end to show, each on its own
};

// config.json (the defaults when it cannot be read), the policy (platform::readPolicyValue),
// then the preset at platform::presetFile().
Loaded loadSettings();

// The same from what was read, for the tests: `preset` is what readPreset gave.
Loaded settle(Result<settings::Config> config, settings::Policy policy,
              Result<std::optional<settings::Preset>> preset);

// When the administrator lists fingerprints for the settings' firewall and a pin is saved, looks
// at the certificate the firewall presents now: a listed one that the pin does not admit becomes
// the pin (settings::renewPin). The place of the listed fingerprint that matched, from 1; 0 when
// nothing changed or nothing applies. An error only when the firewall could not be reached.
Result<std::size_t> renewListedPin(settings::Config& cfg, const settings::Listed& listed);

}  // namespace tarn::flow
