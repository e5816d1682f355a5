#include "tunnel/directives.h"

#include <array>
#include <optional>

namespace tarn::tunnel {

namespace {

// OpenVPN refuses a top-level line of 256 bytes or more and reads lines inside an inline block
// in pieces of 255 bytes, each piece then taken as a line of its own. A line of at most 254
// bytes before its line feed is therefore one line for OpenVPN wherever it stands; longer ones
// are taken out whole, so that no piece of one can become a directive.
constexpr std::size_t kMaxLine = 254;

// Directives removed wherever they stand, grouped by why.
constexpr std::array kForbidden = {
    // They run a program.
    "script-security", "up", "down", "route-up", "route-pre-down", "ipchange", "tls-verify",
    "client-connect", "client-disconnect", "client-crresponse", "learn-address",
    "auth-user-pass-verify", "tls-crypt-v2-verify", "iproute", "win-sys",
    // They load a library.
    "plugin", "engine", "providers", "pkcs11-providers",
    // They detach or change the process, or make it do something else than connect.
    "daemon", "inetd", "user", "group", "chroot", "cd", "setcon", "nice", "genkey", "mktun",
    "rmtun", "test-crypto", "version", "help",
    // They read a local file whose content goes to the server or a proxy (the inline forms
    // of these carry the profile's own data and stay), or read a further configuration.
    "config", "cert", "extra-certs", "pkcs12", "cryptoapicert", "http-proxy-user-pass",
    // They write a local file.
    "log", "log-append", "status", "writepid", "syslog", "replay-persist", "ifconfig-pool-persist",
    "tls-export-cert", "tmp-dir",
    // It lets options that this OpenVPN does not know through.
    "ignore-unknown-option"};

// Whole families: every management option, every listing that ends OpenVPN at once.
constexpr std::array kForbiddenPrefixes = {"management", "show-"};

// Directives whose arguments decide.
constexpr std::array kConditional = {"auth-user-pass", "setenv", "http-proxy", "socks-proxy",
                                     "verb"};

// The highest verbosity the profile may set. OpenVPN 2.6 writes the control channel's HMAC keys,
// the tls-crypt keys and both data-channel cipher keys into its log from 7 on, and a proxy's
// Proxy-Authorization header too; 5 adds a character per packet to its output and 6 a line per
// packet. Up to 4 is OpenVPN's range for normal use.
constexpr char kMaxVerb = '4';

// Inline blocks whose content is the profile's own data, allowed although the line form of
// the same directive names a local file.
constexpr std::array kInlineData = {"cert", "extra-certs", "pkcs12", "http-proxy-user-pass"};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// OpenVPN's white space: C isspace plus the end of the text.
bool ovSpace(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <std::size_t N>
bool among(const std::array<const char*, N>& set, std::string_view s) {
    for (const char* e : set) {
        if (s == e) return true;
    }
    return false;
}

bool forbidden(std::string_view name) {
    if (among(kForbidden, name)) return true;
    for (const char* p : kForbiddenPrefixes) {
        if (name.starts_with(p)) return true;
    }
    return false;
}

// The name as the log shows it: a family's member only when it is made of plain words.
std::string shownName(std::string_view name) {
    if (name.size() > 64) return std::string(name.substr(0, 64)) + "…";
    for (char c : name) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ' ';
        if (!word) {
            for (const char* p : kForbiddenPrefixes) {
                if (name.starts_with(p)) return std::string(p) + "…";
            }
            return "?";
        }
    }
    return std::string(name);
}

std::string removedNote(std::string_view name) {
    return "perfil do gateway: diretiva \"" + shownName(name) + "\" removida";
}

// "--name" stands for "name", as on OpenVPN's command line.
std::string_view withoutDashes(std::string_view name) {
    if (name.size() >= 3 && name.starts_with("--")) name.remove_prefix(2);
    return name;
}

// The first word of a line with every quote, backslash, dash, byte-order mark and white space
// in front of it ignored, when a character that may end a word follows it. A second reading
// that is looser than OpenVPN's own, so that a spelling that some OpenVPN might read differently
// is caught too. It does not stop at "+" or "/", so Base64 lines of inline blocks never match.
std::string_view looseName(std::string_view view) {
    std::size_t i = 0;
    while (i < view.size()) {
        const char c = view[i];
        if (!(ovSpace(c) || c == '"' || c == '\'' || c == '\\' || c == '-' ||
              kBom.find(c) != std::string_view::npos)) {
            break;
        }
        ++i;
    }
    const std::size_t start = i;
    while (i < view.size()) {
        const char c = view[i];
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!word) break;
        ++i;
    }
    if (i < view.size()) {
        const char c = view[i];
        if (!(ovSpace(c) || c == '"' || c == '\'' || c == '\\' || c == '#' || c == ';')) return {};
    }
    return view.substr(start, i - start);
}

enum class Verdict { keep, remove, bare, capped };

struct Judgement {
    Verdict verdict = Verdict::keep;
    std::string name;  // the directive named in the log
};

Judgement judge(const std::vector<std::string>& p, std::string_view view) {
    const std::string_view name = p.empty() ? std::string_view{} : withoutDashes(p[0]);
    const auto arg = [&](std::size_t i) -> std::string_view {
        return i < p.size() ? std::string_view(p[i]) : std::string_view{};
    };
    if (name == "auth-user-pass") {
        if (p.size() > 1) return {Verdict::bare, "auth-user-pass"};
        return {};
    }
    if (name == "setenv") {
        // "setenv opt X" is X with unknown options let through; FORWARD_COMPATIBLE lets every
        // later unknown option through.
        if (arg(1) == "opt" || arg(1) == "FORWARD_COMPATIBLE") {
            return {Verdict::remove, "setenv " + std::string(arg(1))};
        }
        return {};
    }
    if (name == "http-proxy") {
        // A third argument other than these names a file with the proxy's credentials, which
        // would go to a proxy that the profile chose.
        const std::string_view a = arg(3);
        if (!a.empty() && a != "auto" && a != "auto-nct" && a != "stdin") {
            return {Verdict::remove, "http-proxy"};
        }
        return {};
    }
    if (name == "verb") {
        // Anything but one plain digit up to the cap becomes the cap: OpenVPN reads the level
        // with atoi, so "07" or "7x" would be 7.
        const std::string_view level = arg(1);
        if (p.size() == 2 && level.size() == 1 && level[0] >= '0' && level[0] <= kMaxVerb) {
            return {};
        }
        return {Verdict::capped, "verb"};
    }
    if (name == "socks-proxy") {
        const std::string_view a = arg(3);
        if (!a.empty() && a != "stdin") return {Verdict::remove, "socks-proxy"};
        return {};
    }
    if (forbidden(name)) return {Verdict::remove, std::string(name)};
    const std::string_view loose = looseName(view);
    if (forbidden(loose) || (among(kConditional, loose) && loose != name)) {
        return {Verdict::remove, std::string(loose)};
    }
    return {};
}

struct Line {
    std::string_view body;  // without the line feed; a carriage return stays
    std::string_view eol;   // "\n", or empty for a last line without one
};

std::vector<Line> splitLines(std::string_view text) {
    std::vector<Line> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            out.push_back({text.substr(pos), {}});
            break;
        }
        out.push_back({text.substr(pos, nl - pos), text.substr(nl, 1)});
        pos = nl + 1;
    }
    return out;
}

// What OpenVPN parses of a line: the text before a NUL byte (it reads lines as C strings),
// without a byte-order mark in front (which it skips on the first line; skipped on every line
// here, since a mark elsewhere only makes OpenVPN refuse the profile).
std::string_view parsedView(std::string_view body) {
    if (const auto nul = body.find('\0'); nul != std::string_view::npos) body = body.substr(0, nul);
    if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    return body;
}

// The tag of a line that opens an inline block ("<ca>" alone on its line).
std::optional<std::string> openedTag(const std::vector<std::string>& p) {
    if (p.size() != 1) return std::nullopt;
    const std::string_view t = withoutDashes(p[0]);
    if (t.size() < 2 || t.front() != '<' || t.back() != '>') return std::nullopt;
    return std::string(t.substr(1, t.size() - 2));
}

// OpenVPN ends an inline block at the first line that begins, after white space, with the
// closing tag; whatever follows the tag on that line is ignored.
bool closesBlock(std::string_view body, std::string_view tag) {
    std::size_t i = 0;
    while (i < body.size() && body[i] != '\0' && ovSpace(body[i])) ++i;
    body.remove_prefix(i);
    return body.size() >= tag.size() + 3 && body.starts_with("</") &&
           body.substr(2, tag.size()) == tag && body[2 + tag.size()] == '>';
}

}  // namespace

std::vector<std::string> configTokens(std::string_view line) {
    // Mirrors OpenVPN's reading of one configuration line, character by character, the end of
    // the text read as a NUL: a backslash escapes the next character outside single quotes,
    // and only a backslash, a double quote or white space may be escaped; "#" or ";" where a
    // token could begin starts a comment.
    enum class St { initial, quoted, squoted, unquoted };
    std::vector<std::string> p;
    std::string parm;
    St state = St::initial;
    bool backslash = false;
    for (std::size_t i = 0;; ++i) {
        const char in = i < line.size() ? line[i] : '\0';
        char out = 0;
        if (!backslash && in == '\\' && state != St::squoted) {
            backslash = true;
        } else {
            bool done = false;
            switch (state) {
                case St::initial:
                    if (!ovSpace(in)) {
                        if (in == ';' || in == '#') return p;
                        if (!backslash && in == '"') {
                            state = St::quoted;
                        } else if (!backslash && in == '\'') {
                            state = St::squoted;
                        } else {
                            out = in;
                            state = St::unquoted;
                        }
                    }
                    break;
                case St::unquoted:
                    if (!backslash && ovSpace(in)) {
                        done = true;
                    } else {
                        out = in;
                    }
                    break;
                case St::quoted:
                    if (!backslash && in == '"') {
                        done = true;
                    } else {
                        out = in;
                    }
                    break;
                case St::squoted:
                    if (in == '\'') {
                        done = true;
                    } else {
                        out = in;
                    }
                    break;
            }
            if (done) {
                p.push_back(std::move(parm));
                parm.clear();
                state = St::initial;
            }
            if (backslash && out != 0 && out != '\\' && out != '"' && !ovSpace(out)) return {};
            backslash = false;
        }
        if (out != 0) parm.push_back(out);
        if (in == '\0') break;
    }
    if (state != St::initial) return {};  // an unclosed quote: OpenVPN skips the line
    return p;
}

FilteredProfile filterDirectives(std::string_view profile) {
    FilteredProfile r;
    r.text.reserve(profile.size());
    const std::vector<Line> lines = splitLines(profile);
    std::optional<std::string> block;  // the tag of the inline block being read
    const auto emit = [&](const Line& l) {
        r.text.append(l.body);
        r.text.append(l.eol);
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (l.body.size() > kMaxLine) {
            r.removals.push_back("perfil do gateway: linha com mais de 254 bytes removida");
            continue;
        }
        if (block && closesBlock(l.body, *block)) {
            block.reset();
            emit(l);
            continue;
        }
        const std::string_view view = parsedView(l.body);
        const std::vector<std::string> p = configTokens(view);
        // Lines inside a block are data to OpenVPN, except in <connection> blocks; they are
        // judged like any other line all the same, which costs nothing for certificates and
        // keys and covers every block whose content OpenVPN parses.
        if (!block) {
            if (auto tag = openedTag(p)) {
                const bool credentials = *tag == "auth-user-pass";
                if (!credentials && (among(kInlineData, *tag) || !forbidden(*tag))) {
                    block = std::move(tag);
                    emit(l);
                    continue;
                }
                std::size_t end = i + 1;
                while (end < lines.size() && !closesBlock(lines[end].body, *tag)) ++end;
                if (credentials) {
                    r.text += l.body.ends_with('\r') ? "auth-user-pass\r" : "auth-user-pass";
                    r.text.append(end < lines.size() ? lines[end].eol : l.eol);
                    r.removals.push_back(
                        "perfil do gateway: credenciais de \"auth-user-pass\" removidas");
                } else {
                    r.removals.push_back(removedNote(*tag));
                }
                i = end;
                continue;
            }
        }
        const Judgement j = judge(p, view);
        switch (j.verdict) {
            case Verdict::keep:
                emit(l);
                break;
            case Verdict::remove:
                r.removals.push_back(removedNote(j.name));
                break;
            case Verdict::bare:
                r.text += l.body.ends_with('\r') ? "auth-user-pass\r" : "auth-user-pass";
                r.text.append(l.eol);
                r.removals.push_back("perfil do gateway: arquivo de \"auth-user-pass\" removido");
                break;
            case Verdict::capped:
                r.text += "verb ";
                r.text += kMaxVerb;
                if (l.body.ends_with('\r')) r.text += '\r';
                r.text.append(l.eol);
                r.removals.push_back("perfil do gateway: diretiva \"verb\" limitada a " +
                                     std::string(1, kMaxVerb));
                break;
        }
    }
    return r;
}

}  // namespace tarn::tunnel
