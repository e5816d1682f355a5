#include "ui/api.h"

#include <string_view>

#include "base/json.h"
#include "base/secret.h"
#include "base/version.h"
#include "firewall/address.h"
#include "firewall/pin.h"
#include "firewall/trust.h"
#include "flow/admin.h"
#include "flow/steps.h"
#include "platform/autostart.h"
#include "settings/trust.h"
#include "ui/actions.h"
#include "ui/assets.h"
#include "ui/handoff.h"

namespace tarn::ui {

namespace {

// The page loads its own script, style sheet and logo and calls its own API, and nothing else:
// no inline style or script, no data: image, no frame, no form. Everything not named is refused.
const char* const kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const JsonOut kOK = {{"ok", true}};

JsonOut gatewayList(const std::optional<std::vector<firewall::Gateway>>& list) {
    if (!list) return nullptr;
    JsonOut out = JsonOut::array();
    for (const auto& g : *list) out.push_back(firewall::toJsonOut(g));
    return out;
}

std::string bodyText(const std::map<std::string, std::string>& body, const std::string& name) {
    const auto it = body.find(name);
    return it == body.end() ? std::string() : it->second;
}

// Saves the settings that the route changed, then answers `v`, or the error when the save
// failed.
void saveAndAnswer(uiServer& s, Answer& w, const JsonOut& v) {
    if (auto saved = saveSettings(s); !saved) return fail(w, saved.error());
    writeJSON(w, 200, v);
}

// What the administrator's policy fixes is refused with one message; the page shows it fixed.
const char* const kFixedByPolicy = "definido pela política do administrador";

bool otherFirewallRefused(const uiServer& s, const std::string& addr, Answer& w) {
    if (!s.policy.ServerFixed || addr == s.policy.Server) return false;
    fail(w, makeError(std::string("o firewall é ") + kFixedByPolicy + ": " + s.policy.Server));
    return true;
}

// --- Routes ---------------------------------------------------------------------------------

void ping(uiServer&, const Request&, Answer& w) {
    writeJSON(w, 200, kOK);
}

void state(uiServer& s, const Request&, Answer& w) {
    // The system keeps this choice, not the settings; its entry is read before the lock is
    // taken, as every read of a file is.
    const bool autostart = platform::autostartEnabled();
    std::lock_guard lock(s.mu);
    JsonOut v = {{"version", kVersion},
                 {"server", s.cfg.Server},
                 {"pinned", !s.cfg.Pin.empty()},
                 {"fp", s.cfg.Pin.empty() ? std::string() : firewall::FormatFP(s.cfg.Pin.text())},
                 {"user", s.cfg.User},
                 {"gateway", s.cfg.Gateway},
                 {"lang", s.cfg.Lang},
                 {"autostart", autostart},
                 {"status", tunnel::toJsonOut(s.tun->Status())},
                 {"logged_in", s.sess != nullptr}};
    // What the administrator's policy fixes, for the page to show as fixed.
    if (s.policy.ServerFixed || !s.policy.Lang.empty() || s.policy.StartAtSignIn) {
        v["policy"] = {{"server", s.policy.ServerFixed},
                       {"lang", !s.policy.Lang.empty()},
                       {"autostart", s.policy.StartAtSignIn.has_value()}};
    }
    if (s.sess) {
        v["gateways"] = gatewayList(s.sess->gateways);
        v["mfa"] = s.sess->mfa;
    }
    writeJSON(w, 200, v);
}

void logs(uiServer& s, const Request&, Answer& w) {
    const auto lines = s.tun->Logs();
    writeJSON(w, 200, lines.empty() ? JsonOut(nullptr) : JsonOut(lines));
}

void lang(uiServer& s, const Request& r, Answer& w) {
    if (!s.policy.Lang.empty()) {
        return fail(w, makeError(std::string("o idioma é ") + kFixedByPolicy));
    }
    const std::string lang = bodyText(decodeBody(r), "lang");
    {
        std::lock_guard lock(s.mu);
        s.cfg.Lang = lang;
    }
    saveAndAnswer(s, w, kOK);
}

// Starts this program with the desktop session, or no longer. The page sends "1" or "0" as
// text, as every member it sends; anything else is refused rather than read as either.
void autostart(uiServer& s, const Request& r, Answer& w) {
    if (s.policy.StartAtSignIn) {
        return fail(w, makeError(std::string("o início automático é ") + kFixedByPolicy));
    }
    const std::string on = bodyText(decodeBody(r), "on");
    if (on != "1" && on != "0") {
        return fail(w, makeError("início automático: \"on\" deve ser \"1\" ou \"0\""));
    }
    if (auto set = platform::setAutostart(on == "1"); !set) return fail(w, set.error());
    writeJSON(w, 200, kOK);
}

void server(uiServer& s, const Request& r, Answer& w) {
    const auto addr = firewall::NormalizeServer(bodyText(decodeBody(r), "server"));
    if (!addr) return fail(w, addr.error());
    if (otherFirewallRefused(s, *addr, w)) return;
    const auto probe = firewall::Probe(*addr);
    if (!probe) return fail(w, probe.error());
    const std::string& raw = probe->Fingerprint.text();
    const firewall::Pin presented(raw);

    bool trusted = false;
    bool changed = false;
    {
        std::lock_guard lock(s.mu);
        // A certificate that the administrator lists for the firewall is trusted without a
        // question, and becomes the pin: announced ahead, a renewal asks the user nothing.
        const bool listed = settings::listedMatch(s.listed, *addr, presented) != 0;
        trusted = probe->Trusted || listed || settings::pinnedFor(s.cfg, *addr, presented);
        if (listed && !settings::pinnedFor(s.cfg, *addr, presented)) {
            settings::changeTrust(s.cfg, {settings::TrustStep::Confirm, *addr, presented});
            s.sess.reset();
        } else if (trusted) {
            settings::changeTrust(s.cfg, {settings::TrustStep::Accept, *addr, presented});
            s.sess.reset();
        }
        changed = settings::pinChanged(s.cfg, *addr, presented);
    }
    const JsonOut answer = {{"server", *addr},
                            {"fp", firewall::FormatFP(raw)},
                            {"raw", raw},
                            {"trusted", trusted},
                            {"changed", changed}};
    if (!trusted) return writeJSON(w, 200, answer);
    saveAndAnswer(s, w, answer);
}

void trust(uiServer& s, const Request& r, Answer& w) {
    const auto body = decodeBody(r);
    const auto addr = firewall::NormalizeServer(bodyText(body, "server"));
    if (!addr) return fail(w, addr.error());
    if (otherFirewallRefused(s, *addr, w)) return;
    const auto probe = firewall::Probe(*addr);
    if (!probe) return fail(w, probe.error());
    const firewall::Pin& presented = probe->Fingerprint;
    if (!presented.matches(firewall::Pin(bodyText(body, "fp")))) {
        return fail(w, makeError("o certificado mudou durante a confirmação; verifique novamente"));
    }
    {
        std::lock_guard lock(s.mu);
        settings::changeTrust(s.cfg, {settings::TrustStep::Confirm, *addr, presented});
        s.sess.reset();
    }
    saveAndAnswer(s, w, kOK);
}

void forget(uiServer& s, const Request&, Answer& w) {
    if (s.policy.ServerFixed) {
        return fail(w, makeError(std::string("o firewall é ") + kFixedByPolicy));
    }
    s.tun->Disconnect();
    {
        std::lock_guard lock(s.mu);
        settings::changeTrust(s.cfg, {settings::TrustStep::Forget, {}, {}});
        s.sess.reset();
    }
    saveAndAnswer(s, w, kOK);
}

void login(uiServer& s, const Request& r, Answer& w) {
    const auto body = decodeBody(r);
    settings::Config cfg;
    {
        std::lock_guard lock(s.mu);
        cfg = s.cfg;
    }
    if (cfg.Server.empty()) return fail(w, makeError("configure o endereço do firewall"));
    // A renewal that the administrator announced is taken before the login, which would fail on
    // the old pin. A firewall that cannot be reached now says so in the login's own answer.
    if (const auto renewed = flow::renewListedPin(cfg, s.listed); renewed && *renewed != 0) {
        {
            std::lock_guard lock(s.mu);
            settings::renewPin(s.cfg, s.listed, cfg.Pin);
        }
        s.tun->log("certificado do firewall renovado: impressão digital " +
                   std::to_string(*renewed) + " da " +
                   (s.listed.source == "policy" ? "política" : "predefinição") +
                   " do administrador");
        (void)saveSettings(s);
    }
    const std::string user = bodyText(body, "user");
    const std::string pass = bodyText(body, "pass");
    // The page sends the code with the login and asks for one itself when the firewall wants it.
    const flow::CodeSource sent{bodyText(body, "code"), nullptr};
    auto in = flow::signIn(cfg.Server, cfg.Pin, user, pass, sent);
    if (!in) return fail(w, in.error());
    if (in->needCode) return writeJSON(w, 200, {{"mfa_required", true}});
    const firewall::Me& me = in->me;
    std::optional<std::vector<firewall::Gateway>> gateways;
    if (me.GatewaysListed) gateways = me.Gateways;

    auto sess = std::make_shared<session>(
        session{in->api, user, pass, in->code, Clock::now(), me.MFA, std::move(gateways)});
    const JsonOut answer = {{"gateways", gatewayList(sess->gateways)}, {"mfa", me.MFA}};
    {
        std::lock_guard lock(s.mu);
        s.sess = std::move(sess);
        s.cfg.User = user;
    }
    saveAndAnswer(s, w, answer);
}

void logout(uiServer& s, const Request&, Answer& w) {
    s.tun->Disconnect();
    {
        std::lock_guard lock(s.mu);
        s.sess.reset();
    }
    writeJSON(w, 200, kOK);
}

void connect(uiServer& s, const Request& r, Answer& w) {
    const auto body = decodeBody(r);
    const auto started = startSessionTunnel(s, bodyText(body, "gateway"), bodyText(body, "code"));
    if (!started) return fail(w, started.error());
    switch (*started) {
        case Started::NeedSignIn:
            return writeJSON(w, 401, {{"error", "entre novamente"}});
        case Started::NeedCode:
            return writeJSON(w, 200, {{"need_code", true}});
        case Started::Yes:
            break;
    }
    saveAndAnswer(s, w, kOK);
}

void code(uiServer& s, const Request& r, Answer& w) {
    // A code that cannot travel safely to OpenVPN is refused by the tunnel; the page hears of it
    // instead of being told that the code went through.
    if (auto sent = s.tun->SubmitCode(bodyText(decodeBody(r), "code")); !sent) {
        return fail(w, sent.error());
    }
    writeJSON(w, 200, kOK);
}

void disconnect(uiServer& s, const Request&, Answer& w) {
    s.tun->Disconnect();
    writeJSON(w, 200, kOK);
}

void quit(uiServer& s, const Request&, Answer& w) {
    writeJSON(w, 200, kOK);
    // The supervising loop waits for requests in flight before the process ends, so this answer
    // is still sent after the signal.
    s.quit.set();
}

// The diagnostics report as a file to save.
void diagnostics(uiServer& s, const Request&, Answer& w) {
    const ReportFile file = makeReport(s, "browser interface");
    w.status = 200;
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.set("Cache-Control", "no-store");
    w.set("Content-Disposition", "attachment; filename=\"" + file.name + "\"");
    w.body = file.text;
}

// What a route asks of its request beyond the token.
enum RouteFlag : unsigned {
    AtOnce = 1u,    // answered from memory (Treatment::atOnce)
    JsonBody = 2u,  // its body is JSON, and says so in its Content-Type
};

struct Route {
    std::string_view method;  // a GET route answers HEAD as well
    std::string_view path;
    void (*run)(uiServer&, const Request&, Answer&);
    unsigned flags;
};

// Every API route of the site, and nothing else decides how one is treated.
constexpr Route kRoutes[] = {
    {"GET", "/api/ping", ping, AtOnce},
    {"GET", "/api/state", state, AtOnce},
    {"GET", "/api/logs", logs, AtOnce},
    {"GET", "/api/report", diagnostics, 0},
    {"POST", "/api/lang", lang, JsonBody},
    {"POST", "/api/autostart", autostart, JsonBody},  // the system keeps it, not the settings
    {"POST", "/api/server", server, JsonBody},
    {"POST", "/api/trust", trust, JsonBody},
    {"POST", "/api/forget", forget, JsonBody},
    {"POST", "/api/login", login, JsonBody},
    {"POST", "/api/logout", logout, JsonBody},
    {"POST", "/api/connect", connect, JsonBody},
    {"POST", "/api/code", code, JsonBody},
    {"POST", "/api/disconnect", disconnect, JsonBody},
    {"POST", "/api/quit", quit, JsonBody},
};

// HEAD is GET without the body, which the HTTP side leaves out.
std::string_view asRouted(std::string_view method) {
    return method == "HEAD" ? std::string_view("GET") : method;
}

// The route for the request's method and path; nullptr when there is none.
const Route* findRoute(const Request& r) {
    const std::string_view method = asRouted(r.method);
    for (const Route& route : kRoutes) {
        if (route.path == r.path && route.method == method) return &route;
    }
    return nullptr;
}

// The methods that answer the path as a route, as the Allow header lists them; empty when the
// path is no route.
std::string routeMethods(const std::string& path) {
    std::string allow;
    for (const Route& route : kRoutes) {
        if (route.path != path) continue;
        if (!allow.empty()) allow += ", ";
        allow += route.method == "GET" ? "GET, HEAD" : std::string(route.method);
    }
    return allow;
}

std::string servedHost(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

bool carriesToken(const uiServer& s, const Request& r) {
    return constantTimeEqual(r.token, s.token);
}

// The token and content checks in front of a route. A request that passes both counts in
// `answering` while the route runs, and sets lastHit when it starts and when it ends.
void guarded(uiServer& s, const Route& route, const Request& r, Answer& w) {
    if (!carriesToken(s, r)) return writeJSON(w, 403, {{"error", "token inválido"}});
    if ((route.flags & JsonBody) != 0 && !r.contentType.starts_with("application/json")) {
        return writeJSON(w, 415, {{"error", "json"}});
    }
    {
        std::lock_guard lock(s.mu);
        s.lastHit = Clock::now();
        ++s.answering;
    }
    route.run(s, r, w);
    std::lock_guard lock(s.mu);
    s.lastHit = Clock::now();
    --s.answering;
}

// A starter's ping, which proves the instance to anyone (see proveInstance).
bool isChallenge(const Request& r) {
    return r.path == "/api/ping" && r.method == "GET" && !r.challenge.empty();
}

void plainText(Answer& w, int status, std::string body) {
    w.status = status;
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.body = std::move(body);
}

void serveFile(const Request& r, Answer& w) {
    const Asset* a = findAsset(r.path);
    if (a == nullptr) return plainText(w, 404, "404 page not found\n");
    w.status = 200;
    w.set("Content-Type", std::string(a->contentType));
    // The page is opened with the token in its address; no cache keeps a copy of it.
    if (a->contentType.starts_with("text/html")) w.set("Cache-Control", "no-store");
    w.body.assign(a->body);
}

// A starter's ping: the proof that this instance holds the token, given to anyone who asks,
// since the proof of a fresh challenge tells nothing about the token. The starter checks it
// before it trusts the port with the token.
// An instance that cannot connect without elevation says so beside its proof, so that a start
// that can connect takes its place instead of handing over to it.
void proveInstance(const uiServer& s, const Request& r, Answer& w) {
    if (!validChallenge(r.challenge)) return writeJSON(w, 400, {{"error", "desafio inválido"}});
    JsonOut v = {{"proof", pingProof(s.token, r.challenge)}};
    if (s.limited) v["limited"] = true;
    writeJSON(w, 200, v);
}

}  // namespace

void Answer::set(std::string name, std::string value) {
    for (auto& h : headers) {
        if (h.first == name) {
            h.second = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::string Answer::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (h.first == name) return h.second;
    }
    return {};
}

bool Answer::has(const std::string& name) const {
    for (const auto& h : headers) {
        if (h.first == name) return true;
    }
    return false;
}

std::map<std::string, std::string> decodeBody(const Request& r) {
    std::map<std::string, std::string> out;
    // A body may carry more after its first value, which is then not looked at.
    const auto v = readFirstJson(std::string_view(r.body).substr(0, kBodyLimit));
    if (!v || !v->is_object()) return out;
    for (const auto& m : v->items()) {
        // The name is the member's own, so the reader finds exactly this member; one that holds
        // no string is left out.
        auto text = readMember<std::string>(*v, m.key());
        if (text && *text) out[m.key()] = std::move(**text);
    }
    return out;
}

void writeJSON(Answer& w, int status, const JsonOut& v) {
    w.status = status;
    w.set("Content-Type", "application/json");
    w.set("Cache-Control", "no-store");
    w.body = jsonText(v);
    w.body += '\n';
}

void fail(Answer& w, const Error& e) {
    const Error* reply = findApiError(e);
    writeJSON(w, reply != nullptr && reply->status == 401 ? 401 : 400, {{"error", e.message()}});
}

Handler routes(uiServer& s, int port) {
    return [&s, host = servedHost(port)](const Request& r, Answer& w) {
        w.set("X-Content-Type-Options", "nosniff");
        // Only the exact loopback address with this port is served: a page of another site that
        // has a name of its own resolve to 127.0.0.1 cannot read the answers.
        if (r.host != host) return plainText(w, 421, "host inválido\n");
        w.set("X-Frame-Options", "DENY");
        w.set("Referrer-Policy", "no-referrer");
        w.set("Content-Security-Policy", kCSP);
        if (isChallenge(r)) return proveInstance(s, r, w);
        if (const Route* route = findRoute(r)) return guarded(s, *route, r, w);
        std::string allow = routeMethods(r.path);
        if (allow.empty()) {
            if (r.method == "GET" || r.method == "HEAD") return serveFile(r, w);
            if (findAsset(r.path) == nullptr) return plainText(w, 404, "404 page not found\n");
            allow = "GET, HEAD";
        }
        w.set("Allow", allow);
        writeJSON(w, 405, {{"error", "método não aceito"}});
    };
}

Triage triage(uiServer& s, int port) {
    return [&s, host = servedHost(port)](const Request& r) {
        Treatment t;
        t.authorized = r.host == host && carriesToken(s, r);
        // Without the token a route is refused from memory, whatever it would have waited on.
        const Route* route = findRoute(r);
        t.atOnce = route == nullptr || (route->flags & AtOnce) != 0 || !t.authorized;
        return t;
    };
}

}  // namespace tarn::ui
