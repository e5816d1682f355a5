// The browser interface's site: the Host, token and content checks, the JSON routes against the
// development firewall and the fake OpenVPN, and the same over real HTTP.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "firewall/address.h"
#include "firewall_helpers.h"
#include "ovpn_server.h"
#include "settings/config.h"
#include "settings/preset.h"
#include "settings/trust.h"
#include "tunnel/management.h"
#include "tunnel_support.h"
#include "ui/api.h"
#include "ui/assets.h"
#include "ui/http.h"
#include "ui_support.h"

namespace tarn::ui {
namespace {

using test::HttpCall;
using test::HttpReply;

// The wrong-token cases further down are spelled from this value: one with its last digit changed,
// one with its first four characters, one in upper case. Whoever changes it has to change those
// literals too, or they stop testing a near miss.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr const char* kProfile = "client\nremote 0.0.0.0 1194\nauth-user-pass\n";

// Compared byte for byte with the header, so the order of the directives and the blank after each
// semicolon count. The two literals join into one string, which is why the first ends in a blank.
const char* const kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Two accounts and two gateways serve the whole file. It returns a fresh copy, so a test can empty
// the gateways or set a misbehaviour without touching what another test sees.
devfirewall::Config firewallConfig() {
    devfirewall::Config c;
    // ana signs in with a password alone; bob also needs the code 123456. A test picks bob when it
    // is about codes, and ana when a code would get in the way.
    c.accounts = {{"ana", "pw", ""}, {"bob", "pw2", "123456"}};
    // The second name holds < and > so that LoginOutcomes can check how firewall texts are escaped
    // on their way to the page.
    c.gateways = {{"Lab", "127.0.0.1", 1194, kProfile}, {"Sala <2>", "127.0.0.2", 443, kProfile}};
    return c;
}

// A server record on a private settings folder, driven through its site handler as a function.
class UiApi : public ::testing::Test {
  protected:
    // Runs the handler on the calling thread, without sockets, and returns once the route has
    // finished. The defaults pass the Host, token and content checks, so a refusal seen through
    // this helper comes from the route itself.
    Answer call(const std::string& path, const std::string& body = "{}",
                const std::string& method = "POST") {
        // The members are filled by position: method, path, host, token, content type, body. They
        // are texts, so two swapped ones would still compile. The port must equal the one given to
        // routes() below, or the request ends with 421.
        Request r{method, path, "127.0.0.1:4242", kToken, "application/json", body};
        Answer a;
        site(r, a);
        return a;
    }
    static Json json(const Answer& a) { return parseJson(a.body); }
    // Reads the settings back from the private folder, so it shows what was written, while s->cfg
    // shows what the server holds in memory. Before the first save it equals a default Config.
    static settings::Config saved() { return settings::loadConfig(); }

    // A development firewall with a self-signed certificate, confirmed through the API.
    void pinnedFirewall() {
        // The firewall has to be running before its address and fingerprint can be confirmed. An
        // ASSERT here leaves just this helper; the calling test carries on after the failure.
        fw = test::startFirewall(firewallConfig(), test::selfSignedCert());
        const auto a = call("/api/trust", R"({"server":")" + fw->address() + R"(","fp":")" +
                                              fw->fingerprint() + R"("})");
        ASSERT_EQ(a.status, 200) << a.body;
    }
    // Needs a firewall whose certificate is already accepted, as after pinnedFirewall. Bob without
    // a code also gets status 200, with mfa_required, which is why the session itself is checked
    // as well as the status.
    void loggedIn(const std::string& user = "ana", const std::string& pass = "pw",
                  const std::string& code = "") {
        const auto a = call("/api/login", R"({"user":")" + user + R"(","pass":")" + pass +
                                              R"(","code":")" + code + R"("})");
        ASSERT_EQ(a.status, 200) << a.body;
        ASSERT_TRUE(s->sess);
    }
    // Matches by prefix: "/api/vpn/profile/" finds the downloads of whichever gateway was asked
    // for. The order of the firewall's own record is kept, so back() is the latest match. It needs
    // fw to be set.
    std::vector<devfirewall::RecordedRequest> firewallRequests(const std::string& target) const {
        std::vector<devfirewall::RecordedRequest> out;
        for (auto& r : fw->requests()) {
            if (r.target.starts_with(target)) out.push_back(r);
        }
        return out;
    }

    // Members are built in this order and destroyed in reverse. The folder must exist before the
    // variables name it, and the variables must point there before the server is made; otherwise a
    // test could read or write the user's own settings.
    test::TempDir app;
    test::ScopedEnv appdata{"APPDATA", app.path()};
    // The desktop entry for starting with the session goes to the same folder.
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", app.path()};
    // Null until a test starts a firewall; several tests run without one or start it with a
    // changed configuration.
    std::unique_ptr<devfirewall::DevFirewall> fw;
    std::unique_ptr<uiServer> s = newServer({}, kToken);
    // Built from the server above, so it has to stay below it. The 4242 is no listening port: it
    // is the number the Host check compares with, and call() sends the same one.
    Handler site = routes(*s, 4242);
};

// --- The checks in front of everything, over real HTTP ------------------------------------------

// The real site behind a real server, on a private settings folder.
class UiGuardHttp : public ::testing::Test {
  protected:
    // Listening comes first because the Host check needs the real port, which is known only
    // afterwards. If listening fails, the fatal failure in SetUp keeps the test body from running.
    void SetUp() override {
        const auto p = http.listenLoopback();
        ASSERT_TRUE(p) << p.error().message();
        port = *p;
        http.serve(routes(*s, port), triage(*s, port));
    }

    test::TempDir app;
    test::ScopedEnv appdata{"APPDATA", app.path()};
    std::unique_ptr<uiServer> s = newServer({}, kToken);
    // Declared after the server record and therefore destroyed before it, since the handlers given
    // to serve() work on that record.
    HttpServer http;
    int port = 0;
};

// Besides the single answers, the table fixes the order of the checks: Host, then token, then
// content type. A bad Host gives 421 even for "/" without a token, and a wrong token with
// text/plain gives 403, not 415.
TEST_F(UiGuardHttp, HostTokenAndContentChecks) {
    const std::string p = std::to_string(port);
    // The neighbouring port, for a Host that is wrong by its port alone. At 65535 adding one would
    // leave the valid range, so 1 is taken instead.
    const std::string other = std::to_string(port == 65535 ? 1 : port + 1);

    // Security stands for an answer with the three page headers checked below, HostFail for the
    // plain-text refusal of a bad Host, which goes without them.
    enum Headers { Security, HostFail, None };
    struct Case {
        const char* name;
        std::string method, path, host;  // host "-": no Host header
        std::string token;               // "-": no X-Token header
        std::string contentType;         // "": none
        int status;
        std::string body;
        Headers headers;
    };
    const std::string right = "127.0.0.1:" + p;
    // Bodies are compared whole, so the newline that ends each answer belongs to the expected
    // text.
    const std::string ok = "{\"ok\":true}\n";
    const std::string badHost = "host inválido\n";
    const std::string badToken = "{\"error\":\"token inválido\"}\n";
    const std::string notJson = "{\"error\":\"json\"}\n";
    // The two 404 rows show that paths are matched exactly. "/api/ping/" is not the route
    // "/api/ping", and "/index.html" is unknown although "/" serves the page. The latter is sent
    // without a token and still gets 404, not 403: the token guards the API paths, not the files.
    const Case cases[] = {
        {"right host and token", "GET", "/api/ping", right, kToken, "", 200, ok, Security},
        {"localhost with the port", "GET", "/api/ping", "localhost:" + p, kToken, "", 421, badHost,
         HostFail},
        {"another port", "GET", "/api/ping", "127.0.0.1:" + other, kToken, "", 421, badHost,
         HostFail},
        {"no port", "GET", "/api/ping", "127.0.0.1", kToken, "", 421, badHost, HostFail},
        {"trailing dot", "GET", "/api/ping", "127.0.0.1.:" + p, kToken, "", 421, badHost, HostFail},
        {"IPv6 loopback", "GET", "/api/ping", "[::1]:" + p, kToken, "", 421, badHost, HostFail},
        {"no Host header", "GET", "/api/ping", "-", kToken, "", 421, badHost, HostFail},
        {"bad host before the file server", "GET", "/", "localhost:" + p, "-", "", 421, badHost,
         HostFail},
        {"token missing", "GET", "/api/ping", right, "-", "", 403, badToken, Security},
        {"token wrong", "GET", "/api/ping", right, "00112233445566778899aabbccddeefe", "", 403,
         badToken, Security},
        {"token a prefix", "GET", "/api/ping", right, "0011", "", 403, badToken, Security},
        {"token in upper case", "GET", "/api/ping", right, "00112233445566778899AABBCCDDEEFF", "",
         403, badToken, Security},
        {"wrong token whatever the type", "POST", "/api/disconnect", right, "x", "text/plain", 403,
         badToken, Security},
        {"POST with JSON", "POST", "/api/disconnect", right, kToken, "application/json", 200, ok,
         Security},
        {"POST with a charset", "POST", "/api/disconnect", right, kToken,
         "application/json; charset=utf-8", 200, ok, Security},
        {"POST with text", "POST", "/api/disconnect", right, kToken, "text/plain", 415, notJson,
         Security},
        {"POST without a type", "POST", "/api/disconnect", right, kToken, "", 415, notJson,
         Security},
        {"type compared with case", "POST", "/api/disconnect", right, kToken, "Application/JSON",
         415, notJson, Security},
        {"trailing slash is no API path", "GET", "/api/ping/", right, kToken, "", 404,
         "404 page not found\n", Security},
        {"unknown path", "GET", "/index.html", right, "-", "", 404, "404 page not found\n",
         Security},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpCall call;
        call.method = c.method;
        call.path = c.path;
        // A missing header and a header with an unsuitable value are different cases, so "-"
        // leaves the header out altogether.
        if (c.host != "-") call.headers.emplace_back("Host", c.host);
        if (c.token != "-") call.headers.emplace_back("X-Token", c.token);
        if (!c.contentType.empty()) call.headers.emplace_back("Content-Type", c.contentType);
        const HttpReply r = test::rawHttp(port, call);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // The three headers are also checked for absence: on a refused Host they must read as
        // empty. The nosniff header below is expected in both groups.
        const bool security = c.headers == Security;
        EXPECT_EQ(r.header("x-frame-options"), security ? "DENY" : "");
        EXPECT_EQ(r.header("referrer-policy"), security ? "no-referrer" : "");
        EXPECT_EQ(r.header("content-security-policy"), security ? kCSP : "");
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        // The 404 answers are left out of both branches because they are plain text without being
        // a Host refusal; their type is checked in the next test.
        if (c.headers == HostFail) {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        } else if (c.status != 404) {
            EXPECT_EQ(r.header("content-type"), "application/json");
            EXPECT_EQ(r.header("cache-control"), "no-store");
        }
    }
}

// Each route answers its own method, GET routes HEAD as well; any other method is refused with
// the methods the path answers, before the route runs.
TEST_F(UiGuardHttp, EachRouteAnswersItsOwnMethod) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* allow;  // the Allow header; "" for none
        const char* contentType;
    };
    // A known path with a wrong method gives 405 and an Allow header; an unknown path gives 404
    // without one, whatever the method. The built-in files follow the same rule, as the POST to
    // "/app.js" shows.
    const Case cases[] = {
        {"GET", "/api/state", 200, "", "application/json"},
        {"HEAD", "/api/state", 200, "", "application/json"},
        {"HEAD", "/", 200, "", "text/html; charset=utf-8"},
        {"POST", "/api/state", 405, "GET, HEAD", "application/json"},
        {"GET", "/api/quit", 405, "POST", "application/json"},
        {"HEAD", "/api/disconnect", 405, "POST", "application/json"},
        {"PUT", "/api/login", 405, "POST", "application/json"},
        {"DELETE", "/api/report", 405, "GET, HEAD", "application/json"},
        {"OPTIONS", "/api/ping", 405, "GET, HEAD", "application/json"},
        {"POST", "/app.js", 405, "GET, HEAD", "application/json"},
        {"POST", "/nothing", 404, "", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        HttpCall call;
        call.method = c.method;
        call.path = c.path;
        // Host, token and content type are right in every row, so the method is the one thing left
        // that can be refused.
        call.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                        {"X-Token", kToken},
                        {"Content-Type", "application/json"}};
        if (std::string_view(c.method) == "POST" || std::string_view(c.method) == "PUT") {
            call.body = "{}";
        }
        const HttpReply r = test::rawHttp(port, call);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("allow"), c.allow);
        EXPECT_EQ(r.header("content-type"), c.contentType);
        // HEAD must announce the length a GET would have without sending the content. A length of
        // "0" would mean that the body was dropped before it was measured.
        if (std::string_view(c.method) == "HEAD") {
            EXPECT_EQ(r.body, "");
            EXPECT_NE(r.header("content-length"), "0");
        }
    }
    // A timeout of zero looks at the signal without waiting. The table asked for /api/quit with
    // GET, so a signal here would mean that the route ran before its method was checked.
    EXPECT_FALSE(s->quit.waitFor(std::chrono::milliseconds(0))) << "a GET quit the interface";
}

// What the HTTP side learns before a handler runs: the requests that carry the token to this
// server, and those it answers on its I/O thread. Without the token nothing waits on a thread.
TEST(UiGuard, TriageBeforeTheHandler) {
    auto s = newServer({}, kToken);
    // Only the triage function is called in this test; no route runs, so the login and report rows
    // need no firewall.
    const Triage t = triage(*s, 4242);
    const std::string host = "127.0.0.1:4242";
    struct Case {
        Request r;
        // The two answers are independent. A wrong token is answered at once because refusing
        // takes no time, and GET on /api/quit is at once and authorized because it ends in a 405.
        // "/" counts as unauthorized although the page is served to it.
        bool atOnce, authorized;
    };
    // With the token, login, report and autostart leave the I/O thread; state and logs stay on it.
    // The same login with a wrong token or a wrong Host stays on it too, so a caller without the
    // token cannot occupy a worker. HEAD is treated as the GET of the same path.
    const Case cases[] = {
        {{"POST", "/api/login", host, kToken, "application/json", "{}"}, false, true},
        {{"POST", "/api/login", host, "wrong", "application/json", "{}"}, true, false},
        {{"POST", "/api/login", "localhost:4242", kToken, "application/json", "{}"}, true, false},
        {{"GET", "/api/report", host, kToken, "", ""}, false, true},
        {{"POST", "/api/autostart", host, kToken, "application/json", "{}"}, false, true},
        {{"HEAD", "/api/report", host, kToken, "", ""}, false, true},
        {{"GET", "/api/state", host, kToken, "", ""}, true, true},
        {{"HEAD", "/api/logs", host, kToken, "", ""}, true, true},
        {{"GET", "/api/quit", host, kToken, "", ""}, true, true},
        {{"GET", "/", host, "", "", ""}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r.method + " " + c.r.path + " " + c.r.token);
        const Treatment got = t(c.r);
        EXPECT_EQ(got.atOnce, c.atOnce);
        EXPECT_EQ(got.authorized, c.authorized);
    }
}

TEST(UiGuard, OnlyGuardedRequestsCountAsActivity) {
    auto s = newServer({}, kToken);
    const Handler site = routes(*s, 4242);
    // An hour back, so that a fresh time cannot be equal to it by chance.
    const auto old = Clock::now() - std::chrono::hours(1);
    // Puts the time back before each request and reports whether the request moved it, so the
    // cases below do not influence one another. Everything runs on this thread, hence no lock.
    auto hit = [&](Request r) {
        s->lastHit = old;
        Answer a;
        site(r, a);
        return s->lastHit != old;
    };
    const std::string host = "127.0.0.1:4242";
    // One case for each way to fall short: wrong token, wrong content type, wrong Host, and a
    // built-in file, which does not count even with the right token. The last line passes the
    // checks and does count.
    EXPECT_FALSE(hit({"GET", "/api/ping", host, "wrong", "", ""}));
    EXPECT_FALSE(hit({"POST", "/api/disconnect", host, kToken, "text/plain", ""}));
    EXPECT_FALSE(hit({"GET", "/api/ping", "localhost:4242", kToken, "", ""}));
    EXPECT_FALSE(hit({"GET", "/", host, kToken, "", ""}));
    EXPECT_TRUE(hit({"GET", "/api/ping", host, kToken, "", ""}));
    // The login fails (no firewall configured) after the checks have passed.
    test::TempDir app;
    test::ScopedEnv appdata("APPDATA", app.path());
    Answer a;
    s->lastHit = old;
    site({"POST", "/api/login", host, kToken, "application/json", "{}"}, a);
    // Activity is decided by the checks, not by the outcome: the route answers 400 and the time
    // has moved all the same.
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(s->lastHit, old);
}

// A request counts as activity from its start to its end: the interface does not go idle while a
// route still runs, however long it takes.
TEST(UiGuard, ARunningRequestCountsUntilItEnds) {
    test::TempDir app;
    test::ScopedEnv appdata("APPDATA", app.path());
    auto s = newServer({}, kToken);
    const Handler site = routes(*s, 4242);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> writing = false;
    // Replaces the step that writes the settings, which holds the language request inside its
    // route for as long as the test wants. It still saves in the end, so the request can finish
    // with 200.
    s->writeSettings = [&](const settings::Config& c) {
        writing = true;
        released.wait();
        return settings::saveConfig(c);
    };
    const auto old = Clock::now() - std::chrono::hours(1);
    std::thread lang([&] {
        Answer a;
        site({"POST", "/api/lang", "127.0.0.1:4242", kToken, "application/json", "{}"}, a);
        EXPECT_EQ(a.status, 200);
    });
    // The result is kept instead of asserted on the spot. Leaving the test here would destroy a
    // thread that is still joinable, which ends the whole process; the assertion therefore follows
    // the join.
    const bool running = test::waitFor([&] { return writing.load(); });
    {
        // The request's thread works on the same counters, so they are read and changed under the
        // server's lock.
        std::lock_guard lock(s->mu);
        EXPECT_EQ(s->answering, running ? 1 : 0);
        // Moved back while the request is still running, after its start has already been counted.
        // A newer time at the end can then come only from the end of the request.
        s->lastHit = old;
    }
    // Has to come before the join: the request waits for this promise and would otherwise never
    // return.
    release.set_value();
    lang.join();
    ASSERT_TRUE(running);
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->answering, 0);
    EXPECT_NE(s->lastHit, old) << "the end of a request counts as activity";
}

TEST(UiFiles, BuiltInFilesFromTheExecutable) {
    struct Case {
        const char* path;
        const char* type;
        const char* file;  // beside the sources; empty: no such asset
    };
    // The paths are exact keys. The page is found under "/" but not under its file name, and
    // neither the folder's name, an empty path nor an added slash finds anything.
    const Case cases[] = {
        {"/", "text/html; charset=utf-8", "index.html"},
        {"/app.js", "text/javascript; charset=utf-8", "app.js"},
        {"/style.css", "text/css; charset=utf-8", "style.css"},
        {"/logo.webp", "image/webp", "logo.webp"},
        {"/index.html", "", ""},
        {"/web/app.js", "", ""},
        {"", "", ""},
        {"/app.js/", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Asset* a = findAsset(c.path);
        if (*c.file == '\0') {
            EXPECT_EQ(a, nullptr);
            continue;
        }
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->contentType, c.type);
        // Ties the copy inside the executable to the file in the source tree. Editing a file under
        // web without building again makes this fail.
        EXPECT_EQ(a->body, test::readFile(std::string(TARN_SOURCE_DIR) + "/web/" + c.file));
    }
    auto s = newServer({}, kToken);
    Answer a;
    // No token is given: the files are served to a browser that does not have it yet. RIFF are the
    // first four bytes of any WebP file, so the image arrived as binary data and was not altered
    // as text.
    routes(*s, 4242)({"GET", "/logo.webp", "127.0.0.1:4242", "", "", ""}, a);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "image/webp");
    EXPECT_EQ(a.body.substr(0, 4), "RIFF");
}

TEST(UiBody, DecodesTheFirstObjectsTextMembers) {
    // With the text around it the body has 70011 bytes, over the limit of 65536. The expected
    // result is no members at all, not a shortened user name.
    const std::string big(70000, 'x');
    struct Case {
        const char* name;
        std::string body;
        std::map<std::string, std::string> want;
    };
    // Unusable input gives an empty map and no error, so a route sees the same thing for a broken
    // body as for "{}". Numbers, booleans, objects and null are left out one by one without
    // spoiling the texts beside them, and an empty text is kept as a member.
    const Case cases[] = {
        {"texts taken, others left out",
         R"({"user":"ana","n":1,"b":true,"o":{"x":"y"},"z":null,"e":""})",
         {{"user", "ana"}, {"e", ""}}},
        {"what follows the first value is not read",
         R"( {"lang":"en"} garbage {)",
         {{"lang", "en"}}},
        {"braces inside texts", R"({"a":"}{\"","b":"c"})", {{"a", "}{\""}, {"b", "c"}}},
        {"no body", "", {}},
        {"malformed", R"({"user":)", {}},
        {"array", R"(["a"])", {}},
        {"string", R"("a")", {}},
        {"longer than 65536 bytes", R"({"user":")" + big + R"("})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.body = c.body;
        EXPECT_EQ(decodeBody(r), c.want);
    }
}

TEST(UiAnswers, FailPicksTheStatusFromTheWrappedError) {
    struct Case {
        Error e;
        int status;
    };
    // A 401 is passed on, also from inside a wrapped error; the other errors become 400. The
    // firewall's 404 for an unknown gateway thus cannot be taken for a missing API path.
    const Case cases[] = {
        {makeError("x"), 400},
        {apiError(401, "invalid username or password"), 401},
        {apiError(404, "unknown gateway"), 400},
        {wrapError("login: ", apiError(401, "expired")), 401},
    };
    for (const auto& c : cases) {
        Answer a;
        fail(a, c.e);
        EXPECT_EQ(a.status, c.status) << c.e.message();
        // The message passes through jsonString, so quotes or line breaks in an error cannot break
        // the answer's JSON.
        EXPECT_EQ(a.body, "{\"error\":" + jsonString(c.e.message()) + "}\n");
        EXPECT_EQ(a.header("Content-Type"), "application/json");
        EXPECT_EQ(a.header("Cache-Control"), "no-store");
    }
}

// --- Routes -------------------------------------------------------------------------------------

TEST_F(UiApi, FreshStateLogsAndLanguage) {
    auto st = json(call("/api/state", "", "GET"));
    EXPECT_EQ(st["version"], "1.0.0");
    EXPECT_EQ(st["server"], "");
    EXPECT_EQ(st["pinned"], false);
    EXPECT_EQ(st["fp"], "");
    EXPECT_EQ(st["lang"], "");
    EXPECT_EQ(st["autostart"], false);
    EXPECT_EQ(st["logged_in"], false);
    // Before a login these two members are left out, not set to null. A null list has a meaning of
    // its own, tested in LoginOutcomes.
    EXPECT_FALSE(st.contains("gateways"));
    EXPECT_FALSE(st.contains("mfa"));
    EXPECT_EQ(st["status"]["state"], "idle");
    EXPECT_EQ(st["status"]["since"], "0001-01-01T00:00:00Z");
    // Counts the members of the status, so a field added to or dropped from it shows up here even
    // if no other check names it.
    EXPECT_EQ(st["status"].size(), 10u);
    // An empty log is sent as null, not as an empty list; the page has to cope with both forms.
    EXPECT_EQ(call("/api/logs", "", "GET").body, "null\n");

    // The language is stored as sent, without a check against a list, so "xx" is accepted.
    EXPECT_EQ(call("/api/lang", R"({"lang":"xx"})").body, "{\"ok\":true}\n");
    EXPECT_EQ(saved().Lang, "xx");
    EXPECT_EQ(json(call("/api/state", "", "GET"))["lang"], "xx");
    // A body that is not JSON decodes to no members, the language becomes empty, and that is saved
    // over the "xx" from before.
    call("/api/lang", "not json");
    EXPECT_EQ(saved().Lang, "");
}

// Starting with the session is the system's to keep: the route writes and removes the desktop
// entry at once, the state reads it back after the language, and the settings stay as they were.
TEST_F(UiApi, AutostartTurnsTheSessionsEntryOnAndOff) {
    const std::string entry = app.file("autostart/tarnwick-vpn.desktop");
    const std::string ok = "{\"ok\":true}\n";
    const std::string refused =
        R"({"error":"início automático: \"on\" deve ser \"1\" ou \"0\""})" + std::string("\n");
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string answer;
        bool on;  // afterwards
    };
    // The cases run in this order on one folder and build on each other. After "on again", the two
    // refused requests must leave the entry in place, and "no member" at the end must not bring it
    // back.
    const Case cases[] = {
        {"on", R"({"on":"1"})", 200, ok, true},
        {"on again", R"({"on":"1"})", 200, ok, true},
        {"a number is no text", R"({"on":1})", 400, refused, true},
        {"another text", R"({"on":"true"})", 400, refused, true},
        {"off", R"({"on":"0"})", 200, ok, false},
        {"off again", R"({"on":"0"})", 200, ok, false},
        {"no member", "{}", 400, refused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = call("/api/autostart", c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.answer);
        EXPECT_EQ(std::filesystem::exists(entry), c.on);
        const std::string st = call("/api/state", "", "GET").body;
        // Searches the raw text because the place of the field right after the language is part of
        // what is checked; looking members up by name would not show their order.
        EXPECT_NE(st.find(std::string(R"("lang":"","autostart":)") + (c.on ? "true" : "false")),
                  std::string::npos)
            << st;
    }
    EXPECT_FALSE(std::filesystem::exists(app.file("Tarnwick VPN/config.json")));

    // A failure of the system's side reaches the page as the route's error.
    std::filesystem::create_symlink(app.file("elsewhere"), entry);
    // The last cases left the entry switched off, so a link could be put in its place. The route
    // must refuse to write through it and pass the reason on word for word.
    const auto a = call("/api/autostart", R"({"on":"1"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(json(a)["error"], entry + " é um link; o início automático não foi gravado");
}

TEST_F(UiApi, ServerAndTrustFollowThePin) {
    fw = test::startFirewall(firewallConfig(), test::selfSignedCert());
    const std::string addr = fw->address();
    const std::string raw = fw->fingerprint();
    const std::string display = firewall::FormatFP(raw);

    // A new address with a certificate the system does not trust changes nothing.
    auto a = json(
        call("/api/server", R"({"server":"127.0.0.1:)" + std::to_string(fw->port()) + R"("})"));
    // The server was sent as host and port; the answer gives it in the form of fw->address(),
    // which is also the form saved later.
    EXPECT_EQ(a["server"], addr);
    EXPECT_EQ(a["fp"], display);
    EXPECT_EQ(a["raw"], raw);
    // On first sight the certificate is neither trusted nor changed. "changed" needs a pin for
    // this address that the certificate fails, and there is none yet.
    EXPECT_EQ(a["trusted"], false);
    EXPECT_EQ(a["changed"], false);
    EXPECT_EQ(saved(), settings::Config{});

    // The display form is not the fingerprint; the raw one in upper case is, and is kept lower.
    auto t = call("/api/trust", R"({"server":")" + addr + R"(","fp":")" + display + R"("})");
    // The refusal is the one for a changed certificate, although the firewall still has the same
    // one: the route compares the text it was sent with the raw fingerprint.
    EXPECT_EQ(t.status, 400);
    EXPECT_EQ(json(t)["error"], "o certificado mudou durante a confirmação; verifique novamente");
    std::string upper = raw;
    // toupper is undefined for negative values, which a plain char can have; hence the cast to
    // unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    t = call("/api/trust", R"({"server":")" + addr + R"(","fp":")" + upper + R"("})");
    ASSERT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(saved().Server, addr);
    EXPECT_EQ(saved().Pin.text(), raw);
    auto st = json(call("/api/state", "", "GET"));
    EXPECT_EQ(st["pinned"], true);
    EXPECT_EQ(st["fp"], display);

    // The saved address with its pin, in any case: trusted, and the session is dropped.
    loggedIn();
    // Changes the copy in memory alone, to an upper-case pin, to show that the comparison at the
    // probe ignores case as well.
    s->cfg.Pin = firewall::Pin(upper);
    a = json(call("/api/server", R"({"server":")" + addr + R"("})"));
    EXPECT_EQ(a["trusted"], true);
    EXPECT_EQ(a["changed"], false);
    EXPECT_FALSE(s->sess);

    // Another certificate: not trusted, "changed", nothing saved, the session kept.
    loggedIn();
    const auto before = saved();
    // Another certificate at the same address: the saved address matches and the pin does not,
    // which is the case that reports "changed".
    fw->useIdentity(test::selfSignedCert());
    a = json(call("/api/server", R"({"server":")" + addr + R"("})"));
    EXPECT_EQ(a["trusted"], false);
    EXPECT_EQ(a["changed"], true);
    EXPECT_NE(a["raw"], raw);
    EXPECT_EQ(saved(), before);
    EXPECT_TRUE(s->sess);

    // Errors of the address and of the probe.
    auto bad = call("/api/server", R"({"server":""})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_FALSE(json(bad)["error"].get<std::string>().empty());
    // A port that was found free and on which the test starts nothing, so the probe fails at the
    // connection and not at the certificate.
    const auto closed = platform::freePort();
    ASSERT_TRUE(closed);
    bad = call("/api/server", R"({"server":"127.0.0.1:)" + std::to_string(*closed) + R"("})");
    EXPECT_EQ(bad.status, 400) << bad.body;
    bad = call("/api/trust", R"({"server":"127.0.0.1:)" + std::to_string(*closed) + R"("})");
    EXPECT_EQ(bad.status, 400) << bad.body;
}

TEST_F(UiApi, ServerTrustedBySystemDropsAnOldPin) {
    test::TestCA ca;
    const auto trust = ca.trusted();
    fw = test::startFirewall(firewallConfig(), ca.issue({}));
    // The pin has the form of a fingerprint but fits no certificate here. The system's trust
    // outweighs it: the answer is trusted and not changed, the pin is removed, and user, gateway
    // and language stay.
    s->cfg = {fw->address(), firewall::Pin(std::string(64, 'a')), "ana", "Lab", "en"};
    auto a = json(call("/api/server", R"({"server":")" + fw->address() + R"("})"));
    EXPECT_EQ(a["trusted"], true);
    EXPECT_EQ(a["changed"], false);
    EXPECT_EQ(saved(), (settings::Config{fw->address(), {}, "ana", "Lab", "en"}));

    // A new address that the system trusts: saved without a pin.
    s->cfg = {"https://old.example", firewall::Pin(std::string(64, 'b')), "", "", ""};
    a = json(call("/api/server", R"({"server":")" + fw->address() + R"("})"));
    EXPECT_EQ(a["trusted"], true);
    EXPECT_EQ(saved().Server, fw->address());
    EXPECT_TRUE(saved().Pin.empty());
}

// The administrator's preset, taken at start into settings without a firewall: its firewall
// signs in without a question, a certificate that is not the preset's is refused as changed, and
// another firewall is trusted on first use as any other.
TEST_F(UiApi, PresetFirewallNeedsNoQuestion) {
    fw = test::startFirewall(firewallConfig(), test::selfSignedCert());
    settings::Config cfg;
    // adoptPreset tells by its result whether it took the preset over, so the test stops here if
    // the settings were left alone.
    ASSERT_TRUE(
        settings::adoptPreset(cfg, {fw->address(), firewall::Pin(fw->fingerprint()), "", ""}));
    s->cfg = cfg;
    auto st = json(call("/api/state", "", "GET"));
    EXPECT_EQ(st["server"], fw->address());
    EXPECT_EQ(st["pinned"], true);
    loggedIn();
    // The login wrote the whole settings: the address and pin that came from the preset, and now
    // the user name.
    EXPECT_EQ(saved(),
              (settings::Config{fw->address(), firewall::Pin(fw->fingerprint()), "ana", "", ""}));

    // A second firewall with a certificate of its own. Its address is not the saved one, so the
    // preset's pin says nothing about it and "changed" stays false.
    const auto other = test::startFirewall(firewallConfig(), test::selfSignedCert());
    auto a = json(call("/api/server", R"({"server":")" + other->address() + R"("})"));
    EXPECT_EQ(a["trusted"], false);
    EXPECT_EQ(a["changed"], false);

    // The preset names the certificate of another firewall.
    s->sess.reset();
    // Back to settings without a firewall, as a preset is taken only into those.
    s->cfg = {};
    ASSERT_TRUE(settings::adoptPreset(
        s->cfg, {fw->address(), firewall::Pin(other->fingerprint()), "", ""}));
    const auto refused = call("/api/login", R"({"user":"ana","pass":"pw"})");
    EXPECT_NE(refused.status, 200);
    EXPECT_EQ(json(refused)["error"], "Post \"" + fw->address() +
                                          "/api/vpn/login\": certificado do firewall mudou ou "
                                          "não é confiável — confirme a impressão digital "
                                          "novamente");
    // Unlike the other firewall above, this one has the saved address, so the pin that does not
    // fit is reported as a change.
    a = json(call("/api/server", R"({"server":")" + fw->address() + R"("})"));
    EXPECT_EQ(a["trusted"], false);
    EXPECT_EQ(a["changed"], true);
}

TEST_F(UiApi, LoginOutcomes) {
    auto a = call("/api/login", R"({"user":"ana","pass":"pw"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "{\"error\":\"configure o endereço do firewall\"}\n");

    pinnedFirewall();
    a = call("/api/login", R"({"user":"ana","pass":"nope"})");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(json(a)["error"], "invalid username or password");
    EXPECT_FALSE(s->sess);

    // A missing code is no failure: the status is that of a success and the body asks for the
    // code. There is no session yet and the user name is not saved until the login is complete.
    a = call("/api/login", R"({"user":"bob","pass":"pw2"})");
    EXPECT_EQ(a.body, "{\"mfa_required\":true}\n");
    EXPECT_FALSE(s->sess);
    EXPECT_EQ(saved().User, "");

    loggedIn("bob", "pw2", "123456");
    a = call("/api/state", "", "GET");
    auto st = json(a);
    EXPECT_EQ(st["logged_in"], true);
    EXPECT_EQ(st["mfa"], true);
    ASSERT_EQ(st["gateways"].size(), 2u);
    EXPECT_EQ(st["gateways"][0],
              Json::parse(R"({"name":"Lab","address":"127.0.0.1","port":1194})"));
    // Looks at the raw body, because parsing would turn the escapes back into < and > and hide
    // whether they were there.
    EXPECT_NE(a.body.find(R"("name":"Sala \u003c2\u003e")"), std::string::npos)
        << "firewall texts travel as escaped JSON strings";
    EXPECT_EQ(saved().User, "bob");

    // A failed login leaves the earlier session in place; a body that is not JSON logs in with
    // empty members.
    const auto before = s->sess;
    a = call("/api/login", "{broken");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(s->sess, before);
    // The broken body was not stopped on the way: the firewall received three empty members and
    // answered 401 itself.
    EXPECT_EQ(firewallRequests("/api/vpn/login").back().body,
              R"({"code":"","password":"","username":""})");

    // The session's list is null only when the firewall sent none.
    s->sess->gateways.reset();
    EXPECT_EQ(json(call("/api/state", "", "GET"))["gateways"], nullptr);
    // An empty list that is present, as opposed to the missing one above: it gives [] where that
    // gave null.
    s->sess->gateways.emplace();
    EXPECT_EQ(json(call("/api/state", "", "GET"))["gateways"], Json::array());

    EXPECT_EQ(call("/api/logout").body, "{\"ok\":true}\n");
    EXPECT_FALSE(s->sess);
    // Logging out ends the session but keeps the user name in the settings; forget, tested below,
    // clears that too.
    EXPECT_EQ(saved().User, "bob");
    EXPECT_FALSE(json(call("/api/state", "", "GET")).contains("gateways"));
}

TEST_F(UiApi, EmptyGatewayListIsAnArray) {
    auto conf = firewallConfig();
    conf.gateways.clear();
    fw = test::startFirewall(conf, test::selfSignedCert());
    // Done by hand because pinnedFirewall would start a firewall of its own with the two usual
    // gateways.
    call("/api/trust",
         R"({"server":")" + fw->address() + R"(","fp":")" + fw->fingerprint() + R"("})");
    const auto a = call("/api/login", R"({"user":"ana","pass":"pw"})");
    EXPECT_EQ(a.body, "{\"gateways\":[],\"mfa\":false}\n");
}

TEST_F(UiApi, ForgetKeepsOnlyTheLanguage) {
    pinnedFirewall();
    loggedIn();
    call("/api/lang", R"({"lang":"es"})");
    EXPECT_EQ(call("/api/forget").body, "{\"ok\":true}\n");
    // Address, pin, user and gateway are gone. The language was set after the login, so it
    // survives as part of the same settings that are cleared.
    EXPECT_EQ(saved(), (settings::Config{"", {}, "", "", "es"}));
    EXPECT_FALSE(s->sess);
}

// Every route that changes the settings reports a save that failed, both in its answer and in
// the connection log; here a file stands where the settings folder belongs.
TEST_F(UiApi, FailedSavesReachTheAnswerAndTheLog) {
    // The script ends after the hold release and never reports a connection, so the tunnel started
    // by connect is still under way when forget has to end it.
    test::FakeOpenVPN fake("call\nexpect hold release\n");
    pinnedFirewall();
    loggedIn();
    // Pinning and login come first because their own saves have to succeed. From here on the
    // folder's name is taken by a plain file, so no settings file can be created below it.
    std::filesystem::remove_all(app.file("Tarnwick VPN"));
    std::ofstream(app.file("Tarnwick VPN")) << "not a folder";

    // The closing brace is missing on purpose: the server case adds it, and the trust case first
    // adds the fingerprint.
    const std::string server = R"({"server":")" + fw->address() + R"(")";
    // The order matters. A failed save does not undo the change in memory: the login answers 400
    // and yet leaves the session that connect needs right after it. Forget comes last because it
    // drops the session and ends the tunnel.
    const std::pair<const char*, std::string> routes[] = {
        {"/api/lang", R"({"lang":"en"})"},
        {"/api/server", server + "}"},
        {"/api/trust", server + R"(,"fp":")" + fw->fingerprint() + R"("})"},
        {"/api/login", R"({"user":"ana","pass":"pw"})"},
        {"/api/connect", R"({"gateway":"Lab"})"},
        {"/api/forget", "{}"},
    };
    for (const auto& [path, body] : routes) {
        SCOPED_TRACE(path);
        const auto a = call(path, body);
        EXPECT_EQ(a.status, 400);
        const std::string error = json(a)["error"];
        EXPECT_TRUE(error.starts_with("as configurações não foram salvas: ")) << error;
        const auto logs = s->tun->Logs();
        ASSERT_FALSE(logs.empty());
        // Log lines have something in front of the message, so the end is compared. The last line
        // must be this route's error, which shows that each route logs its own failure.
        EXPECT_TRUE(logs.back().ends_with(" " + error)) << logs.back();
    }
    EXPECT_EQ(s->tun->Status().State, tunnel::State::Idle)
        << "forget ended the tunnel that connect started";
}

// A save writes outside the server's lock: state requests are answered while one waits. Saves
// take turns, and one that waited its turn writes the newest settings, never an older copy
// after a newer one.
TEST_F(UiApi, SavesRunOutsideTheLockAndInOrder) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> firstWriting = false;
    std::atomic<bool> writing = false;
    std::vector<std::string> written;  // the languages written, in order
    // Stands in for the writer and checks the turns: exchange returns true if another save is
    // still inside. The list has no lock of its own; it relies on the saves not overlapping.
    s->writeSettings = [&](const settings::Config& c) {
        EXPECT_FALSE(writing.exchange(true)) << "two saves wrote at once";
        written.push_back(c.Lang);
        // Only the first save is held back. The second has to pass straight through once it gets
        // its turn.
        if (written.size() == 1) {
            firstWriting = true;
            released.wait();
        }
        auto saved = settings::saveConfig(c);
        writing = false;
        return saved;
    };
    std::thread first([&] { EXPECT_EQ(call("/api/lang", R"({"lang":"a"})").status, 200); });
    if (!test::waitFor([&] { return firstWriting.load(); })) {
        // Joined before FAIL leaves the test, as destroying a thread that is still joinable would
        // end the process.
        first.join();
        FAIL() << "the first save never reached the writer";
    }
    std::thread second([&] { EXPECT_EQ(call("/api/lang", R"({"lang":"b"})").status, 200); });
    // The second change is in place while the first save still waits; state requests that had
    // to wait for that save would see it only after the release below.
    std::atomic<bool> seen = false;
    // Polls on a thread of its own. If state requests did wait for the save, polling on the main
    // thread would block before the release and the test would hang instead of failing.
    std::thread poller([&] {
        seen = test::waitFor([&] { return json(call("/api/state", "", "GET"))["lang"] == "b"; });
    });
    // Waits for the flag with a time limit, and the release follows whatever the result. The
    // expectation comes after the joins for the same reason.
    const bool answered = test::waitFor([&] { return seen.load(); });
    release.set_value();
    first.join();
    second.join();
    poller.join();
    EXPECT_TRUE(answered) << "a state request waited for a save";
    EXPECT_EQ(written, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(saved().Lang, "b");
}

TEST_F(UiApi, ConnectWithoutSessionAsksForLogin) {
    // No firewall is configured either, but the missing session is what gets reported, with the
    // 401 that tells the page to ask for a login.
    const auto a = call("/api/connect", R"({"gateway":"Lab"})");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "{\"error\":\"entre novamente\"}\n");
}

// The fake OpenVPN up to a connected tunnel; it records the credentials it was given.
const std::string kConnects =
    "call\n"
    "expect hold release\n"
    "send >PASSWORD:Need 'Auth' username/password\n"
    "expect password\n"
    "send >LOG:1700000000,I,tunnel up\n"
    "send >STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,127.0.0.1\n";

TEST_F(UiApi, ConnectReusesTheLoginCodeOnce) {
    // Must exist before the connect, since it sets the variables through which the tunnel finds
    // the fake program and its script.
    test::FakeOpenVPN fake(kConnects);
    pinnedFirewall();
    loggedIn("bob", "pw2", "123456");
    auto a = call("/api/connect", R"({"gateway":"Lab"})");
    ASSERT_EQ(a.body, "{\"ok\":true}\n");
    // The connect answers as soon as the tunnel has been started; the connection comes up later,
    // so its state is waited for.
    ASSERT_TRUE(test::waitState(*s->tun, tunnel::State::Connected)) << test::dumpLogs(*s->tun);
    // The code given at login went to OpenVPN in the static-challenge form.
    EXPECT_TRUE(
        fake.waitRecorded("recv password \"Auth\" \"" + tunnel::scrv1("pw2", "123456") + "\""))
        << fake.record();
    EXPECT_EQ(saved().Gateway, "Lab");
    // The code is wiped once it has been handed to the tunnel. The next connect therefore cannot
    // send a used code and asks for a new one.
    EXPECT_EQ(s->sess->code, "");
    auto st = json(call("/api/state", "", "GET"));
    EXPECT_EQ(st["status"]["state"], "connected");
    EXPECT_EQ(st["status"]["local_ip"], "10.8.0.6");
    EXPECT_EQ(st["status"]["gateway"], "Lab");

    // A second connect while the tunnel runs and after the login's code was used up.
    EXPECT_EQ(call("/api/connect", R"({"gateway":"Lab"})").body, "{\"need_code\":true}\n");
    // With a fresh code the request gets past the question for one and meets the tunnel that is
    // still running. The two answers show the order: the code is checked before the running
    // connection.
    a = call("/api/connect", R"({"gateway":"Lab","code":"654321"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(json(a)["error"], "já existe uma conexão ativa");

    ASSERT_TRUE(test::waitLog(*s->tun, " tunnel up"));
    const auto logs = json(call("/api/logs", "", "GET"));
    ASSERT_TRUE(logs.is_array());
    EXPECT_EQ(logs, Json(s->tun->Logs()));

    EXPECT_EQ(call("/api/disconnect").body, "{\"ok\":true}\n");
    // Read without waiting: the disconnect answers after the tunnel has stopped, not when the stop
    // begins.
    EXPECT_EQ(s->tun->Status().State, tunnel::State::Idle);
}

// The report is a file to save, behind the token, with the firewall checked against the pin and
// none of the session's secrets in it, wherever they stood.
TEST_F(UiApi, ReportDownloadsWithoutTheSessionsSecrets) {
    pinnedFirewall();
    loggedIn("bob", "pw2", "123456");
    const std::string apiToken = s->sess->api->Token();
    ASSERT_FALSE(apiToken.empty());
    // Puts the password, the login code, the firewall's token and the page's token into one log
    // line. The report must show four redactions in it, one for each.
    tunnel::TunnelTestAccess::log(*s->tun, "echo pw2 123456 " + apiToken + " " + kToken);

    Request wrong{"GET", "/api/report", "127.0.0.1:4242", "00", "", ""};
    Answer refused;
    site(wrong, refused);
    EXPECT_EQ(refused.status, 403);

    const Answer a = call("/api/report", "", "GET");
    ASSERT_EQ(a.status, 200) << a.body;
    // Not JSON like the other routes: the answer is a text file, and its disposition makes the
    // browser save it under a dated name.
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    const std::string disposition = a.header("Content-Disposition");
    EXPECT_TRUE(disposition.starts_with("attachment; filename=\"tarnwick-diagnostics-20"))
        << disposition;
    EXPECT_TRUE(disposition.ends_with(".txt\"")) << disposition;
    for (const std::string& want : std::vector<std::string>{
             "report.source: browser interface\n", "settings.firewall: " + fw->address() + "\n",
             "check.pin: matches the pin\n", "check.tls_handshake: ok, ", "tunnel.state: idle\n",
             "echo [redacted] [redacted] [redacted] [redacted]\n"}) {
        EXPECT_NE(a.body.find(want), std::string::npos) << want << "\n" << a.body;
    }
    // Searches the whole report, not just the planted log line, as the values could also come in
    // through the settings or the session.
    for (const std::string& secret :
         {std::string("pw2"), std::string("123456"), apiToken, std::string(kToken)}) {
        EXPECT_EQ(a.body.find(secret), std::string::npos) << secret;
    }
}

TEST_F(UiApi, LoginCodeExpiresAfterFiftySeconds) {
    test::FakeOpenVPN fake(kConnects);
    pinnedFirewall();
    loggedIn("bob", "pw2", "123456");
    // Exactly at the limit: a code 50 seconds old is already refused, and no tunnel is started for
    // it. At 30 seconds it is still good, which also shows that the refused attempt did not use it
    // up.
    s->sess->codeAt = Clock::now() - std::chrono::seconds(50);
    EXPECT_EQ(call("/api/connect", R"({"gateway":"Lab"})").body, "{\"need_code\":true}\n");
    EXPECT_EQ(s->tun->Status().State, tunnel::State::Idle);
    s->sess->codeAt = Clock::now() - std::chrono::seconds(30);
    EXPECT_EQ(call("/api/connect", R"({"gateway":"Lab"})").body, "{\"ok\":true}\n");
    ASSERT_TRUE(test::waitState(*s->tun, tunnel::State::Connected));
    s->tun->Disconnect();
}

TEST_F(UiApi, ExpiredTokenLogsInOnceMore) {
    test::FakeOpenVPN fake(kConnects);
    pinnedFirewall();
    loggedIn();
    // Set after the login, so that it meets the connect: the firewall refuses the next profile
    // download once and then behaves again.
    auto m = devfirewall::Misbehaviour{};
    m.refuseProfileOnce = true;
    fw->setMisbehaviour(m);
    const std::string oldToken = s->sess->api->Token();
    auto a = call("/api/connect", R"({"gateway":"Lab"})");
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    // Two logins, the test's own and the repeated one, and two downloads, the refused one and its
    // second try. A third of either would mean that the route keeps retrying.
    EXPECT_EQ(firewallRequests("/api/vpn/login").size(), 2u);
    EXPECT_EQ(firewallRequests("/api/vpn/profile/").size(), 2u);
    EXPECT_NE(s->sess->api->Token(), oldToken);
    ASSERT_TRUE(test::waitState(*s->tun, tunnel::State::Connected));
    // The tunnel is ended first, so that the error below is about the gateway and not about a
    // connection that already exists.
    s->tun->Disconnect();

    // An unknown gateway is a plain error.
    a = call("/api/connect", R"({"gateway":"Nope"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(json(a)["error"], "unknown gateway");
}

TEST_F(UiApi, RefusedReloginAnswers401) {
    auto conf = firewallConfig();
    conf.misbehave.refuseProfileOnce = true;
    fw = test::startFirewall(conf, test::selfSignedCert());
    call("/api/trust",
         R"({"server":")" + fw->address() + R"(","fp":")" + fw->fingerprint() + R"("})");
    loggedIn();
    // Spoils the password kept in the session. The refused download makes the route log in again
    // with it, and the firewall turns that down.
    s->sess->pass = "changed";
    const auto a = call("/api/connect", R"({"gateway":"Lab"})");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(json(a)["error"], "invalid username or password");
    // One download, no second: after the failed login the profile is not asked for again. The
    // firewall's 401 goes to the page, which can then ask for the password.
    EXPECT_EQ(firewallRequests("/api/vpn/profile/").size(), 1u);
    EXPECT_EQ(firewallRequests("/api/vpn/login").size(), 2u);
}

// Two connects at once on one session; the first download is refused, so one of them logs in
// again on the client that the other is using.
TEST_F(UiApi, TwoConnectsAtOnceStartOneTunnel) {
    // The script stops short of a connection, so the first tunnel stays active and the second
    // connect is sure to find it there.
    test::FakeOpenVPN fake("call\nexpect hold release\n");
    pinnedFirewall();
    loggedIn();
    devfirewall::Misbehaviour m;
    m.refuseProfileOnce = true;
    fw->setMisbehaviour(m);
    // Lets both threads go at the same moment, to make the two connects overlap. Each writes its
    // own element of the array, and both are read after the join.
    std::barrier sync(2);
    Answer answers[2];
    std::thread other([&] {
        sync.arrive_and_wait();
        answers[1] = call("/api/connect", R"({"gateway":"Lab"})");
    });
    sync.arrive_and_wait();
    answers[0] = call("/api/connect", R"({"gateway":"Lab"})");
    other.join();
    // Which of the two wins is left open; what counts is that exactly one does and that the other
    // gets the plain error, not a failed login or download.
    const int okCount = (answers[0].status == 200) + (answers[1].status == 200);
    EXPECT_EQ(okCount, 1) << answers[0].body << answers[1].body;
    ASSERT_TRUE(fake.waitRecorded("recv hold release"));
    for (const auto& a : answers) {
        if (a.status != 200) {
            EXPECT_EQ(a.status, 400);
            EXPECT_EQ(a.body, "{\"error\":\"já existe uma conexão ativa\"}\n");
        }
    }
    // Logging out also ends the running tunnel, so nothing of the session is left behind.
    EXPECT_EQ(call("/api/logout").body, "{\"ok\":true}\n");
    EXPECT_EQ(s->tun->Status().State, tunnel::State::Idle);
    EXPECT_FALSE(s->sess);
}

TEST_F(UiApi, CodeGoesToTheTunnel) {
    // The script asks for credentials twice. The code from the login answers the first question
    // and is then used up, so the second one turns on need_code in the status.
    test::FakeOpenVPN fake(
        "call\n"
        "expect hold release\n"
        "send >PASSWORD:Need 'Auth' username/password/SC:1,Código\n"
        "expect password\n"
        "send >PASSWORD:Need 'Auth' username/password/SC:1,Código\n"
        "expect password\n"
        "send >STATE:1,CONNECTED,SUCCESS,10.8.0.6,127.0.0.1\n");
    pinnedFirewall();
    loggedIn("bob", "pw2", "123456");
    ASSERT_EQ(call("/api/connect", R"({"gateway":"Lab"})").status, 200);
    ASSERT_TRUE(
        test::waitFor([&] { return json(call("/api/state", "", "GET"))["status"]["need_code"]; }));
    // The JSON escape becomes a real line break inside the code. The refusal leaves the question
    // open, so the valid code on the next line can still answer it.
    auto a = call("/api/code", "{\"code\":\"1\\n2\"}");
    EXPECT_EQ(a.status, 400) << "a code that cannot travel to OpenVPN is reported";
    EXPECT_EQ(call("/api/code", R"({"code":"654321"})").body, "{\"ok\":true}\n");
    ASSERT_TRUE(test::waitState(*s->tun, tunnel::State::Connected));
    EXPECT_TRUE(fake.recorded("recv password \"Auth\" \"" + tunnel::scrv1("pw2", "654321") + "\""));
    s->tun->Disconnect();
}

TEST_F(UiApi, QuitAnswersEveryTimeAndFiresOnce) {
    EXPECT_FALSE(s->quit.waitFor(std::chrono::milliseconds(0)));
    EXPECT_EQ(call("/api/quit").body, "{\"ok\":true}\n");
    // The signal stays set once it has been given: the second request gets the normal answer and
    // changes nothing.
    EXPECT_EQ(call("/api/quit").body, "{\"ok\":true}\n");
    EXPECT_TRUE(s->quit.waitFor(std::chrono::milliseconds(0)));
}

// State requests go on while a disconnect waits for OpenVPN, over real HTTP.
TEST_F(UiApi, StateAnswersWhileDisconnectWaits) {
    // With ignore-term the fake stays alive after SIGTERM, which keeps the disconnect waiting long
    // enough for a state request to arrive in the meantime.
    test::FakeOpenVPN fake("call\nexpect hold release\nignore-term\n");
    pinnedFirewall();
    loggedIn();
    HttpServer http;
    const auto port = http.listenLoopback();
    ASSERT_TRUE(port);
    // A second set of routes on the same server record, made for the real port because the
    // fixture's handler expects 4242. The connect can go through call() and the disconnect over
    // HTTP, and both act on one tunnel.
    http.serve(routes(*s, *port), triage(*s, *port));
    ASSERT_EQ(call("/api/connect", R"({"gateway":"Lab"})").status, 200);
    ASSERT_TRUE(fake.waitRecorded("recv hold release"));
    std::thread disc(
        [&] { EXPECT_EQ(test::apiCall(*port, kToken, "/api/disconnect", "{}").status, 200); });
    // Once the fake has recorded the signal the disconnect is certainly under way, so the next
    // request falls into its wait.
    ASSERT_TRUE(test::waitFor([&] { return fake.recorded("recv signal SIGTERM"); }));
    const auto r = test::apiCall(*port, kToken, "/api/state", "", "GET");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parseJson(r.body)["status"]["state"], "disconnecting");
    disc.join();
    EXPECT_EQ(s->tun->Status().State, tunnel::State::Idle);
}

}  // namespace
}  // namespace tarn::ui

namespace tarn::ui {
namespace {

// A whole connection through the API to a real OpenVPN server: the firewall hands out the
// server's profile with the wildcard address that the client points at the firewall's host.
TEST_F(UiApi, RealTunnelConnectsAndDisconnects) {
    if (const auto why = test::realOpenVPNMissing(); !why.empty()) GTEST_SKIP() << why;
    // FakeOpenVPN places its program through these same variables. Here they are unset, so they
    // lead to no program folder.
    test::ScopedEnv w64("ProgramW6432", std::nullopt);
    test::ScopedEnv pf("ProgramFiles", std::nullopt);
    test::ScopedEnv pf86("ProgramFiles(x86)", std::nullopt);
    // The same name and password as the firewall's account, because the login's credentials are
    // also what the tunnel gives to OpenVPN.
    test::RealServer vpn("ana", "pw", "");
    ASSERT_EQ(vpn.error(), "");
    auto conf = firewallConfig();
    conf.gateways = {{"Lab", "0.0.0.0", 1194, vpn.profile(false)}};
    fw = test::startFirewall(conf, test::selfSignedCert());
    call("/api/trust",
         R"({"server":")" + fw->address() + R"(","fp":")" + fw->fingerprint() + R"("})");
    loggedIn();
    ASSERT_EQ(call("/api/connect", R"({"gateway":"Lab"})").body, "{\"ok\":true}\n");
    // A real handshake takes longer than a script, hence a minute. On failure the logs of both
    // ends are printed.
    ASSERT_TRUE(test::waitFor(
        [&] { return json(call("/api/state", "", "GET"))["status"]["state"] == "connected"; },
        std::chrono::seconds(60)))
        << test::dumpLogs(*s->tun) << vpn.log();
    const auto st = json(call("/api/state", "", "GET"));
    EXPECT_TRUE(st["status"]["local_ip"].get<std::string>().starts_with("10.213.0."));
    EXPECT_EQ(st["status"]["remote"], "127.0.0.1");
    EXPECT_NE(st["status"]["since"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(call("/api/disconnect").body, "{\"ok\":true}\n");
    EXPECT_EQ(json(call("/api/state", "", "GET"))["status"]["state"], "idle");
}

}  // namespace
}  // namespace tarn::ui

namespace tarn::ui {
namespace {

// What the administrator's policy sets is shown as fixed and every route that would change it
// refuses, with one message.
TEST_F(UiApi, PolicyFixesWhatItSets) {
    s->policy.Server = "https://fw.example";
    s->policy.ServerFixed = true;
    s->policy.Lang = "en";
    // Switched off, and yet the state below says true for autostart: that member tells whether the
    // policy decides the matter, not what it decided.
    s->policy.StartAtSignIn = false;
    const auto st = json(call("/api/state", "", "GET"));
    EXPECT_EQ(jsonText(st["policy"]), R"({"autostart":true,"lang":true,"server":true})");
    struct Case {
        std::string path, body, want;
    };
    // Server and trust name the firewall that is fixed; forget gives the same sentence without the
    // address. The requests are otherwise well formed, so the policy is the reason for the
    // refusal.
    const Case cases[] = {
        {"/api/lang", R"({"lang":"pt"})", "o idioma é definido pela política do administrador"},
        {"/api/server", R"({"server":"other.example"})",
         "o firewall é definido pela política do administrador: https://fw.example"},
        {"/api/trust", R"({"server":"other.example","fp":"00"})",
         "o firewall é definido pela política do administrador: https://fw.example"},
        {"/api/forget", "{}", "o firewall é definido pela política do administrador"},
        {"/api/autostart", R"({"on":"1"})",
         "o início automático é definido pela política do administrador"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto a = call(c.path, c.body);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(json(a)["error"], c.want);
    }
    EXPECT_EQ(saved(), settings::Config{}) << "nothing was written";
}

// The firewall's certificate renewed as the administrator announced: the page's probe and the
// login both take the new one without a question; one that is not listed is still refused.
TEST_F(UiApi, ARenewalAnnouncedAheadAsksNothing) {
    pinnedFirewall();
    const std::string addr = fw->address();
    // Taken before the certificate is exchanged; afterwards fingerprint() gives the new one.
    const firewall::Pin old(fw->fingerprint());
    fw->useIdentity(test::selfSignedCert());
    const firewall::Pin renewed(fw->fingerprint());

    // The list names just the old certificate. The new one fits neither the pin nor the list, so
    // the login is refused and the saved pin stays.
    s->listed = {addr, {old}, "policy"};
    auto refused = call("/api/login", R"({"user":"ana","pass":"pw"})");
    EXPECT_NE(refused.status, 200) << "a certificate that is not listed is not taken";
    EXPECT_EQ(saved().Pin, old);

    // Now the new certificate is listed beside the old one. The probe reports it as trusted and
    // moves the pin to it without a call to /api/trust.
    s->listed = {addr, {old, renewed}, "policy"};
    const auto probe = json(call("/api/server", R"({"server":")" + addr + R"("})"));
    EXPECT_EQ(probe["trusted"], true);
    EXPECT_EQ(probe["changed"], false);
    EXPECT_EQ(saved().Pin, renewed);

    // The same at the login, for a page that goes straight to it.
    {
        // The probe has already moved the pin, so the old one is confirmed again in a copy that
        // then replaces the settings in memory. The login thus meets a pin that does not fit, as
        // it would without a probe.
        settings::Config back = s->cfg;
        settings::changeTrust(back, {settings::TrustStep::Confirm, addr, old});
        s->cfg = back;
    }
    loggedIn();
    EXPECT_EQ(saved().Pin, renewed);
    bool logged = false;
    // Goes through the whole log because other lines may follow. The number 2 is the place of the
    // new certificate in the list of two, counted from one.
    for (const auto& line : s->tun->Logs()) {
        logged = logged || line.ends_with(
                               "certificado do firewall renovado: impressão digital 2 da política "
                               "do administrador");
    }
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tarn::ui
