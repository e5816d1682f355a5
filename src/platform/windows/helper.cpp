// OpenVPN's interactive service: finding it, checking who serves its pipe, and the start-up
// message that has it start openvpn.exe for this user. The service's side of the exchange is
// OpenVPN's own: one message of three UTF-16 texts (working folder, options, standard input),
// answered by one message of three lines ("0x00000000", the process id in hexadecimal,
// "Process ID"; or an error number, the failing step and the system's text).

#include "platform/helper.h"

#include <algorithm>
#include <chrono>
#include <cwchar>

#include "platform/cmdline.h"
#include "platform/files.h"
#include "platform/windows/security.h"
#include "platform/windows/support.h"

// After windows.h, which support.h includes.
#include <winsvc.h>

namespace tarn::platform {

namespace {

constexpr const wchar_t* kService = L"OpenVPNServiceInteractive";
constexpr const wchar_t* kPipe = L"\\\\.\\pipe\\openvpn\\service";
constexpr const wchar_t* kKey = L"SOFTWARE\\OpenVPN";
// This product's folder in the service's configuration folder; the installer makes it and lets
// each user make a folder of their own inside.
constexpr const char* kProductFolder = "Tarnwick VPN";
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

// The folder the service takes profiles from for users who are not administrators, as the
// service itself reads it: config_dir, else the installation folder's "config". The service
// compares paths by their first characters, so this is kept exactly as written there.
std::string serviceConfigDir() {
    std::wstring dir = settingText(L"config_dir");
    if (dir.empty()) {
        const std::wstring install = settingText(nullptr);
        if (install.empty()) return std::string();
        dir = install + L"\\config";
    }
    return narrow(dir);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
    return dir + "\\" + name;
}

bool isDirectory(const std::string& path) {
    const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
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

// The process id in a reply of three lines, or the service's refusal.
Result<DWORD> parseReply(const std::wstring& reply) {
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

}  // namespace

HelperState helperState() {
    const auto status = serviceStatus();
    if (!status) return HelperState::Missing;
    return status->dwCurrentState == SERVICE_RUNNING ? HelperState::Running : HelperState::Stopped;
}

std::optional<Helper> findHelper() {
    const DWORD pid = runningServicePid();
    if (pid == 0) return std::nullopt;
    Helper h;
    h.pid = static_cast<long>(pid);
    h.pipe = narrow(kPipe);
    h.configDir = serviceConfigDir();
    if (h.configDir.empty() || hasNul(h.configDir)) return std::nullopt;
    h.profileDir = joinPath(h.configDir, kProductFolder);
    // Without the folder the installer prepares, no user could keep a profile where the
    // service accepts it.
    if (!isDirectory(h.profileDir)) return std::nullopt;
    return h;
}

Result<std::string> helperUserDir(const Helper& h) {
    const std::wstring sid = TRY(currentUserSid());
    const std::string dir = joinPath(h.profileDir, narrow(sid));
    TRY_VOID(makePrivateDir(dir));
    return dir;
}

Result<std::shared_ptr<Child>> startThroughHelper(const Helper& h, const std::string& dir,
                                                  const std::vector<std::string>& args,
                                                  const std::string& input) {
    const std::string options = windowsCommandLine(args);
    if (hasNul(dir) || hasNul(options) || hasNul(input)) {
        return err(winError("CreateFile", h.pipe, ERROR_INVALID_PARAMETER));
    }
    if (hasNul(h.pipe)) return err(winError("CreateFile", h.pipe, ERROR_INVALID_NAME));
    HandleGuard pipe(::CreateFileW(widen(h.pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe.h == INVALID_HANDLE_VALUE) return err(lastError("CreateFile", h.pipe));
    // Whoever serves the pipe must be the service itself, as it runs now: a program that made
    // the pipe first, or took its name while the service was stopped, learns nothing. Nothing
    // has been written yet, and a server cannot act as its client before it has read from it.
    ULONG server = 0;
    if (!::GetNamedPipeServerProcessId(pipe.h, &server)) {
        return err(lastError("GetNamedPipeServerProcessId", h.pipe));
    }
    const DWORD service = runningServicePid();
    if (server == 0 || server != service || static_cast<long>(service) != h.pid) {
        return err("o canal " + h.pipe + " não é atendido pelo serviço do OpenVPN (processo " +
                   std::to_string(server) + "); nada foi enviado");
    }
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
    const DWORD pid = TRY(parseReply(TRY(readReply(pipe.h, h.pipe))));

    // The service gives the process to this user with the rights to wait for it and end it,
    // and keeps its own handle until it has seen it end, so the id names this very process.
    // The right to duplicate its handles helps tell its sockets where the system's connection
    // table cannot (Wine); the service does not grant it on Windows, which tells anyway.
    constexpr DWORD kRights = SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION;
    HANDLE process = ::OpenProcess(kRights | PROCESS_DUP_HANDLE, FALSE, pid);
    if (process == nullptr) process = ::OpenProcess(kRights, FALSE, pid);
    if (process == nullptr) return err(lastError("OpenProcess", "openvpn.exe"));
    // The pipe may close now: the service keeps driving the process on its own channel.
    return adoptProcess(process, pid);
}

}  // namespace tarn::platform
