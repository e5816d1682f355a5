/*
 * Prepares libcurl easy handles, fresh or reused, with one common set of options, and turns a
 * failed transfer into text from the caller's error buffer.
 */
#include "firewall/curl_util.h"

#include <mutex>

namespace tarn::firewall::detail {

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

void shareSettings(CURL* h, char* errbuf) {
    // curlMessage takes a non-empty buffer for libcurl's own message, so uninitialised or stale
    // bytes must not remain.
    errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
}

}  // namespace

CurlHandle newHandle(char* errbuf) {
    initCurl();
    CurlHandle h(curl_easy_init());
    if (h) shareSettings(h.get(), errbuf);
    return h;
}

void resetHandle(CURL* h, char* errbuf) {
    curl_easy_reset(h);
    shareSettings(h, errbuf);
}

std::string curlMessage(CURLcode rc, const char* errbuf) {
    if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(rc);
}

}  // namespace tarn::firewall::detail
