/*
 * Runs signIn and fetchProfile against a test firewall and checks both what they return and how
 * many requests they cost. firewallConfig supplies the accounts, the gateway and, if wanted, a
 * refused profile download; requestsTo counts what the firewall has received so far. The sign-in
 * cases share one firewall, so each compares with counts taken just before it. The profile test
 * starts a new firewall for each pass, so its counts are totals.
 */
#include <gtest/gtest.h>

#include <string>

#include "firewall_helpers.h"
#include "flow/steps.h"

namespace tarn::flow {
namespace {

devfirewall::Config firewallConfig(bool refuseProfileOnce = false) {
    devfirewall::Config c;
    c.accounts = {{"ana", "pw", ""}, {"bob", "pw2", "123456"}};
    c.gateways = {{"Lab", "0.0.0.0", 1194, "client\nremote 0.0.0.0 1194\n"}};
    c.misbehave.refuseProfileOnce = refuseProfileOnce;
    return c;
}

std::size_t requestsTo(const devfirewall::DevFirewall& fw, const std::string& target) {
    std::size_t n = 0;
    // Matches by prefix, so "/api/vpn/profile/" counts downloads for whatever gateway name follows
    // it.
    for (const auto& r : fw.requests()) n += r.target.starts_with(target) ? 1 : 0;
    return n;
}

// The console's form (no code first, one asked for when wanted) and the page's (the code sent
// with the login, none asked for) on accounts with and without MFA.
TEST(FlowSignIn, TheCodeComesFromWhereTheFrontEndSays) {
    const auto fw = test::startFirewall(firewallConfig(), test::selfSignedCert());
    struct Case {
        const char* name;
        std::string user, pass, given;
        bool canAsk;
        std::string typed;  // what the asking gives
        int wantAsked, wantLogins;
        bool wantNeedCode, wantCodeAsked;
        std::string wantCode;
        std::string wantError;
    };
    // In "console, MFA" the first login goes without a code, the question yields "123456" and a
    // second login carries it: one question, two logins. A wrong code costs the same and ends in
    // an error, with no second question.
    const Case cases[] = {
        {"console, no MFA", "ana", "pw", "", true, "", 0, 1, false, false, "", ""},
        {"console, MFA", "bob", "pw2", "", true, "123456", 1, 2, false, true, "123456", ""},
        {"console, MFA, wrong code", "bob", "pw2", "", true, "000000", 1, 2, false, true, "", "x"},
        {"page, MFA with its code", "bob", "pw2", "123456", false, "", 0, 1, false, false, "123456",
         ""},
        {"page, MFA without a code", "bob", "pw2", "", false, "", 0, 1, true, true, "", ""},
        {"page, wrong password", "ana", "nope", "", false, "", 0, 1, false, false, "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logins = requestsTo(*fw, "/api/vpn/login");
        const std::size_t mes = requestsTo(*fw, "/api/vpn/me");
        int asked = 0;
        CodeSource code{c.given, nullptr};
        // Where nobody can be asked, ask stays null; bob without a code then gets needCode after a
        // single login, not an error.
        if (c.canAsk) {
            code.ask = [&] {
                ++asked;
                return c.typed;
            };
        }
        const auto in =
            signIn(fw->address(), firewall::Pin(fw->fingerprint()), c.user, c.pass, code);
        EXPECT_EQ(asked, c.wantAsked);
        EXPECT_EQ(requestsTo(*fw, "/api/vpn/login") - logins, std::size_t(c.wantLogins));
        // Only whether wantError is empty matters; its text is never compared, and the failure
        // must be a 401.
        if (!c.wantError.empty()) {
            ASSERT_FALSE(in.has_value());
            EXPECT_EQ(in.error().status, 401) << in.error().msg;
            continue;
        }
        ASSERT_TRUE(in.has_value()) << in.error().msg;
        EXPECT_EQ(in->needCode, c.wantNeedCode);
        EXPECT_EQ(in->codeAsked, c.wantCodeAsked);
        // The account is fetched once the sign-in is complete, so a missing code means no such
        // request.
        EXPECT_EQ(requestsTo(*fw, "/api/vpn/me") - mes, c.wantNeedCode ? 0u : 1u);
        if (c.wantNeedCode) continue;
        EXPECT_EQ(in->code, c.wantCode);
        EXPECT_EQ(in->me.User, c.user);
        ASSERT_EQ(in->me.Gateways.size(), 1u);
        EXPECT_EQ(in->me.Gateways[0].Name, "Lab");
    }
}

// A download refused with 401: the console reports it, the page logs in once more and gets the
// profile, prepared for the firewall's host.
TEST(FlowFetchProfile, OneNewLoginOnlyWhenAskedFor) {
    for (const bool relogin : {false, true}) {
        SCOPED_TRACE(relogin ? "with a new login" : "without");
        const auto fw = test::startFirewall(firewallConfig(true), test::selfSignedCert());
        const auto in =
            signIn(fw->address(), firewall::Pin(fw->fingerprint()), "ana", "pw", {"", nullptr});
        ASSERT_TRUE(in.has_value()) << in.error().msg;
        std::optional<tunnel::Credentials> again;
        if (relogin) again = tunnel::Credentials{"ana", "pw", ""};
        const auto prepared = fetchProfile(*in->api, "Lab", again);
        // With credentials the sequence is login, refused download, login, download, so two of
        // each; without them the first 401 is final.
        EXPECT_EQ(requestsTo(*fw, "/api/vpn/login"), relogin ? 2u : 1u);
        EXPECT_EQ(requestsTo(*fw, "/api/vpn/profile/"), relogin ? 2u : 1u);
        if (!relogin) {
            ASSERT_FALSE(prepared.has_value());
            EXPECT_EQ(prepared.error().status, 401);
            continue;
        }
        ASSERT_TRUE(prepared.has_value()) << prepared.error().msg;
        EXPECT_NE(prepared->text.find("remote 127.0.0.1 1194\n"), std::string::npos)
            << prepared->text;
    }
}

}  // namespace
}  // namespace tarn::flow
