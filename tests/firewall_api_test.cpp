#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "firewall/address.h"
#include "firewall/api.h"
#include "firewall/proxy.h"
#include "firewall/trust.h"
#include "firewall_helpers.h"
#include "platform/platform.h"

namespace tarn::firewall {
namespace {

using devfirewall::CertOptions;
using devfirewall::Config;
using devfirewall::DevFirewall;
using devfirewall::Identity;
using devfirewall::Misbehaviour;
using test::TestCA;

const std::string kLoginPrefix =
    "resposta inesperada do firewall (o endereço aponta para o portal Tarnwick?): ";
const std::string kCertMsg =
    "certificado do firewall mudou ou não é confiável — confirme a impressão digital novamente";

Config demoConfig() {
    Config c;
    c.accounts = {{"ana", "pw", ""}, {"bob", "pw2", "123456"}};
    c.gateways = {
        {"Main", "203.0.113.10", 443, "client\nremote 203.0.113.10 443\n"},
        {"Backup", "203.0.113.11", 1194, "client\n"},
        {"a b/c;d", "x", 1, "slash"},
        {"x:y@z", "x", 2, "colon"},
        {"é", "x", 3, "accent"},
        {"..", "x", 4, "dots"},
    };
    return c;
}

std::string hostPort(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// A loopback port with nothing listening on it a moment ago.
int freeLoopbackPort() {
    return platform::freePort().value();
}

class FirewallApi : public ::testing::Test {
  protected:
    void SetUp() override {
        id = test::selfSignedCert();
        fw = test::startFirewall(demoConfig(), id);
        pin = fw->fingerprint();
    }

    std::unique_ptr<API> client(const std::string& p) { return NewAPI(fw->address(), Pin(p)); }
    std::unique_ptr<API> client() { return client(pin); }

    devfirewall::RecordedRequest last() const {
        auto all = fw->requests();
        EXPECT_FALSE(all.empty());
        return all.empty() ? devfirewall::RecordedRequest{} : all.back();
    }

    Identity id;
    std::unique_ptr<DevFirewall> fw;
    std::string pin;
};

TEST_F(FirewallApi, LoginWithoutMfaThenAccountAndProfile) {
    auto api = client();
    EXPECT_EQ(api->Server, fw->address());
    EXPECT_EQ(api->Pin.text(), pin);
    EXPECT_EQ(api->Token(), "");

    auto mfa = api->Login("ana", "pw", "");
    ASSERT_TRUE(mfa.has_value()) << mfa.error().msg;
    EXPECT_FALSE(*mfa);
    const std::string token = api->Token();
    EXPECT_EQ(token.size(), 32u);

    auto login = last();
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/api/vpn/login");
    EXPECT_EQ(login.body, R"({"code":"","password":"pw","username":"ana"})");
    EXPECT_EQ(login.header("Content-Type"), "application/json");
    EXPECT_EQ(login.headerCount("Content-Type"), 1u);
    EXPECT_EQ(login.header("User-Agent"), "Tarnwick-VPN/1.0.0");
    EXPECT_EQ(login.headerCount("Authorization"), 0u);

    Me me;
    auto body = api->doRequest("GET", "/api/vpn/me", nullptr, me);
    ASSERT_TRUE(body.has_value()) << body.error().msg;
    EXPECT_EQ(me.User, "ana");
    EXPECT_FALSE(me.MFA);
    ASSERT_EQ(me.Gateways.size(), 6u);
    EXPECT_EQ(me.Gateways[0], (Gateway{"Main", "203.0.113.10", 443}));
    EXPECT_EQ(me.Gateways[1], (Gateway{"Backup", "203.0.113.11", 1194}));
    EXPECT_NE(body->find("\"gateways\""), std::string::npos) << "the body comes back as well";

    auto query = last();
    EXPECT_EQ(query.method, "GET");
    EXPECT_EQ(query.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(query.headerCount("Authorization"), 1u);
    EXPECT_EQ(query.headerCount("Content-Type"), 0u);
    EXPECT_EQ(query.header("User-Agent"), "Tarnwick-VPN/1.0.0");

    auto profile = api->Profile("Main");
    ASSERT_TRUE(profile.has_value()) << profile.error().msg;
    EXPECT_EQ(*profile, "client\nremote 203.0.113.10 443\n");
    EXPECT_EQ(last().header("Authorization"), "Bearer " + token);
}

TEST_F(FirewallApi, LoginWithMfaAndRepeatedLogin) {
    auto api = client();
    auto first = api->Login("bob", "pw2", "");
    ASSERT_TRUE(first.has_value()) << first.error().msg;
    EXPECT_TRUE(*first);
    EXPECT_EQ(api->Token(), "") << "an MFA answer stores no token";
    EXPECT_EQ(last().body, R"({"code":"","password":"pw2","username":"bob"})");

    auto second = api->Login("bob", "pw2", "123456");
    ASSERT_TRUE(second.has_value()) << second.error().msg;
    EXPECT_FALSE(*second);
    EXPECT_EQ(last().body, R"({"code":"123456","password":"pw2","username":"bob"})");
    EXPECT_EQ(last().headerCount("Authorization"), 0u);
    const std::string token = api->Token();
    ASSERT_FALSE(token.empty());

    Me me;
    ASSERT_TRUE(api->doRequest("GET", "/api/vpn/me", nullptr, me).has_value());
    EXPECT_EQ(me.User, "bob");
    EXPECT_TRUE(me.MFA);

    // A repeated login carries the old token and replaces it.
    auto again = api->Login("bob", "pw2", "123456");
    ASSERT_TRUE(again.has_value()) << again.error().msg;
    EXPECT_EQ(last().header("Authorization"), "Bearer " + token);
    EXPECT_NE(api->Token(), token);
    EXPECT_FALSE(api->Token().empty());

    // An MFA answer to a later login leaves the token in place.
    const std::string current = api->Token();
    ASSERT_TRUE(api->Login("bob", "pw2", "").has_value());
    EXPECT_EQ(api->Token(), current);
}

TEST_F(FirewallApi, LoginBodyEscapesTexts) {
    auto api = client();
    auto r = api->Login("ana", "p\"w<\\é\u2028&\n", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(last().body,
              "{\"code\":\"\",\"password\":\"p\\\"w\\u003c\\\\é\\u2028\\u0026\\n\","
              "\"username\":\"ana\"}");
}

TEST_F(FirewallApi, ErrorReplies) {
    auto loggedIn = client();
    ASSERT_TRUE(loggedIn->Login("ana", "pw", "").has_value());
    struct Case {
        const char* name;
        bool htmlErrors;
        std::function<Result<std::string>()> call;
        int status;
        std::string msg;
    };
    auto fresh = client();
    const Case cases[] = {
        {"wrong password", false,
         [&] {
             auto r = fresh->Login("ana", "nope", "");
             return r ? Result<std::string>("") : err(r.error());
         },
         401, "invalid username or password"},
        {"wrong MFA code", false,
         [&] {
             auto r = fresh->Login("bob", "pw2", "000000");
             return r ? Result<std::string>("") : err(r.error());
         },
         401, "invalid MFA code"},
        {"no token", false, [&] { return fresh->doRequest("GET", "/api/vpn/me"); }, 401,
         "invalid or expired token"},
        {"unknown gateway", false, [&] { return loggedIn->Profile("Nope"); }, 404,
         "unknown gateway"},
        {"HTML 401", true,
         [&] {
             auto r = fresh->Login("ana", "nope", "");
             return r ? Result<std::string>("") : err(r.error());
         },
         401, "401 Unauthorized"},
        {"HTML 404", true, [&] { return loggedIn->Profile("Nope"); }, 404, "404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Misbehaviour m;
        m.htmlErrors = c.htmlErrors;
        fw->setMisbehaviour(m);
        const std::string before = fresh->Token();
        auto r = c.call();
        ASSERT_FALSE(r.has_value());
        // The error is the reply's own, not wrapped, so callers read its status directly.
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().msg, c.msg);
        EXPECT_EQ(r.error().cause, nullptr);
        EXPECT_EQ(fresh->Token(), before) << "a failed request leaves the token";
    }
}

TEST_F(FirewallApi, RepliesThatAreNotTheApi) {
    auto api = client();
    ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
    for (const bool html : {true, false}) {
        SCOPED_TRACE(html ? "HTML portal" : "plain text");
        Misbehaviour m;
        m.html = html;
        m.notJson = !html;
        fw->setMisbehaviour(m);
        const std::string token = api->Token();

        auto login = api->Login("ana", "pw", "");
        ASSERT_FALSE(login.has_value());
        EXPECT_TRUE(login.error().msg.starts_with(kLoginPrefix)) << login.error().msg;
        EXPECT_GT(login.error().msg.size(), kLoginPrefix.size());
        ASSERT_NE(login.error().cause, nullptr) << "the reader's error stays reachable";
        EXPECT_EQ(kLoginPrefix + login.error().cause->msg, login.error().msg);
        EXPECT_EQ(findApiError(login.error()), nullptr);
        EXPECT_EQ(api->Token(), token);

        Me me{"keep", true, {}};
        auto query = api->doRequest("GET", "/api/vpn/me", nullptr, me);
        ASSERT_FALSE(query.has_value());
        EXPECT_TRUE(query.error().msg.starts_with(kLoginPrefix)) << query.error().msg;
        EXPECT_EQ(me, (Me{"keep", true, {}})) << "a reply that does not decode changes nothing";
    }
    // Without a record to fill, any successful body is given back as it is.
    Misbehaviour m;
    m.html = true;
    fw->setMisbehaviour(m);
    auto page = api->Profile("Main");
    ASSERT_TRUE(page.has_value()) << page.error().msg;
    EXPECT_TRUE(page->starts_with("<!DOCTYPE html>"));
}

TEST_F(FirewallApi, ProfileBodyOverFourMebibytesIsAnError) {
    auto api = client();
    ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
    const std::size_t limit = 4 * 1024 * 1024;
    for (const std::size_t size : {limit - 1, limit, limit + 1, limit + 300000}) {
        SCOPED_TRACE("profile of " + std::to_string(size) + " bytes");
        Misbehaviour m;
        m.oversize = size;
        fw->setMisbehaviour(m);
        auto p = api->Profile("Main");
        if (size > limit) {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error().msg, "perfil do gateway maior que 4 MiB");
            EXPECT_EQ(p.error().kind, ErrorKind::replyTooLarge);
            continue;
        }
        ASSERT_TRUE(p.has_value()) << p.error().msg;
        EXPECT_EQ(p->size(), size);
        EXPECT_TRUE(p->starts_with("client\nremote 203.0.113.10 443\n#"));
    }
}

// Reply bodies from a hostile or broken firewall: nesting is bounded, stray bytes cost only the
// text they stand in, and the reader's message never repeats the body's bytes.
TEST_F(FirewallApi, HostileReplyBodies) {
    const std::string deep = std::string(120000, '[') + std::string(120000, ']');
    struct Case {
        std::string name;
        std::string body;
        std::string user;    // the account's user name after /api/vpn/me, when it decodes
        std::string detail;  // the login error's message with a wrong password
    };
    const Case cases[] = {
        {"120000 nested arrays", deep, "", "401 Unauthorized"},
        {"stray bytes", "{\"user\":\"an\xff\",\"detail\":\"no\xc3(pe\"}", "an\uFFFD",
         "no\uFFFD(pe"},
        {"escape sequence in a broken body", "{\"user\":\x1b[2J}", "", "401 Unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw->setMisbehaviour({});
        auto api = client();
        ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
        Misbehaviour m;
        m.jsonBody = c.body;
        fw->setMisbehaviour(m);
        Me me;
        auto r = api->doRequest("GET", "/api/vpn/me", nullptr, me);
        if (c.user.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().msg.starts_with(kLoginPrefix)) << r.error().msg;
            EXPECT_EQ(r.error().msg.find('\x1b'), std::string::npos) << r.error().msg;
            EXPECT_LT(r.error().msg.size(), 200u) << r.error().msg;
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().msg;
            EXPECT_EQ(me.User, c.user);
        }
        auto login = api->Login("ana", "wrong", "");
        ASSERT_FALSE(login.has_value());
        EXPECT_EQ(login.error().msg, c.detail);
        ASSERT_NE(findApiError(login.error()), nullptr);
        EXPECT_EQ(findApiError(login.error())->status, 401);
    }
}

TEST_F(FirewallApi, FollowsAtMostTenRedirects) {
    auto api = client();
    Misbehaviour m;
    m.redirects = 10;
    fw->setMisbehaviour(m);
    auto login = api->Login("ana", "pw", "");
    ASSERT_TRUE(login.has_value()) << login.error().msg;
    auto reqs = fw->requests();
    ASSERT_EQ(reqs.size(), 11u);
    EXPECT_EQ(reqs.back().target, "/api/vpn/login?hop=10");
    EXPECT_EQ(reqs.back().body, R"({"code":"","password":"pw","username":"ana"})");
    Me me;
    ASSERT_TRUE(api->doRequest("GET", "/api/vpn/me", nullptr, me).has_value());
    EXPECT_EQ(me.User, "ana");

    m.redirects = 11;
    fw->setMisbehaviour(m);
    auto r = api->doRequest("GET", "/api/vpn/me", nullptr, me);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_TRUE(r.error().msg.starts_with("Get \"" + fw->address() + "/api/vpn/me?hop=10\": "))
        << r.error().msg;
}

TEST_F(FirewallApi, ExchangeTimeLimit) {
    auto api = client();
    Misbehaviour m;
    m.delayMs = 5000;
    fw->setMisbehaviour(m);
    api->setTimeout(std::chrono::milliseconds(300));
    auto r = api->doRequest("GET", "/api/vpn/me");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_TRUE(r.error().msg.starts_with("Get \"" + fw->address() + "/api/vpn/me\": "))
        << r.error().msg;
    fw->stop();  // ends the server's wait at once
}

TEST_F(FirewallApi, RefusedTokenOnProfileOnce) {
    Misbehaviour m;
    m.refuseProfileOnce = true;
    fw->setMisbehaviour(m);
    auto api = client();
    ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
    auto first = api->Profile("Main");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().status, 401);
    EXPECT_EQ(first.error().msg, "token expired");
    auto second = api->Profile("Main");
    ASSERT_TRUE(second.has_value()) << second.error().msg;
}

TEST_F(FirewallApi, GatewayNameIsOnePathSegment) {
    auto api = client();
    ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"a b/c;d", "/api/vpn/profile/a%20b%2Fc%3Bd", "slash"},
        {"x:y@z", "/api/vpn/profile/x:y@z", "colon"},
        {"é", "/api/vpn/profile/%C3%A9", "accent"},
        {"..", "/api/vpn/profile/..", "dots"},
    };
    for (const auto& [name, target, text] : cases) {
        SCOPED_TRACE("gateway \"" + name + "\"");
        auto p = api->Profile(name);
        ASSERT_TRUE(p.has_value()) << p.error().msg;
        EXPECT_EQ(last().target, target);
        EXPECT_EQ(*p, text);
    }
}

TEST_F(FirewallApi, PinAndSystemTrust) {
    TestCA ca;
    CertOptions named;
    named.dnsNames = {};
    named.ipAddresses = {"127.0.0.1"};
    const Identity issued = ca.issue(named);
    std::string upper = pin;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string otherPin(64, 'a');

    struct Case {
        const char* name;
        const Identity* serverId;
        std::string pin;
        bool trustCA;
        bool accepted;
    };
    const Case cases[] = {
        {"pin matches", &id, pin, false, true},
        {"pin matches in upper case", &id, upper, false, true},
        {"no pin, self-signed", &id, "", false, false},
        {"other pin, self-signed", &id, otherPin, true, false},
        {"no pin, system-trusted", &issued, "", true, true},
        {"other pin, system-trusted", &issued, otherPin, true, true},
        {"no pin, CA not trusted", &issued, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw->useIdentity(*c.serverId);
        auto trust = c.trustCA ? ca.trusted() : nullptr;
        const std::size_t before = fw->requests().size();
        auto api = client(c.pin);
        auto r = api->Login("ana", "pw", "");
        if (c.accepted) {
            ASSERT_TRUE(r.has_value()) << r.error().msg;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().msg, "Post \"" + fw->address() + "/api/vpn/login\": " + kCertMsg);
            EXPECT_EQ(r.error().status, 0);
            EXPECT_EQ(fw->requests().size(), before) << "nothing reaches a refused server";
        }
    }
}

TEST_F(FirewallApi, CertificateChangesAfterLogin) {
    TestCA ca;
    CertOptions named;
    named.ipAddresses = {"127.0.0.1"};
    const Identity issued = ca.issue(named);
    const auto trust = ca.trusted();

    auto api = client();
    ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
    const int handshakes = fw->handshakes();

    // The firewall drops the connection made with its old certificate; the client's next
    // connection meets the new one, which the system trusts for the host in place of the pin.
    fw->useIdentity(issued);
    Me me;
    auto r = api->doRequest("GET", "/api/vpn/me", nullptr, me);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(fw->handshakes(), handshakes + 1);

    // Another self-signed certificate is refused on every request.
    fw->useIdentity(test::selfSignedCert());
    auto q = api->doRequest("GET", "/api/vpn/me", nullptr, me);
    ASSERT_FALSE(q.has_value());
    EXPECT_TRUE(q.error().msg.ends_with(kCertMsg)) << q.error().msg;
    auto p = api->Profile("Main");
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().msg.ends_with(kCertMsg)) << p.error().msg;
    EXPECT_EQ(fw->handshakes(), handshakes + 3) << "each refused request tried a new connection";
}

TEST_F(FirewallApi, SwitchedCertificateIsCheckedOnTheNextConnection) {
    // The firewall turns to a certificate that neither the pin nor the system admits once the
    // login has been answered; the connection kept from the login ends with the switch.
    Misbehaviour m;
    m.switchCertAfter = 1;
    fw->setMisbehaviour(m);
    auto api = client();
    ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
    auto r = api->doRequest("GET", "/api/vpn/me");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, "Get \"" + fw->address() + "/api/vpn/me\": " + kCertMsg);
    EXPECT_EQ(fw->requests().size(), 1u) << "nothing reaches the switched server";
}

TEST_F(FirewallApi, LaterRequestsReuseTheConnection) {
    struct Case {
        const char* name;
        int redirects;
        bool serverCloses;
        int handshakes;
    };
    const Case cases[] = {
        {"kept connection", 0, false, 1},
        {"redirected hops on the same connection", 3, false, 1},
        {"server ends every connection", 0, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = demoConfig();
        config.misbehave.redirects = c.redirects;
        config.misbehave.closeConnections = c.serverCloses;
        auto server = test::startFirewall(config, id);
        auto api = NewAPI(server->address(), Pin(pin));
        Me me;
        ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
        ASSERT_TRUE(api->doRequest("GET", "/api/vpn/me", nullptr, me).has_value());
        ASSERT_TRUE(api->Profile("Main").has_value());
        EXPECT_EQ(server->handshakes(), c.handshakes);
    }

    // A reused handle starts each exchange afresh: nothing of a PUT with a body carries over to
    // the GET that follows it on the same connection.
    auto api = client();
    ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
    const Json body = {{"x", 1}};
    EXPECT_FALSE(api->doRequest("PUT", "/api/vpn/other", &body).has_value());
    EXPECT_EQ(last().method, "PUT");
    ASSERT_TRUE(api->doRequest("GET", "/api/vpn/me").has_value());
    const auto query = last();
    EXPECT_EQ(query.method, "GET");
    EXPECT_EQ(query.body, "");
    EXPECT_EQ(query.headerCount("Content-Type"), 0u);
    EXPECT_EQ(query.headerCount("Content-Length"), 0u);
    EXPECT_EQ(query.headerCount("Cookie"), 0u);
    EXPECT_EQ(fw->handshakes(), 1);
}

TEST_F(FirewallApi, KeptConnectionIsNotInheritedByChildren) {
    auto api = client();
    ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != fw->port()) {
            continue;
        }
        ++kept;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(kept, 1) << "the login's connection stays open";
}

TEST_F(FirewallApi, ConcurrentRequestsOnOneClient) {
    auto api = client();
    ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
    constexpr int kThreads = 4;
    constexpr int kEach = 6;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if ((t + i) % 2 == 0) {
                    Me me;
                    auto r = api->doRequest("GET", "/api/vpn/me", nullptr, me);
                    good += r.has_value() && me.User == "ana" ? 1 : 0;
                } else {
                    auto r = api->Profile("Backup");
                    good += r.has_value() && *r == "client\n" ? 1 : 0;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
    // Each thread holds at most one connection at a time, and connections go back for reuse.
    EXPECT_LE(fw->handshakes(), kThreads);
}

TEST_F(FirewallApi, LoginBesideRequestsSeesWholeTokens) {
    auto api = client();
    std::set<std::string> issued;
    std::mutex issuedMu;
    std::atomic<bool> done{false};
    std::thread logins([&] {
        for (int i = 0; i < 15; ++i) {
            if (api->Login("ana", "pw", "")) {
                std::lock_guard lock(issuedMu);
                issued.insert(api->Token());
            }
        }
        done = true;
    });
    int queries = 0;
    while (!done || queries < 5) {
        (void)api->doRequest("GET", "/api/vpn/me");
        ++queries;
    }
    logins.join();
    for (const auto& r : fw->requests()) {
        if (r.target != "/api/vpn/me") continue;
        const std::string auth = r.header("Authorization");
        if (auth.empty()) continue;
        ASSERT_TRUE(auth.starts_with("Bearer "));
        EXPECT_EQ(issued.count(auth.substr(7)), 1u) << auth;
    }
}

TEST(FirewallApiRequest, InvalidRequestsFailBeforeSending) {
    auto api = NewAPI("https://127.0.0.1:1", Pin());
    auto badMethod = api->doRequest("GE T", "/api/vpn/me");
    ASSERT_FALSE(badMethod.has_value());
    EXPECT_EQ(badMethod.error().msg, "invalid method \"GE T\"");
    auto badUrl = api->doRequest("GET", "/a b");
    ASSERT_FALSE(badUrl.has_value());
    EXPECT_TRUE(badUrl.error().msg.starts_with("parse \"https://127.0.0.1:1/a b\": "))
        << badUrl.error().msg;
}

TEST(FirewallApiRequest, UnreachableFirewall) {
    const int port = freeLoopbackPort();
    auto api = NewAPI("https://" + hostPort(port), Pin());
    auto r = api->Login("ana", "pw", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    const std::string prefix = "Post \"https://" + hostPort(port) + "/api/vpn/login\": ";
    EXPECT_TRUE(r.error().msg.starts_with(prefix)) << r.error().msg;
    EXPECT_GT(r.error().msg.size(), prefix.size());
}

// A TLS server whose every reply the test chooses, for the reply forms that the development
// firewall has no reason to send.
class ScriptedServer {
  public:
    explicit ScriptedServer(const Identity& id) : server_(id.cert.get(), id.key.get()) {
        auto handler = [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu_);
            res.status = status_;
            res.set_content(body_, "application/json");
        };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ScriptedServer() {
        server_.stop();
        thread_.join();
    }
    void reply(int status, std::string body) {
        std::lock_guard lock(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    std::string address() const { return "https://" + hostPort(port_); }

  private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    int status_ = 200;
    std::string body_;
};

class ScriptedApi : public ::testing::Test {
  protected:
    ScriptedApi() : id(test::selfSignedCert()), server(id) {
        api = NewAPI(server.address(), Pin(fingerprint(id.cert.get())));
    }
    Identity id;
    ScriptedServer server;
    std::unique_ptr<API> api;
};

TEST_F(ScriptedApi, ErrorMessageFromDetail) {
    struct Case {
        int status;
        std::string body;
        std::string msg;
    };
    const Case cases[] = {
        {401, R"({"detail":"senha incorreta"})", "senha incorreta"},
        {400, R"({"detail":1000000})", "1e+06"},
        {404, R"({"detail":404})", "404"},
        {400, R"({"detail":["a","b"]})", "[a b]"},
        {400, R"({"detail":{"b":1,"a":"x"}})", "map[a:x b:1]"},
        {400, R"({"detail":[1.5,true,null,{"k":[]},-0.25]})", "[1.5 true <nil> map[k:[]] -0.25]"},
        {400, R"({"detail":0.00001})", "1e-05"},
        {400, R"({"detail":0.0001})", "0.0001"},
        {400, R"({"detail":123456})", "123456"},
        {400, R"({"detail":1234567})", "1.234567e+06"},
        {400, R"({"detail":12345678901234567890})", "1.2345678901234567e+19"},
        {400, R"({"detail":false})", "false"},
        {400, R"({"detail":""})", ""},
        {400, R"({"Detail":"any case"})", "any case"},
        {400, R"({"detail":null})", "400 Bad Request"},
        {400, R"({"detail":1e400})", "400 Bad Request"},
        {500, R"({"other":1})", "500 Internal Server Error"},
        {403, R"(["detail"])", "403 Forbidden"},
        {401, "", "401 Unauthorized"},
        {401, "<html><body>no</body></html>", "401 Unauthorized"},
        {400, R"({"detail":"x"} trailing)", "400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        server.reply(c.status, c.body);
        auto r = api->doRequest("GET", "/x");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().msg, c.msg);
    }
}

TEST_F(ScriptedApi, StatusBelow400IsSuccess) {
    server.reply(399, "three-nine-nine");
    auto r = api->doRequest("GET", "/x");
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(*r, "three-nine-nine");
    server.reply(400, "four hundred");
    auto f = api->doRequest("GET", "/x");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().status, 400);
}

TEST_F(ScriptedApi, LenientAccountDecoding) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        Me want;
    };
    const Case cases[] = {
        {"names in any case, unknown members ignored",
         R"({"USER":"ana","Mfa":true,"GATEWAYS":[{"Name":"g","ADDRESS":"h","Port":1194}],"x":{}})",
         true, Me{"ana", true, {{"g", "h", 1194}}, true}},
        {"exact name wins", R"({"User":"upper","user":"exact"})", true, Me{"exact", false, {}}},
        {"missing and null members", R"({"user":null,"gateways":null})", true, Me{}},
        {"null reply", "null", true, Me{}},
        {"empty list", R"({"gateways":[]})", true, Me{"", false, {}, true}},
        {"null gateway", R"({"gateways":[null]})", true, Me{"", false, {{}}, true}},
        {"negative port", R"({"gateways":[{"port":-1}]})", true,
         Me{"", false, {{"", "", -1}}, true}},
        {"text for mfa", R"({"mfa":"yes"})", false, {}},
        {"number for user", R"({"user":7})", false, {}},
        {"fraction for port", R"({"gateways":[{"port":1.5}]})", false, {}},
        {"port beyond 64 bits", R"({"gateways":[{"port":9223372036854775808}]})", false, {}},
        {"object for gateways", R"({"gateways":{}})", false, {}},
        {"text for a gateway", R"({"gateways":["g"]})", false, {}},
        {"array reply", "[]", false, {}},
        {"empty reply", "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reply(200, c.body);
        Me me;
        auto r = api->doRequest("GET", "/api/vpn/me", nullptr, me);
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << r.error().msg;
            EXPECT_EQ(me, c.want);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().msg.starts_with(kLoginPrefix)) << r.error().msg;
            ASSERT_NE(r.error().cause, nullptr);
            EXPECT_EQ(me, Me{});
        }
    }
}

TEST_F(ScriptedApi, LoginReplies) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: success
        bool mfa;
        std::string token;  // token afterwards
    };
    const Case cases[] = {
        {"token", R"({"mfa_required":false,"token":"t1"})", "", false, "t1"},
        {"MFA with a token ignored", R"({"mfa_required":true,"token":"t2"})", "", true, "t1"},
        {"MFA only", R"({"mfa_required":true})", "", true, "t1"},
        {"no token", R"({"mfa_required":false})", "login sem token", false, "t1"},
        {"empty token", R"({"token":""})", "login sem token", false, "t1"},
        {"wrong type", R"({"mfa_required":"no","token":"t3"})", kLoginPrefix, false, "t1"},
        {"other token", R"({"TOKEN":"t4"})", "", false, "t4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reply(200, c.body);
        auto r = api->Login("ana", "pw", "");
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().msg;
            EXPECT_EQ(*r, c.mfa);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().msg.starts_with(c.error)) << r.error().msg;
            EXPECT_EQ(r.error().status, 0);
        }
        EXPECT_EQ(api->Token(), c.token);
    }
}

TEST(FirewallApiJson, RecordsAsJson) {
    const Me me{"ana <x>", true, {{"Main", "203.0.113.10", 443}, {"B", "h", 1}}, true};
    EXPECT_EQ(toJsonText(me), R"({"user":"ana \u003cx\u003e","mfa":true,"gateways":[)"
                              R"({"name":"Main","address":"203.0.113.10","port":443},)"
                              R"({"name":"B","address":"h","port":1}]})");
    EXPECT_EQ(toJsonText(Me{}), R"({"user":"","mfa":false,"gateways":null})");
    EXPECT_EQ(toJsonText(Me{"", false, {}, true}), R"({"user":"","mfa":false,"gateways":[]})");
    Me back;
    ASSERT_TRUE(decodeReply(toJson(me), back).has_value());
    EXPECT_EQ(back, me);
}

// --- A real proxy ----------------------------------------------------------------------------

// A program started in the background with its standard output in a pipe; stopped with SIGTERM
// (then SIGKILL) when the object goes.
class Background {
  public:
    explicit Background(const std::vector<std::string>& argv) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        close(out_);
    }
    // The next line of output, or empty after `limit`.
    std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Everything written so far without waiting (after the process has been stopped).
    std::string drain() {
        std::string all = buf_;
        char chunk[4096];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = read(out_, chunk, sizeof chunk)) > 0)
            all.append(chunk, static_cast<std::size_t>(n));
        return all;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

bool canConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// tinyproxy on a free loopback port, logging every request to its log file.
struct Tinyproxy {
    explicit Tinyproxy(const test::TempDir& dir)
        : port(freeLoopbackPort()), log(dir.file("tinyproxy.log")) {
        TestCA::writeFile(dir.file("tinyproxy.conf"),
                          "Port " + std::to_string(port) +
                              "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                              "LogFile \"" +
                              log + "\"\nLogLevel Info\nPidFile \"" + dir.file("tinyproxy.pid") +
                              "\"\n");
        // tinyproxy drops root rights to "nobody", which must be able to write its log.
        chmod(dir.path().c_str(), 0777);
        process = std::make_unique<Background>(
            std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")});
        started = test::waitFor([&] { return canConnect(port); });
    }
    // How many CONNECT requests to host:port the proxy has logged.
    std::size_t connects(int target) const {
        const std::string text = test::readFile(log);
        const std::string connect = "CONNECT " + hostPort(target);
        std::size_t n = 0;
        for (auto at = text.find(connect); at != std::string::npos;
             at = text.find(connect, at + 1)) {
            ++n;
        }
        return n;
    }
    int port;
    std::string log;
    std::unique_ptr<Background> process;
    bool started = false;
};

TEST_F(FirewallApi, ThroughAProxy) {
    test::TempDir dir;
    Tinyproxy proxy(dir);
    ASSERT_TRUE(proxy.started) << "tinyproxy did not start";
    const int proxyPort = proxy.port;
    const std::string log = proxy.log;
    auto countConnects = [&] { return proxy.connects(fw->port()); };
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxyPort);
    test::ScopedEnv noUpper("NO_PROXY", std::nullopt), noLower("no_proxy", std::nullopt);

    {
        // The upper-case name alone, then the lower-case one alone.
        test::ScopedEnv upper("HTTPS_PROXY", proxyUrl), lower("https_proxy", std::nullopt);
        auto api = client();
        auto r = api->Login("ana", "pw", "");
        ASSERT_TRUE(r.has_value()) << r.error().msg;
        ASSERT_TRUE(test::waitFor([&] { return countConnects() >= 1; })) << test::readFile(log);
    }
    {
        test::ScopedEnv upper("HTTPS_PROXY", std::nullopt), lower("https_proxy", proxyUrl);
        auto api = client();
        Me me;
        ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
        ASSERT_TRUE(test::waitFor([&] { return countConnects() >= 2; })) << test::readFile(log);

        // The certificate check runs end to end with the firewall through the tunnel.
        const std::size_t before = fw->requests().size();
        auto refused = client(std::string(64, 'b'))->Login("ana", "pw", "");
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().msg.ends_with(kCertMsg)) << refused.error().msg;
        EXPECT_EQ(fw->requests().size(), before);
        ASSERT_TRUE(test::waitFor([&] { return countConnects() >= 3; })) << test::readFile(log);
    }
    {
        // Hosts listed in NO_PROXY are reached directly.
        test::ScopedEnv upper("HTTPS_PROXY", proxyUrl), skip("NO_PROXY", "127.0.0.1");
        const std::size_t before = countConnects();
        auto api = client();
        ASSERT_TRUE(api->Login("ana", "pw", "").has_value());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(countConnects(), before);
    }
    {
        // A proxy that is not there makes the exchange fail: nothing goes around it.
        test::ScopedEnv upper("HTTPS_PROXY",
                              "http://127.0.0.1:" + std::to_string(freeLoopbackPort()));
        auto r = client()->Login("ana", "pw", "");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, 0);
    }
}

TEST_F(FirewallApi, ThroughAnHttpsProxy) {
    // socat ends the proxy's TLS in front of tinyproxy: together an https:// proxy.
    test::TempDir dir;
    Tinyproxy proxy(dir);
    ASSERT_TRUE(proxy.started) << "tinyproxy did not start";
    TestCA ca;
    CertOptions proxyName;
    proxyName.dnsNames = {};
    proxyName.ipAddresses = {"127.0.0.1"};
    const Identity proxyId = ca.issue(proxyName);
    TestCA::writeFile(dir.file("proxy.pem"),
                      devfirewall::keyPem(proxyId) + devfirewall::certPem(proxyId));
    const int tlsPort = freeLoopbackPort();
    Background socat({"/usr/bin/socat", "-lf", dir.file("socat.log"),
                      "OPENSSL-LISTEN:" + std::to_string(tlsPort) +
                          ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + dir.file("proxy.pem"),
                      "TCP:" + hostPort(proxy.port)});
    ASSERT_TRUE(test::waitFor([&] { return canConnect(tlsPort); })) << "socat did not start";
    test::ScopedEnv upper("HTTPS_PROXY", "https://127.0.0.1:" + std::to_string(tlsPort));
    test::ScopedEnv noUpper("NO_PROXY", std::nullopt), noLower("no_proxy", std::nullopt);

    {
        // The proxy's certificate is checked for the proxy's host, the firewall's with the pin.
        const auto trust = ca.trusted();
        auto api = client();
        auto r = api->Login("ana", "pw", "");
        ASSERT_TRUE(r.has_value()) << r.error().msg;
        Me me;
        ASSERT_TRUE(api->doRequest("GET", "/api/vpn/me", nullptr, me).has_value());
        EXPECT_EQ(me.User, "ana");
        ASSERT_TRUE(test::waitFor([&] { return proxy.connects(fw->port()) >= 1; }));
        EXPECT_EQ(proxy.connects(fw->port()), 1) << "the second request reuses the tunnel";
        EXPECT_EQ(fw->handshakes(), 1);

        auto refused = client(std::string(64, 'c'))->Login("ana", "pw", "");
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().msg.ends_with(kCertMsg)) << refused.error().msg;
    }
    // A proxy whose certificate the system does not trust is not used.
    const std::size_t before = fw->requests().size();
    auto r = client()->Login("ana", "pw", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().msg.ends_with("certificado do proxy 127.0.0.1 não é confiável"))
        << r.error().msg;
    EXPECT_EQ(fw->requests().size(), before);
}

TEST(NoProxy, Lists) {
    struct Case {
        std::string list;
        std::string host;
        std::string port;
        bool bypass;
    };
    const Case cases[] = {
        {"", "fw.example.com", "", false},
        {"*", "fw.example.com", "", true},
        {"a.test, *", "fw.example.com", "", true},
        {"fw.example.com", "fw.example.com", "", true},
        {"FW.Example.COM", "fw.EXAMPLE.com", "8443", true},
        {"example.com", "fw.example.com", "", true},
        {"example.com", "badexample.com", "", false},
        {".example.com", "fw.example.com", "", true},
        {".example.com", "example.com", "", false},
        {"*.example.com", "fw.example.com", "", true},
        {"fw.example.com:8443", "fw.example.com", "8443", true},
        {"fw.example.com:8443", "fw.example.com", "", false},
        {"fw.example.com:443", "fw.example.com", "", true},
        {" other.test ,fw.example.com ", "fw.example.com", "", true},
        {"10.0.0.1", "10.0.0.1", "", true},
        {"10.0.0.1", "10.0.0.2", "", false},
        {"10.0.0.0/8", "10.200.3.4", "", true},
        {"10.0.0.0/8", "11.0.0.1", "", false},
        {"10.0.0.0/8", "ten.example", "", false},
        {"::1", "::1", "", true},
        {"[::1]:8443", "::1", "8443", true},
        {"[::1]:8443", "::1", "9443", false},
        {"fd00::/8", "fd12::5", "", true},
        {"127.0.0.1", "localhost", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("NO_PROXY \"" + c.list + "\" for " + c.host + ":" + c.port);
        EXPECT_EQ(bypassesProxy(c.list, c.host, c.port), c.bypass);
    }
}

// --- The development firewall as a program ---------------------------------------------------

TEST(DevFirewallProgram, ServesPrintsAndLogs) {
    test::TempDir dir;
    TestCA::writeFile(dir.file("profile.ovpn"), "client\nremote 198.51.100.7 1194\n");
    TestCA::writeFile(dir.file("fw.json"), R"({
        "accounts": [{"user": "ana", "password": "s3cr3t-pw", "mfa_code": "246810"}],
        "gateways": [{"name": "Lab", "address": "198.51.100.7", "port": 1194,
                      "profile_file": "profile.ovpn"}],
        "misbehave": {"switch_cert_after": 4}
    })");
    const std::string bin = std::string(TARN_BIN_DIR) + "/tools/devfirewall/devfirewall";
    Background prog({bin, "--config", dir.file("fw.json"), "--port", "0", "--log",
                     dir.file("requests.log"), "--cert-out", dir.file("cert.pem")});
    const std::string first = prog.readLine();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        first, m,
        std::regex(R"(devfirewall (https://127\.0\.0\.1:(\d+)) port=(\d+) sha256=([0-9a-f]{64}))")))
        << first;
    EXPECT_EQ(m[2].str(), m[3].str());
    const std::string server = m[1].str();
    const std::string raw = m[4].str();
    EXPECT_EQ(prog.readLine(), "certificate SHA-256: " + FormatFP(raw));

    auto probe = Probe(server);
    ASSERT_TRUE(probe.has_value()) << probe.error().msg;
    EXPECT_EQ(probe->Fingerprint.text(), raw);
    EXPECT_FALSE(probe->Trusted);
    {
        // The written certificate makes it "trusted by the system" for a local demonstration.
        test::ScopedEnv file("SSL_CERT_FILE", dir.file("cert.pem"));
        test::ScopedEnv certDir("SSL_CERT_DIR", dir.path());
        auto trusted = Probe(server);
        ASSERT_TRUE(trusted.has_value()) << trusted.error().msg;
        EXPECT_TRUE(trusted->Trusted);
    }

    auto api = NewAPI(server, Pin(raw));
    ASSERT_TRUE(*api->Login("ana", "s3cr3t-pw", ""));
    ASSERT_FALSE(*api->Login("ana", "s3cr3t-pw", "246810"));
    Me me;
    ASSERT_TRUE(api->doRequest("GET", "/api/vpn/me", nullptr, me).has_value());
    EXPECT_EQ(me, (Me{"ana", true, {{"Lab", "198.51.100.7", 1194}}, true}));
    auto profile = api->Profile("Lab");
    ASSERT_TRUE(profile.has_value()) << profile.error().msg;
    EXPECT_EQ(*profile, "client\nremote 198.51.100.7 1194\n");

    // After four requests the program shows another certificate.
    auto changed = api->Profile("Lab");
    ASSERT_FALSE(changed.has_value());
    EXPECT_TRUE(changed.error().msg.ends_with(kCertMsg)) << changed.error().msg;

    prog.stop();
    const std::string console = prog.drain();
    EXPECT_NE(console.find("POST /api/vpn/login user=\"ana\" -> 200"), std::string::npos)
        << console;
    EXPECT_EQ(console.find("s3cr3t-pw"), std::string::npos) << "no password on the console";

    const std::string log = test::readFile(dir.file("requests.log"));
    EXPECT_NE(log.find(R"(\"password\":\"s3cr3t-pw\")"), std::string::npos) << log;
    EXPECT_NE(log.find("\"target\":\"/api/vpn/profile/Lab\""), std::string::npos) << log;
}

}  // namespace
}  // namespace tarn::firewall
