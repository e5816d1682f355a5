#pragma once
// Which firewall the settings name and which certificate is pinned for it. Every change of
// Config's Server and Pin goes through changeTrust, so that a pin never outlives the address it
// was confirmed for.

#include <string>

#include "firewall/pin.h"
#include "settings/config.h"

namespace tarn::settings {

// What a front end learned that changes the firewall or its pin.
enum class TrustStep {
    // The user named the firewall. A pin confirmed for another address does not carry over.
    Choose,
    // The firewall presented the certificate `pin` and it was admitted without a question (the
    // system trusts it, or the saved pin matches it). A pin that does not match it is dropped.
    Accept,
    // The user confirmed `pin` as the firewall's certificate: on first use, or after the
    // certificate changed.
    Confirm,
    // The administrator's preset names the firewall and its pin. Taken only into settings that
    // name no firewall.
    Preset,
    // The firewall is forgotten with what was kept for it: the user and the gateway too. Only the
    // language stays.
    Forget,
};

struct TrustChange {
    TrustStep step = TrustStep::Choose;
    std::string server;  // normalised address; not looked at by Forget
    firewall::Pin pin;   // the certificate presented, confirmed or preset
};

// The only writer of Server and Pin. Gives false when the settings did not take the change,
// which happens only to a preset while a firewall is named.
bool changeTrust(Config& cfg, const TrustChange& change);

// Whether `server` is the saved firewall and its pin admits the certificate `presented`.
bool pinnedFor(const Config& cfg, const std::string& server, const firewall::Pin& presented);

// Whether `server` is the saved firewall with a pin that does not admit the certificate
// `presented`: the firewall's certificate changed since it was confirmed.
bool pinChanged(const Config& cfg, const std::string& server, const firewall::Pin& presented);

}  // namespace tarn::settings
