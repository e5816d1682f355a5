#include "platform/cmdline.h"

namespace tarn::platform {

std::string windowsQuoteArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char ch : arg) {
        if (ch == '\\') {
            ++backslashes;
            continue;
        }
        if (ch == '"') {
            // Backslashes before a quote are doubled, and the quote itself is escaped.
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(ch);
    }
    // Backslashes before the closing quote are doubled so that they do not escape it.
    out.append(2 * backslashes, '\\');
    out.push_back('"');
    return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out.push_back(' ');
        out += windowsQuoteArg(a);
    }
    return out;
}

}  // namespace tarn::platform
