#pragma once
// The operating system this process runs on, as the help desk needs to know it.

#include <string>

namespace tarn::platform {

// The system's name, version and architecture on one line, e.g. "Debian GNU/Linux 12 (bookworm);
// Linux 6.1.0-18-amd64 x86_64" or "Windows 10 Pro 22H2 (10.0.19045) x86-64". Never fails: what
// cannot be learned is left out.
std::string systemDescription();

}  // namespace tarn::platform
