/*
 * Constants for the program's display name and version, usable from several sources.
 */
#pragma once

namespace tarn {

inline constexpr const char* kDisplayName = "Tarnwick VPN";
inline constexpr const char* kVersion = "1.0.0";

}  // namespace tarn
