#pragma once
// The console's diagnostics report: `tarnlink report`.

#include <string>

namespace tarn::cli {

// The report of this machine and the saved settings, with a live check of the saved firewall
// when there is one. No tunnel runs in the console's own process; the report says so.
std::string cliReport();

}  // namespace tarn::cli
