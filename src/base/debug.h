#pragma once

namespace tarn {

// True exactly when TARNLINK_DEBUG was "1" when the process started. Set during static
// initialisation, before main, and only read afterwards.
bool debugSwitch();

// Reads the switch from the environment as start-up does; exposed for tests.
bool debugSwitchFromEnv();

}  // namespace tarn
