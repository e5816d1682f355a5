#include "ui/server.h"

namespace tarn::ui {

void Signal::fire() {
    {
        std::lock_guard lock(mu_);
        fired_ = true;
    }
    cv_.notify_all();
}

bool Signal::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return fired_; });
}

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
