/*
 * Builds a one-line description from the distribution's name and the kernel's uname data, joined
 * by "; " when both are available; either part can be missing without failing the call.
 */
#include "platform/system.h"

#include <sys/utsname.h>

#include <fstream>
#include <string_view>

namespace tarn::platform {

namespace {

// PRETTY_NAME of os-release, without its quotes.
std::string distribution() {
    // A file that cannot be opened yields no lines, so the loop moves on to the next path.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            constexpr std::string_view kKey = "PRETTY_NAME=";
            if (!line.starts_with(kKey)) continue;
            std::string v = line.substr(kKey.size());
            // The length check keeps a lone quote from counting as both the opening and the
            // closing one.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
                v = v.substr(1, v.size() - 2);
            }
            return v;
        }
    }
    return {};
}

}  // namespace

std::string systemDescription() {
    std::string out = distribution();
    struct utsname u {};
    if (::uname(&u) == 0) {
        if (!out.empty()) out += "; ";
        out += std::string(u.sysname) + " " + u.release + " " + u.machine;
    }
    return out;
}

}  // namespace tarn::platform
