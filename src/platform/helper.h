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
    long pid = 0;      // the service's process: the only one trusted to serve its pipe
    std::string pipe;  // the pipe it serves
};

// Whether the helper is installed, and whether it runs; for the installer's and the help desk's
// checks.
enum class HelperState { Missing, Stopped, Running };
HelperState helperState();

// The helper when it runs and serves this user with a profile that this user wrote (OpenVPN's
// own rule: members of the Administrators group or of OpenVPN's administrators group, which an
// administrator fills); nothing otherwise, and the caller starts OpenVPN itself.
std::optional<Helper> findHelper();

// Has the helper start OpenVPN with the options `args`, in the working folder `dir`, with
// `input` on its standard input. Before a byte is sent, the server of the helper's pipe must be
// the helper's own process; another program that serves the pipe gets nothing. The child that
// comes back has no output to read; waitChild, killChild and childPid work as on any child.
Result<std::shared_ptr<Child>> startThroughHelper(const Helper& h, const std::string& dir,
                                                  const std::vector<std::string>& args,
                                                  const std::string& input);

}  // namespace tarn::platform
