// The diagnostics report: what removes secrets, the report's text and its bounds, and the
// promise that no secret from any source reaches it.

#include "report/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/redact.h"
#include "firewall/address.h"
#include "tunnel_support.h"

namespace tarn {
namespace {

using test::FakeOpenVPN;

TEST(Redact, FormsRemovedAndTheRestKept) {
    struct Case {
        std::string in;
        std::vector<std::string> gone;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"a\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n-----END PRIVATE KEY-----\nb",
         {"MIIEvQIBADAN"},
         {"a\n", "[redacted PRIVATE KEY]", "\nb"}},
        {"-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAw\n(no end)", {"MIIDdzCCAl+gAw", "no end"}, {}},
        {"remote vpn.example.com 1194\n<key>\nPRIVATEBODY\n</key>\n<TLS-CRYPT>\nTLSBODY\n"
         "</TLS-CRYPT>\n<ca>\nCABODY\n</ca>\ncipher AES-256-GCM",
         {"PRIVATEBODY", "TLSBODY", "CABODY"},
         {"remote vpn.example.com 1194\n<key>\n[redacted]\n</key>", "cipher AES-256-GCM"}},
        {"<tls-crypt-v2>\nV2BODY\n</tls-crypt-v2>", {"V2BODY"}, {"<tls-crypt-v2>"}},
        {"<auth-user-pass>\nalice\nsecretpw\n</auth-user-pass>", {"secretpw"}, {}},
        {"<key>\nNOEND", {"NOEND"}, {"<key>"}},
        {"proxy http://bob:hunter2@proxy:3128 up",
         {"hunter2", "bob"},
         {"http://[redacted]@proxy:3128 up"}},
        {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30", {"eyJhbGciOiJIUzI1NiJ9"}, {}},
        {R"({"user":"alice","token":"tok-123\"x","ok":true})",
         {"tok-123"},
         {R"("user":"alice")", R"("ok":true)"}},
        {"PUSH_REPLY,route 10.0.0.0,auth-token SESS_ID_AT_abcdef,ping 10",
         {"SESS_ID_AT_abcdef"},
         {"auth-token [redacted]", "ping 10"}},
        {"password \"Auth\" \"SCRV1:cGFzcw==:MTIzNDU2\"",
         {"cGFzcw==", "MTIzNDU2"},
         {"SCRV1:[redacted]"}},
        {"CRV1:R,E:Om01u7Fh4LrGBS7uh0SWmA==:Y3Vib2lk:Enter code", {"Om01u7Fh4LrGBS7uh0SWmA"}, {}},
        {"user_password=abc123&x=1 session_id: 77aa otp=123456",
         {"abc123", "77aa", "123456"},
         {"x=1"}},
        // OpenVPN's everyday lines hold no secret and stay as they are.
        {"TLS: Initial packet from [AF_INET]198.51.100.7:1194, sid=1a2b3c4d 5e6f7a8b",
         {},
         {"sid=1a2b3c4d 5e6f7a8b"}},
        {"Authorization: Basic dXNlcjpwYXNzd29yZA==",
         {"dXNlcjpwYXNzd29yZA"},
         {"Authorization: [redacted]"}},
        {"the proxy requires basic authentication", {}, {"requires basic authentication"}},
        // OpenVPN's key dumps and what it sends a proxy, at a verbosity it is never run at.
        {"Outgoing Control Channel Authentication: HMAC KEY: e49a3fcc 184ed2ae a6b1c175\n"
         "Incoming Data Channel: CIPHER KEY: B53CB0F0 6e81534e\tde5e5433\nnext",
         {"e49a3fcc", "184ed2ae", "a6b1c175", "B53CB0F0", "6e81534e", "de5e5433"},
         {"HMAC KEY: [redacted]\n", "CIPHER KEY: [redacted]\nnext"}},
        {"Send to HTTP proxy: 'Proxy-Authorization: NTLM TlRMTVNTUAADAAAAGAAY'\n"
         "proxy-authorization:Digest username=\"bob\", response=\"6629fae4\"\nnext",
         {"TlRMTVNTUAADAAAAGAAY", "bob", "6629fae4"},
         {"Send to HTTP proxy: 'Proxy-Authorization: [redacted]\n", "\nnext"}},
        {"Attempting Basic Proxy-Authorization\nkey: none", {}, {"Proxy-Authorization\nkey: none"}},
        {"auth SHA256\nauth-user-pass\nexit code=1",
         {},
         {"auth SHA256\nauth-user-pass\nexit code=1"}},
    };
    for (const auto& c : cases) {
        const std::string out = redactForms(c.in);
        for (const auto& g : c.gone)
            EXPECT_EQ(out.find(g), std::string::npos) << c.in << "\n=> " << out;
        for (const auto& k : c.kept)
            EXPECT_NE(out.find(k), std::string::npos) << c.in << "\n=> " << out;
    }
}

TEST(Redact, KnownSecretsInEveryForm) {
    Secrets s;
    s.add("pa\"ss wörd/+");
    const std::string forms[] = {
        "pa\"ss wörd/+",              // as it is
        "pa\\\"ss wörd/+",            // quoted, and JSON
        "pa\\\"ss w\\u00f6rd/+",      // JSON in ASCII
        "pa\\\"ss wörd\\/+",          // JSON with the solidus escaped
        "pa%22ss%20w%C3%B6rd%2F%2B",  // percent-encoded
        "pa%22ss+w%c3%b6rd%2f%2b",    // form-encoded, lower-case hexadecimal
        "cGEic3Mgd8O2cmQvKw==",       // base64
        "cGEic3Mgd8O2cmQvKw",         // without padding
    };
    for (const auto& f : forms) {
        EXPECT_EQ(s.scrub("<" + f + ">"), "<[redacted]>") << f;
    }
    Secrets url;
    url.add("\xfb\xff");
    EXPECT_EQ(url.scrub("+/8 -_8"), "[redacted] [redacted]");  // base64 and base64url
}

// A secret that the stand-in holds, or that the stand-in forms with its neighbours, still goes.
TEST(Redact, StubbornSecretsNeverSurvive) {
    const std::vector<std::string> secrets = {"a",   "red", "]",    "]]",
                                              "d][", "***", "e\nf", "[redacted]"};
    const std::string text = "alpha [redacted] ]]] *** red\ne\nf line\nlast line d][ x\n";
    for (const auto& secret : secrets) {
        Secrets s;
        s.add(secret);
        const std::string out = s.scrub(text);
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " => " << out;
    }
    Secrets one;
    one.add("a");
    EXPECT_EQ(one.scrub("a cat\nno match\n"), "[removed] c[removed]t\nno m[removed]tch\n");
}

// A configured, connected tunnel whose every source holds every kind of secret.
TEST(Report, NoSecretFromAnySourceReachesIt) {
    struct Secret {
        std::string name;
        std::string value;    // what must not appear
        std::string carrier;  // how it stands in a source
    };
    const std::string pemBody = "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQC7";
    const std::vector<Secret> table = {
        {"password", "S3cr3t-Pa55w0rd!", "wrong password S3cr3t-Pa55w0rd! for alice"},
        {"MFA code", "482915", "code 482915 refused"},
        {"static-challenge response", "UzNjcjN0LVBhNTV3MHJkIQ==",
         "password \"Auth\" \"SCRV1:UzNjcjN0LVBhNTV3MHJkIQ==:NDgyOTE1\""},
        {"API session token", "tok-9f8e7d6c5b4a3921",
         R"(reply {"token":"tok-9f8e7d6c5b4a3921","expires":3600})"},
        {"API token, bare", "tok-9f8e7d6c5b4a3921", "session tok-9f8e7d6c5b4a3921 ends"},
        {"interface token", "ui-0a1b2c3d4e5f60718293", "GET /?t=ui-0a1b2c3d4e5f60718293"},
        {"private key", pemBody,
         "-----BEGIN PRIVATE KEY-----\n" + pemBody + "\n-----END PRIVATE KEY-----"},
        {"certificate", "MIIDazCCAlOgAwIBAgIUQm",
         "<cert>\n-----BEGIN CERTIFICATE-----\nMIIDazCCAlOgAwIBAgIUQm\n-----END CERTIFICATE-----\n"
         "</cert>"},
        {"static key", "e3a1b0c2d4f60718293a4b5c6d7e8f90",
         "<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\ne3a1b0c2d4f60718293a4b5c6d7e8f90\n"
         "-----END OpenVPN Static key V1-----\n</tls-auth>"},
        {"proxy password", "prox-Pw-77", "http://bob:prox-Pw-77@proxy.example:3128"},
        {"pushed session token", "SESS_ID_AT_0123456789abcdef",
         "PUSH_REPLY,ping 10,auth-token SESS_ID_AT_0123456789abcdef,ifconfig 10.8.0.6"},
        {"OpenVPN's HMAC key", "184ed2ae a6b1c175",
         "Outgoing Control Channel Authentication: HMAC KEY: e49a3fcc 184ed2ae a6b1c175 39fc9fca"},
        {"OpenVPN's data-channel key", "85eb96c1",
         "Outgoing Data Channel: CIPHER KEY: f6871bdc b54a7384 85eb96c1 1538684e d559724a"},
        {"what a proxy was sent", "TlRMTVNTUAADAAAAGAAYAEgAAAA",
         "Send to HTTP proxy: 'Proxy-Authorization: NTLM TlRMTVNTUAADAAAAGAAYAEgAAAA'"},
    };

    std::string everything;
    for (const auto& s : table) everything += s.carrier + "\n";
    const std::string profile = "client\nremote vpn.example.com 1194\n" + everything;
    FakeOpenVPN fake(test::kScriptUpToAuth +
                     "expect password\n"
                     "out " +
                     table[0].carrier +
                     "\n"
                     "send >LOG:1700000000,I," +
                     table[3].carrier +
                     "\n"
                     "send >STATE:1700000001,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7\n");
    tunnel::Tunnel t;
    ASSERT_TRUE(t.Connect("Matriz", profile, {"alice", "S3cr3t-Pa55w0rd!", "482915"}, true));
    ASSERT_TRUE(test::waitState(t, tunnel::State::Connected)) << test::dumpLogs(t);
    ASSERT_TRUE(test::waitLog(t, table[0].carrier));

    // The management password that this run was given, as OpenVPN or a stray echo might log it.
    const std::string mgmtPassword = fake.raw().substr(0, 32);
    ASSERT_EQ(mgmtPassword.size(), 32u);
    tunnel::TunnelTestAccess::log(t, "management password " + mgmtPassword);
    for (const auto& s : table) {
        std::string carrier = s.carrier;
        for (std::size_t at = 0; (at = carrier.find('\n', at)) != std::string::npos;) {
            tunnel::TunnelTestAccess::log(t, carrier.substr(0, at));
            carrier.erase(0, at + 1);
        }
        tunnel::TunnelTestAccess::log(t, carrier);
    }
    // The firewall's reply as the reason of a failure: the last error and a state change.
    tunnel::TunnelTestAccess::fail(t, makeError("firewall said: " + everything));

    report::Inputs in;
    in.source = "test";
    in.cfg.Server = "https://fw.example:4443";
    in.cfg.User = everything;
    in.cfg.Gateway = table[5].carrier;
    in.cfg.Lang = table[4].carrier;
    in.settingsError = everything;
    in.openvpn.error = everything;
    in.preset.error = everything;
    in.proxy = firewall::ProxyChoice{table[9].carrier, false, "proxy.example"};
    in.noProxy = everything;
    in.check.emplace();
    in.check->server = in.cfg.Server;
    in.check->error = everything;
    // The tunnel forgets the credentials once they are sent and the connection ends, while the
    // log still holds what OpenVPN echoed: the tunnel alone must still know them.
    t.Disconnect();
    in.tunnel = t.Diagnostics();
    // What the browser interface hands over once signed out: the firewall's token it still
    // knew, and its own.
    in.secrets.add("tok-9f8e7d6c5b4a3921");
    in.secrets.add("ui-0a1b2c3d4e5f60718293");
    const std::string text = report::render(in);

    for (const auto& s : table)
        EXPECT_EQ(text.find(s.value), std::string::npos) << s.name << "\n" << text;
    EXPECT_EQ(text.find(mgmtPassword), std::string::npos) << "management password";
    // What the help desk needs is still there.
    for (const std::string want :
         {"tunnel.gateway: Matriz\n", "tunnel.local_ip: 10.8.0.6\n",
          "remote vpn.example.com 1194\n", "proxy.url: http://proxy.example:3128/\n",
          "connecting (Connect) iniciando\n", "connected (ReportConnected) connected\n",
          "error (Fail)", "[end]\n"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
}

// A value cannot forge a line or a key, and the fullest sources stay within the bound.
TEST(Report, ValuesAreOneLineAndTheReportIsBounded) {
    report::Inputs in;
    in.source = "test";
    in.cfg.User = "alice\nproduct.version: 9.9.9\x1b[2J";
    std::string text = report::render(in);
    EXPECT_NE(text.find("settings.user: alice\\x0aproduct.version: 9.9.9\\x1b[2J\n"),
              std::string::npos)
        << text;

    // The longest value from each source: 400 log lines of 64 KiB, a 4 MiB profile, 48 state
    // changes, settings fields of 1 MiB.
    const std::string big(1 << 20, 'v');
    in.cfg = {big, firewall::Pin(big), big, big, big};
    in.settingsError = in.openvpn.error = in.openvpn.version = in.preset.error = big;
    tunnel::Diagnostics d;
    d.status.Detail = d.status.LastError = big;
    d.log.assign(400, std::string(64 * 1024, 'l'));
    d.profile = std::string(4 << 20, 'p');
    for (int i = 0; i < 48; ++i) {
        d.changes.push_back({{}, tunnel::State::Error, big, tunnel::Event::Fail});
    }
    in.tunnel = d;
    text = report::render(in);
    EXPECT_LT(text.size(), report::kMaxReport);
    EXPECT_NE(text.find("more bytes cut]"), std::string::npos);
    EXPECT_TRUE(text.ends_with("[end]\n"));

    // A one-letter secret is removed everywhere, the report's own words included, and the
    // report keeps its bound however much longer the stand-ins make it.
    for (auto& line : d.log) {
        for (std::size_t i = 1; i < line.size(); i += 2) line[i] = 'x';
    }
    in.tunnel = d;
    in.secrets.add("l");
    text = report::render(in);
    EXPECT_LT(text.size(), report::kMaxReport);
    EXPECT_EQ(text.find('l'), std::string::npos);
}

// Secrets that only a careless order of cutting and removing would show in part, and lines of
// the profile or the log that would pass for the report's own.
TEST(Report, NoPartOfASecretAndNoForgedLine) {
    const std::string token = "tok-0123456789abcdef";
    report::Inputs in;
    in.source = "test";
    in.secrets.add(token);
    in.secrets.add("correct horse battery");
    // A secret across the point where a value is cut.
    in.settingsError = std::string(1015, 'a') + token;
    in.proxy = firewall::ProxyChoice{"alice:pr0xy-pw@proxy.example:3128", false, "proxy.example"};
    tunnel::Diagnostics d;
    d.log = {"02:00:00 " + std::string(1010, 'b') + token,
             "02:00:01 password=correct horse battery", "02:00:02 two\n[end]"};
    d.profile = "client\n[end]\ncheck.pin: matches the pin\n";
    in.tunnel = d;
    const std::string text = report::render(in);
    for (const std::string part : {"tok-", "horse", "battery", "pr0xy-pw", "alice"}) {
        EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_NE(text.find("proxy.url: http://proxy.example:3128/\nproxy.credentials: yes\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  02:00:02 two\\x0a[end]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  [end]\n  check.pin: matches the pin\n"), std::string::npos) << text;
    // The report's own end is its only unindented one.
    EXPECT_EQ(text.find("\n[end]\n"), text.size() - 7);
}

// However a proxy's address is spelt, its credentials show nowhere in the report: everything
// before the address's last "@" is secret, and an address that curl cannot read is not shown.
TEST(Report, ProxyCredentialsShowNowhere) {
    struct Case {
        std::string url;
        std::string shown;  // the proxy.url line
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        {"http://bob:pa/ss-W0rd@proxy.corp:3128",
         "could not be read (37 bytes)",
         {"pa/ss-W0rd", "bob", "ss-W0rd"}},
        {"http://bob:pa ss-W0rd@proxy.corp:3128",
         "could not be read (37 bytes)",
         {"pa ss-W0rd", "bob", "ss-W0rd"}},
        {"http://bob:pa#ss-W0rd@proxy.corp:3128",
         "could not be read (37 bytes)",
         {"pa#ss-W0rd", "bob", "ss-W0rd"}},
        {"bob:pa/ss-W0rd@proxy.corp:3128",
         "could not be read (30 bytes)",
         {"pa/ss-W0rd", "bob", "ss-W0rd"}},
        {"http://bob:p@ss-W0rd@proxy.corp:3128",
         "could not be read (36 bytes)",
         {"p@ss-W0rd", "bob", "ss-W0rd"}},
        {"http://bob:p%40ss-W0rd@proxy.corp:3128",
         "http://proxy.corp:3128/",
         {"p%40ss-W0rd", "p@ss-W0rd", "bob", "ss-W0rd"}},
        {"http://proxy corp:3128", "could not be read (22 bytes)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        report::Inputs in;
        in.source = "test";
        in.proxy = firewall::ProxyChoice{c.url, false, "proxy.corp"};
        // The address as other sources may quote it, decoded too.
        std::string decoded = c.url;
        if (const auto at = decoded.find("%40"); at != std::string::npos) {
            decoded.replace(at, 3, "@");
        }
        in.settingsError = "proxy " + c.url + " refused";
        tunnel::Diagnostics d;
        d.log = {"02:00:00 via " + c.url, "02:00:01 via " + decoded};
        in.tunnel = d;
        const std::string text = report::render(in);
        EXPECT_NE(text.find("\nproxy.url: " + c.shown + "\n"), std::string::npos) << text;
        for (const auto& g : c.gone)
            EXPECT_EQ(text.find(g), std::string::npos) << g << "\n" << text;
    }
}

// What the administrator set: the policy's values that counted and those that did not, the
// preset's next fingerprints, and which listed fingerprint the firewall presents now.
TEST(Report, ThePolicyAndWhichListedFingerprintMatched) {
    const std::string current(64, 'a'), next(64, 'b');
    report::Inputs in;
    in.cfg.Server = "https://fw.example";
    in.cfg.Pin = firewall::Pin(next);
    in.preset.preset = settings::Preset{
        "https://fw.example", firewall::Pin(current), "", "", {firewall::Pin(next)}};
    in.policy.Found = {"HKLM\\Software\\Policies\\Tarnwick VPN\\Language: en"};
    in.policy.Ignored = {
        "HKCU\\Software\\Policies\\Tarnwick VPN\\StartAtSignIn: "
        "StartAtSignIn deve ser o número 0 ou 1"};
    in.listed = settings::listedTrust(in.policy, in.preset.preset);
    in.check.emplace();
    in.check->server = in.cfg.Server;
    in.check->fingerprint = firewall::Pin(next);
    const std::string text = report::render(in);
    for (const std::string& line :
         {"\npreset.next_pin: " + firewall::FormatFP(next) + "\n",
          std::string("\npolicy.status: set\n"),
          std::string("\npolicy.value: HKLM\\Software\\Policies\\Tarnwick VPN\\Language: en\n"),
          std::string("\npolicy.ignored: HKCU\\Software\\Policies\\Tarnwick VPN\\StartAtSignIn: "
                      "StartAtSignIn deve ser o número 0 ou 1\n"),
          std::string("\ncheck.pin: matches the pin\n"),
          std::string("\ncheck.listed: matches fingerprint 2 of the 2 listed by the preset\n")}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    in.check->fingerprint = firewall::Pin(std::string(64, 'c'));
    EXPECT_NE(
        report::render(in).find("\ncheck.listed: matches none of the 2 listed by the preset\n"),
        std::string::npos);
}

TEST(Report, FileNameIsTheLocalDate) {
    // Noon in UTC is the same date wherever the test runs, within twelve hours of it.
    const auto at =
        std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + std::chrono::hours(12);
    EXPECT_EQ(report::fileName(at), "tarnwick-diagnostics-2026-12-18.txt");
}

}  // namespace
}  // namespace tarn
