#pragma once
// The browser interface's records: the server record that every API handler works on, and the
// logged-in session.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/latch.h"
#include "firewall/api.h"
#include "settings/config.h"
#include "settings/policy.h"
#include "tunnel/tunnel.h"

namespace tarn::ui {

using Clock = std::chrono::steady_clock;

// The logged-in state. Only `code` changes after creation, and only under the server's lock.
struct session {
    std::shared_ptr<firewall::API> api;  // the client that logged in, shared by all requests
    std::string user;
    std::string pass;  // kept for the one re-login and for OpenVPN
    std::string code;  // the login's MFA code; emptied once a connection was started
    Clock::time_point codeAt;
    bool mfa = false;
    // Absent when the firewall's answer held no list.
    std::optional<std::vector<firewall::Gateway>> gateways;
};

// One per process. After construction only cfg, sess and lastHit change, and only under mu;
// tun, token, policy, listed, limited and quit are read without it.
struct uiServer {
    std::mutex mu;
    settings::Config cfg;
    // Held by saveSettings across a whole save, so that saves run one at a time; never taken
    // while mu is held.
    std::mutex saveMu;
    // Writes the settings file; set before the server serves and read without a lock. Tests
    // put a writer here that fails or waits.
    std::function<Result<void>(const settings::Config&)> writeSettings = settings::saveConfig;
    std::shared_ptr<session> sess;
    std::shared_ptr<tunnel::Tunnel> tun;
    std::string token;
    // The administrator's policy and the fingerprints listed for the firewall, as read at the
    // start; set before the server serves and read without the lock.
    settings::Policy policy;
    settings::Listed listed;
    // Started with the session without the rights that connecting needs: the page is opened by
    // an elevated copy that takes this one's place. Set before the server serves.
    bool limited = false;
    // API requests whose routes are running; under mu, like lastHit. The interface is never idle
    // while one runs, however long the firewall or OpenVPN keeps it.
    int answering = 0;
    Clock::time_point lastHit;
    Latch quit;
};

// A server record with a fresh idle tunnel, lastHit set to now.
std::unique_ptr<uiServer> newServer(settings::Config cfg, std::string token);

// Writes the settings as they are when this save's turn comes, so that a save that waited its
// turn never puts an older record over the one a later change saved. The file is written
// without mu held: state requests are answered meanwhile. A failure also goes to the connection
// log, where the user sees it whatever the page did with the answer.
Result<void> saveSettings(uiServer& s);

}  // namespace tarn::ui
