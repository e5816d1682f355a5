#pragma once
// OpenVPN's privileged helper: a service of OpenVPN's own that starts OpenVPN with the rights
// that a tunnel needs for a user who has none of them. Windows: OpenVPN's interactive service,
// which OpenVPN's installer installs and starts; it starts openvpn.exe as the asking user and
// makes the adapter, route and DNS changes for it. POSIX has none.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/program.h"

namespace tarn::platform {

// The helper as found running.
struct Helper {
    long pid = 0;            // the service's process: the only one trusted to serve its pipe
    std::string pipe;        // the pipe it serves
    std::string configDir;   // a profile started for a user who is not an administrator lies here
    std::string profileDir;  // this product's folder in there, which its installer prepares
};

// Whether the helper is installed, and whether it runs; for the installer's and the help desk's
// checks.
enum class HelperState { Missing, Stopped, Running };
HelperState helperState();

// The helper when it runs and this product's folder in its configuration folder exists;
// nothing otherwise, and the caller starts OpenVPN itself.
std::optional<Helper> findHelper();

// The current user's own folder in the helper's profile folder, made on first use and
// narrowed to that user; refused when another user made it first.
Result<std::string> helperUserDir(const Helper& h);

// Has the helper start OpenVPN with the options `args`, in the working folder `dir`, with
// `input` on its standard input. Before a byte is sent, the server of the helper's pipe must be
// the helper's own process; another program that serves the pipe gets nothing. The child that
// comes back has no output to read; waitChild, killChild and childPid work as on any child.
Result<std::shared_ptr<Child>> startThroughHelper(const Helper& h, const std::string& dir,
                                                  const std::vector<std::string>& args,
                                                  const std::string& input);

}  // namespace tarn::platform
