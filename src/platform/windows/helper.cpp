// OpenVPN's interactive service: finding it, whether it serves this user, checking who serves
// its pipe, and the start-up message that has it start openvpn.exe for this user. The service's
// side of the exchange is OpenVPN's own: one message of three UTF-16 texts (working folder,
// options, standard input), answered by one message of three lines ("0x00000000", the process
// id in hexadecimal, "Process ID"; or an error number, the failing step and the system's text).

#include "platform/helper.h"

#include <algorithm>
#include <chrono>
#include <cwchar>

#include "platform/cmdline.h"
#include "platform/windows/support.h"

// After windows.h, which support.h includes.
#include <winsvc.h>

namespace tarn::platform {

namespace {

constexpr const wchar_t* kService = L"OpenVPNServiceInteractive";
constexpr const wchar_t* kPipe = L"\\\\.\\pipe\\openvpn\\service";
constexpr const wchar_t* kKey = L"SOFTWARE\\OpenVPN";
// The group whose members the service serves with a profile from anywhere, when its settings
// name none.
constexpr const wchar_t* kDefaultAdminGroup = L"OpenVPN Administrators";
// How long a busy pipe (the service serving another client this moment) is waited for.
constexpr DWORD kPipeBusyWaitMs = 5000;
// The service answers once it has checked the options and started the process.
constexpr DWORD kReplyTimeoutMs = 30000;
constexpr std::size_t kReplyChars = 1024;

struct ServiceHandle {
    SC_HANDLE h = nullptr;
    explicit ServiceHandle(SC_HANDLE handle) : h(handle) {}
    ~ServiceHandle() {
        if (h != nullptr) ::CloseServiceHandle(h);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
};

// The service's state and process, when it is installed.
std::optional<SERVICE_STATUS_PROCESS> serviceStatus() {
    const ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (scm.h == nullptr) return std::nullopt;
    const ServiceHandle svc(::OpenServiceW(scm.h, kService, SERVICE_QUERY_STATUS));
    if (svc.h == nullptr) return std::nullopt;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                sizeof status, &needed)) {
        return std::nullopt;
    }
    return status;
}

// The id of the service's process while it runs; 0 otherwise.
DWORD runningServicePid() {
    const auto status = serviceStatus();
    if (!status || status->dwCurrentState != SERVICE_RUNNING) return 0;
    return status->dwProcessId;
}

// A text value of the service's settings key (nullptr: the key's default value, the folder
// OpenVPN is installed in); empty when it is not set. The 64-bit view, where OpenVPN's
// installer writes.
std::wstring settingText(const wchar_t* name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
        return std::wstring();
    }
    std::wstring value;
    DWORD size = 0;
    // A REG_EXPAND_SZ value comes expanded, as REG_SZ (the system refuses a request for both).
    const DWORD flags = RRF_RT_REG_SZ;
    if (::RegGetValueW(key, nullptr, name, flags, nullptr, nullptr, &size) == ERROR_SUCCESS &&
        size >= sizeof(wchar_t)) {
        value.resize(size / sizeof(wchar_t));
        if (::RegGetValueW(key, nullptr, name, flags, nullptr, value.data(), &size) ==
            ERROR_SUCCESS) {
            value.resize(::wcsnlen(value.c_str(), value.size()));
        } else {
            value.clear();
        }
    }
    ::RegCloseKey(key);
    return value;
}

// Whether this process's token holds `sid` among its groups, whatever the group's attributes:
// the service looks at the token the same way, so a user whose administrator rights are held
// back (not elevated) counts as an administrator there too.
bool tokenHasGroup(PSID sid) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    HandleGuard guard(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<std::uint64_t> buf((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!::GetTokenInformation(token, TokenGroups, buf.data(), size, &size)) return false;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if (::EqualSid(groups->Groups[i].Sid, sid)) return true;
    }
    return false;
}

// Whether the service starts OpenVPN for this user with a profile from the user's own folders:
// OpenVPN's rule admits the members of the Administrators group and of the group its settings
// name (ovpn_admin_group, "OpenVPN Administrators" by default), which an administrator fills. For
// anybody else it takes profiles only from its own configuration folder, which only
// administrators may write; no user-written profile can reach OpenVPN through it then.
bool serviceServesThisUser() {
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    if (::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
        tokenHasGroup(admins)) {
        return true;
    }
    std::wstring group = settingText(L"ovpn_admin_group");
    if (group.empty()) group = kDefaultAdminGroup;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    size = sizeof sid;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (!::LookupAccountNameW(nullptr, group.c_str(), sid, &size, domain, &domainSize, &use)) {
        return false;
    }
    return tokenHasGroup(sid);
}

// Opens the service's pipe; a pipe whose every instance is busy is waited for a moment.
HANDLE openPipe(const std::wstring& name, DWORD flags) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, flags, nullptr);
        if (pipe != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) return pipe;
        if (!::WaitNamedPipeW(name.c_str(), kPipeBusyWaitMs)) break;
    }
    return INVALID_HANDLE_VALUE;
}

// Whether the pipe's server is the service's running process. Nothing is written on the pipe.
Result<void> servedByService(HANDLE pipe, const Helper& h) {
    ULONG server = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &server)) {
        return err(lastError("GetNamedPipeServerProcessId", h.pipe));
    }
    const DWORD service = runningServicePid();
    if (server == 0 || server != service || static_cast<long>(service) != h.pid) {
        return err("o canal " + h.pipe + " não é atendido pelo serviço do OpenVPN (processo " +
                   std::to_string(server) + "); nada foi enviado");
    }
    return {};
}

// Overwrites a buffer that held the management password before it is freed.
void wipe(std::wstring& w) {
    ::SecureZeroMemory(w.data(), w.size() * sizeof(wchar_t));
}

// The service's one answer, read within the time-out.
Result<std::wstring> readReply(HANDLE pipe, const std::string& shown) {
    HandleGuard done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (done.h == nullptr) return err(lastError("CreateEvent"));
    std::wstring reply(kReplyChars, L'\0');
    OVERLAPPED ov{};
    ov.hEvent = done.h;
    DWORD got = 0;
    const DWORD bytes = static_cast<DWORD>(reply.size() * sizeof(wchar_t));
    if (!::ReadFile(pipe, reply.data(), bytes, &got, &ov)) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_IO_PENDING && e != ERROR_MORE_DATA) {
            return err(winError("ReadFile", shown, e));
        }
        if (::WaitForSingleObject(done.h, kReplyTimeoutMs) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &ov);
            ::GetOverlappedResult(pipe, &ov, &got, TRUE);
            return err("o serviço do OpenVPN não respondeu");
        }
        if (!::GetOverlappedResult(pipe, &ov, &got, FALSE) && ::GetLastError() != ERROR_MORE_DATA) {
            return err(lastError("ReadFile", shown));
        }
    }
    reply.resize(got / sizeof(wchar_t));
    return reply;
}

// Whether `process` is the OpenVPN that the service reported: its image is openvpn.exe and it was
// created before the reply came. The reported process may have ended between the reply and the
// opening, and the system may have handed its id to another process meanwhile; that one was
// created after the reply.
Result<void> isReportedOpenVPN(HANDLE process, const FILETIME& replied) {
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
        return err(lastError("QueryFullProcessImageName", "openvpn.exe"));
    }
    image.resize(size);
    const std::size_t slash = image.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? image : image.substr(slash + 1);
    if (::_wcsicmp(name.c_str(), L"openvpn.exe") != 0) {
        return err("o processo informado pelo serviço do OpenVPN não é o OpenVPN (" + narrow(name) +
                   ")");
    }
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return err(lastError("GetProcessTimes", "openvpn.exe"));
    }
    if (::CompareFileTime(&created, &replied) > 0) {
        return err("o OpenVPN informado pelo serviço do OpenVPN terminou antes de ser aberto");
    }
    return {};
}

}  // namespace

Result<DWORD> parseHelperReply(const std::wstring& reply) {
    std::vector<std::wstring> lines;
    std::size_t start = 0;
    while (lines.size() < 2) {
        const std::size_t lf = reply.find(L'\n', start);
        if (lf == std::wstring::npos) break;
        lines.push_back(reply.substr(start, lf - start));
        start = lf + 1;
    }
    lines.push_back(reply.substr(start));
    // Refusals end their lines with CR LF, the process id's message with LF alone.
    for (auto& line : lines) {
        while (!line.empty() && (line.back() == L'\r' || line.back() == L'\0')) line.pop_back();
    }
    const auto hex = [](const std::wstring& w, DWORD& out) {
        if (w.size() != 10 || w.compare(0, 2, L"0x") != 0) return false;
        wchar_t* end = nullptr;
        out = static_cast<DWORD>(std::wcstoul(w.c_str() + 2, &end, 16));
        return end == w.c_str() + w.size();
    };
    DWORD code = 0;
    if (lines.size() != 3 || !hex(lines[0], code)) {
        return err("o serviço do OpenVPN respondeu algo inesperado");
    }
    if (code != 0) {
        std::wstring text = lines[1] + L": " + lines[2];
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
        char number[16];
        std::snprintf(number, sizeof number, "0x%08lx", static_cast<unsigned long>(code));
        return err("o serviço do OpenVPN recusou iniciar o OpenVPN (" + std::string(number) +
                   "): " + narrow(text));
    }
    DWORD pid = 0;
    if (!hex(lines[1], pid) || pid == 0)
        return err("o serviço do OpenVPN respondeu algo inesperado");
    return pid;
}

HelperState helperState() {
    const auto status = serviceStatus();
    if (!status) return HelperState::Missing;
    return status->dwCurrentState == SERVICE_RUNNING ? HelperState::Running : HelperState::Stopped;
}

std::optional<Helper> findHelper() {
    const DWORD pid = runningServicePid();
    if (pid == 0 || !serviceServesThisUser()) return std::nullopt;
    Helper h;
    h.pid = static_cast<long>(pid);
    h.pipe = narrow(kPipe);
    return h;
}

Result<std::shared_ptr<Child>> startThroughHelper(const Helper& h, const std::string& dir,
                                                  const std::vector<std::string>& args,
                                                  const std::string& input) {
    const std::string options = windowsCommandLine(args);
    if (hasNul(dir) || hasNul(options) || hasNul(input)) {
        return err(winError("CreateFile", h.pipe, ERROR_INVALID_PARAMETER));
    }
    if (hasNul(h.pipe)) return err(winError("CreateFile", h.pipe, ERROR_INVALID_NAME));
    const std::wstring name = widen(h.pipe);
    // First a look at who serves the pipe, on a connection that lets the server only learn who
    // is asking, never act as this user: another program that made the pipe first, or took its
    // name while the service was stopped, gets neither a byte nor the user's rights.
    {
        HandleGuard look(openPipe(name, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));
        if (look.h == INVALID_HANDLE_VALUE) return err(lastError("CreateFile", h.pipe));
        TRY_VOID(servedByService(look.h, h));
    }
    // Then the connection the service serves: it acts as this user to start OpenVPN with the
    // user's rights. Its server is checked again before anything is written.
    HandleGuard pipe(openPipe(name, FILE_FLAG_OVERLAPPED));
    if (pipe.h == INVALID_HANDLE_VALUE) return err(lastError("CreateFile", h.pipe));
    TRY_VOID(servedByService(pipe.h, h));
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(pipe.h, &mode, nullptr, nullptr)) {
        return err(lastError("SetNamedPipeHandleState", h.pipe));
    }

    // One message, written at once: the service reads the start-up data in one piece.
    std::wstring message = widen(dir);
    message.push_back(L'\0');
    message += widen(options);
    message.push_back(L'\0');
    std::wstring stdinText = widen(input);
    message += stdinText;
    message.push_back(L'\0');
    wipe(stdinText);
    struct Wipe {
        std::wstring& w;
        ~Wipe() { wipe(w); }
    } wipeMessage{message};
    {
        HandleGuard done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (done.h == nullptr) return err(lastError("CreateEvent"));
        OVERLAPPED ov{};
        ov.hEvent = done.h;
        DWORD written = 0;
        const DWORD bytes = static_cast<DWORD>(message.size() * sizeof(wchar_t));
        if (!::WriteFile(pipe.h, message.data(), bytes, &written, &ov)) {
            if (::GetLastError() != ERROR_IO_PENDING) return err(lastError("WriteFile", h.pipe));
            if (::WaitForSingleObject(done.h, kReplyTimeoutMs) != WAIT_OBJECT_0) {
                ::CancelIoEx(pipe.h, &ov);
                ::GetOverlappedResult(pipe.h, &ov, &written, TRUE);
                return err("o serviço do OpenVPN não respondeu");
            }
            if (!::GetOverlappedResult(pipe.h, &ov, &written, FALSE)) {
                return err(lastError("WriteFile", h.pipe));
            }
        }
        if (written != bytes) return err(winError("WriteFile", h.pipe, ERROR_WRITE_FAULT));
    }
    const std::wstring reply = TRY(readReply(pipe.h, h.pipe));
    // The precise clock, the one the system dates a process's creation with.
    FILETIME replied{};
    ::GetSystemTimePreciseAsFileTime(&replied);
    const DWORD pid = TRY(parseHelperReply(reply));

    // The service gives the process to this user with the rights to wait for it and end it,
    // and keeps its own handle until it has seen it end, so the id names this very process.
    // The right to duplicate its handles helps tell its sockets where the system's connection
    // table cannot (Wine); the service does not grant it on Windows, which tells anyway.
    constexpr DWORD kRights = SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION;
    HandleGuard process(::OpenProcess(kRights | PROCESS_DUP_HANDLE, FALSE, pid));
    if (process.h == nullptr) process.h = ::OpenProcess(kRights, FALSE, pid);
    if (process.h == nullptr) return err(lastError("OpenProcess", "openvpn.exe"));
    TRY_VOID(isReportedOpenVPN(process.h, replied));
    // The pipe may close now: the service keeps driving the process on its own channel.
    return adoptProcess(process.release(), pid);
}

}  // namespace tarn::platform
