// Starting with the desktop session on Windows: a value of the user's Run key.

#include "platform/autostart.h"

#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/windows/support.h"  // first: the system's headers in the order they need

namespace tarn::platform {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"Tarnwick VPN";
const std::string kShownKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// This executable's path as the system gives it; empty when it cannot be learned.
std::wstring exePath() {
    return widen(executablePath());
}

// The Run value's text; nothing when it is missing or cannot be read as text. A REG_EXPAND_SZ
// value comes expanded, as the session would start it.
std::optional<std::wstring> runValue() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD size = 0;
        if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, nullptr,
                           &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        const LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ,
                                          nullptr, value.data(), &size);
        // The value may have grown between the two calls; the size is asked for again.
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) return std::nullopt;
        value.resize(::wcsnlen(value.c_str(), value.size()));
        return value;
    }
    return std::nullopt;
}

// The program that a Run command starts: the text inside its leading quotes, or else up to the
// first blank, as the session reads it.
std::wstring_view programOf(std::wstring_view command) {
    if (command.starts_with(L'"')) {
        command.remove_prefix(1);
        return command.substr(0, command.find(L'"'));
    }
    return command.substr(0, command.find_first_of(L" \t"));
}

// Paths compared the way the file system names them: without regard to case.
bool samePath(std::wstring_view a, std::wstring_view b) {
    if (a.size() > INT_MAX || b.size() > INT_MAX) return false;
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool autostartEnabled() {
    const std::wstring exe = exePath();
    const auto value = runValue();
    return !exe.empty() && value && samePath(programOf(*value), exe);
}

Result<void> setAutostart(bool on) {
    if (!on) {
        const LSTATUS rc = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName);
        if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return {};
        return err(winError("RegDeleteKeyValue", kShownKey, static_cast<DWORD>(rc)));
    }
    const std::wstring exe = exePath();
    if (exe.empty()) return err("o caminho deste programa não foi encontrado");
    // The system starts this text as a command line at sign-in. No file name holds a quote,
    // so the quotes around the path cannot be closed early by the path itself.
    const std::wstring command = L"\"" + exe + L"\" ui --background";
    HKEY key = nullptr;
    LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        return err(winError("RegCreateKeyEx", kShownKey, static_cast<DWORD>(rc)));
    }
    const auto* data = reinterpret_cast<const BYTE*>(command.c_str());
    const auto size = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    rc = ::RegSetValueExW(key, kValueName, 0, REG_SZ, data, size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        return err(winError("RegSetValueEx", kShownKey, static_cast<DWORD>(rc)));
    }
    return {};
}

}  // namespace tarn::platform
