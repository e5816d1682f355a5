#pragma once
// What the page's routes and the notification-area icon both do to the interface: start a
// tunnel for the session and make the diagnostics report.

#include <string>

#include "base/error.h"
#include "ui/server.h"

namespace tarn::ui {

enum class Started {
    Yes,         // the tunnel is starting; the settings were changed (saved gateway)
    NeedSignIn,  // no session: the user has to sign in again
    NeedCode,    // the account signs in with a code and no usable one is at hand
};

// Starts the tunnel to `gateway` for the session with `code` (empty: the login's own code when
// it is recent enough). On Yes, the gateway is remembered in the settings record, which the
// caller saves.
Result<Started> startSessionTunnel(uiServer& s, const std::string& gateway, std::string code);

struct ReportFile {
    std::string name;  // the file name to save it under
    std::string text;
};

// The diagnostics report of this interface, `source` naming what asked for it. Every secret
// that the interface holds is handed to the report for removal: the session's password and
// code, the firewall's token and the interface's own token.
ReportFile makeReport(uiServer& s, const std::string& source);

}  // namespace tarn::ui
