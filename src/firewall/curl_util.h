#pragma once
// Internal helpers shared by the probe and the API client for their use of libcurl.

#include <curl/curl.h>

#include <memory>
#include <string>

namespace tarn::firewall::detail {

// Initialises libcurl once per process, before the first handle is made.
void initCurl();

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A fresh easy handle with the settings that every use shares: no signals (the program has
// threads), no TLS session reuse (so the certificate check sees every new connection), and
// `errbuf` (CURL_ERROR_SIZE bytes) as the error buffer.
CurlHandle newHandle(char* errbuf);

// Gives a used handle every option's default back, then the shared settings of newHandle. The
// connections that it keeps open stay.
void resetHandle(CURL* h, char* errbuf);

// The best text for a failed transfer: libcurl's detailed message when it wrote one.
std::string curlMessage(CURLcode rc, const char* errbuf);

}  // namespace tarn::firewall::detail
