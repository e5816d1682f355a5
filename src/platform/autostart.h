#pragma once
// Starting this program with the user's desktop session. The choice is kept by the system
// itself, where the session looks for what to start, and nowhere in the settings.

#include "base/error.h"

namespace tarn::platform {

// Whether the session starts this program at sign-in: an entry in the system's place exists and
// names this executable. An entry that names another program, or that cannot be read, counts as
// none. Windows: the value "Tarnwick VPN" of HKCU\Software\Microsoft\Windows\CurrentVersion\Run,
// whose program path is compared without regard to case. POSIX: the XDG autostart entry
// tarnwick-vpn.desktop in $XDG_CONFIG_HOME/autostart ($HOME/.config/autostart when that
// variable is unset or not an absolute path), whose Exec names the program.
bool autostartEnabled();

// Makes the session start this program at sign-in, or no longer; doing either twice is the same
// as doing it once, and turning off an entry that does not exist succeeds. Turning on replaces an
// entry that names another program. Windows: the Run value holds the executable's path in quotes
// followed by " ui --background". POSIX: the desktop entry, written whole and renamed into place,
// starts the executable with "ui"; a link at the entry's place is refused, not replaced.
Result<void> setAutostart(bool on);

}  // namespace tarn::platform
