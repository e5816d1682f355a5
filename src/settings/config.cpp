/*
 * Stores two small JSON records, the settings and the running browser interface's port and token,
 * in one per-user folder. Reading runs through one size-limited reader and then a decoder that
 * tolerates damaged text, so only a failed read becomes an error. Writing prepares the folder
 * first and then replaces the whole file atomically. Nothing is cached: paths are worked out and
 * files read again on each call.
 */
#include "settings/config.h"

#include <filesystem>

#include "base/json.h"
#include "platform/platform.h"

namespace tarn::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "Tarnwick VPN";

// Settings files are a few hundred bytes; a reader never takes more than this.
constexpr std::size_t kMaxFile = 1 << 20;

// The result has two layers: an error when the read failed, and an empty optional inside a
// success, which callers take as a missing file.
Result<std::optional<std::string>> readSettingsFile(const std::string& path) {
    return platform::readRegularFile(path, kMaxFile);
}

}  // namespace

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return fs::path(b).lexically_normal().string();
    std::string joined = (fs::path(a) / fs::path(b)).lexically_normal().string();
    // Normalising keeps a trailing separator, so "/home/u" with "x/" gives "/home/u/x/", which is
    // cut to "/home/u/x". The size test keeps a bare "/" from becoming an empty path.
    while (joined.size() > 1 &&
           (joined.back() == '/' || joined.back() == fs::path::preferred_separator)) {
        joined.pop_back();
    }
    return joined;
}

std::string configDir() {
    const std::string base = platform::settingsBaseDir();
    if (base.empty()) return kFolderName;
    return joinPath(base, kFolderName);
}

std::string instFile() {
    return joinPath(configDir(), "ui.json");
}

std::string encodeConfig(const Config& c) {
    JsonOut v = JsonOut::object();
    v["server"] = c.Server;
    v["pin"] = c.Pin.text();
    v["user"] = c.User;
    v["gateway"] = c.Gateway;
    v["lang"] = c.Lang;
    return jsonTextIndented(v);
}

Config decodeConfig(std::string_view text) {
    Config c;
    const Json doc = parseJson(text);
    if (!doc.is_object()) return c;
    c.Server = loadMember<std::string>(doc, "server");
    c.Pin = firewall::Pin(loadMember<std::string>(doc, "pin"));
    c.User = loadMember<std::string>(doc, "user");
    c.Gateway = loadMember<std::string>(doc, "gateway");
    c.Lang = loadMember<std::string>(doc, "lang");
    return c;
}

Result<Config> readConfig() {
    const auto text = TRY(readSettingsFile(joinPath(configDir(), "config.json")));
    if (!text) return Config{};
    return decodeConfig(*text);
}

Config loadConfig() {
    return readConfig().value_or(Config{});
}

Result<void> saveConfig(const Config& c) {
    const std::string dir = configDir();
    // The folder has to exist before the replacement, which puts its temporary file there.
    TRY_VOID(platform::makePrivateDir(dir));
    return platform::replaceFileAtomic(joinPath(dir, "config.json"), encodeConfig(c));
}

void removeAbandonedSaves() {
    // The atomic replacement names its temporary file ".", the file's name and ".tmp-".
    for (const char* name : {".config.json.tmp-", ".ui.json.tmp-", ".open.html.tmp-"}) {
        platform::removeAbandoned(configDir(), name);
    }
}

std::string encodeInstance(const Instance& in) {
    JsonOut v = JsonOut::object();
    v["port"] = in.Port;
    v["token"] = in.Token;
    return jsonText(v);
}

Result<void> writeInstance(const std::string& path, const Instance& in) {
    TRY_VOID(platform::makePrivateDir(fs::path(path).parent_path().string()));
    // A new file renamed over the old one: whatever was in its place (a link, say) is replaced,
    // never written through.
    return platform::replaceFileAtomic(path, encodeInstance(in));
}

Result<std::optional<Instance>> readInstance(const std::string& path) {
    const auto text = TRY(readSettingsFile(path));
    if (!text) return std::optional<Instance>();
    return decodeInstance(*text);
}

std::optional<Instance> loadInstance(const std::string& path) {
    return readInstance(path).value_or(std::nullopt);
}

std::optional<Instance> decodeInstance(std::string_view text) {
    const Json doc = parseJson(text);
    if (!doc.is_object()) return std::nullopt;
    const auto port = readMember<std::int64_t>(doc, "port");
    const auto token = readMember<std::string>(doc, "token");
    // The outer layer is empty for a member of the wrong kind, the inner one for an absent member.
    // An absent port counts as 0 and is refused, which makes the double dereference below valid;
    // an absent token is accepted, so {"port":8080} gives port 8080 with an empty token.
    if (!port || !token || port->value_or(0) == 0) return std::nullopt;
    return Instance{**port, token->value_or("")};
}

}  // namespace tarn::settings
