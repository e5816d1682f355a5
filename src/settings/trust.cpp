/*
 * Applies each change of firewall address and pin as one step, and compares a presented
 * certificate's pin with the saved one only when the server is the saved one.
 */
#include "settings/trust.h"

namespace tarn::settings {

bool changeTrust(Config& cfg, const TrustChange& change) {
    switch (change.step) {
        case TrustStep::Choose:
            if (change.server != cfg.Server) cfg.Pin = {};
            break;
        case TrustStep::Accept:
            // The presented pin is compared but not stored, so this step leaves either the old
            // matching pin or none.
            if (change.server != cfg.Server || !cfg.Pin.matches(change.pin)) cfg.Pin = {};
            break;
        case TrustStep::Confirm:
            cfg.Pin = change.pin;
            break;
        case TrustStep::Preset:
            if (!cfg.Server.empty()) return false;
            cfg.Pin = change.pin;
            break;
        case TrustStep::Forget: {
            Config forgotten;
            forgotten.Lang = std::move(cfg.Lang);
            cfg = std::move(forgotten);
            // Returns early because the assignment after the switch would put change.server into
            // the emptied record.
            return true;
        }
    }
    cfg.Server = change.server;
    return true;
}

bool pinnedFor(const Config& cfg, const std::string& server, const firewall::Pin& presented) {
    return server == cfg.Server && cfg.Pin.matches(presented);
}

bool pinChanged(const Config& cfg, const std::string& server, const firewall::Pin& presented) {
    return server == cfg.Server && !cfg.Pin.empty() && !cfg.Pin.matches(presented);
}

}  // namespace tarn::settings
