#include "platform/system.h"

#include <string>

#include "platform/windows/support.h"  // the system's headers, in the order they need

namespace tarn::platform {

namespace {

std::wstring currentVersionValue(const wchar_t* name) {
    wchar_t buf[256];
    DWORD size = sizeof(buf);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                       RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
        return {};
    }
    return buf;
}

}  // namespace

std::string systemDescription() {
    std::string out = "Windows";
    const std::wstring product = currentVersionValue(L"ProductName");
    if (!product.empty()) out = narrow(product);
    const std::wstring display = currentVersionValue(L"DisplayVersion");
    // Appended in two steps: GCC 12 warns falsely (-Wrestrict) about " " + a temporary string.
    if (!display.empty()) {
        out += ' ';
        out += narrow(display);
    }

    // GetVersionEx answers what the manifest declares; RtlGetVersion tells the truth.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    using WineVersionFn = const char*(__cdecl*)();
    if (ntdll != nullptr) {
        auto getVersion = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        OSVERSIONINFOW v{};
        v.dwOSVersionInfoSize = sizeof(v);
        if (getVersion != nullptr && getVersion(&v) == 0) {
            out += " (" + std::to_string(v.dwMajorVersion) + "." +
                   std::to_string(v.dwMinorVersion) + "." + std::to_string(v.dwBuildNumber) + ")";
        }
    }
    SYSTEM_INFO si{};
    ::GetNativeSystemInfo(&si);
    switch (si.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            out += " x86-64";
            break;
        case PROCESSOR_ARCHITECTURE_ARM64:
            out += " ARM64";
            break;
        case PROCESSOR_ARCHITECTURE_INTEL:
            out += " x86";
            break;
        default:
            break;
    }
    // A help desk must know when the "Windows" is Wine on another system.
    if (ntdll != nullptr) {
        auto wine = reinterpret_cast<WineVersionFn>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
        if (wine != nullptr) out += std::string("; Wine ") + wine();
    }
    return out;
}

}  // namespace tarn::platform
