// Profile preparation.

#include <gtest/gtest.h>

#include "tunnel/profile.h"

namespace tarn::tunnel {
namespace {

TEST(PrepareProfile, RewritesProfiles) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
        bool challenge;
    };
    const Case cases[] = {
        {"plain profile gets reneg-sec", "client\ndev tun\n", "client\ndev tun\nreneg-sec 0\n",
         false},
        {"empty profile", "", "reneg-sec 0\n", false},
        {"no final line feed", "client\ndev tun", "client\ndev tun\nreneg-sec 0\n", false},
        {"wildcard v4 with port and proto", "remote 0.0.0.0 443 tcp\nreneg-sec 10\n",
         "remote fw.example.com 443 tcp\nreneg-sec 10\n", false},
        {"indented wildcard v6", "  remote :: 1194\nreneg-sec 1\n",
         "  remote fw.example.com 1194\nreneg-sec 1\n", false},
        {"tab after remote", "remote\t0.0.0.0\t443\nreneg-sec 1\n",
         "remote\tfw.example.com\t443\nreneg-sec 1\n", false},
        {"other hosts stay", "remote 127.0.0.1 443\nremote 0.0.0.1 1\nremote ::1 2\nreneg-sec 1\n",
         "remote 127.0.0.1 443\nremote 0.0.0.1 1\nremote ::1 2\nreneg-sec 1\n", false},
        {"several remotes each on their own",
         "remote 0.0.0.0 443 udp\nremote 10.0.0.1 443\nremote :: 8443 tcp\n",
         "remote fw.example.com 443 udp\nremote 10.0.0.1 443\nremote fw.example.com 8443 tcp\n"
         "reneg-sec 0\n",
         false},
        {"remote-random is not remote", "remote-random\nremote-cert-tls server\n",
         "remote-random\nremote-cert-tls server\nreneg-sec 0\n", false},
        {"host only", "remote 0.0.0.0", "remote fw.example.com\nreneg-sec 0\n", false},
        {"static challenge removed with its line feed",
         "client\nstatic-challenge \"Code\" 1\ndev tun\n", "client\ndev tun\nreneg-sec 0\n", true},
        {"blank lines above a static challenge go too", "client\n\n  \nstatic-challenge x 0\nend\n",
         "client\nend\nreneg-sec 0\n", true},
        {"static challenge as last line without feed", "client\nstatic-challenge x 1",
         "client\nreneg-sec 0\n", true},
        {"static-challenges word is not the directive", "static-challenges x\n",
         "static-challenges x\nreneg-sec 0\n", false},
        {"CRLF: carriage return stays on remote, removed challenge takes both",
         "client\r\nstatic-challenge \"C\" 1\r\nremote 0.0.0.0 443 tcp\r\nreneg-sec 5\r\n",
         "client\r\nremote fw.example.com 443 tcp\r\nreneg-sec 5\r\n", true},
        {"reneg-sec in a comment counts", "# reneg-sec is set by the server\n",
         "# reneg-sec is set by the server\n", false},
        {"bytes that are not UTF-8 are characters too",
         "static-challenge \"C\xf3"
         "digo\" 1\nremote 0.0.0.0 443 udp # coment\xe1rio\n",
         "remote fw.example.com 443 udp # coment\xe1rio\nreneg-sec 0\n", true},
        {"UTF-8 text around the lines", "# ação\nremote :: 1 # é\n",
         "# ação\nremote fw.example.com 1 # é\nreneg-sec 0\n", false},
        {"CRLF profile without reneg-sec", "client\r\n", "client\r\nreneg-sec 0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = PrepareProfile(c.in, "fw.example.com");
        EXPECT_EQ(r.text, c.want);
        EXPECT_EQ(r.staticChallenge, c.challenge);
    }
}

}  // namespace
}  // namespace tarn::tunnel
