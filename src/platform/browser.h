#pragma once
// Opening a page address in the user's browser.

#include <string>

#include "base/error.h"

namespace tarn::platform {

// Starts the system's handler for a page address without waiting. Windows: rundll32
// url.dll,FileProtocolHandler with the address. POSIX: every local user can read a process's
// arguments, so xdg-open is given an owner-only page "open.html" in `privateDir` (made 0700 when
// missing) that sends the browser on to the address.
Result<void> openBrowser(const std::string& url, const std::string& privateDir);

// Removes what openBrowser left in `privateDir`: open.html on POSIX, nothing on Windows.
void forgetBrowserPage(const std::string& privateDir);

}  // namespace tarn::platform
