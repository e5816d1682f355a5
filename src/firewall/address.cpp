#include "firewall/address.h"

#include <curl/curl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include "base/quote.h"

namespace tarn::firewall {
namespace {

// The parts of an absolute URL that the firewall's address keeps.
struct Authority {
    std::string scheme;    // lower case
    std::string host;      // as typed; an IPv6 address without its brackets
    std::string hostPort;  // host (bracketed for IPv6) with ":" and the port when typed
    std::string port;      // digits; empty when absent or when only the colon was typed
};

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every "%" must start a complete escape of two hexadecimal digits.
bool validEscapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
        i += 2;
    }
    return true;
}

bool validUserinfo(std::string_view s) {
    constexpr std::string_view extra = "-._:~!$&'()*+,;=%@";
    for (char c : s) {
        if (!isAlpha(c) && !isDigit(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return validEscapes(s);
}

// A registered name: unreserved characters and sub-delimiters. Bytes outside ASCII are let
// through so that a name typed in its Unicode form survives. Percent escapes are refused: a
// host name never needs them, and decoding them would make two spellings of one firewall.
bool validRegName(std::string_view s) {
    constexpr std::string_view extra = "-._~!$&'()*+,;=";
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || isAlpha(c) || isDigit(c)) continue;
        if (extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool validIPv6(const std::string& s) {
    if (s.find(':') == std::string::npos) return false;
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(s.c_str());
    if (ip == nullptr) return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

bool validPort(std::string_view digits) {
    for (char c : digits) {
        if (!isDigit(c)) return false;
    }
    return true;
}

// Parses an absolute URL by the rules of RFC 3986 as far as the address needs: the scheme,
// the authority's host and port, and the well-formedness of what surrounds them. Gives nullopt
// for text that is not such a URL or whose host is empty.
std::optional<Authority> parseUrl(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return std::nullopt;
    }
    std::string_view rest = s;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (!validEscapes(rest.substr(hash + 1))) return std::nullopt;
        rest = rest.substr(0, hash);
    }

    Authority a;
    std::size_t i = 0;
    if (rest.empty() || !isAlpha(rest[0])) return std::nullopt;
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
        ++i;
    }
    if (i >= rest.size() || rest[i] != ':') return std::nullopt;
    a.scheme = asciiLower(rest.substr(0, i));
    rest = rest.substr(i + 1);

    // The query is not examined; what precedes it must be "//" and an authority.
    rest = rest.substr(0, rest.find('?'));
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos && !validEscapes(rest.substr(slash))) return std::nullopt;

    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
        authority.remove_prefix(at + 1);
    }

    std::string_view afterHost;
    if (authority.starts_with('[')) {
        const auto close = authority.rfind(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = std::string(authority.substr(1, close - 1));
        if (!validIPv6(a.host)) return std::nullopt;
        afterHost = authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        a.host = std::string(authority.substr(0, colon));
        if (!validRegName(a.host)) return std::nullopt;
        afterHost = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    if (!afterHost.empty()) {
        if (afterHost[0] != ':' || !validPort(afterHost.substr(1))) return std::nullopt;
        a.port = std::string(afterHost.substr(1));
    }
    if (a.host.empty()) return std::nullopt;
    a.hostPort = std::string(authority);
    return a;
}

// One part of a URL as libcurl's URL API reads it; empty when absent.
std::string curlPart(CURLU* u, CURLUPart part) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return {};
    std::string out(v);
    curl_free(v);
    return out;
}

// Whether the HTTP client reads the host and port exactly as written. It refuses some names
// that the URL rules allow (such as "fw.example&") and rewrites others: a number such as "4"
// is dialled as the IPv4 address 0.0.0.4, while the certificate check would still compare the
// name "4". Bytes outside ASCII are refused as well, since the client would dial their IDNA
// form and the check would compare the raw bytes.
bool dialledAsWritten(const Authority& a) {
    for (char c : a.host) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return false;
    const std::string url = "https://" + a.hostPort;
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    const std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    return curlPart(u.get(), CURLUPART_HOST) == host && curlPart(u.get(), CURLUPART_PORT) == a.port;
}

}  // namespace

Result<std::string> NormalizeServer(std::string_view typed) {
    std::string text = trimSpace(typed);
    if (text.empty()) return err("informe o endereço do firewall");
    if (text.find("://") == std::string::npos) text = "https://" + text;
    const auto url = parseUrl(text);
    if (!url) return err("endereço inválido: " + quoteText(text));
    if (url->scheme != "https") return err("use https://");
    if (!dialledAsWritten(*url)) return err("endereço inválido: " + quoteText(text));
    return "https://" + url->hostPort;
}

std::string hostOf(const std::string& server) {
    const auto url = parseUrl(server);
    return url ? url->host : std::string();
}

std::string portOf(const std::string& server) {
    const auto url = parseUrl(server);
    return url ? url->port : std::string();
}

std::string dialAddress(const std::string& server) {
    const auto url = parseUrl(server);
    if (!url) return {};
    if (!url->port.empty()) return url->hostPort;
    if (url->host.find(':') != std::string::npos) return "[" + url->host + "]:443";
    return url->host + ":443";
}

std::string FormatFP(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() + raw.size() / 2);
    for (std::size_t i = 0; i < raw.size(); i += 2) {
        if (i > 0) out += ':';
        for (std::size_t k = i; k < i + 2 && k < raw.size(); ++k) {
            const char c = raw[k];
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
    }
    return out;
}

}  // namespace tarn::firewall
