#include <gtest/gtest.h>

#include <string>

#include "firewall/address.h"

namespace tarn::firewall {
namespace {

struct NormalizeCase {
    std::string typed;
    std::string want;  // the normalised address, or the error message
    bool ok;
};

TEST(NormalizeServer, Cases) {
    const NormalizeCase cases[] = {
        {"fw.example.com", "https://fw.example.com", true},
        {"  fw.example.com \t\n", "https://fw.example.com", true},
        {"\u00a0fw.example.com\u2003", "https://fw.example.com", true},  // Unicode blanks
        {"HTTPS://Host:8443/admin?x=1#top", "https://Host:8443", true},
        {"https://fw.example.com/", "https://fw.example.com", true},
        {"fw.example.com:443", "https://fw.example.com:443", true},
        {"https://admin:s3cret@fw.example.com:4443/x", "https://fw.example.com:4443", true},
        {"https://user@fw.example.com", "https://fw.example.com", true},
        {"[::1]", "https://[::1]", true},
        {"https://[2001:db8::5]:8443/", "https://[2001:db8::5]:8443", true},
        {"fw.example.com:", "https://fw.example.com:", true},
        {"10.0.0.1?x=y", "https://10.0.0.1", true},
        {"", "informe o endereço do firewall", false},
        {" \t\r\n ", "informe o endereço do firewall", false},
        {"https://", "endereço inválido: \"https://\"", false},
        {"http://", "endereço inválido: \"http://\"", false},
        {"fw.example.com:abc", "endereço inválido: \"https://fw.example.com:abc\"", false},
        {"fw.example.com:44a", "endereço inválido: \"https://fw.example.com:44a\"", false},
        {"::1", "endereço inválido: \"https://::1\"", false},
        {"[::1", "endereço inválido: \"https://[::1\"", false},
        {"[fw.example.com]", "endereço inválido: \"https://[fw.example.com]\"", false},
        {"fw example.com", "endereço inválido: \"https://fw example.com\"", false},
        {"fw.example.com/%zz", "endereço inválido: \"https://fw.example.com/%zz\"", false},
        {"https://user@", "endereço inválido: \"https://user@\"", false},
        {"https:fw.example.com://x", "endereço inválido: \"https:fw.example.com://x\"", false},
        {"://fw.example.com", "endereço inválido: \"://fw.example.com\"", false},
        {"fw\x01.example.com", "endereço inválido: \"https://fw\\x01.example.com\"", false},
        // Hosts that the HTTP client refuses or would dial as something else than written.
        {"fw.example&", "endereço inválido: \"https://fw.example&\"", false},
        {";", "endereço inválido: \"https://;\"", false},
        {"fw.ex\xc3\xa9mple.com", "endereço inválido: \"https://fw.exémple.com\"", false},
        {"fw.ex\xe9mple.com", "endereço inválido: \"https://fw.ex\\xe9mple.com\"", false},
        {"https://4", "endereço inválido: \"https://4\"", false},
        {"127.1", "endereço inválido: \"https://127.1\"", false},
        {"0x7f.0.0.1", "endereço inválido: \"https://0x7f.0.0.1\"", false},
        {"[0:0::1]", "endereço inválido: \"https://[0:0::1]\"", false},
        {"fw.example.com:0443", "endereço inválido: \"https://fw.example.com:0443\"", false},
        {"fw.example.com:70000", "endereço inválido: \"https://fw.example.com:70000\"", false},
        {"fw_1.example.com", "https://fw_1.example.com", true},
        {"http://fw.example.com", "use https://", false},
        {"ftp://fw.example.com", "use https://", false},
        {"HTTP://fw.example.com:80", "use https://", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("typed: \"" + c.typed + "\"");
        auto got = NormalizeServer(c.typed);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << got.error().msg;
            EXPECT_EQ(*got, c.want);
            // A normalised address normalises to itself, so a saved pin stays with it.
            EXPECT_EQ(NormalizeServer(*got).value_or("refused"), *got);
        } else {
            ASSERT_FALSE(got.has_value()) << "gave " << *got;
            EXPECT_EQ(got.error().msg, c.want);
        }
    }
}

TEST(NormalizeServer, SameTextGivesSameAddress) {
    // Callers compare the result with the saved address byte for byte.
    EXPECT_EQ(*NormalizeServer(" HTTPS://Fw.Example.com "),
              *NormalizeServer("https://Fw.Example.com/"));
    EXPECT_NE(*NormalizeServer("fw.example.com"), *NormalizeServer("fw.example.com:443"));
}

struct HostCase {
    std::string server;
    std::string host;
    std::string dial;
};

TEST(HostOf, HostAndDialAddress) {
    const HostCase cases[] = {
        {"https://fw.example.com", "fw.example.com", "fw.example.com:443"},
        {"https://Fw.Example.com:8443", "Fw.Example.com", "Fw.Example.com:8443"},
        {"https://fw.example.com:", "fw.example.com", "fw.example.com:443"},
        {"https://10.1.2.3:4433", "10.1.2.3", "10.1.2.3:4433"},
        {"https://[::1]", "::1", "[::1]:443"},
        {"https://[::1]:", "::1", "[::1]:443"},
        {"https://[2001:db8::5]:8443", "2001:db8::5", "[2001:db8::5]:8443"},
        // Text that is not an address (a hand-edited settings file) gives nothing, quietly.
        {"", "", ""},
        {"fw.example.com", "", ""},
        {"https://", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("server: \"" + c.server + "\"");
        EXPECT_EQ(hostOf(c.server), c.host);
        EXPECT_EQ(dialAddress(c.server), c.dial);
    }
}

TEST(FormatFP, Cases) {
    const std::string raw = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string display =
        "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
        "AB:CD:EF";
    const std::pair<std::string, std::string> cases[] = {
        {raw, display}, {"", ""}, {"a", "A"}, {"ab", "AB"}, {"abc", "AB:C"}, {"AbCd", "AB:CD"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE("raw: \"" + in + "\"");
        EXPECT_EQ(FormatFP(in), want);
    }
    EXPECT_EQ(FormatFP(raw).size(), 95u);
}

}  // namespace
}  // namespace tarn::firewall
