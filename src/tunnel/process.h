#pragma once
// Finding the OpenVPN program the tunnel starts, and the mark of each connection's folder.

#include <string>

#include "base/error.h"

namespace tarn::tunnel {

// The start of the name of each connection's private folder (its profile and management
// password), which the sweep of what ended runs left behind looks for.
inline constexpr const char* kTempPrefix = "tarnlink-";

// The path of the OpenVPN program, or "OpenVPN não encontrado — reinstale o Tarnwick VPN".
Result<std::string> findOpenVPN();

}  // namespace tarn::tunnel
