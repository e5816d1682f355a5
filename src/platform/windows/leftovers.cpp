// Owner marks and ownership on Windows.

#include "platform/leftovers.h"

#include "platform/shared.h"
#include "platform/windows/security.h"
#include "platform/windows/support.h"

namespace tarn::platform {

namespace {

// The creation time of an open process, in 100-nanosecond ticks since 1601; empty on failure.
std::string creationTime(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::string();
    ULARGE_INTEGER t{};
    t.LowPart = created.dwLowDateTime;
    t.HighPart = created.dwHighDateTime;
    return std::to_string(t.QuadPart);
}

// The mark of an open process that still runs; empty once it has ended.
std::string markOfOpen(HANDLE process, long pid) {
    if (::WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return std::string();
    const std::string start = creationTime(process);
    return start.empty() ? std::string() : markText(pid, start);
}

}  // namespace

std::string ownerMark() {
    return markOfOpen(::GetCurrentProcess(), static_cast<long>(::GetCurrentProcessId()));
}

std::string processMark(long pid) {
    if (pid <= 0) return std::string();
    HandleGuard process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                      static_cast<DWORD>(pid)));
    if (process.h == nullptr) return std::string();
    return markOfOpen(process.h, pid);
}

bool markRunning(std::string_view mark) {
    const auto pid = markPid(mark);
    if (!pid) return true;
    HandleGuard process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                      static_cast<DWORD>(*pid)));
    if (process.h == nullptr) {
        // No process has the id any more; any other refusal (access denied) is a process that
        // runs and cannot be looked at, which is given the benefit of the doubt.
        return ::GetLastError() != ERROR_INVALID_PARAMETER;
    }
    return markOfOpen(process.h, static_cast<long>(*pid)) == mark;
}

bool ownedByCurrentUser(const std::string& path) {
    if (path.empty() || hasNul(path)) return false;
    const std::wstring wpath = widen(path);
    const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
    // A link or junction could lead anywhere; only the entry itself counts.
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return false;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    auto ownerText = sidText(owner);
    ::LocalFree(sd);
    if (!ownerText) return false;
    // The user's own SID, or the default owner that an elevated run gives what it creates.
    for (TOKEN_INFORMATION_CLASS cls : {TokenUser, TokenOwner}) {
        auto mine = tokenSid(cls);
        if (mine && *mine == *ownerText) return true;
    }
    return false;
}

}  // namespace tarn::platform
