#pragma once
// Files and folders: the per-user and machine-wide places, owner-only folders and files, files
// read with care, atomic replacement and temporary folders.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::platform {

// The per-user configuration folder; empty when the platform has none. Windows: APPDATA.
// POSIX: XDG_CONFIG_HOME, else $HOME/.config.
std::string userConfigDir();

// The folder that holds the settings folder: APPDATA when it is set and not empty, on every
// system, else userConfigDir(); empty when neither names one.
std::string settingsBaseDir();

// Creates a folder with its missing parents, owner-only (0700). An existing folder that belongs
// to the current user is narrowed to owner-only (POSIX: mode 0700; Windows: the owner-only access
// list of makeTempDir); one that belongs to someone else is refused with an error that says so.
// Existing parents are left as they are.
Result<void> makePrivateDir(const std::string& path);

// Creates or truncates a file with owner-only permissions (0600) and writes `data`.
Result<void> writePrivateFile(const std::string& path, std::string_view data);

// The contents of the regular file `path`, at most `limit` bytes; nothing when no such file
// exists. A link, a folder, a device, a pipe or a larger file is not read (nor waited on) and
// gives an error that says what it is. POSIX: opened without following a link and without
// blocking; Windows: a reparse point is opened as itself and refused.
Result<std::optional<std::string>> readRegularFile(const std::string& path, std::size_t limit);

// The administrator's preset for every user of the machine. Windows: "Tarnwick VPN\preset.json"
// in the common application-data folder (ProgramData), empty when the system names none. POSIX:
// /etc/tarnwick-vpn/preset.json.
std::string presetFile();

// readRegularFile for a file that only administrators may change: nothing when no such file
// exists; an error that says why when the file or its folder could be changed by anyone else,
// or the folder is a link. POSIX: both belong to root and neither is writable by its group or
// by others. Windows: the owner of each is the Administrators group, the system or the user this
// process runs as, and their access lists let no one else write, delete or change the list.
// That user is trusted because the file then gives them nothing that their own settings do not.
Result<std::optional<std::string>> readAdminFile(const std::string& path, std::size_t limit);

// Replaces `path` atomically with `data`: a temporary file beside it, owner-only, flushed to
// disk and renamed over the old one. The temporary file is named ".", the file's name, ".tmp-",
// this process's owner mark, a dash and a unique part.
Result<void> replaceFileAtomic(const std::string& path, std::string_view data);

// A new uniquely named folder, owner-only, in the system's temporary folder: its name is
// `prefix`, this process's owner mark, a dash and a unique part.
Result<std::string> makeTempDir(const std::string& prefix);

// The system's folder for temporary files.
std::string tempDir();

// The user's folder for downloaded files; empty when none is known. Windows: the known folder
// Downloads. POSIX: $HOME/Downloads when it exists, else $HOME.
std::string downloadsDir();

}  // namespace tarn::platform
