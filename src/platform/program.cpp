// Finding programs, where it is the same on every system.

#include "platform/program.h"

#include <cstdlib>

namespace tarn::platform {

std::vector<std::string> programFilesDirs() {
    std::vector<std::string> dirs;
    for (const char* var : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"}) {
        const char* v = std::getenv(var);
        if (v != nullptr && *v != '\0') dirs.emplace_back(v);
    }
    return dirs;
}

}  // namespace tarn::platform
