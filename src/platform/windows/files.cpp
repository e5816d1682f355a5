// Files and folders on Windows.

#include "platform/files.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/random.h"
#include "platform/leftovers.h"
#include "platform/shared.h"
#include "platform/windows/security.h"
#include "platform/windows/support.h"

namespace tarn::platform {

namespace {

bool isDirectory(const std::wstring& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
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

}  // namespace

std::string downloadsDir() {
    // FOLDERID_Downloads, spelled out here so that no GUID library is needed to link it.
    static constexpr GUID kDownloads = {
        0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};
    PWSTR path = nullptr;
    std::string out;
    if (::SHGetKnownFolderPath(kDownloads, 0, nullptr, &path) == S_OK && path != nullptr) {
        out = narrow(path);
    }
    ::CoTaskMemFree(path);
    return out;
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
    Security security;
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
        return err(notRegularFile(path));
    }
    TRY_VOID(accept(file.h));
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) return err(fileTooLarge(path, limit));
    std::string out;
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.h, buf, sizeof buf, &n, nullptr)) {
            return err(lastError("ReadFile", path));
        }
        if (n == 0) break;
        out.append(buf, n);
        if (out.size() > limit) return err(fileTooLarge(path, limit));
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
    return replaceAtomic(path, data, nullptr);
}

Result<void> replaceAtomic(const std::string& path, std::string_view data,
                           SECURITY_ATTRIBUTES* security) {
    if (path.empty() || hasNul(path)) return err(winError("CreateFile", path, ERROR_INVALID_NAME));
    const std::wstring target = widen(path);
    const std::size_t cut = target.find_last_of(L"\\/:");
    const std::wstring dir = cut == std::wstring::npos ? std::wstring() : target.substr(0, cut + 1);
    const std::wstring name = cut == std::wstring::npos ? target : target.substr(cut + 1);
    const std::string unique = TRY(randHex(6));
    const std::wstring tmp =
        dir + L"." + name + L".tmp-" + widen(ownerMark()) + L"-" + widen(unique);
    const std::string tmpShown = narrow(tmp);

    HandleGuard file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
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
    Security security;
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

}  // namespace tarn::platform
