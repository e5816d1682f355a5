// No notification-area icon on POSIX desktops: their notification areas differ too much (some
// have none) for one to be relied on, and the page and the console say what the tunnel does.

#include "platform/tray.h"

namespace tarn::platform {

std::unique_ptr<TrayIcon> startTray(std::function<void(int)> /*picked*/) {
    return nullptr;
}

}  // namespace tarn::platform
