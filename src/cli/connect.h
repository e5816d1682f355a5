#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/ending.h"
#include "tunnel/logring.h"

namespace tarn::cli {

// The console connect command, given the arguments after "connect". Ends with status 0 after an
// interruption or when the tunnel ends by itself, with the option parser's status when the
// options end it; otherwise an error whose message is the whole report.
Result<Ending> cliConnect(const std::vector<std::string>& args);

// The last `n` lines, oldest first.
std::vector<std::string> tail(const std::vector<std::string>& lines, std::size_t n);

// The log lines that the verbose display has not shown yet, given how many lines (by the log's
// running count) it has shown; updates that count.
std::vector<std::string> newLogLines(const tunnel::CountedLogs& logs, std::uint64_t& shown);

}  // namespace tarn::cli
