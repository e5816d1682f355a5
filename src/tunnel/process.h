#pragma once
// Finding the OpenVPN program the tunnel starts.

#include <string>

#include "base/error.h"

namespace tarn::tunnel {

// The path of the OpenVPN program, or "OpenVPN não encontrado — reinstale o Tarnwick VPN".
Result<std::string> findOpenVPN();

}  // namespace tarn::tunnel
