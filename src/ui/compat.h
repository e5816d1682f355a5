#pragma once
// Stand-ins for shared helpers that are on their way into base/ and settings/.

#include <nlohmann/json.hpp>
#include <string>

#include "settings/config.h"

namespace tarn {

using JsonOut = nlohmann::ordered_json;

// Compact JSON with the program's string escaping.
std::string writeJson(const JsonOut& v);

}  // namespace tarn

namespace tarn::settings {

// Sets Server; a different address loses its pin.
void setServer(Config& cfg, const std::string& server);

}  // namespace tarn::settings
