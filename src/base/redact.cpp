#include "base/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace tarn {

namespace {

// A PEM block keeps its label, so that the reader still sees what stood there.
std::string redactPem(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t begin = text.find(kBegin, at);
        if (begin == std::string_view::npos) break;
        out.append(text.substr(at, begin - at));
        const std::size_t labelAt = begin + kBegin.size();
        const std::size_t labelEnd = text.find(kDashes, labelAt);
        std::string label = "PEM";
        if (labelEnd != std::string_view::npos) {
            const std::string_view l = text.substr(labelAt, labelEnd - labelAt);
            if (l.size() <= 64 && l.find_first_of("\r\n") == std::string_view::npos) {
                label = std::string(l);
            }
        }
        out += "[redacted " + label + "]";
        const std::size_t end = text.find("-----END ", labelAt);
        const std::size_t close = end == std::string_view::npos ? end : text.find(kDashes, end + 9);
        if (close == std::string_view::npos) return out;
        at = close + kDashes.size();
    }
    out.append(text.substr(at));
    return out;
}

// The profile's inline blocks that hold certificates, keys or credentials. OpenVPN matches the
// tags exactly; letter case is ignored here so that nothing slips through a variant.
constexpr std::array<std::string_view, 11> kSecretBlocks = {"ca",
                                                            "cert",
                                                            "extra-certs",
                                                            "key",
                                                            "pkcs12",
                                                            "secret",
                                                            "tls-auth",
                                                            "tls-crypt",
                                                            "tls-crypt-v2",
                                                            "auth-user-pass",
                                                            "http-proxy-user-pass"};

// Whether `text` holds `word` at `at`, ignoring ASCII letter case.
bool holdsAt(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

// The inline blocks' bodies, in one pass over the text.
std::string redactBlocks(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t lt = text.find('<'); lt != std::string_view::npos;
         lt = text.find('<', lt + 1)) {
        for (const std::string_view tag : kSecretBlocks) {
            if (!holdsAt(text, lt + 1, tag) || !holdsAt(text, lt + 1 + tag.size(), ">")) continue;
            const std::size_t body = lt + tag.size() + 2;
            out.append(text.substr(at, body - at));
            out += "\n";
            out += kRedacted;
            out += "\n";
            // The body ends at the first closing tag of the same name; without one, at the end.
            std::size_t close = body;
            while ((close = text.find("</", close)) != std::string_view::npos &&
                   !(holdsAt(text, close + 2, tag) && holdsAt(text, close + 2 + tag.size(), ">"))) {
                close += 2;
            }
            if (close == std::string_view::npos) return out;
            at = close;
            lt = close;
            break;
        }
    }
    out.append(text.substr(at));
    return out;
}

// A pattern, and words of which the text must hold one (in lower case) for the pattern to be
// able to match: most text holds none, and a search for a word is much cheaper than the
// pattern's.
struct Form {
    Form(const char* pattern, std::string_view rw, std::vector<std::string_view> w)
        : re(pattern), rewrite(rw), words(std::move(w)) {}
    RE2 re;
    std::string_view rewrite;
    std::vector<std::string_view> words;
};

// Each pattern keeps what names the secret and replaces the secret itself.
const std::vector<std::unique_ptr<Form>>& formPatterns() {
    static const auto* patterns = [] {
        auto* v = new std::vector<std::unique_ptr<Form>>();
        auto add = [v](const char* re, std::string_view rewrite,
                       std::vector<std::string_view> words) {
            v->push_back(std::make_unique<Form>(re, rewrite, std::move(words)));
        };
        // OpenVPN's dumps of the channels' keys (HMAC KEY:, CIPHER KEY:) at high verbosity: the
        // groups of hexadecimal digits after them.
        add(R"re((?i)\b(key:)[ \t]*[0-9a-f]+(?:[ \t]+[0-9a-f]+)*)re", "\\1 [redacted]", {"key:"});
        // user:password@ in any URL (a proxy's address above all).
        add(R"re((?i)\b([a-z][a-z0-9+.\-]*://)[^/\s@"'<>]*@)re", "\\1[redacted]@", {"://"});
        // A bearer token; Basic credentials only in their header, since "basic" is a common word.
        add(R"re((?i)\b(bearer)\s+[A-Za-z0-9._~+/=\-]{8,})re", "\\1 [redacted]", {"bearer"});
        add(R"re((?i)\b(authorization"?\s*[:=]\s*"?basic)\s+[A-Za-z0-9._~+/=\-]+)re",
            "\\1 [redacted]", {"basic"});
        // OpenVPN's session token as pushed or echoed, and static or dynamic challenge responses.
        add(R"re((?i)\b(auth-token(?:-user)?)([\s,=]+)[^\s,'"]+)re", "\\1\\2[redacted]",
            {"auth-token"});
        add(R"re(\b(S?CRV1):[^\s'"]*)re", "\\1:[redacted]", {"crv1:"});
        // name: value, name=value and "name": "value" where the name speaks of a secret.
        add(R"re((?i)("?[\w.\-]*(?:password|passwd|passphrase|pwd|senha|secret|token|cookie|)re"
            R"re(authorization|api[_\-]?key|session[_\-]?(?:id|key|token)|passcode|otp|totp|)re"
            R"re((?:mfa|otp|totp)[_\-]?code)"?\s*[:=]\s*)("(?:[^"\\]|\\.)*"|'[^']*'|[^\s,;&}\]]+))re",
            "\\1[redacted]",
            {"pass", "pwd", "senha", "secret", "token", "cookie", "authorization", "api", "session",
             "otp"});
        // What a proxy was sent to authenticate, whatever the scheme: the rest of the line, with
        // what the pattern above left of it.
        add(R"re((?i)\b(proxy-authorization\s*:)[^\n]*)re", "\\1 [redacted]",
            {"proxy-authorization"});
        for (const auto& f : *v) {
            if (!f->re.ok()) std::abort();  // a pattern of this file that does not compile
        }
        return v;
    }();
    return *patterns;
}

std::string percentEncoded(std::string_view v, bool plusForSpace, bool lowerHex) {
    const char* hex = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : v) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && plusForSpace) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string base64(std::string_view v) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < v.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(v[i]) << 16) |
                           (static_cast<unsigned char>(v[i + 1]) << 8) |
                           static_cast<unsigned char>(v[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i < v.size()) {
        unsigned n = static_cast<unsigned char>(v[i]) << 16;
        if (i + 1 < v.size()) n |= static_cast<unsigned char>(v[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < v.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Where any form occurs in `text`: a mark per byte.
std::vector<bool> occurrences(const std::string& text, const std::vector<std::string>& forms,
                              bool& any) {
    std::vector<bool> marked(text.size(), false);
    any = false;
    for (const auto& f : forms) {
        for (std::size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + 1)) {
            std::fill(marked.begin() + static_cast<std::ptrdiff_t>(at),
                      marked.begin() + static_cast<std::ptrdiff_t>(at + f.size()), true);
            any = true;
        }
    }
    return marked;
}

}  // namespace

std::string redactForms(std::string_view text) {
    std::string out = redactBlocks(redactPem(text));
    const std::string lower = asciiLower(out);
    for (const auto& p : formPatterns()) {
        const bool may = std::any_of(p->words.begin(), p->words.end(), [&](std::string_view w) {
            return lower.find(w) != std::string::npos;
        });
        if (may) RE2::GlobalReplace(&out, p->re, p->rewrite);
    }
    return out;
}

void Secrets::add(std::string_view value) {
    if (value.empty()) return;
    const std::string quoted = quoteText(value);
    const auto inner = [](const std::string& q) { return q.substr(1, q.size() - 2); };
    const nlohmann::json j = std::string(value);
    const std::string json =
        inner(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const std::string jsonAscii =
        inner(j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    // JSON may also escape the solidus.
    const auto slashEscaped = [](std::string t) {
        for (std::size_t at = 0; (at = t.find('/', at)) != std::string::npos; at += 2) {
            t.replace(at, 1, "\\/");
        }
        return t;
    };
    const std::string b64 = base64(value);
    std::string b64url = b64;
    for (char& c : b64url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    const std::string candidates[] = {
        std::string(value),
        inner(quoted),
        json,
        jsonAscii,
        slashEscaped(json),
        slashEscaped(jsonAscii),
        terminalSafe(value),
        percentEncoded(value, false, false),
        percentEncoded(value, true, false),
        percentEncoded(value, false, true),
        percentEncoded(value, true, true),
        b64,
        b64.substr(0, b64.find('=')),
        b64url,
        b64url.substr(0, b64url.find('=')),
    };
    for (const auto& c : candidates) {
        if (!c.empty() && std::find(forms_.begin(), forms_.end(), c) == forms_.end()) {
            forms_.push_back(c);
        }
    }
}

void Secrets::add(const Secrets& other) {
    for (const auto& f : other.forms_) {
        if (std::find(forms_.begin(), forms_.end(), f) == forms_.end()) forms_.push_back(f);
    }
}

std::string Secrets::scrub(std::string_view input) const {
    std::string text(input);
    if (forms_.empty()) return text;
    // The stand-in must not hold a secret itself, or scrubbing would never end.
    std::string_view mark = kRedacted;
    for (const std::string_view candidate : {kRedacted, std::string_view("[removed]"),
                                             std::string_view("***"), std::string_view("###")}) {
        mark = candidate;
        if (std::none_of(forms_.begin(), forms_.end(), [&](const std::string& f) {
                return candidate.find(f) != std::string_view::npos;
            })) {
            break;
        }
    }
    for (int round = 0; round < 4; ++round) {
        bool any = false;
        const std::vector<bool> marked = occurrences(text, forms_, any);
        if (!any) return text;
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!marked[i]) {
                out += text[i];
            } else if (i == 0 || !marked[i - 1]) {
                out += mark;
            }
        }
        text = std::move(out);
    }
    // What is left is a secret that the stand-ins themselves keep forming with their
    // neighbours: the lines that hold it go.
    while (true) {
        bool any = false;
        const std::vector<bool> marked = occurrences(text, forms_, any);
        if (!any) return text;
        std::string out;
        std::size_t lineStart = 0;
        while (lineStart < text.size()) {
            std::size_t lineEnd = text.find('\n', lineStart);
            lineEnd = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
            const bool holds = std::any_of(marked.begin() + static_cast<std::ptrdiff_t>(lineStart),
                                           marked.begin() + static_cast<std::ptrdiff_t>(lineEnd),
                                           [](bool b) { return b; });
            if (!holds) out.append(text, lineStart, lineEnd - lineStart);
            lineStart = lineEnd;
        }
        // A secret that spans lines leaves parts in lines that hold no whole occurrence; those
        // are gone with the lines it touches, so the text shrinks every round and this ends.
        if (out.size() == text.size()) return std::string();
        text = std::move(out);
    }
}

}  // namespace tarn
