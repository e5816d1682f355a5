#pragma once
// Test-only access to the tunnel's internal operations, for feeding log lines, events and
// management dialogues to a Tunnel without an OpenVPN behind it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tunnel/management.h"
#include "tunnel/supervisor.h"
#include "tunnel/tunnel.h"

namespace tarn::tunnel {

struct TunnelTestAccess {
    static void log(Tunnel& t, std::string_view line) { t.sup_->log(line); }
    static void fail(Tunnel& t, const Error& e) { t.sup_->fail(e); }
    // An event of the tunnel's own operations.
    static void on(Tunnel& t, Event e) { t.sup_->on(nullptr, e); }
    // A run without a process that becomes the current one, and an event reported by it.
    static std::shared_ptr<Run> newRun(Tunnel& t) {
        auto run = std::make_shared<Run>();
        std::lock_guard lock(t.sup_->mu_);
        t.sup_->run_ = run;
        return run;
    }
    static void onRun(Tunnel& t, const std::shared_ptr<Run>& run, Event e,
                      const std::string& message = {}) {
        t.sup_->on(run, e, message);
    }
    // The dialogue as the connector runs it, for a run of its own: the management password
    // first, then the rest. Nothing the dialogue would send is written back.
    static void manage(Tunnel& t, const std::shared_ptr<MgmtConn>& c, const std::string& pw) {
        const auto run = newRun(t);
        if (c->command(pw)) t.sup_->manage(run, c);
    }
    // Where the path watcher of the tunnel's next processes takes its signals from.
    static void setPathSignals(Tunnel& t, std::shared_ptr<PathSignals> signals) {
        t.sup_->pathSignals_ = [signals]() -> Result<std::shared_ptr<PathSignals>> {
            return signals;
        };
    }
    // The dialogue alone, on a connection whose password has gone out already.
    static void dialogue(Tunnel& t, const std::shared_ptr<MgmtConn>& c) {
        t.sup_->manage(newRun(t), c);
    }
};

}  // namespace tarn::tunnel
