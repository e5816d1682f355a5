#pragma once
// Finding the OpenVPN program the tunnel starts, and removing what earlier runs left.

#include <string>

#include "base/error.h"

namespace tarn::tunnel {

// The path of the OpenVPN program, or "OpenVPN não encontrado — reinstale o Tarnwick VPN".
Result<std::string> findOpenVPN();

// Removes what runs that no longer run left behind: the temporary folders of their connections
// (profile and management password) and the temporary file of an interrupted settings save.
// Both front ends call it as they start; a running instance's files are never touched.
void sweepLeftovers();

}  // namespace tarn::tunnel
