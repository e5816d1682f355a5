// Profile preparation.

#include <gtest/gtest.h>

#include "tunnel/directives.h"
#include "tunnel/profile.h"

namespace tarn::tunnel {
namespace {

using namespace std::string_literals;

// Three rewrites are checked together: a wildcard host in a remote line becomes the gateway's
// name, a static-challenge line is taken out and reported through the flag, and "reneg-sec 0",
// which turns off OpenVPN's timed key renegotiation, is appended when the profile does not mention
// reneg-sec.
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

// A profile line that OpenVPN would act on, in each spelling that it accepts, goes with its line
// feed; the log names it; nothing else of the profile changes.
TEST(PrepareProfile, TakesOutDirectivesThatReachBeyondTheTunnel) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;  // the prepared text without the appended "reneg-sec 0\n"
        // The log lines expected, in the order of the profile. A directive found twice is listed
        // twice, but an inline block that goes whole gives one entry, not one for each of its
        // lines.
        std::vector<std::string> removed;
    };
    const auto gone = [](const char* d) {
        return "perfil do gateway: diretiva \"" + std::string(d) + "\" removida";
    };
    // Here the directive survives and only its argument goes, so that OpenVPN still asks for the
    // user's credentials instead of reading them from a file. The bare form is left alone and logs
    // nothing: three lines, two of them with a file, give two entries.
    const std::string authFile = "perfil do gateway: arquivo de \"auth-user-pass\" removido";
    // A level above 4 is rewritten, not removed: "verb 7\r\n" becomes "verb 4\r\n" with its
    // carriage return kept, while "verb 4" and "verb 0" pass without a log line.
    const std::string capped = "perfil do gateway: diretiva \"verb\" limitada a 4";
    // Names are matched whole: "up-delay" stays although it begins with "up", but "up#x" goes as
    // "up". A closing tag counts with white space before it and text after it, so in the <ca> case
    // daemon already stands outside the block and is removed, and the second </ca> is left as it
    // was. Inside a kept block the lines are still examined: "up a" goes even from within <cert>.
    // The length limit holds for comments too: "# " and 253 letters make 255 bytes and go, while
    // 252 letters make 254 and stay.
    const Case cases[] = {
        {"script with its security level",
         "client\nscript-security 2\nup /tmp/x.sh\ndev tun\n",
         "client\ndev tun\n",
         {gone("script-security"), gone("up")}},
        {"every hook and library",
         "down a\nroute-up a\nroute-pre-down a\nipchange a\n"
         "tls-verify a\nclient-connect a\nclient-disconnect a\nlearn-address a\n"
         "auth-user-pass-verify a via-env\nplugin /lib/x.so\niproute /bin/x\nengine dynamic\n",
         "",
         {gone("down"), gone("route-up"), gone("route-pre-down"), gone("ipchange"),
          gone("tls-verify"), gone("client-connect"), gone("client-disconnect"),
          gone("learn-address"), gone("auth-user-pass-verify"), gone("plugin"), gone("iproute"),
          gone("engine")}},
        {"files written and the process changed",
         "log /tmp/a\nlog-append /tmp/a\nstatus /tmp/s 1\nwritepid /tmp/p\ndaemon\ncd /\n"
         "chroot /x\nuser nobody\nconfig /etc/x\n",
         "",
         {gone("log"), gone("log-append"), gone("status"), gone("writepid"), gone("daemon"),
          gone("cd"), gone("chroot"), gone("user"), gone("config")}},
        {"every management option",
         "management-client\nmanagement 0.0.0.0 1\nmanagement-hold\n",
         "",
         {gone("management-client"), gone("management"), gone("management-hold")}},
        {"white space that OpenVPN skips",
         "\vup a\n\fdown a\n \t\rwritepid a\n",
         "",
         {gone("up"), gone("down"), gone("writepid")}},
        {"quoted, dashed and escaped names",
         "\"up\" a\n'down' a\n--writepid a\n\\ daemon\n\"log\"\n",
         "",
         {gone("up"), gone("down"), gone("writepid"), gone("daemon"), gone("log")}},
        {"CRLF lines and a last line without a line feed",
         "client\r\nup a\r\nnobind\r\nlog x",
         "client\r\nnobind\r\n",
         {gone("up"), gone("log")}},
        {"byte-order mark and text after a NUL byte",
         "\xEF\xBB\xBFup a\nplugin\0 x\n"s,
         "",
         {gone("up"), gone("plugin")}},
        {"comments and look-alikes stay",
         "# up a\n ; daemon\nup-delay\nremote-cert-tls server\nstatus-version 2\nuser1 x\n"
         "up#x\n",
         "# up a\n ; daemon\nup-delay\nremote-cert-tls server\nstatus-version 2\nuser1 x\n",
         {gone("up")}},
        {"unknown options let through",
         "setenv opt up a\nsetenv FORWARD_COMPATIBLE 1\n"
         "ignore-unknown-option up\nsetenv FOO bar\n",
         "setenv FOO bar\n",
         {gone("setenv opt"), gone("setenv FORWARD_COMPATIBLE"), gone("ignore-unknown-option")}},
        {"auth-user-pass keeps its bare form",
         "auth-user-pass /etc/shadow\r\nauth-user-pass\nauth-user-pass \"x y\"\n",
         "auth-user-pass\r\nauth-user-pass\nauth-user-pass\n",
         {authFile, authFile}},
        {"inline credentials become the bare directive",
         "client\n<auth-user-pass>\nuser\npass\n</auth-user-pass>\ndev tun\n",
         "client\nauth-user-pass\ndev tun\n",
         {"perfil do gateway: credenciais de \"auth-user-pass\" removidas"}},
        {"inline blocks of removed directives go whole",
         "<up>\n/bin/sh\n</up>\n\"<plugin>\"\nx\n  </plugin> tail\nnobind\n",
         "nobind\n",
         {gone("up"), gone("plugin")}},
        {"local files sent away",
         "cert /home/u/c.pem\nhttp-proxy p 8080 /etc/passwd basic\n"
         "socks-proxy p 1080 /etc/passwd\nhttp-proxy p 8080 auto\nsocks-proxy p\n",
         "http-proxy p 8080 auto\nsocks-proxy p\n",
         {gone("cert"), gone("http-proxy"), gone("socks-proxy")}},
        {"inline data stays, a directive inside a block does not",
         "<cert>\nMIIB+up/x\nup a\n</cert>\n<connection>\nremote h\n--up a\n</connection>\n",
         "<cert>\nMIIB+up/x\n</cert>\n<connection>\nremote h\n</connection>\n",
         {gone("up"), gone("up")}},
        {"a block ends where OpenVPN ends it",
         "<ca>\nx\n \v</ca> junk\ndaemon\n</ca>\n",
         "<ca>\nx\n \v</ca> junk\n</ca>\n",
         {gone("daemon")}},
        {"overlong lines go whole",
         "# " + std::string(253, 'a') + "\n" + "# " + std::string(252, 'a') + "\nnobind\n",
         "# " + std::string(252, 'a') + "\nnobind\n",
         {"perfil do gateway: linha com mais de 254 bytes removida"}},
        {"verbosity capped below where OpenVPN writes its keys",
         "verb 4\nverb 0\nverb 7\r\n\"verb\" 11\n--verb 07\nverb 5 x\nverb\nverb\\ 9\n",
         "verb 4\nverb 0\nverb 4\r\nverb 4\nverb 4\nverb 4\nverb 4\n",
         {capped, capped, capped, capped, capped, gone("verb")}},
        {"a bad escape makes OpenVPN skip a line; an open quote is read loosely",
         "u\\p a\n\"up a\n",
         "u\\p a\n",
         {gone("up")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = PrepareProfile(c.in, "fw.example.com");
        // No input of this table mentions reneg-sec, so the line is appended in every case, even
        // when nothing else is left of the profile.
        EXPECT_EQ(r.text, c.want + "reneg-sec 0\n");
        EXPECT_EQ(r.removals, c.removed);
        // Preparing the prepared profile changes nothing more.
        const auto again = PrepareProfile(r.text, "fw.example.com");
        // The second pass finds the reneg-sec line of the first and adds no other. It must also
        // accept what the first pass wrote, such as "verb 4" or a bare auth-user-pass, without
        // logging it again.
        EXPECT_EQ(again.text, r.text);
        EXPECT_TRUE(again.removals.empty());
    }
}

// An empty result covers both a line with nothing in it and one that OpenVPN would reject; the
// caller cannot tell them apart. PrepareProfile is stricter on an open quote: it removes "\"up a"
// as "up", although such a line gives no tokens here.
TEST(ConfigTokens, ReadsLinesAsOpenVpnDoes) {
    struct Case {
        std::string line;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"remote h 443 udp", {"remote", "h", "443", "udp"}},
        {"  \"a b\" 'c\\d' e\\ f", {"a b", "c\\d", "e f"}},
        {"x \"q\\\"q\" # tail", {"x", "q\"q"}},
        {"x;y ;z", {"x;y"}},
        {"\\#x", {}},
        {"a\\b", {}},
        {"a \"open", {}},
        {"a\0b"s, {"a"}},
        {"\v\f\r", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(configTokens(c.line), c.want);
    }
}

}  // namespace
}  // namespace tarn::tunnel
