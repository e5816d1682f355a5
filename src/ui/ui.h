#pragma once

#include <chrono>

#include "base/error.h"

namespace tarn::ui {

// How the interface was started: by the user (the page opens at once) or with the desktop
// session (`ui --background`: the notification-area icon only, and no elevation asked for until
// the user asks for the page).
enum class Start { Page, Background };

// The browser interface: hands over to a running instance or serves the page until it quits,
// or, where no notification-area icon shows it, until it has been idle too long. An error only
// when the listening socket cannot be opened.
Result<void> runUI(Start how);

// True when an instance recorded in ui.json answered its ping; the browser was then opened on
// it when `openPage` is set.
bool tryExisting(bool openPage = true);

// The supervising loop's clock: how often it looks, and how long the interface may go without an
// API request while no tunnel is up. Fixed in the program; tests shorten them through runUIWith.
struct Timing {
    std::chrono::milliseconds tick = std::chrono::seconds(30);
    std::chrono::milliseconds idleLimit = std::chrono::seconds(900);
};

Result<void> runUIWith(const Timing& timing, Start how = Start::Page);

}  // namespace tarn::ui
