/*
 * Builds the server record and saves its settings from a private copy, so that the slow file write
 * holds up other saves but not readers of the record.
 */
#include "ui/server.h"

namespace tarn::ui {

std::unique_ptr<uiServer> newServer(settings::Config cfg, std::string token) {
    auto s = std::make_unique<uiServer>();
    s->cfg = std::move(cfg);
    s->tun = std::make_shared<tunnel::Tunnel>();
    s->token = std::move(token);
    s->lastHit = Clock::now();
    return s;
}

Result<void> saveSettings(uiServer& s) {
    std::lock_guard turn(s.saveMu);
    settings::Config newest;
    {
        // Copied only after saveMu is held: if changes A and B are both made while their saves
        // wait, the first turn writes both.
        std::lock_guard lock(s.mu);
        newest = s.cfg;
    }
    auto saved = s.writeSettings(newest);
    if (!saved) {
        const Error e = wrapError("as configurações não foram salvas: ", std::move(saved.error()));
        s.tun->log(e.message());
        return err(e);
    }
    return {};
}

}  // namespace tarn::ui
