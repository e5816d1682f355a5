/*
 * Runs an HTTPS server whose answers come from configured accounts and gateways, and which can
 * misbehave on request. start() wraps every route in one common handler that drops connections
 * with an outdated certificate, records and logs the request, applies delays and redirects, calls
 * the route, and then may replace its reply. A login puts a token in a shared map, and the other
 * two API routes look it up. Handler threads and the public methods share this state under mu_,
 * which is not recursive, so no route or callback is called with it held. stop() wakes delayed
 * handlers before it joins the server's thread.
 */
#include "server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/json.h"
#include "base/quote.h"
#include "base/random.h"
#include "firewall/trust.h"

namespace tarn::devfirewall {
namespace {

using httplib::Request;
using httplib::Response;

constexpr std::size_t kKeptRequests = 1000;

constexpr const char* kPortalHtml =
    "<!DOCTYPE html>\n<html><head><title>Portal</title></head>\n"
    "<body><h1>Web portal</h1><p>This is not the VPN API.</p></body></html>\n";

constexpr const char* kErrorHtml =
    "<!DOCTYPE html>\n<html><head><title>Error</title></head>\n"
    "<body><h1>Request refused</h1></body></html>\n";

// The wrapper in start() compares the content type with exactly this string to decide which
// replies the JSON faults replace, so the two must change together.
void replyJson(Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void replyError(Response& res, int status, const std::string& detail) {
    replyJson(res, status, Json{{"detail", detail}});
}

// Missing and non-string members both read as empty. A value that is not an object has no members
// to find, so a malformed body is also accepted here.
std::string strMember(const Json& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Pads a profile with comment lines to exactly `size` bytes.
std::string padded(std::string profile, std::size_t size) {
    // A size of 0, or one that the profile already reaches, changes nothing; the text is never
    // cut.
    if (profile.size() >= size) return profile;
    if (!profile.empty() && profile.back() != '\n') profile += '\n';
    while (profile.size() < size) {
        const std::size_t left = size - profile.size();
        // Handles the last single byte, since left - 2 below is unsigned and would wrap. Example:
        // a 10-byte profile ending in a newline, padded to 100, gets one line of 1 + 78 + 1 = 80
        // bytes, then one of 1 + 8 + 1 = 10.
        if (left <= 1) {
            profile += '\n';
            continue;
        }
        profile += '#';
        profile.append(std::min<std::size_t>(left - 2, 78), '=');
        profile += '\n';
    }
    return profile;
}

bool isInternalHeader(const std::string& name) {
    // cpp-httplib adds the connection's addresses to the request's headers.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// A host with its port; an IPv6 address goes in brackets, so that its last group cannot be read
// as the port.
std::string hostPort(const std::string& host, int port) {
    // Only an IPv6 address contains a colon: "::1" with 8443 gives "[::1]:8443".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

// Gives the first match in stored order. An absent header and an empty one look alike here;
// headerCount() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (asciiLower(k) == asciiLower(name)) return v;
    }
    return {};
}

std::size_t RecordedRequest::headerCount(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += asciiLower(k) == asciiLower(name) ? 1 : 0;
    return n;
}

// The route handlers and the TLS callback, which need the firewall's private state.
struct DevFirewall::Routes {
    // OpenSSL takes a plain function and a pointer, so this static function turns the pointer that
    // start() registered back into the object.
    static int certCallback(SSL* ssl, void* arg) {
        return static_cast<DevFirewall*>(arg)->selectCertificate(ssl);
    }

    // Maps the bearer token to its user, or gives nothing. The scheme is matched with its case,
    // and 7 is the length of "Bearer ". It locks mu_ itself, so callers must not hold it.
    static std::optional<std::string> userFor(DevFirewall& fw, const Request& req) {
        const std::string auth = req.get_header_value("Authorization");
        if (!auth.starts_with("Bearer ")) return std::nullopt;
        std::lock_guard lock(fw.mu_);
        auto it = fw.tokens_.find(auth.substr(7));
        if (it == fw.tokens_.end()) return std::nullopt;
        return it->second;
    }

    // Login with a second factor takes two requests, and nothing is remembered between them: the
    // client sends the name and password again along with the code. Only a completed login stores
    // a token, and earlier tokens of the same user stay valid.
    static void login(DevFirewall& fw, const Request& req, Response& res) {
        const Json body = parseJson(req.body);
        if (!body.is_object()) return replyError(res, 400, "malformed login request");
        const std::string user = strMember(body, "username");
        const std::string password = strMember(body, "password");
        const std::string code = strMember(body, "code");
        std::optional<Account> account;
        {
            std::lock_guard lock(fw.mu_);
            for (const auto& a : fw.config_.accounts) {
                // Copies the account so that the checks run without the lock. With duplicate user
                // names, the last entry wins.
                if (a.user == user) account = a;
            }
        }
        if (!account || account->password != password) {
            return replyError(res, 401, "invalid username or password");
        }
        // An empty mfaCode means that the account has no second factor. The password has already
        // matched, so a wrong one gets 401 and not mfa_required.
        if (!account->mfaCode.empty()) {
            if (code.empty()) return replyJson(res, 200, Json{{"mfa_required", true}});
            if (code != account->mfaCode) return replyError(res, 401, "invalid MFA code");
        }
        auto token = randHex(16);
        if (!token) return replyError(res, 500, token.error().msg);
        {
            std::lock_guard lock(fw.mu_);
            fw.tokens_[*token] = user;
        }
        replyJson(res, 200, Json{{"mfa_required", false}, {"token", *token}});
    }

    static void me(DevFirewall& fw, const Request& req, Response& res) {
        const auto user = userFor(fw, req);
        if (!user) return replyError(res, 401, "invalid or expired token");
        Json gateways = Json::array();
        bool mfa = false;
        {
            std::lock_guard lock(fw.mu_);
            for (const auto& a : fw.config_.accounts) {
                if (a.user == *user) mfa = !a.mfaCode.empty();
            }
            for (const auto& g : fw.config_.gateways) {
                gateways.push_back(
                    Json{{"name", g.name}, {"address", g.address}, {"port", g.port}});
            }
        }
        replyJson(res, 200, Json{{"user", *user}, {"mfa", mfa}, {"gateways", gateways}});
    }

    // The token is checked first, so a request with a bad one does not use up the single refusal.
    // An unknown gateway name does use it up, because the refusal is answered before the 404.
    static void profile(DevFirewall& fw, const Request& req, Response& res) {
        if (!userFor(fw, req)) return replyError(res, 401, "invalid or expired token");
        const std::string name = req.matches[1];
        std::optional<std::string> text;
        std::size_t oversize = 0;
        bool refuse = false;
        {
            std::lock_guard lock(fw.mu_);
            // Tested and set under one lock, so of two simultaneous requests only one is refused.
            // The token is not removed, and a retry with it succeeds. The flag is not reset for
            // the life of the object.
            refuse = fw.config_.misbehave.refuseProfileOnce && !fw.profileRefused_;
            fw.profileRefused_ = fw.profileRefused_ || refuse;
            for (const auto& g : fw.config_.gateways) {
                if (g.name == name) text = g.profile;
            }
            oversize = fw.config_.misbehave.oversize;
        }
        if (refuse) return replyError(res, 401, "token expired");
        if (!text) return replyError(res, 404, "unknown gateway");
        res.status = 200;
        res.set_content(padded(std::move(*text), oversize), "application/x-openvpn-profile");
    }
};

DevFirewall::DevFirewall(Config config, Identity identity, std::optional<Identity> alternate)
    : config_(std::move(config)), identity_(std::move(identity)) {
    // Without a given alternate, a fresh self-signed one makes the switch visible. If making it
    // fails, both identities are the same and a switch changes nothing.
    if (alternate) {
        alternate_ = std::move(*alternate);
    } else if (auto made = selfSigned(CertOptions{})) {
        alternate_ = std::move(*made);
    } else {
        alternate_ = identity_;
    }
}

DevFirewall::~DevFirewall() {
    stop();
}

const Identity& DevFirewall::presentedLocked() const {
    // With 2, the first identity is shown while served_ is 0 or 1, and the alternate from 2 on.
    // With 0 the alternate is shown from the start; a negative value disables the switch. The
    // returned reference is good only while mu_ is held.
    const int after = config_.misbehave.switchCertAfter;
    return (after >= 0 && served_ >= after) ? alternate_ : identity_;
}

bool DevFirewall::outdated(const void* sslPtr) const {
    // The certificate belongs to the connection and is only borrowed, so it is not freed.
    X509* shown =
        sslPtr != nullptr ? SSL_get_certificate(static_cast<const SSL*>(sslPtr)) : nullptr;
    if (shown == nullptr) return false;
    std::lock_guard lock(mu_);
    return X509_cmp(shown, presentedLocked().cert.get()) != 0;
}

int DevFirewall::selectCertificate(void* sslPtr) {
    auto* ssl = static_cast<SSL*>(sslPtr);
    Identity id;
    {
        std::lock_guard lock(mu_);
        ++handshakes_;
        // Copies the identity, so that it outlives the lock even if useIdentity() replaces it
        // during the handshake.
        id = presentedLocked();
    }
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const auto& c : id.chain) sk_X509_push(chain, c.get());
    // The final 1 lets this replace a certificate already set. OpenSSL takes its own references,
    // so freeing the stack afterwards, without its certificates, is right.
    const int ok = SSL_use_cert_and_key(ssl, id.cert.get(), id.key.get(), chain, 1);
    sk_X509_free(chain);
    return ok == 1 ? 1 : 0;
}

// The names are compared as text, so "localhost" is refused too. Everything is set up before the
// listening thread starts.
Result<int> DevFirewall::start(const std::string& host, int port) {
    if (host != "127.0.0.1" && host != "::1") {
        return err("the development firewall listens on 127.0.0.1 or ::1 only");
    }
    host_ = host;
    server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        // Chooses the certificate anew for each handshake, which is what lets it change while the
        // server runs.
        SSL_CTX_set_cert_cb(&ctx, &Routes::certCallback, this);
        return true;
    });
    if (!server_->is_valid()) return err("cannot set up TLS");
    server_->set_read_timeout(std::chrono::seconds(5));
    {
        // A connection serves many requests, as a web server's usually does, unless the fault
        // asks for one connection per request.
        std::lock_guard lock(mu_);
        // Read once here: a later setMisbehaviour() does not alter closeConnections for a running
        // server.
        server_->set_keep_alive_max_count(config_.misbehave.closeConnections ? 1 : 100);
    }
    // An idle connection is closed after a second: stopping the server waits for its idle
    // connections to time out.
    server_->set_keep_alive_timeout(1);
    // A reply goes out in more than one write; without this, a kept connection waits for the
    // client's delayed acknowledgement before each reply's second part.
    server_->set_tcp_nodelay(true);

    auto wrap = [this](auto inner) {
        return [this, inner](const Request& req, Response& res) {
            // Comes before the recording, so a dropped request is neither kept nor counted.
            // Example: with switchCertAfter at 1, the second request on the first connection is
            // dropped, and a new connection gets the alternate.
            if (outdated(req.ssl)) {
                // The answer that the server writes next fails on the shut socket, and the
                // connection ends the way an idle one ends when its server restarts.
                ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
                return;
            }
            RecordedRequest rec{req.method, req.target, {}, req.body};
            for (const auto& [k, v] : req.headers) {
                if (!isInternalHeader(k)) rec.headers.emplace_back(k, v);
            }
            Misbehaviour m;
            std::string logFile;
            std::function<void(const std::string&)> notify;
            {
                std::lock_guard lock(mu_);
                // Only the newest requests are kept: tests look at a handful, and a long
                // demonstration must not grow without bound.
                if (requests_.size() >= kKeptRequests) requests_.erase(requests_.begin());
                requests_.push_back(rec);
                ++served_;
                // Settings are copied so that the lock is free during file writes, the delay and
                // the route, which locks mu_ itself. A request under way keeps the faults it began
                // with.
                m = config_.misbehave;
                logFile = logFile_;
                notify = onRequest_;
            }
            if (!logFile.empty()) {
                Json headers = Json::object();
                for (const auto& [k, v] : rec.headers) headers[k] = v;
                // The replace handler substitutes bytes that are not valid UTF-8; the default
                // would throw on such a body.
                const std::string line = Json{
                    {"method", rec.method},
                    {"target", rec.target},
                    {"headers", headers},
                    {"body", rec.body}}.dump(-1, ' ', false, Json::error_handler_t::replace);
                std::lock_guard lock(logMu_);
                // Checked under logMu_, so two first requests cannot both find the file missing. A
                // file that already existed keeps its permissions.
                const bool fresh = !std::filesystem::exists(logFile);
                if (FILE* f = std::fopen(logFile.c_str(), "a")) {
                    std::fprintf(f, "%s\n", line.c_str());
                    std::fclose(f);
                    if (fresh) {
                        std::error_code ec;
                        std::filesystem::permissions(logFile,
                                                     std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write,
                                                     ec);
                    }
                }
            }
            if (m.delayMs > 0) {
                std::unique_lock lock(mu_);
                // Gives up mu_ while waiting, so other requests go on. The predicate ignores stray
                // wake-ups.
                wake_.wait_for(lock, std::chrono::milliseconds(m.delayMs),
                               [this] { return stopping_; });
            }
            const int hop =
                req.has_param("hop") ? std::atoi(req.get_param_value("hop").c_str()) : 0;
            // With redirects at 2, the first request is sent to "?hop=1", that one to "?hop=2",
            // and the third is answered. The rest of the query is dropped on the way. A missing or
            // non-numeric hop counts as 0.
            if (hop < m.redirects) {
                // 307 keeps the method and the body, so a login survives the detour.
                res.status = 307;
                res.set_header("Location", req.target.substr(0, req.target.find('?')) +
                                               "?hop=" + std::to_string(hop + 1));
            } else if (m.html) {
                res.status = 200;
                res.set_content(kPortalHtml, "text/html");
            } else {
                inner(*this, req, res);
                // Replaces error replies as well, and keeps the status the route chose.
                if (!m.jsonBody.empty() &&
                    res.get_header_value("Content-Type") == "application/json") {
                    res.set_content(m.jsonBody, "application/json");
                }
                // These faults run after the route, so its effects, such as a stored token, remain
                // although the client cannot read the reply. Profiles are not JSON, so notJson
                // leaves them alone.
                if (res.status >= 400 && m.htmlErrors) {
                    res.set_content(kErrorHtml, "text/html");
                } else if (res.status < 400 && m.notJson &&
                           res.get_header_value("Content-Type") == "application/json") {
                    res.set_content("OK", "text/plain");
                }
            }
            // Called without mu_, so the callback may itself call requests() or the setters.
            if (notify) {
                std::string summary = rec.method + " " + rec.target;
                if (rec.method == "POST" && rec.target.starts_with("/api/vpn/login")) {
                    summary += " user=" + quoteText(strMember(parseJson(rec.body), "username"));
                }
                notify(summary + " -> " + std::to_string(res.status));
            }
        };
    };
    // Goes through the wrapper like the real routes, so requests for unknown paths are recorded
    // and get the faults too.
    auto notFound = [](DevFirewall&, const Request&, Response& res) {
        replyError(res, 404, "not found");
    };
    server_->Post("/api/vpn/login", wrap(&Routes::login));
    server_->Get("/api/vpn/me", wrap(&Routes::me));
    server_->Get(R"(/api/vpn/profile/(.+))", wrap(&Routes::profile));
    // Handlers are tried in the order they were added, so these patterns must stay behind the API
    // routes.
    server_->Get(".*", wrap(notFound));
    server_->Post(".*", wrap(notFound));
    server_->Put(".*", wrap(notFound));
    server_->set_error_handler(
        httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
            // A reply that already has a body came from a handler and is left as it is, including
            // the HTML of a fault. Only errors raised by the library itself get a JSON body here.
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            replyError(res, res.status, res.status == 404 ? "not found" : "bad request");
            return httplib::Server::HandlerResponse::Handled;
        }));

    // Both ways of binding are brought to one form: the port, or -1 on failure.
    const int bound = port == 0 ? server_->bind_to_any_port(host)
                                : (server_->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return err("cannot listen on " + hostPort(host, port));
    port_ = bound;
    {
        std::lock_guard lock(mu_);
        // Cleared for a start after a stop(); otherwise the delay would end at once.
        stopping_ = false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return port_;
}

// The order matters: waiting handlers are released first, then the server stops, and it is
// destroyed only after its thread has ended. mu_ is not held during the join, since running
// handlers need it. A repeated call finds no server or thread, so the destructor can always call
// this.
void DevFirewall::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

// Meaningful only after start() has succeeded, which sets the host and the port.
std::string DevFirewall::address() const {
    return "https://" + hostPort(host_, port_);
}

// The result can change between calls, once the switch is reached or useIdentity() is called.
std::string DevFirewall::fingerprint() const {
    std::lock_guard lock(mu_);
    return firewall::fingerprint(presentedLocked().cert.get());
}

int DevFirewall::handshakes() const {
    std::lock_guard lock(mu_);
    return handshakes_;
}

void DevFirewall::useIdentity(Identity id) {
    std::lock_guard lock(mu_);
    identity_ = std::move(id);
}

void DevFirewall::setMisbehaviour(const Misbehaviour& m) {
    std::lock_guard lock(mu_);
    // Replaces the whole set instead of merging. served_ keeps its count, so setting
    // switchCertAfter to 3 after 5 requests switches at once.
    config_.misbehave = m;
}

std::vector<RecordedRequest> DevFirewall::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

// An empty path turns the log off.
void DevFirewall::setLogFile(std::string path) {
    std::lock_guard lock(mu_);
    logFile_ = std::move(path);
}

// The function may be called from several server threads at once, so it must cope with that. An
// empty one turns the summaries off.
void DevFirewall::onRequest(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mu_);
    onRequest_ = std::move(fn);
}

}  // namespace tarn::devfirewall
