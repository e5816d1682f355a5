#include "firewall/api.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <vector>

#include "base/quote.h"
#include "base/version.h"
#include "firewall/address.h"
#include "firewall/curl_util.h"
#include "firewall/proxy.h"
#include "firewall/trust.h"
#include "firewall/wire.h"

namespace tarn::firewall {

// What every connection of one API object shares: the certificate check's pin and host, and the
// proxy settings read from the environment when the object was made.
struct HttpClient {
    std::string host;
    std::string pin;
    std::optional<ProxyChoice> proxy;  // none: connect directly
};

namespace {

constexpr std::size_t kMaxBody = 4 * 1024 * 1024;
constexpr long kMaxRedirects = 10;

// The state of one exchange, reached from libcurl's callbacks.
struct Exchange {
    const HttpClient* hc = nullptr;
    std::string statusLine;  // the last status line without "HTTP/x.y "
    std::string body;
    bool truncated = false;
    std::string checkFailure;  // set when the certificate check refused a connection
    int tlsSetups = 0;         // TLS connections begun so far
};

// The check that admits a firewall's certificate chain: the pin, compared without regard to
// letter case, or else the system's trust for the firewall's host.
Result<void> checkCertificate(std::span<X509* const> chain, const HttpClient& hc) {
    if (chain.empty()) return err("sem certificado");
    if (!hc.pin.empty() && asciiLower(fingerprint(chain.front())) == asciiLower(hc.pin)) return {};
    if (systemTrusted(chain, hc.host)) return {};
    return err(std::string(kCertChangedMsg));
}

// Replaces OpenSSL's chain verification for the connection. The chain is the one the server
// sent, leaf first; OpenSSL has already parsed every certificate in it, and a certificate that
// does not parse has ended the handshake with the parser's error before this point.
int verifyChain(X509_STORE_CTX* store, void* arg) {
    auto* ex = static_cast<Exchange*>(arg);
    std::vector<X509*> chain;
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) chain.push_back(sk_X509_value(sent, i));
    }
    if (chain.empty()) {
        if (X509* leaf = X509_STORE_CTX_get0_cert(store)) chain.push_back(leaf);
    }
    auto ok = checkCertificate(chain, *ex->hc);
    if (ok) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    ex->checkFailure = ok.error().msg;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// An https:// proxy is accepted when the system trusts its certificate for the proxy's host.
int verifyProxy(X509_STORE_CTX* store, void* arg) {
    auto* ex = static_cast<Exchange*>(arg);
    std::vector<X509*> chain;
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) chain.push_back(sk_X509_value(sent, i));
    }
    if (systemTrusted(chain, ex->hc->proxy->host)) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    ex->checkFailure = "certificado do proxy " + ex->hc->proxy->host + " não é confiável";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Called by libcurl for every new TLS connection, after its own set-up and before the
// handshake. libcurl's verification is off; this puts the program's check in its place and
// makes a refusal end the handshake.
// NOTE: libcurl calls this for the TLS connection to an https:// proxy as well. Every
// connection through such a proxy opens the proxy's TLS first and the firewall's inside it
// next, so with such a proxy the odd-numbered set-ups are the proxy's.
CURLcode setupTls(CURL*, void* sslctx, void* arg) {
    auto* ex = static_cast<Exchange*>(arg);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    const bool toProxy = ex->hc->proxy && ex->hc->proxy->tls && ex->tlsSetups % 2 == 0;
    ++ex->tlsSetups;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, toProxy ? verifyProxy : verifyChain, arg);
    return CURLE_OK;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* arg) {
    auto* ex = static_cast<Exchange*>(arg);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a proxy's CONNECT answer or a redirect): only the last
        // one's status and body count.
        const auto sp = line.find(' ');
        std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
        while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) {
            status.remove_suffix(1);
        }
        while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
        ex->statusLine = std::string(status);
        ex->body.clear();
        ex->truncated = false;
    }
    return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* arg) {
    auto* ex = static_cast<Exchange*>(arg);
    const std::size_t len = size * n;
    const std::size_t room = kMaxBody - ex->body.size();
    if (len > room) {
        // The rest of the body is neither read nor reported: stop the transfer here.
        ex->body.append(data, room);
        ex->truncated = true;
        return 0;
    }
    ex->body.append(data, len);
    return len;
}

bool validMethod(std::string_view m) {
    if (m.empty()) return false;
    for (char c : m) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f ||
            std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool validHeaderValue(std::string_view v) {
    for (char c : v) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// "Get", "Post": how a failed exchange names its method in the error text.
std::string opName(std::string_view method) {
    std::string op = asciiLower(method);
    if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 32);
    return op;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Result<void> decodeGateway(const Json& v, Gateway& g) {
    TRY_VOID(expectObject(v, "Gateway"));
    TRY_VOID(readString(v, "name", g.Name));
    TRY_VOID(readString(v, "address", g.Address));
    TRY_VOID(readInt64(v, "port", g.Port));
    return {};
}

}  // namespace

Result<void> decodeReply(const Json& v, Gateway& out) {
    return decodeGateway(v, out);
}

Result<void> decodeReply(const Json& v, Me& out) {
    TRY_VOID(expectObject(v, "Me"));
    TRY_VOID(readString(v, "user", out.User));
    TRY_VOID(readBool(v, "mfa", out.MFA));
    const Json* gws = member(v, "gateways");
    if (gws == nullptr || gws->is_null()) return {};
    if (!gws->is_array()) {
        return err("json: cannot decode " + std::string(gws->type_name()) +
                   " into member \"gateways\" of type list");
    }
    std::vector<Gateway> list;
    for (const auto& g : *gws) {
        Gateway one;
        TRY_VOID(decodeGateway(g, one));
        list.push_back(std::move(one));
    }
    out.Gateways = std::move(list);
    out.GatewaysListed = true;
    return {};
}

Json toJson(const Gateway& g) {
    return Json{{"name", g.Name}, {"address", g.Address}, {"port", g.Port}};
}

Json toJson(const Me& m) {
    Json list = m.GatewaysListed ? Json::array() : Json();
    for (const auto& g : m.Gateways) list.push_back(toJson(g));
    return Json{{"user", m.User}, {"mfa", m.MFA}, {"gateways", std::move(list)}};
}

JsonOut toJsonOut(const Gateway& g) {
    JsonOut v = JsonOut::object();
    v["name"] = g.Name;
    v["address"] = g.Address;
    v["port"] = g.Port;
    return v;
}

JsonOut toJsonOut(const Me& m) {
    JsonOut list = m.GatewaysListed ? JsonOut::array() : JsonOut();
    for (const auto& g : m.Gateways) list.push_back(toJsonOut(g));
    JsonOut v = JsonOut::object();
    v["user"] = m.User;
    v["mfa"] = m.MFA;
    v["gateways"] = std::move(list);
    return v;
}

std::string toJsonText(const Gateway& g) {
    return writeJson(toJsonOut(g));
}

std::string toJsonText(const Me& m) {
    return writeJson(toJsonOut(m));
}

API::API(std::string server, std::string pin)
    : Server(std::move(server)), Pin(std::move(pin)), hc_(std::make_unique<HttpClient>()) {
    hc_->host = hostOf(Server);
    hc_->pin = Pin;
    hc_->proxy = proxyFor(hc_->host, portOf(Server));
}

API::~API() = default;

std::string API::Token() const {
    std::lock_guard lock(mu_);
    return token_;
}

void API::setTimeout(std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    timeout_ = limit;
}

Result<std::string> API::doRequest(std::string_view method, std::string_view path, const Json* body,
                                   const ReplyReader& into) {
    std::string token;
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(mu_);
        token = token_;
        timeout = timeout_;
    }
    const std::string bodyText = body != nullptr ? writeJson(*body) : std::string();
    const std::string url = Server + std::string(path);

    if (!validMethod(method)) return err("invalid method " + quoteText(method));
    {
        CURLU* u = curl_url();
        const CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
        curl_url_cleanup(u);
        if (uc != CURLUE_OK) return err("parse " + quoteText(url) + ": " + curl_url_strerror(uc));
    }
    const std::string op = opName(method);
    auto fail = [&](const std::string& url, const std::string& why) {
        return err(op + " " + quoteText(url) + ": " + why);
    };
    if (!validHeaderValue(token)) {
        return fail(url, "invalid header field value for \"Authorization\"");
    }

    char errbuf[CURL_ERROR_SIZE];
    detail::CurlHandle h = detail::newHandle(errbuf);
    if (!h) return fail(url, "curl_easy_init failed");
    CURL* c = h.get();
    Exchange ex;
    ex.hc = hc_.get();

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects stay on HTTPS so that the token never travels in the clear and every hop passes
    // the certificate check.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Gateway names such as ".." are one escaped segment, not a step up the path.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // The proxy was chosen from the environment when the object was made; libcurl must not
    // consult the environment again, so an empty text stands for "none" in both options.
    curl_easy_setopt(c, CURLOPT_PROXY, ex.hc->proxy ? ex.hc->proxy->url.c_str() : "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    // libcurl's verification is replaced by the program's check in setupTls, which also runs
    // end to end with the firewall when the connection is tunnelled through a proxy.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // A libcurl whose TLS library cannot take this hook would otherwise connect with no check
    // at all: refuse to send anything then.
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, setupTls) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ex) != CURLE_OK) {
        return fail(url, "o cliente HTTPS não permite verificar o certificado do firewall");
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

    const std::string agent = std::string("Tarnwick-VPN/") + kVersion;
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_slist* raw = nullptr;
    // libcurl would otherwise ask for "100-continue" before larger bodies and label a POST as
    // a form; neither belongs to this API.
    raw = curl_slist_append(raw, "Expect:");
    raw = curl_slist_append(raw,
                            body != nullptr ? "Content-Type: application/json" : "Content-Type:");
    const std::string auth = "Authorization: Bearer " + token;
    if (!token.empty()) raw = curl_slist_append(raw, auth.c_str());
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    if (method == "GET" && body == nullptr) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD" && body == nullptr) {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyText.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, bodyText.c_str());
        // A POST keeps libcurl's own handling, which turns it into a GET on the redirects that
        // call for that; any other method is sent as given.
        if (method != "POST") {
            const std::string m(method);
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
        }
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.truncated)) {
        std::string where = url;
        long redirects = 0;
        char* effective = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK &&
            redirects > 0 && curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
            effective != nullptr) {
            where = effective;
        }
        if (!ex.checkFailure.empty()) return fail(where, ex.checkFailure);
        return fail(where, detail::curlMessage(rc, errbuf));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    h.reset();

    if (status < 400) {
        if (into) {
            auto reply = parseReply(ex.body);
            Result<void> filled = reply ? into(*reply) : err(std::move(reply.error()));
            if (!filled) {
                return err(wrapError(
                    "resposta inesperada do firewall (o endereço aponta para o portal Tarnwick?): ",
                    std::move(filled.error())));
            }
        }
        return std::move(ex.body);
    }

    std::string msg = ex.statusLine;
    if (auto reply = parseReply(ex.body); reply && reply->is_object()) {
        if (const Json* d = member(*reply, "detail"); d != nullptr && !d->is_null()) {
            msg = detailText(*d);
        }
    }
    return err(apiError(static_cast<int>(status), std::move(msg)));
}

Result<bool> API::Login(const std::string& user, const std::string& password,
                        const std::string& code) {
    const Json body = {{"username", user}, {"password", password}, {"code", code}};
    bool mfa = false;
    std::string token;
    TRY(doRequest("POST", "/api/vpn/login", &body, [&](const Json& v) -> Result<void> {
        TRY_VOID(expectObject(v, "login reply"));
        TRY_VOID(readBool(v, "mfa_required", mfa));
        TRY_VOID(readString(v, "token", token));
        return {};
    }));
    if (mfa) return true;
    if (token.empty()) return err("login sem token");
    std::lock_guard lock(mu_);
    token_ = std::move(token);
    return false;
}

Result<std::string> API::Profile(const std::string& gateway) {
    return doRequest("GET", "/api/vpn/profile/" + escapePathSegment(gateway));
}

std::unique_ptr<API> NewAPI(const std::string& server, const std::string& pin) {
    return std::make_unique<API>(server, pin);
}

}  // namespace tarn::firewall
