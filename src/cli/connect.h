#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tarn::cli {

// The console connect command, given the arguments after "connect". Success after an
// interruption or when the tunnel ends by itself; otherwise an error whose message is the
// whole report.
Result<void> cliConnect(const std::vector<std::string>& args);

}  // namespace tarn::cli
