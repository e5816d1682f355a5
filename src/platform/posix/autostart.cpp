// Starting with the desktop session on Linux and other POSIX systems: an XDG autostart entry.

#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/posix/support.h"
#include "platform/process.h"

namespace tarn::platform {

namespace {

// An entry this program wrote is a few hundred bytes; a much larger one is not ours.
constexpr std::size_t kEntryLimit = 64 * 1024;

// The characters that make an argument of Exec need quotes, as the desktop-entry format lists
// them.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// The folder of autostart entries. XDG_CONFIG_HOME counts only as an absolute path: the format
// of the session's folders says a relative one is to be ignored, and the session that reads the
// entry would ignore it.
std::string autostartDir() {
    const std::string xdg = envOr("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg + "/autostart";
    const std::string home = envOr("HOME");
    return home.empty() ? std::string() : home + "/.config/autostart";
}

std::string entryPath() {
    const std::string dir = autostartDir();
    return dir.empty() ? std::string() : dir + "/tarnwick-vpn.desktop";
}

// `arg` as one argument of an Exec value: a literal percent sign doubled, quoted when it holds a
// reserved character (with ", `, $ and \ escaped inside the quotes), and then escaped as every
// string value of the file is, which doubles each backslash once more.
std::string execArg(std::string_view arg) {
    const bool quote = arg.find_first_of(kReserved) != std::string_view::npos;
    std::string quoted = quote ? "\"" : "";
    for (const char c : arg) {
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (quote) quoted += '"';
    std::string out;
    for (const char c : quoted) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string entryText(const std::string& exe) {
    // The page is what the session opens: this system has no notification area to start in.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarnwick VPN\n"
           "Exec=" +
           execArg(exe) +
           " ui\n"
           "Icon=tarnwick-vpn\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// A string value with the file's escapes undone: \s, \n, \t, \r and \\.
std::string unescapeValue(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (const char next = v[++i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += next;
        }
    }
    return out;
}

// The program that an unescaped Exec value starts: its first argument, out of its quotes, with a
// doubled percent sign read as one.
std::string execProgram(std::string_view exec) {
    std::string arg;
    std::size_t i = 0;
    if (!exec.empty() && exec.front() == '"') {
        for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            arg += exec[i];
        }
    } else {
        for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) arg += exec[i];
    }
    std::string out;
    for (std::size_t j = 0; j < arg.size(); ++j) {
        out += arg[j];
        if (arg[j] == '%' && j + 1 < arg.size() && arg[j + 1] == '%') ++j;
    }
    return out;
}

// The Exec value of the entry's main group; nothing when it has none.
std::optional<std::string> execValue(std::string_view text) {
    bool inMain = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with('[')) {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!inMain || eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        while (key.ends_with(' ')) key.remove_suffix(1);
        if (key != "Exec") continue;
        std::string_view value = line.substr(eq + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        return unescapeValue(value);
    }
    return std::nullopt;
}

}  // namespace

bool autostartEnabled() {
    const std::string path = entryPath();
    const std::string exe = executablePath();
    if (path.empty() || exe.empty()) return false;
    const auto text = readRegularFile(path, kEntryLimit);
    if (!text || !*text) return false;
    const auto exec = execValue(**text);
    return exec && execProgram(*exec) == exe;
}

Result<void> setAutostart(bool on) {
    const std::string path = entryPath();
    if (!on) {
        // unlink takes a link away without touching what it points to.
        if (path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
        return err(sysError("unlink", path, errno));
    }
    if (path.empty()) return err("HOME não está definido; não há onde gravar o início automático");
    const std::string exe = executablePath();
    if (exe.empty()) return err("o caminho deste programa não foi encontrado");
    // A missing folder is made owner-only, as the rules of the session's folders ask; one that
    // exists is the user's and keeps the mode it has.
    const std::string dir = autostartDir();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) TRY_VOID(makePrivateDir(dir));
    // The rename below would put the entry in the link's place rather than write through it;
    // a link there was made on purpose by someone, though, and is left for the user to look at.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return err(path + " é um link; o início automático não foi gravado");
    }
    return replaceFileAtomic(path, entryText(exe));
}

}  // namespace tarn::platform
