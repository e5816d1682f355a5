// The platform layer on Windows. The interface speaks UTF-8; every call into the system goes
// through the UTF-16 ("W") functions, so that paths and arguments outside the ANSI code page
// survive.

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

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/random.h"
#include "platform/cmdline.h"
#include "platform/platform.h"

namespace tarn::platform {

namespace {

// --- Text and errors ------------------------------------------------------------------------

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

// An error named after the failing call and its subject, with the system's own text.
Error winError(const std::string& call, const std::string& subject, DWORD code) {
    std::string msg = call;
    if (!subject.empty()) msg += " " + subject;
    msg += ": ";
    msg += systemMessage(code);
    return makeError(std::move(msg));
}

Error lastError(const std::string& call, const std::string& subject = std::string()) {
    return winError(call, subject, ::GetLastError());
}

Error socketError(const std::string& call, const std::string& subject = std::string()) {
    return winError(call, subject, static_cast<DWORD>(::WSAGetLastError()));
}

// A text passed to the system as a NUL-terminated string would be cut short at an embedded
// NUL and then name something else, so such a text is refused instead.
bool hasNul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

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

bool isDirectory(const std::wstring& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isFile(const std::wstring& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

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

bool writeAll(HANDLE h, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, data.data() + off, chunk, &written, nullptr)) return false;
        if (written == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        off += written;
    }
    return true;
}

// --- shell32, bound by name -------------------------------------------------------------------

using IsUserAnAdminFn = BOOL(WINAPI*)();
using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
using SHGetFolderPathWFn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);

struct Shell32 {
    IsUserAnAdminFn isUserAnAdmin = nullptr;
    ShellExecuteWFn shellExecuteW = nullptr;
    SHGetFolderPathWFn shGetFolderPathW = nullptr;
};

template <typename Fn>
Fn procAddress(HMODULE module, const char* name) {
    // Going through the generic function type keeps -Wcast-function-type quiet; the real type
    // is the one the system documents for the name.
    const FARPROC proc = ::GetProcAddress(module, name);
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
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

// --- Owner-only folders ------------------------------------------------------------------------

// A SID in its text form ("S-1-5-21-…").
Result<std::wstring> sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return err(lastError("ConvertSidToStringSid"));
    std::wstring out(text);
    ::LocalFree(text);
    return out;
}

// The SID that this process's token holds as `cls`: TokenUser (the user) or TokenOwner (the
// default owner of what the process creates), in its text form.
Result<std::wstring> tokenSid(TOKEN_INFORMATION_CLASS cls) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return err(lastError("OpenProcessToken"));
    }
    HandleGuard tokenGuard(token);
    DWORD size = 0;
    if (!::GetTokenInformation(token, cls, nullptr, 0, &size) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return err(lastError("GetTokenInformation"));
    }
    std::vector<std::uint64_t> buf((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (buf.empty() ||
        !::GetTokenInformation(token, cls, buf.data(),
                               static_cast<DWORD>(buf.size() * sizeof buf[0]), &size)) {
        return err(lastError("GetTokenInformation"));
    }
    if (cls == TokenOwner) return sidText(reinterpret_cast<const TOKEN_OWNER*>(buf.data())->Owner);
    return sidText(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid);
}

// The SID of the user this process runs as. The token's user is taken rather than its default
// owner, which for an elevated administrator is the Administrators group.
Result<std::wstring> currentUserSid() {
    return tokenSid(TokenUser);
}

// A security descriptor that gives full control to the current user, the system and the
// administrators, and to no one else; protected, so the parent's entries are not inherited,
// and inherited in turn by everything created inside. This is what 0700 means here. The user
// is its owner as well, also when elevated, so that a later run can tell the folder is its own.
struct PrivateSecurity {
    SECURITY_ATTRIBUTES sa{};
    PSECURITY_DESCRIPTOR sd = nullptr;

    PrivateSecurity() = default;
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;
    ~PrivateSecurity() {
        if (sd != nullptr) ::LocalFree(sd);
    }
};

Result<void> makePrivateSecurity(PrivateSecurity& out) {
    const std::wstring sid = TRY(currentUserSid());
    const std::wstring sddl =
        L"O:" + sid + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &out.sd, nullptr)) {
        return err(lastError("ConvertStringSecurityDescriptorToSecurityDescriptor"));
    }
    out.sa.nLength = sizeof(out.sa);
    out.sa.lpSecurityDescriptor = out.sd;
    out.sa.bInheritHandle = FALSE;
    return {};
}

// --- Winsock ------------------------------------------------------------------------------------

Result<void> ensureWinsock() {
    // Started once and never cleaned up: sockets may be in use until the process ends.
    static const int rc = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (rc != 0) return err(winError("WSAStartup", "", static_cast<DWORD>(rc)));
    return {};
}

// A TCP socket that no child process inherits.
SOCKET newTcpSocket() {
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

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

// --- Files and folders ------------------------------------------------------------------

std::tm localTime(std::time_t t, long& offsetSeconds) {
    std::tm tm{};
    localtime_s(&tm, &t);
    // The local time read back as if it were UTC is ahead of `t` by the local offset.
    offsetSeconds = static_cast<long>(_mkgmtime(&tm) - t);
    return tm;
}

std::string userConfigDir() {
    return envOr(L"APPDATA");
}

namespace {

Result<void> makeDirs(const std::wstring& path, const std::string& shown) {
    if (isDirectory(path)) return {};
    if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
    DWORD e = ::GetLastError();
    if (e == ERROR_PATH_NOT_FOUND) {
        const std::wstring parent = std::filesystem::path(path).parent_path().wstring();
        if (!parent.empty() && parent.size() < path.size()) {
            TRY_VOID(makeDirs(parent, narrow(parent)));
            if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
            e = ::GetLastError();
        }
    }
    // Another process may have made it meanwhile; a drive root refuses creation but exists.
    if (isDirectory(path)) return {};
    return err(winError("CreateDirectory", shown, e));
}

}  // namespace

Result<void> makePrivateDir(const std::string& path) {
    if (path.empty()) return {};
    if (hasNul(path)) return err(winError("CreateDirectory", path, ERROR_INVALID_NAME));
    // New folders live under the user's own profile (APPDATA), whose access list already admits
    // only that user, the system and the administrators, and inherit it.
    TRY_VOID(makeDirs(widen(path), path));
    // Another user could read the files kept here, or replace them with links of their own.
    if (!ownedByCurrentUser(path)) {
        return err(
            "a pasta " + path +
            " pertence a outro usuário ou é um link; remova-a ou passe-a para o seu usuário");
    }
    // A folder made by hand or by another program may have a looser list than its parent.
    PrivateSecurity security;
    TRY_VOID(makePrivateSecurity(security));
    if (!::SetFileSecurityW(widen(path).c_str(),
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            security.sd)) {
        return err(lastError("SetFileSecurity", path));
    }
    return {};
}

namespace {

// The contents of the regular file `path`, at most `limit` bytes, once `accept` has passed the
// opened file; nothing when no such file exists.
Result<std::optional<std::string>> readChecked(const std::string& path, std::size_t limit,
                                               DWORD access,
                                               const std::function<Result<void>(HANDLE)>& accept) {
    if (hasNul(path)) return err(winError("CreateFile", path, ERROR_INVALID_NAME));
    // A reparse point (a link or a junction) is opened as itself, to be refused below.
    HandleGuard file(::CreateFileW(widen(path).c_str(), access,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            return std::optional<std::string>();
        }
        return err(winError("CreateFile", path, e));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return err(path + " não é um arquivo comum; não foi lido");
    }
    TRY_VOID(accept(file.h));
    const auto tooLarge = [&] {
        return err(path + " tem mais de " + std::to_string(limit) + " bytes; não foi lido");
    };
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) return tooLarge();
    std::string out;
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.h, buf, sizeof buf, &n, nullptr)) {
            return err(lastError("ReadFile", path));
        }
        if (n == 0) break;
        out.append(buf, n);
        if (out.size() > limit) return tooLarge();
    }
    return std::optional<std::string>(std::move(out));
}

}  // namespace

Result<std::optional<std::string>> readRegularFile(const std::string& path, std::size_t limit) {
    return readChecked(path, limit, GENERIC_READ, [](HANDLE) { return Result<void>(); });
}

std::string presetFile() {
    const SHGetFolderPathWFn folderPath = shell32().shGetFolderPathW;
    if (folderPath == nullptr) return std::string();
    // The system's own record of ProgramData, not the environment, which the user sets.
    wchar_t dir[MAX_PATH] = {};
    if (FAILED(folderPath(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, dir)) || dir[0] == L'\0') {
        return std::string();
    }
    return narrow(dir) + "\\Tarnwick VPN\\preset.json";
}

namespace {

// Rights that let a holder change what a file says, or what a folder holds: writing,
// appending, deleting (the entry or one inside), changing the access list or the owner.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

// Whether `sid` (text form) is the Administrators group, the system, the system's installer
// service or the user this process runs as: those whose changes the file may carry.
bool trustedSid(const std::wstring& sid, const std::wstring& self) {
    static const wchar_t* const kTrusted[] = {
        L"S-1-5-32-544",  // BUILTIN\Administrators
        L"S-1-5-18",      // LocalSystem
        L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
    };
    for (const wchar_t* t : kTrusted) {
        if (sid == t) return true;
    }
    return !self.empty() && sid == self;
}

// Whether only trusted accounts can change the file or folder open as `h`: its owner is one of
// them, and no entry of its access list lets anyone else change it.
Result<void> adminOnly(HANDLE h, const std::string& shown) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc =
        ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return err(winError("GetSecurityInfo", shown, rc));
    struct Freer {
        PSECURITY_DESCRIPTOR sd;
        ~Freer() { ::LocalFree(sd); }
    } freer{sd};
    const std::wstring self = currentUserSid().value_or(std::wstring());
    const std::wstring ownerSid = TRY(sidText(owner));
    if (!trustedSid(ownerSid, self)) {
        return err(shown + " pertence a " + narrow(ownerSid) +
                   ", não ao grupo Administradores nem ao sistema");
    }
    // No list at all lets everyone do everything.
    if (dacl == nullptr) return err(shown + " não tem lista de acesso; qualquer um pode alterá-lo");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return err(lastError("GetAce", shown));
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Entries that only pass on to what is created inside do not apply here; those that
        // deny take rights away.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        const BYTE type = header->AceType;
        if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_ALLOWED_CALLBACK_ACE_TYPE &&
            type != ACCESS_ALLOWED_OBJECT_ACE_TYPE &&
            type != ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE) {
            continue;
        }
        const ACCESS_MASK mask = static_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask;
        if ((mask & kChangeRights) == 0) continue;
        std::wstring who = L"?";
        if (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
            // Both kinds keep the SID at the same place.
            PSID sid = const_cast<DWORD*>(&static_cast<const ACCESS_ALLOWED_ACE*>(ace)->SidStart);
            who = TRY(sidText(sid));
            // The owner's rights entry names whoever owns the entry, found trusted above;
            // the creator's entry matches no one once the entry exists.
            if (trustedSid(who, self) || who == L"S-1-3-4" || who == L"S-1-3-0") continue;
        }
        return err(shown + " pode ser alterado por " + narrow(who));
    }
    return {};
}

}  // namespace

Result<std::optional<std::string>> readAdminFile(const std::string& path, std::size_t limit) {
    if (hasNul(path)) return err(winError("CreateFile", path, ERROR_INVALID_NAME));
    const std::wstring wpath = widen(path);
    const std::wstring wdir = std::filesystem::path(wpath).parent_path().wstring();
    // The folder is checked only once the file is known to be there, so that a machine without
    // a preset says nothing; it counts as much as the file, since whoever may write in it may
    // put another file in its place.
    if (::GetFileAttributesW(wpath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            return std::optional<std::string>();
        }
        return err(winError("GetFileAttributes", path, e));
    }
    {
        HandleGuard dir(::CreateFileW(
            wdir.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
            nullptr));
        const std::string shownDir = "a pasta " + narrow(wdir);
        if (dir.h == INVALID_HANDLE_VALUE) return err(lastError("CreateFile", narrow(wdir)));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(dir.h, &info)) {
            return err(lastError("GetFileInformationByHandle", narrow(wdir)));
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return err(shownDir + " é um link");
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return err(narrow(wdir) + " não é uma pasta");
        }
        TRY_VOID(adminOnly(dir.h, shownDir));
    }
    return readChecked(path, limit, GENERIC_READ | READ_CONTROL,
                       [&](HANDLE h) { return adminOnly(h, path); });
}

Result<void> writePrivateFile(const std::string& path, std::string_view data) {
    if (hasNul(path)) return err(winError("CreateFile", path, ERROR_INVALID_NAME));
    // The file inherits the access list of its folder, which makePrivateDir or makeTempDir
    // made private to the user.
    HandleGuard file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.h == INVALID_HANDLE_VALUE) return err(lastError("CreateFile", path));
    if (!writeAll(file.h, data)) return err(lastError("WriteFile", path));
    if (!::CloseHandle(file.release())) return err(lastError("CloseHandle", path));
    return {};
}

Result<void> replaceFileAtomic(const std::string& path, std::string_view data) {
    if (path.empty() || hasNul(path)) return err(winError("CreateFile", path, ERROR_INVALID_NAME));
    const std::wstring target = widen(path);
    const std::size_t cut = target.find_last_of(L"\\/:");
    const std::wstring dir = cut == std::wstring::npos ? std::wstring() : target.substr(0, cut + 1);
    const std::wstring name = cut == std::wstring::npos ? target : target.substr(cut + 1);
    const std::string unique = TRY(randHex(6));
    const std::wstring tmp =
        dir + L"." + name + L".tmp-" + widen(ownerMark()) + L"-" + widen(unique);
    const std::string tmpShown = narrow(tmp);

    HandleGuard file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.h == INVALID_HANDLE_VALUE) return err(lastError("CreateFile", tmpShown));
    auto abandon = [&](const char* call) {
        const Error e = lastError(call, tmpShown);
        if (file.h != nullptr) ::CloseHandle(file.release());
        ::DeleteFileW(tmp.c_str());
        return err(e);
    };
    if (!writeAll(file.h, data)) return abandon("WriteFile");
    if (!::FlushFileBuffers(file.h)) return abandon("FlushFileBuffers");
    if (!::CloseHandle(file.release())) return abandon("CloseHandle");

    // A virus scanner or an indexer may hold the old file open for a moment right after it was
    // written; the rename is retried briefly before giving up.
    DWORD e = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (::MoveFileExW(tmp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        e = ::GetLastError();
        if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) break;
        ::Sleep(50);
    }
    ::DeleteFileW(tmp.c_str());
    return err(winError("MoveFileEx", path, e));
}

namespace {

// The system's temporary folder, ending with a backslash; empty when the system gives none.
std::wstring tempPath() {
    std::wstring base(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD n = ::GetTempPathW(static_cast<DWORD>(base.size()), base.data());
        if (n == 0) return std::wstring();
        if (n < base.size()) {
            base.resize(n);
            return base;
        }
        base.resize(n);
    }
}

}  // namespace

std::string tempDir() {
    return narrow(tempPath());
}

Result<std::string> makeTempDir(const std::string& prefix) {
    if (hasNul(prefix)) return err(winError("CreateDirectory", prefix, ERROR_INVALID_NAME));
    const std::wstring base = tempPath();
    if (base.empty()) return err(lastError("GetTempPath"));
    // The temporary folder may be shared (TMP can point anywhere), so the new folder carries
    // its own owner-only access list rather than inheriting one.
    PrivateSecurity security;
    TRY_VOID(makePrivateSecurity(security));
    const std::wstring wprefix = widen(prefix);
    DWORD e = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string unique = TRY(randHex(8));
        const std::wstring path = base + wprefix + widen(ownerMark()) + L"-" + widen(unique);
        if (::CreateDirectoryW(path.c_str(), &security.sa)) return narrow(path);
        e = ::GetLastError();
        if (e != ERROR_ALREADY_EXISTS) return err(winError("CreateDirectory", narrow(path), e));
    }
    return err(winError("CreateDirectory", narrow(base + wprefix), e));
}

// --- What ended processes left behind ------------------------------------------------------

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
    return start.empty() ? std::string() : std::to_string(pid) + "-" + start;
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
    const std::size_t dash = mark.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10) return true;
    unsigned long long pid = 0;
    for (char c : mark.substr(0, dash)) {
        if (c < '0' || c > '9') return true;
        pid = pid * 10 + static_cast<unsigned>(c - '0');
    }
    if (pid == 0 || pid > 0xFFFFFFFFull) return true;
    HandleGuard process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                      static_cast<DWORD>(pid)));
    if (process.h == nullptr) {
        // No process has the id any more; any other refusal (access denied) is a process that
        // runs and cannot be looked at, which is given the benefit of the doubt.
        return ::GetLastError() != ERROR_INVALID_PARAMETER;
    }
    return markOfOpen(process.h, static_cast<long>(pid)) == mark;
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

std::vector<std::string> systemRootCertificates() {
    std::vector<std::string> roots;
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return roots;
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = ::CertEnumCertificatesInStore(store, cert)) {
        roots.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    ::CertCloseStore(store, 0);
    return roots;
}

// --- Programs ---------------------------------------------------------------------------

std::string openvpnFileName() {
    return "openvpn.exe";
}

std::vector<std::string> openvpnExtraDirs() {
    return {};
}

std::string searchPath(const std::string& name) {
    if (name.empty() || hasNul(name)) return std::string();
    const std::wstring wname = widen(name);
    const bool hasExt = [&] {
        const std::size_t slash = wname.find_last_of(L"\\/:");
        const std::size_t dot = wname.find_last_of(L'.');
        return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
    }();
    // A bare name without an extension is an .exe file; a name with its extension is taken as
    // it is, since a file without ".exe" does not run on its own here.
    auto probe = [&](const std::wstring& candidate) -> std::string {
        const std::wstring file = hasExt ? candidate : candidate + L".exe";
        return isFile(file) ? narrow(file) : std::string();
    };
    // A name with a folder in it is looked at directly. The current folder is never searched
    // for a bare name: a planted program there must not run in place of the real one.
    if (wname.find_first_of(L"\\/:") != std::wstring::npos) return probe(wname);

    const std::wstring path = widen(envOr(L"PATH"));
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        start = end + 1;
        // Entries may be written in quotes ("C:\Program Files\x"); the quotes are not part of
        // the folder's name.
        dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
        if (dir.empty()) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
        if (std::string found = probe(dir + wname); !found.empty()) return found;
    }
    return std::string();
}

struct Child {
    HANDLE process = nullptr;
    HANDLE outRead = nullptr;
    // The job that holds the child; closing the last handle to it kills what still runs in it.
    HANDLE job = nullptr;
    DWORD pid = 0;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (outRead != nullptr) ::CloseHandle(outRead);
        if (process != nullptr) ::CloseHandle(process);
        if (job != nullptr) ::CloseHandle(job);
    }
};

namespace {

// A job whose processes are killed when its last handle closes. This process holds the only
// handle (it is not inheritable), so the system closes it when this process ends, however it
// ends, and OpenVPN ends with it.
Result<HANDLE> newKillOnCloseJob() {
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return err(lastError("CreateJobObject"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        const Error e = lastError("SetInformationJobObject");
        ::CloseHandle(job);
        return err(e);
    }
    return job;
}

}  // namespace

Result<std::shared_ptr<Child>> startHidden(const std::string& path,
                                           const std::vector<std::string>& args) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string cmdText = windowsCommandLine(argv);
    if (path.empty() || hasNul(cmdText)) {
        return err(winError("CreateProcess", path, ERROR_INVALID_PARAMETER));
    }

    // Both ends start uninheritable; only the writing end is then made inheritable, and the
    // handle list below passes exactly it and the null device to the child.
    HANDLE rd = nullptr;
    HANDLE wr = nullptr;
    if (!::CreatePipe(&rd, &wr, nullptr, 0)) return err(lastError("CreatePipe"));
    HandleGuard readEnd(rd);
    HandleGuard writeEnd(wr);
    if (!::SetHandleInformation(wr, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return err(lastError("SetHandleInformation"));
    }
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    HandleGuard nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (nul.h == INVALID_HANDLE_VALUE) return err(lastError("CreateFile", "NUL"));

    // The list holds each handle once: standard output and error share the one writing end.
    HANDLE inherited[2] = {nul.h, wr};
    SIZE_T listSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    if (listSize == 0) return err(lastError("InitializeProcThreadAttributeList"));
    std::vector<std::uint64_t> listBuf((listSize + sizeof(std::uint64_t) - 1) /
                                       sizeof(std::uint64_t));
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
        return err(lastError("InitializeProcThreadAttributeList"));
    }
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST l;
        ~ListGuard() { ::DeleteProcThreadAttributeList(l); }
    } listGuard{list};
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof(inherited), nullptr, nullptr)) {
        return err(lastError("UpdateProcThreadAttribute"));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = wr;
    si.StartupInfo.hStdError = wr;
    si.lpAttributeList = list;

    HandleGuard job(TRY(newKillOnCloseJob()));

    // The program is named apart from the command line, so no search along PATH or the current
    // folder happens and a path with blanks cannot be read as a shorter program name.
    const std::wstring app = widen(path);
    std::wstring cmdLine = widen(cmdText);  // CreateProcessW may write into this buffer
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so that nothing it starts can escape the job first.
    if (!::CreateProcessW(app.c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &si.StartupInfo, &pi)) {
        return err(lastError("CreateProcess", path));
    }
    HandleGuard thread(pi.hThread);
    HandleGuard process(pi.hProcess);
    // A child that could outlive this program is not started at all.
    if (!::AssignProcessToJobObject(job.h, pi.hProcess)) {
        const Error e = lastError("AssignProcessToJobObject", path);
        ::TerminateProcess(pi.hProcess, 1);
        return err(e);
    }
    if (::ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
        const Error e = lastError("ResumeThread", path);
        ::TerminateProcess(pi.hProcess, 1);
        return err(e);
    }

    auto child = std::make_shared<Child>();
    child->process = process.release();
    child->job = job.release();
    child->pid = pi.dwProcessId;
    child->outRead = readEnd.release();
    // The child's copies of the writing end and the null device stay open in the child; this
    // process's copies close here, so the output ends when the child does.
    return child;
}

long childPid(const Child& c) {
    return static_cast<long>(c.pid);
}

Result<std::size_t> readChildOutput(Child& c, char* buf, std::size_t n) {
    if (n == 0) return std::size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(c.outRead, buf, want, &got, nullptr)) {
            const DWORD e = ::GetLastError();
            if (e == ERROR_BROKEN_PIPE) return std::size_t{0};
            return err(winError("ReadFile", "", e));
        }
        // A successful read of nothing comes from an empty write by the child, not from the
        // end of the output, which shows as a broken pipe.
        if (got > 0) return static_cast<std::size_t>(got);
    }
}

Result<long long> waitChild(Child& c) {
    if (::WaitForSingleObject(c.process, INFINITE) != WAIT_OBJECT_0) {
        return err(lastError("WaitForSingleObject"));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(c.process, &code)) return err(lastError("GetExitCodeProcess"));
    return static_cast<long long>(code);
}

void killChild(Child& c) {
    // The handle keeps the process object alive, so this can never reach another process;
    // after the exit it merely fails.
    ::TerminateProcess(c.process, 1);
}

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

// --- TCP on the loopback --------------------------------------------------------------------

struct Socket {
    SOCKET s = INVALID_SOCKET;
    std::mutex writeMu;  // one command line per write; lines from different threads never mix
    std::atomic<bool> shut{false};
    std::atomic<bool> ackAtOnce{false};  // the acknowledgement frequency has been set to 1

    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
};

Result<std::shared_ptr<Socket>> tcpConnect(const std::string& host, int port,
                                           std::chrono::milliseconds timeout) {
    TRY_VOID(ensureWinsock());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    if (hasNul(host) || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        return err("dial tcp " + host + ": endereço IPv4 inválido");
    }
    const std::string target = "dial tcp " + host + ":" + std::to_string(port);
    auto sock = std::make_shared<Socket>();
    sock->s = newTcpSocket();
    if (sock->s == INVALID_SOCKET) return err(socketError("socket"));
    u_long nonBlocking = 1;
    if (::ioctlsocket(sock->s, FIONBIO, &nonBlocking) != 0) return err(socketError("ioctlsocket"));
    if (::connect(sock->s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return err(socketError(target));
        // Winsock reports a finished connection as writable and a failed one in the
        // exception set.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(sock->s, &writable);
        FD_SET(sock->s, &failed);
        const long long ms = std::max<long long>(0, timeout.count());
        timeval tv{};
        tv.tv_sec = static_cast<long>(std::min<long long>(ms / 1000, LONG_MAX));
        tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
        const int rc = ::select(0, nullptr, &writable, &failed, &tv);
        if (rc == SOCKET_ERROR) return err(socketError(target));
        if (rc == 0) return err(target + ": i/o timeout");
        int soErr = 0;
        int len = sizeof soErr;
        if (::getsockopt(sock->s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) !=
            0) {
            return err(socketError(target));
        }
        if (soErr != 0) return err(winError(target, "", static_cast<DWORD>(soErr)));
        if (FD_ISSET(sock->s, &failed)) return err(winError(target, "", WSAECONNREFUSED));
    }
    u_long blocking = 0;
    if (::ioctlsocket(sock->s, FIONBIO, &blocking) != 0) return err(socketError("ioctlsocket"));
    return sock;
}

Result<void> socketWrite(Socket& s, std::string_view data) {
    std::lock_guard lock(s.writeMu);
    std::size_t off = 0;
    while (off < data.size()) {
        const int chunk = static_cast<int>(
            std::min<std::size_t>(data.size() - off, static_cast<std::size_t>(INT_MAX)));
        const int n = ::send(s.s, data.data() + off, chunk, 0);
        if (n == SOCKET_ERROR) return err(socketError("write"));
        if (n == 0) return err(winError("write", "", WSAECONNRESET));
        off += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::size_t> socketRead(Socket& s, char* buf, std::size_t n) {
    if (s.shut.load()) return std::size_t{0};
    const int want = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(INT_MAX)));
    const int got = ::recv(s.s, buf, want, 0);
    if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
    // A read cut off by socketShutdown is the end of the connection, not a failure.
    if (s.shut.load()) return std::size_t{0};
    return err(socketError("read"));
}

void acknowledgeAtOnce(Socket& s) {
    if (s.ackAtOnce.exchange(true)) return;
    DWORD frequency = 1;
    DWORD returned = 0;
    // Fails before Windows 10 1703 and under Wine; acknowledgements are then delayed as usual.
    (void)::WSAIoctl(s.s, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
                     &returned, nullptr, nullptr);
}

bool socketAtEnd(Socket& s) {
    // A peek is taken only once the socket reads as readable, so the receive does not block.
    auto readable = socketReadable(s, std::chrono::milliseconds(0));
    if (!readable || !*readable) return false;
    char c;
    return ::recv(s.s, &c, 1, MSG_PEEK) == 0;
}

Result<bool> socketReadable(Socket& s, std::chrono::milliseconds timeout) {
    WSAPOLLFD p{};
    p.fd = s.s;
    p.events = POLLRDNORM;
    const int n = ::WSAPoll(&p, 1, static_cast<INT>(std::max<long long>(0, timeout.count())));
    if (n == SOCKET_ERROR) return err(socketError("poll"));
    return n > 0;
}

void socketShutdown(Socket& s) {
    // NOTE: unlike on POSIX, shutdown alone does not reliably end a recv that is already
    // waiting, so the pending call is cancelled as well. The order matters: a recv that starts
    // after the shutdown fails at once, and one that started before is cancelled.
    s.shut.store(true);
    ::shutdown(s.s, SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(s.s), nullptr);
}

void keepFromChildren(std::uintptr_t s) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

Result<int> freePort() {
    TRY_VOID(ensureWinsock());
    const SOCKET fd = newTcpSocket();
    if (fd == INVALID_SOCKET) return err(socketError("socket"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int len = sizeof addr;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const Error e = socketError("listen tcp", "127.0.0.1:0");
        ::closesocket(fd);
        return err(e);
    }
    ::closesocket(fd);
    return static_cast<int>(ntohs(addr.sin_port));
}

namespace {

// The system's table of IPv4 TCP connections with their owning processes.
Result<std::vector<std::uint64_t>> tcpConnectionTable() {
    std::vector<std::uint64_t> buf;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 8 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buf.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1, 0);
        size = static_cast<DWORD>(buf.size() * sizeof(std::uint64_t));
        rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (rc != NO_ERROR) return err(winError("GetExtendedTcpTable", "", rc));
    return buf;
}

// The peer address of a socket that another process created. Only Wine reports no owner for a
// connection, and Wine's getpeername answers only for sockets that this process created itself,
// not for ones duplicated from another process; Wine's own request for a socket's peer
// (IOCTL_AFD_WINE_GETPEERNAME in its afd.h) answers for any socket handle.
bool wineSocketPeer(HANDLE sock, sockaddr_in& peer) {
    using IoctlFn = LONG(WINAPI*)(HANDLE, HANDLE, PVOID, PVOID, IO_STATUS_BLOCK*, ULONG, PVOID,
                                  ULONG, PVOID, ULONG);
    static const IoctlFn ioctl = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr ? nullptr : procAddress<IoctlFn>(ntdll, "NtDeviceIoControlFile");
    }();
    // CTL_CODE(FILE_DEVICE_NETWORK, 216, METHOD_BUFFERED, FILE_ANY_ACCESS)
    constexpr ULONG kWineGetPeerName = (0x12u << 16) | (216u << 2);
    if (ioctl == nullptr) return false;
    IO_STATUS_BLOCK io{};
    return ioctl(sock, nullptr, nullptr, nullptr, &io, kWineGetPeerName, nullptr, 0, &peer,
                 sizeof peer) == 0 &&
           peer.sin_family == AF_INET;
}

// What the child holds at the address `local`: the connection from `remote` itself, only other
// sockets there (its listener, or connections from elsewhere), or nothing.
enum class SocketsHeld { Ours, Others, None };
SocketsHeld childSocketsAt(const Child& c, const sockaddr_in& local, const sockaddr_in& remote) {
    const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_family == AF_INET && a.sin_addr.s_addr == b.sin_addr.s_addr &&
               a.sin_port == b.sin_port;
    };
    // The child's handle values are tried one by one rather than taken from the system's list of
    // every handle of every process: Wine 8's server crashes building that list when a process
    // is being created at the same moment (its empty handle table is walked without end).
    // Handles are multiples of four, given out lowest first, so the values are tried upwards
    // until a long run of them names nothing past the count the system gives (Wine gives none).
    DWORD count = 0;
    if (!::GetProcessHandleCount(c.process, &count)) count = 0;
    constexpr ULONG_PTR kEmptyRun = 512;
    SocketsHeld held = SocketsHeld::None;
    ULONG_PTR empty = 0;
    for (ULONG_PTR value = 4; value / 4 <= count || empty < kEmptyRun; value += 4) {
        HANDLE dup = nullptr;
        if (!::DuplicateHandle(c.process, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(),
                               &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            ++empty;
            continue;
        }
        empty = 0;
        HandleGuard guard(dup);
        const auto sock = reinterpret_cast<SOCKET>(dup);
        sockaddr_in addr{};
        int len = sizeof addr;
        if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            !same(addr, local)) {
            continue;
        }
        held = SocketsHeld::Others;
        sockaddr_in peer{};
        if (wineSocketPeer(dup, peer) && same(peer, remote)) return SocketsHeld::Ours;
    }
    return held;
}

}  // namespace

Result<PeerHolder> peerHolder(Socket& s, const Child& c) {
    sockaddr_in mine{};
    sockaddr_in theirs{};
    int len = sizeof mine;
    if (::getsockname(s.s, reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
        return err(socketError("getsockname"));
    }
    len = sizeof theirs;
    if (::getpeername(s.s, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) {
        return err(socketError("getpeername"));
    }
    const std::vector<std::uint64_t> buf = TRY(tcpConnectionTable());
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    // The far end's row has the two addresses of ours swapped. The table keeps addresses and
    // ports in network order, ports in the low 16 bits of their word.
    const MIB_TCPROW_OWNER_PID* farRow = nullptr;
    for (DWORD i = 0; i < table->dwNumEntries && farRow == nullptr; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == theirs.sin_addr.s_addr &&
            static_cast<u_short>(row.dwLocalPort) == theirs.sin_port &&
            row.dwRemoteAddr == mine.sin_addr.s_addr &&
            static_cast<u_short>(row.dwRemotePort) == mine.sin_port) {
            farRow = &row;
        }
    }
    if (farRow == nullptr) return PeerHolder::Unknown;
    if (farRow->dwOwningPid != 0) {
        return farRow->dwOwningPid == c.pid ? PeerHolder::Process : PeerHolder::Other;
    }
    // No process has the id 0: the system does not know who holds the socket. Wine answers so
    // for a socket that only its server holds, as it does one that a process accepted and has
    // not used yet. The child's own handles decide then: it holds the very socket whose peer is
    // ours, or it holds only its listener (and perhaps connections from elsewhere: an attempt
    // that timed out on this side can still be in its queue) and has not taken ours yet, or it
    // holds nothing at that address, and somebody else took the connection.
    switch (childSocketsAt(c, theirs, mine)) {
        case SocketsHeld::Ours:
            return PeerHolder::Process;
        case SocketsHeld::Others:
            return PeerHolder::Unknown;
        case SocketsHeld::None:
            break;
    }
    return PeerHolder::Other;
}

// --- Console ------------------------------------------------------------------------------

bool stdinIsTerminal() {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    return ::GetConsoleMode(in, &mode) != 0;
}

namespace {

// The console mode to restore, kept where the console's control handler can reach it. The
// handler runs on a thread of its own, so the mode is published before the flag.
std::atomic<HANDLE> gEchoHandle{nullptr};
std::atomic<DWORD> gSavedMode{0};
std::atomic<bool> gEchoOff{false};

// Puts echo back when Ctrl+C or a close arrives during the password prompt, then hands the
// event on to the next handler (the signal queue, or the system's, which ends the process).
BOOL WINAPI restoreEchoOnControl(DWORD) {
    restoreEcho();
    return FALSE;
}

}  // namespace

struct EchoGuard::State {
    bool active = false;
};

EchoGuard::EchoGuard() : state_(std::make_unique<State>()) {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return;
    gEchoHandle = in;
    gSavedMode = mode;
    ::SetConsoleCtrlHandler(restoreEchoOnControl, TRUE);
    gEchoOff = true;
    if (!::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) gEchoOff = false;
    state_->active = true;
}

EchoGuard::~EchoGuard() {
    if (!state_->active) return;
    restoreEcho();
    ::SetConsoleCtrlHandler(restoreEchoOnControl, FALSE);
}

void restoreEcho() {
    if (gEchoOff.exchange(false)) ::SetConsoleMode(gEchoHandle.load(), gSavedMode.load());
}

namespace {

// One slot: 0 when empty, else the number of the waiting signal. The auto-reset event wakes
// waitSignal once per signal put into the slot.
std::atomic<int> gPendingSignal{0};
std::atomic<HANDLE> gSignalEvent{nullptr};

BOOL WINAPI queueConsoleSignal(DWORD type) {
    int sig = 0;
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            sig = 2;
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            sig = 15;
            break;
        default:
            return FALSE;
    }
    int empty = 0;
    if (gPendingSignal.compare_exchange_strong(empty, sig)) ::SetEvent(gSignalEvent.load());
    if (sig == 15) {
        // The system ends the process as soon as this handler returns from a close, logoff or
        // shutdown event. Holding it here gives the program its grace period to stop OpenVPN
        // and delete its files; the process then ends through main, or by the system once
        // the grace period is over.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void subscribeSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) return;
        gSignalEvent = event;
        if (!::SetConsoleCtrlHandler(queueConsoleSignal, TRUE)) {
            gSignalEvent = nullptr;
            ::CloseHandle(event);
        }
    });
}

void holdSignals() {}

int waitSignal(std::chrono::milliseconds timeout) {
    const HANDLE event = gSignalEvent.load();
    if (event == nullptr) {
        std::this_thread::sleep_for(timeout);
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD ms = static_cast<DWORD>(
            std::clamp<long long>(left.count(), 0, static_cast<long long>(INFINITE) - 1));
        const DWORD rc = ::WaitForSingleObject(event, ms);
        if (rc != WAIT_OBJECT_0) return 0;
        if (const int sig = gPendingSignal.exchange(0); sig != 0) return sig;
    }
}

}  // namespace tarn::platform
