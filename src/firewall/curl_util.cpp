#include "firewall/curl_util.h"

#include <mutex>

namespace tarn::firewall::detail {

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHandle newHandle(char* errbuf) {
    initCurl();
    CurlHandle h(curl_easy_init());
    if (!h) return h;
    errbuf[0] = '\0';
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L);
    return h;
}

std::string curlMessage(CURLcode rc, const char* errbuf) {
    if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(rc);
}

}  // namespace tarn::firewall::detail
