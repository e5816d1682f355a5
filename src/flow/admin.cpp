/*
 * Merges the user's settings, the administrator's policy and the preset into one Loaded, where a
 * failed read becomes a warning instead of an error, and later moves a saved pin along the listed
 * fingerprints.
 */
#include "flow/admin.h"

#include "firewall/trust.h"
#include "platform/platform.h"

namespace tarn::flow {

Loaded settle(Result<settings::Config> config, settings::Policy policy,
              Result<std::optional<settings::Preset>> preset) {
    Loaded l;
    if (!config) l.warnings.push_back(config.error().message());
    l.cfg = config.value_or(settings::Config{});
    l.policy = std::move(policy);
    for (const auto& ignored : l.policy.Ignored) {
        l.warnings.push_back("política do administrador ignorada: " + ignored);
    }
    // Runs before the preset is looked at, so a Server that the policy fills in also keeps the
    // preset out.
    settings::applyPolicy(l.cfg, l.policy);
    std::optional<settings::Preset> taken;
    if (!preset) {
        // Settings that name a firewall never needed the preset, so a damaged one bothers no
        // one who does not need it.
        if (l.cfg.Server.empty()) {
            l.warnings.push_back("a predefinição do administrador foi ignorada: " +
                                 preset.error().message());
        }
    } else if (*preset) {
        // Kept even when Server is already set: the preset's settings are then not adopted, but
        // listedTrust still receives it.
        taken = **preset;
        if (l.cfg.Server.empty()) settings::adoptPreset(l.cfg, *taken);
    }
    l.listed = settings::listedTrust(l.policy, taken);
    return l;
}

Loaded loadSettings() {
    return settle(settings::readConfig(), settings::readPolicy(),
                  settings::readPreset(platform::presetFile()));
}

Result<std::size_t> renewListedPin(settings::Config& cfg, const settings::Listed& listed) {
    // Settled before the probe, so the firewall is contacted only when a pin could change; the
    // server names must match exactly, letter case included.
    if (cfg.Pin.empty() || listed.server.empty() || listed.server != cfg.Server) return 0;
    const auto probe = TRY(firewall::Probe(cfg.Server));
    return settings::renewPin(cfg, listed, probe.Fingerprint);
}

}  // namespace tarn::flow
