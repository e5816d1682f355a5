#pragma once
// The icon in the desktop's notification area: what it shows, its menu and its notices. What
// the icon says is decided by the interface (ui/tray.h); this layer only puts it on the screen
// and hands back what the user picked.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarn::platform {

// Three pictures that differ in colour and in shape, so that they also differ for a user who
// does not tell the colours apart.
enum class TrayPicture { Off, Busy, On };

struct TrayMenuItem {
    int id = 0;  // handed back when picked; 0 draws a separator
    std::string label;
    bool enabled = true;
    bool checked = false;
    bool isDefault = false;  // drawn in bold: what a click on the icon does

    bool operator==(const TrayMenuItem&) const = default;
};

struct TrayView {
    TrayPicture picture = TrayPicture::Off;
    std::string tooltip;  // cut to what the system shows (127 characters on Windows)
    std::vector<TrayMenuItem> menu;

    bool operator==(const TrayView&) const = default;
};

struct TrayNotice {
    std::string title;
    std::string text;
    bool warning = false;  // drawn with the system's warning sign
    int clickId = 0;       // handed back when the user clicks the notice; 0 for none
};

// A shown icon. Its methods may be called from any thread; they return at once.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    virtual void show(const TrayView& view) = 0;
    virtual void notify(const TrayNotice& notice) = 0;
};

// The id handed back for a plain click on the icon (Windows: the left button, or Enter on it).
inline constexpr int kTrayClick = -1;

// Puts an icon in the notification area. `picked` is called with a menu item's id, kTrayClick,
// or a notice's clickId, on the icon's own thread, which it must not keep waiting: the icon
// answers the shell from that thread. Windows: a hidden window of the class "TarnwickVPNTray",
// whose title is the tooltip while the icon is in the notification area and empty while it is
// not (the shell not started yet, or restarting), with a child window of the class "Static"
// that holds the last notice's title and text on two lines; the icon is added again whenever the
// shell starts again. POSIX: nothing, the desktops differ too much to rely on one.
std::unique_ptr<TrayIcon> startTray(std::function<void(int)> picked);

}  // namespace tarn::platform
