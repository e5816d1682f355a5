#pragma once
// Writing and removing the administrator's preset (presetFile() names it, readAdminFile reads
// it): a folder and a file that only administrators may change, each made so from the moment it
// exists, in a place where any user may have put something first.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::platform {

// Told, as it happens, what the write does beyond the ordinary: that it waits for a folder in
// use, or that it moved something aside. Whoever runs the write may be waiting on it.
using PresetNotice = std::function<void(const std::string&)>;

// Writes `text` as the file `path` (presetFile() outside the tests), replacing an earlier one
// atomically. What stands in the folder's place decides:
// - nothing: the folder is created;
// - a folder that only administrators can change (readAdminFile's rule): it is kept;
// - a folder that anyone else can change: it is moved aside whole, renamed
//   "<folder> (antes da instalação <unique part>)", and a new one is created; a folder that
//   another program holds open is tried again for up to 10 s, told once;
// - a link, a junction or a file: refused with an error, nothing is written.
// Windows: folder and file carry, from their creation, a protected descriptor owned by the
// Administrators group with full control for the system and the administrators and reading for
// the users. POSIX: the folder has mode 0755 and the file 0644, both owned by the user who runs
// this (root, outside the tests).
Result<void> writePresetFile(const std::string& path, std::string_view text,
                             const PresetNotice& notice);

// Removes the file `path`, and then its folder when nothing else is in it, only when the folder
// is one that only administrators can change (as writePresetFile keeps); what else stands in its
// place is left alone and gives false. True when the preset is gone, or was never there.
Result<bool> removePresetFile(const std::string& path);

}  // namespace tarn::platform
