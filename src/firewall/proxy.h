#pragma once
// The proxy that the environment names for HTTPS, and the hosts that bypass it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::firewall {

struct ProxyChoice {
    std::string url;   // as the environment gives it, e.g. http://proxy:3128
    bool tls = false;  // the proxy itself is reached over TLS (an https:// proxy)
    std::string host;  // the proxy's host, without IPv6 brackets
};

// The proxy for a connection to host:port (port empty means 443): HTTPS_PROXY, else
// https_proxy, unless the host is listed in NO_PROXY (else no_proxy). nullopt: connect directly.
std::optional<ProxyChoice> proxyFor(const std::string& host, const std::string& port);

// A proxy's address as it may be shown: without the user and password it may carry, which are
// handed out apart so that they can be kept out of sight: everything between the scheme and the
// last "@", its part before the first ":" and its part after, each as given and percent-decoded.
struct ProxyShown {
    std::string url;  // empty when curl cannot read the address: it is then not shown at all
    bool credentials = false;
    std::vector<std::string> secrets;
};
ProxyShown showProxy(const std::string& url);

// The list of hosts that bypass the proxy: NO_PROXY, else no_proxy; empty when neither is set.
std::string noProxyList();

// Whether a NO_PROXY list names host:port. Entries are separated by commas: "*" (every host),
// a domain (itself and its subdomains; a leading "." or "*." means subdomains only), an IP
// address, or a CIDR range; a domain or address may carry ":port" to match that port only.
bool bypassesProxy(std::string_view noProxy, const std::string& host, const std::string& port);

}  // namespace tarn::firewall
