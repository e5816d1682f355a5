#pragma once
// The thin layer over the operating system, and the one header that callers include. Each topic
// has a header of its own, gathered here; its code that is the same on every system sits beside
// the header, and its system-specific half in posix/ or windows/, a file of the topic's name.
// CMake picks the halves.

#include "platform/autostart.h"   // starting with the desktop session
#include "platform/browser.h"     // opening a page in the user's browser
#include "platform/console.h"     // terminal echo and the signals that end a run
#include "platform/files.h"       // settings and preset places, private files, temporary folders
#include "platform/helper.h"      // OpenVPN's privileged helper (Windows: its interactive service)
#include "platform/leftovers.h"   // owner marks and what ended processes left behind
#include "platform/netwatch.h"    // notices of network changes, the path to an address, sleep
#include "platform/network.h"     // TCP on the loopback and who holds a connection's far end
#include "platform/policy.h"      // the administrator's policies for this program
#include "platform/presetfile.h"  // writing and removing the administrator's preset
#include "platform/process.h"     // this process: start-up, limits, rights, relaunch, local time
#include "platform/program.h"     // finding programs and the hidden OpenVPN child
#include "platform/system.h"      // the operating system's name and version
#include "platform/tray.h"        // the icon in the notification area
#include "platform/truststore.h"  // the system's trusted root certificates
