// The administrator's policies on Windows: values under Software\Policies, where Group Policy
// and device management write them and only administrators and the system may.

#include "platform/policy.h"

#include <cstring>

#include "platform/windows/support.h"  // first: the system's headers in the order they need

namespace tarn::platform {

namespace {

constexpr wchar_t kPolicyKey[] = L"Software\\Policies\\Tarnwick VPN";

// The value `name` of the policy key under `root`, when it is of a type a policy uses.
std::optional<PolicyValue> readFrom(HKEY root, const std::wstring& name, const char* where) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, kPolicyKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<PolicyValue> out;
    for (int attempt = 0; attempt < 3 && !out; ++attempt) {
        DWORD type = 0;
        DWORD size = 0;
        if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS) {
            break;
        }
        // Room for the terminators that a value written without them lacks.
        std::wstring data(size / sizeof(wchar_t) + 2, L'\0');
        DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        const LSTATUS rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                              reinterpret_cast<BYTE*>(data.data()), &got);
        if (rc == ERROR_MORE_DATA) continue;  // it grew between the two calls
        if (rc != ERROR_SUCCESS) break;
        PolicyValue v;
        v.where = std::string(where) + "\\Software\\Policies\\Tarnwick VPN\\" + narrow(name);
        if (type == REG_DWORD && got == sizeof(std::uint32_t)) {
            std::uint32_t n = 0;
            std::memcpy(&n, data.data(), sizeof n);
            v.number = n;
        } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
            data.resize(got / sizeof(wchar_t));
            v.texts.push_back(narrow(std::wstring(data.c_str())));
        } else if (type == REG_MULTI_SZ) {
            data.resize(got / sizeof(wchar_t));
            for (std::size_t at = 0; at < data.size();) {
                const std::size_t end = data.find(L'\0', at);
                const std::size_t stop = end == std::wstring::npos ? data.size() : end;
                if (stop > at) v.texts.push_back(narrow(data.substr(at, stop - at)));
                at = stop + 1;
            }
        } else {
            break;
        }
        out = std::move(v);
    }
    ::RegCloseKey(key);
    return out;
}

}  // namespace

std::optional<PolicyValue> readPolicyValue(std::string_view name) {
    const std::wstring w = widen(name);
    if (auto v = readFrom(HKEY_LOCAL_MACHINE, w, "HKLM")) return v;
    return readFrom(HKEY_CURRENT_USER, w, "HKCU");
}

}  // namespace tarn::platform
