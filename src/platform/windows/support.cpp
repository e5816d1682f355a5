// What the topics of the Windows half share.

#include "platform/windows/support.h"

#include <climits>

#include "platform/shared.h"

namespace tarn::platform {

std::wstring widen(std::string_view s) {
    if (s.empty() || s.size() > static_cast<std::size_t>(INT_MAX)) return std::wstring();
    const int len = static_cast<int>(s.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), len, w.data(), n);
    return w;
}

std::string narrow(std::wstring_view w) {
    if (w.empty() || w.size() > static_cast<std::size_t>(INT_MAX)) return std::string();
    const int len = static_cast<int>(w.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), len, s.data(), n, nullptr, nullptr);
    return s;
}

Result<void> ensureWinsock() {
    // Started once and never cleaned up: sockets may be in use until the process ends.
    static const int rc = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (rc != 0) return err(winError("WSAStartup", "", static_cast<DWORD>(rc)));
    return {};
}

namespace {

// The system's own text for an error code. English is asked for first so that messages read
// the same on every machine; a system without the English texts gives its own language.
std::string systemMessage(DWORD code) {
    const DWORD flags =
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                               reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0) {
        n = ::FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    }
    if (n == 0 || buf == nullptr) return "winapi error #" + std::to_string(code);
    while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
    std::string text = narrow(std::wstring_view(buf, n));
    ::LocalFree(buf);
    return text;
}

}  // namespace

Error winError(const std::string& call, const std::string& subject, DWORD code) {
    return callError(call, subject, systemMessage(code));
}

Error lastError(const std::string& call, const std::string& subject) {
    return winError(call, subject, ::GetLastError());
}

bool hasNul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

std::string envOr(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD n =
            ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return std::string();  // unset, or set to an empty text
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        value.resize(n);  // n is the size needed, with its terminating NUL
    }
}

// Resolved on first use, once for the whole process; the library stays loaded until the end.
const Shell32& shell32() {
    static const Shell32 bound = [] {
        Shell32 s;
        // Only the System32 copy is loaded, whatever lies in the folder of the executable.
        const HMODULE mod = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (mod == nullptr) return s;
        s.isUserAnAdmin = procAddress<IsUserAnAdminFn>(mod, "IsUserAnAdmin");
        s.shellExecuteW = procAddress<ShellExecuteWFn>(mod, "ShellExecuteW");
        s.shGetFolderPathW = procAddress<SHGetFolderPathWFn>(mod, "SHGetFolderPathW");
        return s;
    }();
    return bound;
}

}  // namespace tarn::platform
