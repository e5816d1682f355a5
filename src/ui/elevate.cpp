#include "ui/elevate.h"

#include <filesystem>

#include "platform/platform.h"

namespace tarn::ui {

bool ensureElevated(const std::vector<std::string>& args) {
    // OpenVPN's helper gives OpenVPN the rights it needs; this process then needs none.
    if (platform::isUserAnAdmin() || platform::findHelper()) return false;
    const std::string exe = platform::executablePath();
    const std::string dir = std::filesystem::path(exe).parent_path().string();
    // Each argument travels on its own (quoted by the platform's rules where a command line is
    // built), so an argument with blanks reaches the elevated copy whole.
    return platform::relaunchElevated(exe, args, dir);
}

}  // namespace tarn::ui
