#pragma once
// The notification-area icon of the interface: one glance says whether the tunnel is up, its
// menu connects, disconnects, saves the report and quits, and it raises a notice when the tunnel
// comes up, drops, needs a new code or fails. What it says is decided here, in the page's
// language; platform/tray.h puts it on the screen.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/latch.h"
#include "platform/tray.h"
#include "tunnel/status.h"
#include "ui/server.h"

namespace tarn::ui {

// The menu's commands, as the icon hands them back.
enum TrayCommand : int {
    kTrayOpen = 1,
    kTrayConnect = 2,
    kTrayDisconnect = 3,
    kTraySaveReport = 4,
    kTrayAutostart = 5,
    kTrayQuit = 6,
};

// What the icon shows besides the tunnel's status.
struct TrayFacts {
    bool autostart = false;       // the session starts the program at sign-in
    bool autostartFixed = false;  // the administrator's policy decides that
};

// The picture, the tooltip and the menu for a status, in `lang` ("pt", "en", "es"; any other
// is taken as "pt"). The tooltip names the state, and while a tunnel is up or under way its
// gateway, its address and since when it is connected.
platform::TrayView trayView(const tunnel::Status& st, const TrayFacts& facts,
                            std::string_view lang);

// The notice that the step from `before` to `after` calls for, if any: the tunnel came up, the
// tunnel dropped and is reconnecting, a new code is needed (clicking it opens the page), or the
// connection failed. A disconnect that the user asked for has none.
std::optional<platform::TrayNotice> trayNotice(const tunnel::Status& before,
                                               const tunnel::Status& after, std::string_view lang);

// The icon of a running interface: it follows the tunnel's status and carries out the menu's
// commands one at a time on a thread of its own, so the icon never waits on the firewall or on
// OpenVPN. Nothing is shown where the platform has no notification area (shown() is false).
class Tray {
  public:
    // `openPage` shows the page in the user's browser (or hands the interface over to one that
    // may connect); it is also what Connect does when a sign-in or a code is needed.
    Tray(uiServer& s, std::function<void()> openPage);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    bool shown() const { return icon_ != nullptr; }

  private:
    void watch();
    void work();
    void carryOut(int command);
    void connect();
    void saveReport();
    std::string lang();

    uiServer& s_;
    std::function<void()> openPage_;
    Latch stop_;

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<int> commands_;

    std::unique_ptr<platform::TrayIcon> icon_;
    std::thread watcher_;
    std::thread worker_;
};

}  // namespace tarn::ui
