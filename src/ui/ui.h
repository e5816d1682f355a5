#pragma once

#include <chrono>

#include "base/error.h"

namespace tarn::ui {

// The browser interface: hands over to a running instance or serves the page until it quits or
// has been idle too long. An error only when the listening socket cannot be opened.
Result<void> runUI();

// True when an instance recorded in ui.json answered its ping and the browser was opened on it.
bool tryExisting();

// The supervising loop's clock: how often it looks, and how long the interface may go without an
// API request while no tunnel is up. Fixed in the program; tests shorten them through runUIWith.
struct Timing {
    std::chrono::milliseconds tick = std::chrono::seconds(30);
    std::chrono::milliseconds idleLimit = std::chrono::seconds(900);
};

Result<void> runUIWith(const Timing& timing);

}  // namespace tarn::ui
