// The administrator's preset on Windows: a folder and a file that carry, from their creation, a
// descriptor that lets only administrators change them.

#include "platform/presetfile.h"

#include <filesystem>

#include "base/random.h"
#include "platform/shared.h"
#include "platform/windows/security.h"
#include "platform/windows/support.h"

namespace tarn::platform {

namespace {

// Owned by the Administrators group; full control for the system and the administrators, reading
// for the users; protected, so that what ProgramData passes on (users may create files and
// folders there) is not inherited. The file takes the same.
constexpr wchar_t kPresetSddl[] =
    L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// A program that looks into a folder (a search indexer, an antivirus) holds it for a moment and
// makes a move fail meanwhile: the move is tried again every half second for up to 10 s.
constexpr int kMoveRetries = 20;
constexpr DWORD kMovePauseMs = 500;

enum class Place { Missing, Link, NotFolder, Foreign, Ours };

// What stands at the folder's place. A reparse point (a link, a junction) is opened as itself; a
// folder is ours when only trusted accounts can change it (adminOnly, readAdminFile's rule).
Result<Place> folderPlace(const std::wstring& dir) {
    // Wine opens what a link leads to even when asked for the link itself, while its attributes
    // by path tell what the entry is; Windows says the same both ways.
    const DWORD attrs = ::GetFileAttributesW(dir.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Place::Link;
    }
    HandleGuard h(::CreateFileW(
        dir.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Place::Missing;
        return err(winError("CreateFile", narrow(dir), e));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.h, &info)) {
        return err(lastError("GetFileInformationByHandle", narrow(dir)));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Place::Link;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Place::NotFolder;
    return adminOnly(h.h, narrow(dir)) ? Place::Ours : Place::Foreign;
}

// Renames the folder in place, the entry itself and never what it holds. A user who made it may
// still hold a handle to it that keeps the rights it was opened with; that handle then leads to
// the folder moved aside.
Result<void> moveAside(const std::wstring& dir, const PresetNotice& notice) {
    const std::string shown = narrow(dir);
    const std::string aside = presetAside(shown, TRY(randHex(4)));
    DWORD e = ERROR_SUCCESS;
    for (int attempt = 0; attempt <= kMoveRetries; ++attempt) {
        if (attempt > 0) ::Sleep(kMovePauseMs);
        if (::MoveFileExW(dir.c_str(), widen(aside).c_str(), 0)) {
            notice(presetMovedAside(shown, aside));
            return {};
        }
        e = ::GetLastError();
        if (e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED) {
            return err(winError("MoveFileEx", shown, e));
        }
        if (attempt == 0) {
            notice(shown + " está em uso por outro programa (erro " + std::to_string(e) +
                   " do Windows); nova tentativa por até 10 s");
        }
    }
    return err("já existe " + shown + " e não foi possível tirá-lo do caminho (erro " +
               std::to_string(e) + " do Windows, por 10 s)");
}

std::wstring parentOf(const std::string& path) {
    return std::filesystem::path(widen(path)).parent_path().wstring();
}

}  // namespace

Result<void> writePresetFile(const std::string& path, std::string_view text,
                             const PresetNotice& notice) {
    if (path.empty() || hasNul(path)) return err(winError("CreateFile", path, ERROR_INVALID_NAME));
    const std::wstring dir = parentOf(path);
    const std::string shown = narrow(dir);
    Security security;
    TRY_VOID(makeSecurity(security, kPresetSddl));
    const Place place = TRY(folderPlace(dir));
    if (place == Place::Link || place == Place::NotFolder) {
        return err(presetPlaceRefused(shown, place == Place::Link));
    }
    if (place == Place::Foreign) TRY_VOID(moveAside(dir, notice));
    // Made new, with the descriptor given at creation: a folder that appears in between makes
    // the creation fail rather than be taken over.
    if (place != Place::Ours && !::CreateDirectoryW(dir.c_str(), &security.sa)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_ALREADY_EXISTS) return err(presetFolderRaced(shown));
        return err(winError("CreateDirectory", shown, e));
    }
    return replaceAtomic(path, text, &security.sa);
}

Result<bool> removePresetFile(const std::string& path) {
    if (path.empty() || hasNul(path)) return err(winError("DeleteFile", path, ERROR_INVALID_NAME));
    const std::wstring dir = parentOf(path);
    const Place place = TRY(folderPlace(dir));
    if (place == Place::Missing) return true;
    if (place != Place::Ours) return false;
    if (!::DeleteFileW(widen(path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return err(lastError("DeleteFile", path));
    }
    if (!::RemoveDirectoryW(dir.c_str()) && ::GetLastError() != ERROR_DIR_NOT_EMPTY) {
        return err(lastError("RemoveDirectory", narrow(dir)));
    }
    return true;
}

}  // namespace tarn::platform
