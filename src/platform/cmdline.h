#pragma once
// Windows command-line quoting, kept portable so that it is tested everywhere.

#include <string>
#include <string_view>
#include <vector>

namespace tarn::platform {

// One argument quoted so that CommandLineToArgvW and the C runtime give it back unchanged.
std::string windowsQuoteArg(std::string_view arg);

// The arguments quoted and joined with single blanks.
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace tarn::platform
