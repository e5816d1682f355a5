// This process on Windows.

#include "platform/process.h"

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>

#include "platform/cmdline.h"
#include "platform/windows/support.h"

namespace tarn::platform {

void processStartup() {
    // Windows has no SIGPIPE: a write to a closed pipe already comes back as an error code,
    // which the callers of standard output ignore. Output goes out byte for byte, as on every
    // other system: the C library's text mode would turn each line feed into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// --- Rights and relaunch ---------------------------------------------------------------

bool isUserAnAdmin() {
    const Shell32& s = shell32();
    return s.isUserAnAdmin != nullptr && s.isUserAnAdmin() != 0;
}

long raiseDescriptorLimit() {
    return kDescriptorCeiling;
}

std::string executablePath() {
    // Paths beyond MAX_PATH need a larger buffer; the function only says so by filling the
    // buffer to its end. No path is longer than 32767 characters.
    for (DWORD size = MAX_PATH; size <= 65536; size *= 2) {
        std::wstring buf(size, L'\0');
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), size);
        if (n == 0) return std::string();
        if (n < size) {
            buf.resize(n);
            return narrow(buf);
        }
    }
    return std::string();
}

bool relaunchElevated(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& dir) {
    const Shell32& s = shell32();
    if (s.shellExecuteW == nullptr || exe.empty() || hasNul(exe) || hasNul(dir)) return false;
    const std::string params = windowsCommandLine(args);
    if (hasNul(params)) return false;
    const std::wstring wexe = widen(exe);
    const std::wstring wparams = widen(params);  // an empty text stays "", never NULL
    const std::wstring wdir = widen(dir);
    const HINSTANCE result = s.shellExecuteW(nullptr, L"runas", wexe.c_str(), wparams.c_str(),
                                             wdir.empty() ? nullptr : wdir.c_str(), SW_SHOWNORMAL);
    return reinterpret_cast<std::uintptr_t>(result) > 32;
}

// --- Time ---------------------------------------------------------------------------------

std::tm localTime(std::time_t t, long& offsetSeconds) {
    std::tm tm{};
    localtime_s(&tm, &t);
    // The local time read back as if it were UTC is ahead of `t` by the local offset.
    offsetSeconds = static_cast<long>(_mkgmtime(&tm) - t);
    return tm;
}

}  // namespace tarn::platform
