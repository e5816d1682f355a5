#pragma once

#include <string>
#include <vector>

namespace tarn::ui {

// Makes sure the browser interface runs with administrator rights, unless OpenVPN's helper
// runs and OpenVPN gets its rights there. True when an elevated copy was started with the same
// arguments and this process must end; false to carry on (already elevated, the helper runs,
// or the relaunch was refused or failed).
bool ensureElevated(const std::vector<std::string>& args);

// Whether this process would need elevation to connect: it has no administrator rights and no
// OpenVPN helper runs to give OpenVPN its rights.
bool needsElevation();

// Starts an elevated copy of this program's browser interface (`ui`), which opens the page.
// True when it was started.
bool relaunchElevatedUI();

}  // namespace tarn::ui
