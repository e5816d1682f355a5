#pragma once
// This process: its start-up settings, its limits and rights, its own executable, an elevated
// copy of it, and its local time.

#include <ctime>
#include <string>
#include <vector>

namespace tarn::platform {

// Process-wide start-up settings: on POSIX a write to a closed pipe becomes an error instead of
// ending the process, so that failed writes to standard output are simply ignored.
void processStartup();

// Raises this process's limit of open descriptors to what it may have (POSIX: the soft limit of
// RLIMIT_NOFILE to the hard one, at most kDescriptorCeiling) and gives the limit in force.
// Windows bounds no process's sockets this way: kDescriptorCeiling.
constexpr long kDescriptorCeiling = 8192;
long raiseDescriptorLimit();

// --- Rights and relaunch ---------------------------------------------------------------

// Windows: IsUserAnAdmin. POSIX: the effective user id is 0.
bool isUserAnAdmin();

// Full path of the running executable; empty when it cannot be determined.
std::string executablePath();

// Starts an elevated copy of `exe` with `args`, working folder `dir`, without waiting for it.
// True when the copy was started. Windows: ShellExecuteW "runas" with the arguments quoted by
// the command-line rules. POSIX: pkexec, when it is on PATH.
bool relaunchElevated(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& dir);

// --- Time ---------------------------------------------------------------------------------

// The local calendar time of `t`, with the local offset from UTC at that moment in seconds
// stored in `offsetSeconds`.
std::tm localTime(std::time_t t, long& offsetSeconds);

}  // namespace tarn::platform
