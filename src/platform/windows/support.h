#pragma once
// What the topics of the Windows half share: the system's headers in the order they need, UTF-8
// and UTF-16 text, errors with the system's own words, handles, the environment, and functions
// bound by name. The interface speaks UTF-8; every call into the system goes through the UTF-16
// ("W") functions, so that paths and arguments outside the ANSI code page survive.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// winsock2.h must come before windows.h, and iphlpapi.h needs both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <sddl.h>
#include <shlobj.h>
#include <wincrypt.h>
#include <winternl.h>
// clang-format on

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/program.h"

namespace tarn::platform {

// --- Text and errors ------------------------------------------------------------------------

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);

// An error named after the failing call and its subject, with the system's own text.
Error winError(const std::string& call, const std::string& subject, DWORD code);

// winError with the calling thread's last error code.
Error lastError(const std::string& call, const std::string& subject = std::string());

// Starts Winsock once for the process; every use of sockets asks for it first.
Result<void> ensureWinsock();

// A text passed to the system as a NUL-terminated string would be cut short at an embedded
// NUL and then name something else, so such a text is refused instead.
bool hasNul(std::string_view s);

// Closes a handle when it goes out of scope.
struct HandleGuard {
    HANDLE h = nullptr;
    explicit HandleGuard(HANDLE handle) : h(handle) {}
    ~HandleGuard() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    HANDLE release() { return std::exchange(h, nullptr); }
};

// The value of the environment variable `name`; empty when it is unset or empty.
std::string envOr(const wchar_t* name);

// --- Files -----------------------------------------------------------------------------------

// replaceFileAtomic, with the temporary file (and so the file that takes the old one's place)
// created with `security`; null gives it what its folder passes on (files.cpp).
Result<void> replaceAtomic(const std::string& path, std::string_view data,
                           SECURITY_ATTRIBUTES* security);

// --- Functions bound by name ------------------------------------------------------------------

template <typename Fn>
Fn procAddress(HMODULE module, const char* name) {
    // Going through the generic function type keeps -Wcast-function-type quiet; the real type
    // is the one the system documents for the name.
    const FARPROC proc = ::GetProcAddress(module, name);
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

using IsUserAnAdminFn = BOOL(WINAPI*)();
using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
using SHGetFolderPathWFn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);

struct Shell32 {
    IsUserAnAdminFn isUserAnAdmin = nullptr;
    ShellExecuteWFn shellExecuteW = nullptr;
    SHGetFolderPathWFn shGetFolderPathW = nullptr;
};

// shell32's functions, bound by name; a function the system lacks stays null.
const Shell32& shell32();

// --- Children -------------------------------------------------------------------------------

// The process handle of a started child; program.cpp keeps it with the child.
HANDLE childProcess(const Child& c);

// The process id in the answer of OpenVPN's interactive service to a start-up message, or the
// service's refusal as an error that carries its number, step and text (helper.cpp).
Result<DWORD> parseHelperReply(const std::wstring& reply);

// A child that another program started for this one (OpenVPN's service): `process` is a handle
// to it, which the child keeps. It has no output to read and no job.
std::shared_ptr<Child> adoptProcess(HANDLE process, DWORD pid);

}  // namespace tarn::platform
