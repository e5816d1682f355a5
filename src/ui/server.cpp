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

}  // namespace tarn::ui
