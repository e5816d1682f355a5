#pragma once
// The hidden commands that the installers run as administrators: writing the administrator's
// preset from the firewall's address and fingerprints, and removing it again.

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/ending.h"

namespace tarn::cli {

// `tarnlink write-preset [--check] SERVER FINGERPRINTS`, given the arguments after
// "write-preset", for the preset at `path` (platform::presetFile() outside the tests). SERVER and
// FINGERPRINTS are read as settings::presetFromInstaller reads them. Ends with status 2 and a
// line for standard error when there are not exactly these arguments, when the process has no
// administrator rights (the writing form alone needs them), or when either is malformed; with
// --check it ends there, with status 0 and nothing written. Otherwise the preset is written
// (platform::writePresetFile), each notice of the write going at once to standard error as an
// "aviso: " line, and a line on standard output says where; an error when it cannot be written.
Result<Ending> cliWritePreset(const std::vector<std::string>& args, const std::string& path);

// `tarnlink remove-preset`: removes the preset at `path` when its folder is one that only
// administrators can change (platform::removePresetFile). Ends with status 2 and a line for
// standard error when given arguments or without administrator rights; an "aviso: " line says
// when something else stands in the folder's place and was left alone; an error when the preset
// cannot be removed.
Result<Ending> cliRemovePreset(const std::vector<std::string>& args, const std::string& path);

}  // namespace tarn::cli
