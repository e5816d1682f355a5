// Finding and removing what ended processes left in shared folders, by the owner mark in the
// names. Portable: the system-specific parts are markRunning and ownedByCurrentUser.

#include "platform/leftovers.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarn::platform {

namespace {

bool allDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The owner mark at the start of `rest` ("<id>-<start>-…"), or nothing when there is none.
std::string_view markOf(std::string_view rest) {
    const auto first = rest.find('-');
    if (first == std::string_view::npos) return {};
    const auto second = rest.find('-', first + 1);
    if (second == std::string_view::npos) return {};
    if (!allDigits(rest.substr(0, first)) || !allDigits(rest.substr(first + 1, second - first - 1)))
        return {};
    return rest.substr(0, second);
}

}  // namespace

void removeAbandoned(const std::string& dir, const std::string& prefix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(dir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view mark = markOf(std::string_view(name).substr(prefix.size()));
        if (mark.empty() || markRunning(mark)) continue;
        const std::string path = it->path().string();
        // Only the user's own entries: another user's name in a shared folder is not ours to
        // judge, and a link could point anywhere.
        if (!ownedByCurrentUser(path)) continue;
        std::error_code rec;
        fs::remove_all(it->path(), rec);
    }
}

}  // namespace tarn::platform
