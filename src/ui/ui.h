#pragma once

#include "base/error.h"

namespace tarn::ui {

// The browser interface: hands over to a running instance or serves the page until it quits.
Result<void> runUI();

}  // namespace tarn::ui
