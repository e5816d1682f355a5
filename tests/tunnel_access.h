#pragma once
// Test-only access to the tunnel's internal operations, for feeding log lines, status changes
// and management dialogues to a Tunnel without an OpenVPN behind it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tunnel/management.h"
#include "tunnel/supervisor.h"
#include "tunnel/tunnel.h"

namespace tarn::tunnel {

struct TunnelTestAccess {
    static void log(Tunnel& t, std::string_view line) { t.sup_->log(line); }
    static void set(Tunnel& t, const std::function<void(Status&)>& change) { t.sup_->set(change); }
    static void fail(Tunnel& t, const Error& e) { t.sup_->fail(e); }
    // The dialogue as the connector runs it: the management password first, then the rest.
    static void manage(Tunnel& t, const std::shared_ptr<MgmtConn>& c, const std::string& pw) {
        if (c->command(pw)) t.sup_->manage(c);
    }
    static void send(Tunnel& t, std::string_view command) { t.sup_->send(command); }
};

}  // namespace tarn::tunnel
