// NormalizeServer: idempotent, and what it accepts is an address that the HTTP client reads with
// exactly the host and port that the certificate check and the probe use.

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "check.h"
#include "firewall/address.h"

namespace {

// An empty result stands for a part that is missing as well as for a failed read. libcurl
// allocates the text, so it is copied before curl_free releases it.
std::string part(CURLU* u, CURLUPart which) {
    char* v = nullptr;
    if (curl_url_get(u, which, &v, 0) != CURLUE_OK || v == nullptr) return {};
    std::string out(v);
    curl_free(v);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string typed(reinterpret_cast<const char*>(data), size);
    const auto server = tarn::firewall::NormalizeServer(typed);
    if (!server) return 0;
    FUZZ_CHECK(server->starts_with("https://"));
    const auto again = tarn::firewall::NormalizeServer(*server);
    FUZZ_CHECK(again.has_value() && *again == *server);

    const std::string host = tarn::firewall::hostOf(*server);
    const std::string port = tarn::firewall::portOf(*server);
    FUZZ_CHECK(!host.empty());
    FUZZ_CHECK(!tarn::firewall::dialAddress(*server).empty());
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    FUZZ_CHECK(curl_url_set(u.get(), CURLUPART_URL, (*server + "/api/vpn/me").c_str(), 0) ==
               CURLUE_OK);
    // libcurl gives an IPv6 host with its brackets, so a host of ::1 is compared as [::1]; a colon
    // in the host marks that case.
    const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    FUZZ_CHECK(part(u.get(), CURLUPART_HOST) == bracketed);
    // With no flags, libcurl reports only a port written in the URL, not the scheme's default, so
    // a port that portOf merely assumed would fail here.
    FUZZ_CHECK(part(u.get(), CURLUPART_PORT) == port);
    FUZZ_CHECK(part(u.get(), CURLUPART_PATH) == "/api/vpn/me");
    return 0;
}
