// The administrator's preset on Linux and other POSIX systems: a folder of mode 0755 and a file
// of mode 0644, owned by whoever writes them (root).

#include "platform/presetfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/random.h"
#include "platform/posix/support.h"
#include "platform/shared.h"

namespace tarn::platform {

namespace {

enum class Place { Missing, Link, NotFolder, Foreign, Ours };

std::string parentOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// What stands at the folder's place, looked at without following a link. A folder is ours when
// nobody but its owner can change it and the owner is root or the user who runs this, which is
// root whenever the preset is the machine's: a folder that only they can change gives them
// nothing.
Result<Place> folderPlace(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return Place::Missing;
        return err(sysError("lstat", dir, errno));
    }
    if (S_ISLNK(st.st_mode)) return Place::Link;
    if (!S_ISDIR(st.st_mode)) return Place::NotFolder;
    const bool trusted = st.st_uid == 0 || st.st_uid == ::geteuid();
    return trusted && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? Place::Ours : Place::Foreign;
}

// A umask may take bits from the mode at creation (root's is 077 on some systems), which would
// keep the users from reading the preset; the new folder is then widened to 0755 through a
// descriptor of its own, so that nothing put in its place meanwhile is changed instead.
Result<void> makeFolder(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
        if (errno == EEXIST) return err(presetFolderRaced(dir));
        return err(sysError("mkdir", dir, errno));
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err(sysError("open", dir, errno));
    struct stat st {};
    const bool ok =
        ::fstat(fd, &st) == 0 && ((st.st_mode & 07777) == 0755 || ::fchmod(fd, 0755) == 0);
    const int e = errno;
    ::close(fd);
    if (!ok) return err(sysError("fchmod", dir, e));
    return {};
}

Result<void> moveAside(const std::string& dir, const PresetNotice& notice) {
    const std::string aside = presetAside(dir, TRY(randHex(4)));
    if (::rename(dir.c_str(), aside.c_str()) != 0) return err(sysError("rename", dir, errno));
    notice(presetMovedAside(dir, aside));
    return {};
}

}  // namespace

Result<void> writePresetFile(const std::string& path, std::string_view text,
                             const PresetNotice& notice) {
    const std::string dir = parentOf(path);
    const Place place = TRY(folderPlace(dir));
    if (place == Place::Link || place == Place::NotFolder) {
        return err(presetPlaceRefused(dir, place == Place::Link));
    }
    if (place == Place::Foreign) TRY_VOID(moveAside(dir, notice));
    if (place != Place::Ours) TRY_VOID(makeFolder(dir));
    return replaceAtomic(path, text, 0644);
}

Result<bool> removePresetFile(const std::string& path) {
    const std::string dir = parentOf(path);
    const Place place = TRY(folderPlace(dir));
    if (place == Place::Missing) return true;
    if (place != Place::Ours) return false;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(sysError("unlink", path, errno));
    if (::rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
        return err(sysError("rmdir", dir, errno));
    }
    return true;
}

}  // namespace tarn::platform
