#include "ui/elevate.h"

#include <filesystem>

#include "platform/platform.h"

namespace tarn::ui {

bool needsElevation() {
    // OpenVPN's helper gives OpenVPN the rights it needs; this process then needs none.
    return !platform::isUserAnAdmin() && !platform::findHelper();
}

bool ensureElevated(const std::vector<std::string>& args) {
    if (!needsElevation()) return false;
    const std::string exe = platform::executablePath();
    const std::string dir = std::filesystem::path(exe).parent_path().string();
    // Each argument travels on its own (quoted by the platform's rules where a command line is
    // built), so an argument with blanks reaches the elevated copy whole.
    return platform::relaunchElevated(exe, args, dir);
}

}  // namespace tarn::ui

namespace tarn::ui {

bool relaunchElevatedUI() {
    const std::string exe = platform::executablePath();
    const std::string dir = std::filesystem::path(exe).parent_path().string();
    return platform::relaunchElevated(exe, {"ui"}, dir);
}

}  // namespace tarn::ui
