// Files and folders on Linux and other POSIX systems.

#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/leftovers.h"
#include "platform/posix/support.h"
#include "platform/shared.h"

namespace tarn::platform {

namespace fs = std::filesystem;

std::string downloadsDir() {
    const std::string home = envOr("HOME");
    if (home.empty()) return std::string();
    struct stat st {};
    const std::string downloads = home + "/Downloads";
    if (::stat(downloads.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return downloads;
    return home;
}

std::string userConfigDir() {
    const std::string xdg = envOr("XDG_CONFIG_HOME");
    if (!xdg.empty()) return xdg.front() == '/' ? xdg : std::string();
    const std::string home = envOr("HOME");
    if (home.empty()) return std::string();
    return home + "/.config";
}

namespace {

// Creates `path` owner-only with its missing parents; what exists already is left alone.
Result<void> makeDirs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return err(sysError("mkdir", path, ENOTDIR));
    }
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && parent != fs::path(path)) TRY_VOID(makeDirs(parent.string()));
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return err(sysError("mkdir", path, errno));
    }
    return {};
}

}  // namespace

Result<void> makePrivateDir(const std::string& path) {
    if (path.empty()) return {};
    TRY_VOID(makeDirs(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(sysError("stat", path, errno));
    if (!S_ISDIR(st.st_mode)) return err(sysError("mkdir", path, ENOTDIR));
    // Another user could read the files kept here, or replace them with links of their own.
    if (st.st_uid != ::geteuid()) {
        return err("a pasta " + path + " pertence a outro usuário (uid " +
                   std::to_string(st.st_uid) + "); remova-a ou passe-a para o seu usuário");
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
        return err(sysError("chmod", path, errno));
    }
    return {};
}

namespace {

// The contents of the regular file `path`, at most `limit` bytes, once `accept` has passed what
// fstat tells of the opened file; nothing when no such file exists.
Result<std::optional<std::string>> readChecked(
    const std::string& path, std::size_t limit,
    const std::function<Result<void>(const struct stat&)>& accept) {
    // Without blocking, so that a pipe put in the file's place cannot hold up the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return err(path + " é um link, não um arquivo comum; não foi lido");
        return err(sysError("open", path, errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(sysError("fstat", path, errno));
    if (!S_ISREG(st.st_mode)) return err(notRegularFile(path));
    TRY_VOID(accept(st));
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return err(fileTooLarge(path, limit));
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(sysError("read", path, errno));
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return err(fileTooLarge(path, limit));
    }
    return std::optional<std::string>(std::move(out));
}

// Whether only root can change the entry that `st` describes.
Result<void> rootOnly(const struct stat& st, const std::string& path) {
    if (st.st_uid != 0) return err(path + " não pertence ao root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return err(path + " pode ser alterado por outros usuários além do root");
    }
    return {};
}

}  // namespace

Result<std::optional<std::string>> readRegularFile(const std::string& path, std::size_t limit) {
    return readChecked(path, limit, [](const struct stat&) { return Result<void>(); });
}

std::string presetFile() {
    return "/etc/tarnwick-vpn/preset.json";
}

Result<std::optional<std::string>> readAdminFile(const std::string& path, std::size_t limit) {
    return readChecked(path, limit, [&](const struct stat& file) -> Result<void> {
        // The folder counts as much as the file: whoever may write in it may put another file
        // in its place. It is looked at once the file is known to exist, so that a machine
        // without a preset says nothing.
        const fs::path parent = fs::path(path).parent_path();
        const std::string dir = parent.empty() ? std::string(".") : parent.string();
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) return err(sysError("lstat", dir, errno));
        if (S_ISLNK(st.st_mode)) return err("a pasta " + dir + " é um link");
        if (!S_ISDIR(st.st_mode)) return err(dir + " não é uma pasta");
        TRY_VOID(rootOnly(st, "a pasta " + dir));
        return rootOnly(file, path);
    });
}

Result<void> writePrivateFile(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return err(sysError("open", path, errno));
    const bool ok = writeAll(fd, data);
    const int writeErr = errno;
    if (::close(fd) != 0 && ok) return err(sysError("close", path, errno));
    if (!ok) return err(sysError("write", path, writeErr));
    return {};
}

Result<void> replaceFileAtomic(const std::string& path, std::string_view data) {
    return replaceAtomic(path, data, 0600);
}

Result<void> replaceAtomic(const std::string& path, std::string_view data, mode_t mode) {
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string tmpl =
        (dir / ("." + target.filename().string() + ".tmp-" + ownerMark() + "-XXXXXX")).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return err(sysError("open", tmpl, errno));
    auto abandon = [&](const char* call, int errnum) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return err(sysError(call, tmpl, errnum));
    };
    if (!writeAll(fd, data)) return abandon("write", errno);
    // Widened, when asked, before the file takes its name: until then nobody else can open it.
    if (mode != 0600 && ::fchmod(fd, mode) != 0) return abandon("fchmod", errno);
    if (::fsync(fd) != 0) return abandon("fsync", errno);
    if (::close(fd) != 0) {
        ::unlink(tmpl.c_str());
        return err(sysError("close", tmpl, errno));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmpl.c_str());
        return err(sysError("rename", path, e));
    }
    // Make the rename itself durable; a failure here loses nothing already visible.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::string tempDir() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    return ec ? std::string("/tmp") : base.string();
}

Result<std::string> makeTempDir(const std::string& prefix) {
    std::string tmpl = (fs::path(tempDir()) / (prefix + ownerMark() + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return err(sysError("mkdtemp", tmpl, errno));
    return tmpl;
}

}  // namespace tarn::platform
