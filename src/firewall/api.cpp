#include "firewall/api.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <vector>

#include "base/quote.h"
#include "base/version.h"
#include "firewall/address.h"
#include "firewall/curl_util.h"
#include "firewall/pin.h"
#include "firewall/proxy.h"
#include "firewall/trust.h"
#include "firewall/wire.h"
#include "platform/platform.h"

namespace tarn::firewall {

namespace {

constexpr std::size_t kMaxBody = 4 * 1024 * 1024;
constexpr long kMaxRedirects = 10;
// Handles kept between exchanges, each with its open connection: enough for the browser
// interface's requests that overlap.
constexpr std::size_t kKeptLinks = 4;

// The state of one exchange, reached from libcurl's callbacks.
struct Exchange {
    const HttpClient* hc = nullptr;
    std::string statusLine;  // the last status line without "HTTP/x.y "
    std::string body;
    bool truncated = false;
    std::string checkFailure;  // set when the certificate check refused a connection
    int tlsSetups = 0;         // TLS connections begun during this exchange
};

// One easy handle of a client and the connections that it keeps open between exchanges.
// libcurl keeps a handle's connections with the handle, so a connection is reused only by the
// client that opened it, under that client's pin and host; one exchange at a time uses it.
// libcurl's TLS callbacks are given the link rather than the exchange because an open
// connection outlives the exchange that opened it.
struct Link {
    detail::CurlHandle h;
    char errbuf[CURL_ERROR_SIZE] = {};
    Exchange* ex = nullptr;  // the exchange running on the handle; null between exchanges
};

}  // namespace

// What every connection of one API object shares: the certificate check's pin and host, the
// proxy settings read from the environment when the object was made, and the handles kept for
// later exchanges.
struct HttpClient {
    std::string host;
    Pin pin;
    std::optional<ProxyChoice> proxy;  // none: connect directly

    std::mutex mu;                            // guards idle
    std::vector<std::unique_ptr<Link>> idle;  // at most kKeptLinks, reset to the shared settings
};

namespace {

// A handle lent to one exchange: a kept one when there is one, else a new one. It goes back,
// reset, when the exchange ends; beyond kKeptLinks it is closed instead.
class Lease {
  public:
    explicit Lease(HttpClient& hc) : hc_(hc) {
        {
            std::lock_guard lock(hc_.mu);
            if (!hc_.idle.empty()) {
                link_ = std::move(hc_.idle.back());
                hc_.idle.pop_back();
            }
        }
        if (link_) return;
        link_ = std::make_unique<Link>();
        link_->h = detail::newHandle(link_->errbuf);
        if (!link_->h) link_.reset();
    }
    ~Lease() {
        if (!link_) return;
        link_->ex = nullptr;
        // The reset also drops the options that point into the ended exchange.
        detail::resetHandle(link_->h.get(), link_->errbuf);
        std::lock_guard lock(hc_.mu);
        if (hc_.idle.size() < kKeptLinks) hc_.idle.push_back(std::move(link_));
        // An extra link is closed with the lease, outside the lock.
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    explicit operator bool() const { return link_ != nullptr; }
    Link& operator*() const { return *link_; }
    Link* operator->() const { return link_.get(); }

  private:
    HttpClient& hc_;
    std::unique_ptr<Link> link_;
};

// The check that admits a firewall's certificate chain: the pin, or else the system's trust for
// the firewall's host.
Result<void> checkCertificate(std::span<X509* const> chain, const HttpClient& hc) {
    if (chain.empty()) return err("sem certificado");
    if (hc.pin.matches(Pin(fingerprint(chain.front())))) return {};
    if (systemTrusted(chain, hc.host)) return {};
    return err(std::string(kCertChangedMsg));
}

// Ends the handshake. The checks below also refuse outright when no exchange runs on the link:
// nothing should start a handshake then, and nothing must pass unchecked if something does.
int refuse(X509_STORE_CTX* store) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Replaces OpenSSL's chain verification for the connection. The chain is the one the server
// sent, leaf first; OpenSSL has already parsed every certificate in it, and a certificate that
// does not parse has ended the handshake with the parser's error before this point.
int verifyChain(X509_STORE_CTX* store, void* arg) {
    Exchange* ex = static_cast<Link*>(arg)->ex;
    if (ex == nullptr) return refuse(store);
    auto ok = checkCertificate(presentedChain(store), *ex->hc);
    if (ok) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    ex->checkFailure = ok.error().msg;
    return refuse(store);
}

// An https:// proxy is accepted when the system trusts its certificate for the proxy's host.
int verifyProxy(X509_STORE_CTX* store, void* arg) {
    Exchange* ex = static_cast<Link*>(arg)->ex;
    if (ex == nullptr) return refuse(store);
    if (systemTrusted(presentedChain(store), ex->hc->proxy->host)) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    ex->checkFailure = "certificado do proxy " + ex->hc->proxy->host + " não é confiável";
    return refuse(store);
}

// Called by libcurl for every new TLS connection, after its own set-up and before the
// handshake. libcurl's verification is off; this puts the program's check in its place and
// makes a refusal end the handshake.
// NOTE: libcurl calls this for the TLS connection to an https:// proxy as well. Every
// connection through such a proxy opens the proxy's TLS first and the firewall's inside it
// next, so with such a proxy the odd-numbered set-ups are the proxy's.
CURLcode setupTls(CURL*, void* sslctx, void* arg) {
    Exchange* ex = static_cast<Link*>(arg)->ex;
    if (ex == nullptr) return CURLE_SSL_CERTPROBLEM;
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    const bool toProxy = ex->hc->proxy && ex->hc->proxy->tls && ex->tlsSetups % 2 == 0;
    ++ex->tlsSetups;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, toProxy ? verifyProxy : verifyChain, arg);
    return CURLE_OK;
}

// Connections outlive their exchange now, and the program starts OpenVPN while it holds them:
// the child must not inherit them. libcurl leaves its sockets inheritable.
int onSocket(void*, curl_socket_t s, curlsocktype) {
    platform::keepFromChildren(static_cast<std::uintptr_t>(s));
    return CURL_SOCKOPT_OK;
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

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// One request that passed the checks, with what its exchange needs.
struct Request {
    std::string method;
    std::string url;
    std::string op;        // how an error names the method: "Get", "Post"
    bool hasBody = false;  // a JSON value is sent
    std::string bodyText;  // that value as compact JSON
    std::string token;     // the bearer token at the time of the request, or empty
    std::chrono::milliseconds timeout{};
};

// The form of every failed exchange: Post "URL": why.
std::unexpected<Error> exchangeError(const Request& rq, const std::string& url,
                                     const std::string& why) {
    return err(rq.op + " " + quoteText(url) + ": " + why);
}

// Builds the request and refuses, before anything is sent, a method, URL or token that cannot
// be sent as given.
Result<Request> checkRequest(std::string_view method, std::string url, const Json* body,
                             std::string token, std::chrono::milliseconds timeout) {
    Request rq;
    rq.method = std::string(method);
    rq.url = std::move(url);
    rq.hasBody = body != nullptr;
    if (body != nullptr) rq.bodyText = jsonText(*body);
    rq.token = std::move(token);
    rq.timeout = timeout;

    if (!validMethod(method)) return err("invalid method " + quoteText(method));
    {
        CURLU* u = curl_url();
        const CURLUcode uc = curl_url_set(u, CURLUPART_URL, rq.url.c_str(), 0);
        curl_url_cleanup(u);
        if (uc != CURLUE_OK) {
            return err("parse " + quoteText(rq.url) + ": " + curl_url_strerror(uc));
        }
    }
    rq.op = opName(method);
    if (!validHeaderValue(rq.token)) {
        return exchangeError(rq, rq.url, "invalid header field value for \"Authorization\"");
    }
    return rq;
}

// Sets every option of the exchange on the handle. The header list that it gives must outlive
// the transfer.
Result<HeaderList> configure(CURL* c, const Request& rq, Link& link, Exchange& ex) {
    curl_easy_setopt(c, CURLOPT_URL, rq.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects stay on HTTPS so that the token never travels in the clear and every hop passes
    // the certificate check.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Gateway names such as ".." are one escaped segment, not a step up the path.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.timeout.count()));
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
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &link) != CURLE_OK) {
        return exchangeError(rq, rq.url,
                             "o cliente HTTPS não permite verificar o certificado do firewall");
    }
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocket);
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
    raw = curl_slist_append(raw, rq.hasBody ? "Content-Type: application/json" : "Content-Type:");
    const std::string auth = "Authorization: Bearer " + rq.token;
    if (!rq.token.empty()) raw = curl_slist_append(raw, auth.c_str());
    HeaderList headers(raw);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    if (rq.method == "GET" && !rq.hasBody) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (rq.method == "HEAD" && !rq.hasBody) {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(rq.bodyText.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, rq.bodyText.c_str());
        // A POST keeps libcurl's own handling, which turns it into a GET on the redirects that
        // call for that; any other method is sent as given.
        if (rq.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    }
    return headers;
}

// Runs the transfer and gives the reply's status. A transfer that brought no reply fails with
// the certificate check's message when the check refused a connection, else with libcurl's,
// naming the URL of the hop that failed.
Result<long> perform(CURL* c, const Request& rq, const Exchange& ex, const char* errbuf) {
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.truncated)) {
        std::string where = rq.url;
        long redirects = 0;
        char* effective = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK &&
            redirects > 0 && curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
            effective != nullptr) {
            where = effective;
        }
        if (!ex.checkFailure.empty()) return exchangeError(rq, where, ex.checkFailure);
        return exchangeError(rq, where, detail::curlMessage(rc, errbuf));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// A reply below 400 gives its body, after filling the record through `into` when one is given;
// any other reply gives an apiError with its "detail" or else its status text.
Result<std::string> readReply(long status, Exchange& ex, const ReplyReader& into) {
    if (status < 400) {
        // A cut body would be taken for the whole of it: a profile missing its end, a record
        // missing members.
        if (ex.truncated) {
            return err(makeError("resposta do firewall maior que 4 MiB", ErrorKind::replyTooLarge));
        }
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

Result<void> decodeGateway(const Json& v, Gateway& g) {
    TRY_VOID(expectObject(v, "Gateway"));
    g.Name = TRY(readMember<std::string>(v, "name")).value_or(g.Name);
    g.Address = TRY(readMember<std::string>(v, "address")).value_or(g.Address);
    g.Port = TRY(readMember<std::int64_t>(v, "port")).value_or(g.Port);
    return {};
}

}  // namespace

Result<void> decodeReply(const Json& v, Gateway& out) {
    return decodeGateway(v, out);
}

Result<void> decodeReply(const Json& v, Me& out) {
    TRY_VOID(expectObject(v, "Me"));
    out.User = TRY(readMember<std::string>(v, "user")).value_or(out.User);
    out.MFA = TRY(readMember<bool>(v, "mfa")).value_or(out.MFA);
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
    return jsonText(toJsonOut(g));
}

std::string toJsonText(const Me& m) {
    return jsonText(toJsonOut(m));
}

API::API(std::string server, firewall::Pin pin)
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
    const Request rq =
        TRY(checkRequest(method, Server + std::string(path), body, std::move(token), timeout));

    Exchange ex;
    ex.hc = hc_.get();
    const Lease link(*hc_);
    if (!link) return exchangeError(rq, rq.url, "curl_easy_init failed");
    link->ex = &ex;
    CURL* c = link->h.get();
    const HeaderList headers = TRY(configure(c, rq, *link, ex));
    const long status = TRY(perform(c, rq, ex, link->errbuf));
    return readReply(status, ex, into);
}

Result<bool> API::Login(const std::string& user, const std::string& password,
                        const std::string& code) {
    const Json body = {{"username", user}, {"password", password}, {"code", code}};
    bool mfa = false;
    std::string token;
    TRY(doRequest("POST", "/api/vpn/login", &body, [&](const Json& v) -> Result<void> {
        TRY_VOID(expectObject(v, "login reply"));
        mfa = TRY(readMember<bool>(v, "mfa_required")).value_or(false);
        token = TRY(readMember<std::string>(v, "token")).value_or("");
        return {};
    }));
    if (mfa) return true;
    if (token.empty()) return err("login sem token");
    std::lock_guard lock(mu_);
    token_ = std::move(token);
    return false;
}

Result<std::string> API::Profile(const std::string& gateway) {
    auto body = doRequest("GET", "/api/vpn/profile/" + escapePathSegment(gateway));
    if (!body && body.error().kind == ErrorKind::replyTooLarge) {
        return err(makeError("perfil do gateway maior que 4 MiB", ErrorKind::replyTooLarge));
    }
    return body;
}

std::unique_ptr<API> NewAPI(const std::string& server, const Pin& pin) {
    return std::make_unique<API>(server, pin);
}

}  // namespace tarn::firewall
