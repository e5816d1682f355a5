/*
 * Turns JSON text into a Config. readConfig loads a file and passes its text and folder to
 * parseConfig, which does the interpreting. Small getters make the fields optional: a missing
 * field or one of the wrong type silently becomes an empty string, a fallback or false. A root,
 * account or gateway that is not an object, or an unreadable profile file, fails the whole parse.
 */
#include "config.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"

namespace tarn::devfirewall {
namespace {

// Binary mode keeps line endings as they are in the file on every platform.
Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string str(const Json& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only JSON integers count: 443 is taken, while "443" and 443.5 give the fallback.
template <typename T>
T num(const Json& obj, const char* name, T fallback) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_number_integer() ? it->get<T>() : fallback;
}

bool flag(const Json& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<Config> parseConfig(const std::string& text, const std::string& baseDir) {
    const Json j = parseJson(text);
    if (!j.is_object()) return err("configuration is not a JSON object");
    Config c;
    if (auto it = j.find("accounts"); it != j.end() && it->is_array()) {
        for (const auto& a : *it) {
            if (!a.is_object()) return err("each account must be an object");
            // Filled by position, so the order must follow the fields of Account.
            c.accounts.push_back({str(a, "user"), str(a, "password"), str(a, "mfa_code")});
        }
    }
    if (auto it = j.find("gateways"); it != j.end() && it->is_array()) {
        for (const auto& g : *it) {
            if (!g.is_object()) return err("each gateway must be an object");
            GatewayConf gw{str(g, "name"), str(g, "address"), num<std::int64_t>(g, "port", 0),
                           str(g, "profile")};
            // A profile file replaces any inline "profile" text.
            if (const std::string file = str(g, "profile_file"); !file.empty()) {
                std::filesystem::path p(file);
                // With baseDir "conf", "gw.ovpn" becomes "conf/gw.ovpn"; an absolute path is kept,
                // and an empty baseDir leaves the path relative to the working directory.
                if (p.is_relative() && !baseDir.empty()) p = std::filesystem::path(baseDir) / p;
                gw.profile = TRY(readFile(p.string()));
            }
            c.gateways.push_back(std::move(gw));
        }
    }
    if (auto it = j.find("misbehave"); it != j.end() && it->is_object()) {
        const Json& m = *it;
        c.misbehave.html = flag(m, "html");
        c.misbehave.htmlErrors = flag(m, "html_errors");
        c.misbehave.notJson = flag(m, "not_json");
        c.misbehave.oversize = num<std::size_t>(m, "oversize", 0);
        c.misbehave.delayMs = num<int>(m, "delay_ms", 0);
        c.misbehave.redirects = num<int>(m, "redirects", 0);
        c.misbehave.refuseProfileOnce = flag(m, "refuse_profile_once");
        // These assignments overwrite the struct's defaults, so each fallback has to repeat its
        // default; here that is -1, not 0.
        c.misbehave.switchCertAfter = num<int>(m, "switch_cert_after", -1);
        c.misbehave.closeConnections = flag(m, "close_connections");
    }
    return c;
}

Result<Config> readConfig(const std::string& path) {
    const std::string text = TRY(readFile(path));
    // For a bare file name the parent path is empty, and profile files are then looked up in the
    // working directory, where that file was found too.
    return parseConfig(text, std::filesystem::path(path).parent_path().string());
}

}  // namespace tarn::devfirewall
