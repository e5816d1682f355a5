// This process on Linux and other POSIX systems.

#include "platform/process.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "platform/posix/support.h"
#include "platform/program.h"

namespace tarn::platform {

namespace fs = std::filesystem;

void processStartup() {
    ::signal(SIGPIPE, SIG_IGN);
}

// --- Rights and relaunch ---------------------------------------------------------------

bool isUserAnAdmin() {
    return ::geteuid() == 0;
}

long raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    const rlim_t want = std::min<rlim_t>(lim.rlim_max, kDescriptorCeiling);
    if (lim.rlim_cur < want) {
        rlimit raised = lim;
        raised.rlim_cur = want;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<long>(lim.rlim_cur);
}

std::string executablePath() {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

bool relaunchElevated(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& dir) {
    (void)dir;  // pkexec starts the program in the caller's working folder.
    // pkexec asks through the desktop's authentication agent. Without a graphical session
    // there is nobody to ask, and the refusal would come only after this process had ended.
    if (envOr("DISPLAY").empty() && envOr("WAYLAND_DISPLAY").empty()) return false;
    const std::string pkexec = searchPath("pkexec");
    if (pkexec.empty() || exe.empty()) return false;
    std::vector<std::string> pkArgs{exe};
    pkArgs.insert(pkArgs.end(), args.begin(), args.end());
    auto pid = spawn(pkexec, pkArgs, false, -1, -1, -1);
    if (!pid) return false;
    reapLater(*pid);
    return true;
}

// --- Time ---------------------------------------------------------------------------------

std::tm localTime(std::time_t t, long& offsetSeconds) {
    std::tm tm{};
    localtime_r(&t, &tm);
    offsetSeconds = tm.tm_gmtoff;
    return tm;
}

}  // namespace tarn::platform
