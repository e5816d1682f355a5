// The files and folders that are the same on every system.

#include "platform/files.h"

#include <cstdlib>

namespace tarn::platform {

std::string settingsBaseDir() {
    const char* appdata = std::getenv("APPDATA");
    if (appdata != nullptr && *appdata != '\0') return appdata;
    return userConfigDir();
}

}  // namespace tarn::platform
