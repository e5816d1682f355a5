#include "firewall/trust.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "base/quote.h"
#include "base/random.h"
#include "firewall/address.h"
#include "firewall/curl_util.h"
#include "platform/platform.h"

namespace tarn::firewall {
namespace {

constexpr long kProbeTimeoutMs = 8000;

bool isIpAddress(const std::string& host) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    if (ip == nullptr) return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

// The certificates that the server presented, in the order sent, kept past the handshake.
struct PresentedChain {
    std::vector<std::unique_ptr<X509, decltype(&X509_free)>> chain;

    std::vector<X509*> pointers() const {
        std::vector<X509*> out;
        for (const auto& c : chain) out.push_back(c.get());
        return out;
    }
};

// Stands in for OpenSSL's chain verification: it accepts any chain and keeps a copy of it.
int acceptAndKeep(X509_STORE_CTX* store, void* arg) {
    auto* kept = static_cast<PresentedChain*>(arg);
    kept->chain.clear();
    for (X509* c : presentedChain(store)) {
        X509_up_ref(c);
        kept->chain.emplace_back(c, X509_free);
    }
    return 1;
}

CURLcode keepChain(CURL*, void* sslctx, void* arg) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslctx), acceptAndKeep, arg);
    return CURLE_OK;
}

}  // namespace

std::string fingerprintDer(std::string_view der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    return hexLower(md, len);
}

std::string fingerprint(X509* cert) {
    if (cert == nullptr) return {};
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n <= 0) return {};
    std::string fp = fingerprintDer(std::string_view(reinterpret_cast<const char*>(der), n));
    OPENSSL_free(der);
    return fp;
}

std::vector<X509*> presentedChain(X509_STORE_CTX* store) {
    std::vector<X509*> chain;
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) chain.push_back(sk_X509_value(sent, i));
    }
    if (chain.empty()) {
        if (X509* leaf = X509_STORE_CTX_get0_cert(store)) chain.push_back(leaf);
    }
    return chain;
}

bool systemTrusted(std::span<X509* const> chain, const std::string& host) {
    if (chain.empty() || chain.front() == nullptr || host.empty()) return false;

    // The store is built afresh on every call so that it always reflects the system's current
    // roots: the platform's own root store where it has one that OpenSSL cannot read, otherwise
    // OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    if (!store) return false;
    const std::vector<std::string> roots = platform::systemRootCertificates();
    if (roots.empty()) {
        if (X509_STORE_set_default_paths(store.get()) != 1) return false;
    }
    for (const auto& der : roots) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* root = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (root == nullptr) continue;
        X509_STORE_add_cert(store.get(), root);  // takes its own reference
        X509_free(root);
    }

    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    if (!intermediates) return false;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (chain[i] != nullptr) sk_X509_push(intermediates.get(), chain[i]);
    }

    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    if (!ctx ||
        X509_STORE_CTX_init(ctx.get(), store.get(), chain.front(), intermediates.get()) != 1) {
        return false;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Names are matched against the subject alternative names only, as browsers do; a common
    // name that looks like a host name does not count.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int named = isIpAddress(host)
                          ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (named != 1) return false;
    return X509_verify_cert(ctx.get()) == 1;
}

namespace {

// curl's times, in microseconds, count from the start of the transfer to each step's end; a
// step not reached reads 0.
ProbeSteps stepsOf(CURL* c, CURLcode rc) {
    ProbeSteps st;
    curl_off_t lookup = 0, connect = 0, handshake = 0;
    curl_easy_getinfo(c, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &handshake);
    char* ip = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr)
        st.address = ip;
    // A lookup that timed out reads 0 too; one that ended took at least a microsecond.
    if (rc == CURLE_COULDNT_RESOLVE_HOST || lookup <= 0) return st;
    st.lookupMs = lookup / 1000;
    if (connect <= 0) return st;
    st.connectMs = (connect - lookup) / 1000;
    if (handshake <= 0) return st;
    st.handshakeMs = (handshake - connect) / 1000;
    return st;
}

}  // namespace

Result<ProbeResult> Probe(const std::string& server, ProbeSteps* steps) {
    const std::string dial = dialAddress(server);
    if (dial.empty()) return err("endereço inválido: " + quoteText(server));
    const std::string prefix = "não foi possível conectar a " + dial + ": ";

    char errbuf[CURL_ERROR_SIZE];
    detail::CurlHandle h = detail::newHandle(errbuf);
    if (!h) return err(wrapError(prefix, makeError("curl_easy_init failed")));
    CURL* c = h.get();
    const std::string url = "https://" + dial + "/";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Only the connection and the handshake: no request is sent.
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    // An empty proxy disables every proxy, those named by the environment included.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // The probe must see any certificate, also an untrusted, expired or self-signed one: the
    // trust decision is made below and the user compares the fingerprint.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    PresentedChain presented;
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, keepChain);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &presented);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kProbeTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);

    const CURLcode rc = curl_easy_perform(c);
    if (steps != nullptr) *steps = stepsOf(c, rc);
    if (rc != CURLE_OK) return err(wrapError(prefix, makeError(detail::curlMessage(rc, errbuf))));
    if (presented.chain.empty()) return err("servidor não apresentou certificado");
    const std::vector<X509*> chain = presented.pointers();

    ProbeResult result;
    result.Fingerprint = Pin(fingerprint(chain.front()));
    result.Trusted = systemTrusted(chain, hostOf(server));
    return result;
}

}  // namespace tarn::firewall
