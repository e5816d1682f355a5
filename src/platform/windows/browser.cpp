// Opening a page on Windows: the system's handler for addresses, through rundll32.

#include "platform/browser.h"

#include "platform/cmdline.h"
#include "platform/windows/support.h"

namespace tarn::platform {

namespace {

// The System32 folder, where programs of the system are started from by full path: an elevated
// process that searched the current folder or PATH for them could be handed a planted copy.
std::wstring systemDir() {
    std::wstring dir(MAX_PATH, L'\0');
    for (;;) {
        const UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
        if (n == 0) return std::wstring();
        if (n < dir.size()) {
            dir.resize(n);
            return dir;
        }
        dir.resize(n);
    }
}

}  // namespace

Result<void> openBrowser(const std::string& url, const std::string& /*privateDir*/) {
    const std::wstring sys = systemDir();
    if (sys.empty()) return err(lastError("GetSystemDirectory"));
    const std::string exe = narrow(sys) + "\\rundll32.exe";
    const std::string cmdText = windowsCommandLine({exe, "url.dll,FileProtocolHandler", url});
    if (hasNul(cmdText)) return err(winError("CreateProcess", exe, ERROR_INVALID_PARAMETER));
    const std::wstring app = widen(exe);
    std::wstring cmdLine = widen(cmdText);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // Nothing is inherited: the helper needs no handle of this process.
    if (!::CreateProcessW(app.c_str(), cmdLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &si, &pi)) {
        return err(lastError("CreateProcess", exe));
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

void forgetBrowserPage(const std::string& /*privateDir*/) {}

}  // namespace tarn::platform
