/*
 * Reads the switch once into a constant; values such as "true" leave it off.
 */
#include "base/debug.h"

#include <cstdlib>
#include <cstring>

namespace tarn {

bool debugSwitchFromEnv() {
    const char* v = std::getenv("TARNLINK_DEBUG");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

namespace {
const bool gDebug = debugSwitchFromEnv();
}

bool debugSwitch() {
    return gDebug;
}

}  // namespace tarn
