#pragma once

#include <string>
#include <vector>

namespace tarn::ui {

// Makes sure the browser interface runs with administrator rights, unless OpenVPN's helper
// runs and OpenVPN gets its rights there. True when an elevated copy was started with the same
// arguments and this process must end; false to carry on (already elevated, the helper runs,
// or the relaunch was refused or failed).
bool ensureElevated(const std::vector<std::string>& args);

}  // namespace tarn::ui
