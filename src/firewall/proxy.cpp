#include "firewall/proxy.h"

#include <curl/curl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/quote.h"

namespace tarn::firewall {
namespace {

std::string envAny(const char* first, const char* second) {
    for (const char* name : {first, second}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

// The address's bytes (4 or 16), or empty when the text is not an IP address.
std::vector<unsigned char> ipBytes(const std::string& text) {
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> ip(
        a2i_IPADDRESS(text.c_str()), ASN1_OCTET_STRING_free);
    if (!ip) return {};
    const unsigned char* p = ASN1_STRING_get0_data(ip.get());
    return std::vector<unsigned char>(p, p + ASN1_STRING_length(ip.get()));
}

bool inRange(const std::vector<unsigned char>& ip, const std::string& cidr) {
    const auto slash = cidr.find('/');
    const auto net = ipBytes(cidr.substr(0, slash));
    char* end = nullptr;
    const long bits = std::strtol(cidr.c_str() + slash + 1, &end, 10);
    if (net.empty() || net.size() != ip.size() || *end != '\0' || slash + 1 == cidr.size() ||
        bits < 0 || bits > static_cast<long>(8 * net.size())) {
        return false;
    }
    for (long i = 0; i < bits; ++i) {
        const int mask = 0x80 >> (i % 8);
        if ((ip[i / 8] & mask) != (net[i / 8] & mask)) return false;
    }
    return true;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

bool bypassesProxy(std::string_view noProxy, const std::string& rawHost,
                   const std::string& rawPort) {
    const std::string host = asciiLower(rawHost);
    const std::string port = rawPort.empty() ? "443" : rawPort;
    const auto hostIp = ipBytes(host);
    std::size_t start = 0;
    while (start <= noProxy.size()) {
        const auto comma = noProxy.find(',', start);
        std::string entry = asciiLower(trim(noProxy.substr(start, comma - start)));
        start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.find('/') != std::string::npos) {
            if (!hostIp.empty() && inRange(hostIp, entry)) return true;
            continue;
        }
        // Split off a port: "[v6]:port", "name:port" or "v4:port"; a bare IPv6 has no port.
        std::string entryHost = entry;
        std::string entryPort;
        if (entry.starts_with('[')) {
            const auto close = entry.find(']');
            if (close == std::string::npos) continue;
            entryHost = entry.substr(1, close - 1);
            if (close + 1 < entry.size() && entry[close + 1] == ':')
                entryPort = entry.substr(close + 2);
        } else if (const auto colon = entry.find(':');
                   colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
            entryHost = entry.substr(0, colon);
            entryPort = entry.substr(colon + 1);
        }
        if (!entryPort.empty() && entryPort != port) continue;
        if (const auto ip = ipBytes(entryHost); !ip.empty()) {
            if (ip == hostIp) return true;
            continue;
        }
        if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
        if (entryHost.starts_with('.')) {
            if (host.ends_with(entryHost)) return true;
        } else if (host == entryHost || host.ends_with("." + entryHost)) {
            return true;
        }
    }
    return false;
}

namespace {

// A proxy named without a scheme is an HTTP proxy, as curl takes it.
std::string withScheme(const std::string& url) {
    return url.find("://") == std::string::npos ? "http://" + url : url;
}

// The address as curl gives it back once it has read it, with user and password cleared; empty
// when curl cannot read it.
std::string readableAddress(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u ||
        curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return {};
    }
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    char* shown = nullptr;
    std::string out;
    if (curl_url_get(u.get(), CURLUPART_URL, &shown, 0) == CURLUE_OK && shown != nullptr) {
        out = shown;
    }
    curl_free(shown);
    return out;
}

// `v` and, when it differs, its percent-decoded form.
void addSecret(std::vector<std::string>& secrets, const std::string& v) {
    if (v.empty()) return;
    secrets.push_back(v);
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, v.data(), static_cast<int>(v.size()), &length);
    if (decoded != nullptr && length > 0 && std::string_view(decoded, length) != v) {
        secrets.emplace_back(decoded, length);
    }
    curl_free(decoded);
}

}  // namespace

ProxyShown showProxy(const std::string& url) {
    ProxyShown out;
    const std::string full = withScheme(url);
    // Everything between the scheme and the last "@" is taken for the credentials, whatever a
    // URL reader makes of it: a password may hold a "/", "#", "@" or a blank, which a reader
    // takes for the end of the authority or of the user part, and would show the rest as host
    // or path.
    const std::size_t from = full.find("://") + 3;
    const std::size_t at = full.rfind('@');
    std::string bare = full;
    if (at != std::string::npos && at >= from) {
        out.credentials = true;
        const std::string userinfo = full.substr(from, at - from);
        const std::size_t colon = userinfo.find(':');
        addSecret(out.secrets, userinfo);
        addSecret(out.secrets, userinfo.substr(0, colon));
        if (colon != std::string::npos) addSecret(out.secrets, userinfo.substr(colon + 1));
        bare = full.substr(0, from) + full.substr(at + 1);
    }
    // Shown only when curl, which connects through it, can read the address as it is given.
    const std::string readable = readableAddress(full);
    if (!readable.empty()) out.url = bare == full ? readable : readableAddress(bare);
    return out;
}

std::string noProxyList() {
    return envAny("NO_PROXY", "no_proxy");
}

std::optional<ProxyChoice> proxyFor(const std::string& host, const std::string& port) {
    ProxyChoice p;
    p.url = envAny("HTTPS_PROXY", "https_proxy");
    if (p.url.empty()) return std::nullopt;
    if (bypassesProxy(noProxyList(), host, port)) return std::nullopt;

    const std::string full = withScheme(p.url);
    p.tls = asciiLower(full).starts_with("https://");
    CURLU* u = curl_url();
    char* h = nullptr;
    if (curl_url_set(u, CURLUPART_URL, full.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
        p.host = h;
        curl_free(h);
        if (p.host.starts_with('[') && p.host.ends_with(']')) {
            p.host = p.host.substr(1, p.host.size() - 2);
        }
    }
    curl_url_cleanup(u);
    return p;
}

}  // namespace tarn::firewall
