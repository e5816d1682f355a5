#pragma once
// What the POSIX and Windows halves of the platform layer share: pieces that do not depend on
// the system. Only the layer's own files include this.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::platform {

// An error named after the failing call and its subject, with the system's own text:
// "<call> <subject>: <text>", or "<call>: <text>" without a subject.
Error callError(std::string_view call, std::string_view subject, std::string_view text);

// The refusals of a careful read: `path` is not a regular file, or holds more than `limit`
// bytes.
Error notRegularFile(const std::string& path);
Error fileTooLarge(const std::string& path, std::size_t limit);

// The owner mark of process `pid` that started at `start` (the system's own count).
std::string markText(long pid, std::string_view start);

// The process id at the start of an owner mark; nothing when the mark does not start with one:
// no dash, a part before it that is empty, longer than ten characters or not all digits, or an
// id of 0 or above 0xFFFFFFFF.
std::optional<std::uint32_t> markPid(std::string_view mark);

// The TCP dialogue's texts: the subject of a failed connection to `host`:`port`, and the
// refusal of a `host` that is not an IPv4 address.
std::string dialTarget(const std::string& host, int port);
Error notIPv4(const std::string& host);

// The texts of the preset's writer (presetfile.h): where a folder that stood in the way goes,
// the notice that says so, the refusal of a link or a file at the folder's place, and the folder
// that another program made between the look and the creation.
std::string presetAside(const std::string& dir, const std::string& unique);
std::string presetMovedAside(const std::string& dir, const std::string& aside);
Error presetPlaceRefused(const std::string& dir, bool link);
Error presetFolderRaced(const std::string& dir);

}  // namespace tarn::platform
