/*
 * Checks certificate fingerprints, the decision on system trust, the probe of a running server and
 * the matching and parsing of pins. Certificates are made from the options that names() and
 * expired() build, either issued by a TestCA or self-signed. The trust tests hand them straight to
 * systemTrusted, while the probe tests mostly serve them from a development firewall on loopback
 * and compare what Probe reports. A test root counts only while the object returned by trusted()
 * lives, so a test keeps that object in a local variable through its last check.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "firewall/address.h"
#include "firewall/pin.h"
#include "firewall/trust.h"
#include "firewall_helpers.h"
#include "platform/platform.h"

namespace tarn::firewall {
namespace {

using devfirewall::CertOptions;
using devfirewall::Identity;
using test::TestCA;

// Both lists replace whatever CertOptions holds by default, so an empty list leaves the
// certificate without names of that kind. No test uses the common name "fw" as a host, so a host
// can match only through the lists.
CertOptions names(std::vector<std::string> dns, std::vector<std::string> ips) {
    CertOptions s;
    s.commonName = "fw";
    s.dnsNames = std::move(dns);
    s.ipAddresses = std::move(ips);
    return s;
}

CertOptions expired() {
    CertOptions s = names({"localhost"}, {"127.0.0.1"});
    s.notBefore = -std::chrono::hours(48);
    s.notAfter = -std::chrono::hours(24);
    return s;
}

// A loopback port with nothing listening on it.
int closedPort() {
    // Nothing here reserves the port, so callers use it at once, before another process can take
    // it.
    return platform::freePort().value();
}

// Compares the fingerprint with an independent implementation, the openssl command line, which has
// to be installed at this path.
TEST(Fingerprint, MatchesTheOpensslCommand) {
    test::TempDir dir;
    const Identity id = test::selfSignedCert();
    TestCA::writeFile(dir.file("c.pem"), devfirewall::certPem(id));
    const auto out = test::runProcess({"/usr/bin/openssl", "x509", "-in", dir.file("c.pem"),
                                       "-noout", "-fingerprint", "-sha256"});
    ASSERT_EQ(out.exitCode, 0) << out.err;

    const std::string fp = fingerprint(id.cert.get());
    // SHA-256 gives 32 bytes, each written as two hex digits, hence 64 characters.
    ASSERT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
    EXPECT_EQ(out.out, "sha256 Fingerprint=" + FormatFP(fp) + "\n");
    // Hashing the DER bytes directly must agree with hashing through the X509 object.
    EXPECT_EQ(fingerprintDer(devfirewall::certDer(id.cert.get())), fp);
}

// Each certificate differs from an acceptable one in a single respect, so a wrong result in the
// table points at the rule that failed.
TEST(SystemTrusted, Chains) {
    TestCA ca;
    const Identity leaf = ca.issue(names({"localhost", "fw.example.test"}, {"127.0.0.1", "::1"}));
    CertOptions interOpts = names({}, {});
    interOpts.isCA = true;
    const Identity inter = ca.issue(interOpts);
    // Signed by the intermediate and not by the root, so a path to the root exists only when the
    // intermediate is in the chain too.
    const Identity viaInter = ca.issue(names({"fw.example.test"}, {}), &inter);
    CertOptions clientOnly = names({"localhost"}, {"127.0.0.1"});
    clientOnly.extendedKeyUsage = "clientAuth";
    // The host stands in the common name alone, with no alternative name to match it.
    CertOptions cnOnly = names({}, {});
    cnOnly.commonName = "localhost";
    const Identity self = test::selfSignedCert(names({"localhost"}, {"127.0.0.1"}));
    const Identity old = ca.issue(expired());
    const Identity client = ca.issue(clientOnly);
    const Identity cn = ca.issue(cnOnly);

    struct Case {
        const char* name;
        // Borrowed pointers: the Identity objects above own the certificates and must outlive the
        // table.
        std::vector<X509*> chain;
        std::string host;
        bool want;
    };
    const Case cases[] = {
        {"empty chain", {}, "localhost", false},
        {"issued, IP host", {leaf.cert.get()}, "127.0.0.1", true},
        {"issued, IPv6 host", {leaf.cert.get()}, "::1", true},
        {"issued, DNS host", {leaf.cert.get()}, "fw.example.test", true},
        {"issued, DNS host in capitals", {leaf.cert.get()}, "FW.Example.TEST", true},
        {"issued, another host", {leaf.cert.get()}, "other.example.test", false},
        {"issued, another IP", {leaf.cert.get()}, "127.0.0.2", false},
        {"issued, empty host", {leaf.cert.get()}, "", false},
        {"self-signed, not a trusted root", {self.cert.get()}, "127.0.0.1", false},
        {"expired", {old.cert.get()}, "127.0.0.1", false},
        {"client authentication only", {client.cert.get()}, "127.0.0.1", false},
        {"name only in the common name", {cn.cert.get()}, "localhost", false},
        {"through an intermediate",
         {viaInter.cert.get(), inter.cert.get()},
         "fw.example.test",
         true},
        {"intermediate missing", {viaInter.cert.get()}, "fw.example.test", false},
        // The first certificate is the leaf: an intermediate sent first is never one itself.
        {"leaf not first", {inter.cert.get(), viaInter.cert.get()}, "fw.example.test", false},
    };
    // Held for the whole loop, so the refusals below happen with the root in force and are not due
    // to a missing root.
    const auto trust = ca.trusted();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(systemTrusted(c.chain, c.host), c.want);
    }
}

// The same chain is checked twice under different roots, which also shows that the first answer is
// not kept for later calls.
TEST(SystemTrusted, OnlyWhileTheRootIsTrusted) {
    TestCA ca;
    const Identity leaf = ca.issue(names({}, {"127.0.0.1"}));
    std::vector<X509*> chain = {leaf.cert.get()};
    {
        // The inner scope restores both environment variables before the second CA sets them
        // again.
        const auto trust = ca.trusted();
        EXPECT_TRUE(systemTrusted(chain, "127.0.0.1"));
    }
    // Both roots carry the same common name, so a matching issuer name must not be enough for
    // trust.
    TestCA other;
    const auto trustOther = other.trusted();
    EXPECT_FALSE(systemTrusted(chain, "127.0.0.1"));
}

// A certificate the system does not trust is still a successful probe: the caller gets its
// fingerprint with Trusted false, and no error.
TEST(Probe, RealServers) {
    TestCA ca;
    struct Case {
        const char* name;
        Identity id;
        std::string host;  // where the server listens
        bool trusted;
    };
    const Case cases[] = {
        {"self-signed", test::selfSignedCert(), "127.0.0.1", false},
        {"expired", ca.issue(expired()), "127.0.0.1", false},
        {"wrong host name", ca.issue(names({"fw.example.test"}, {"10.9.9.9"})), "127.0.0.1", false},
        {"issued by the trusted CA", ca.issue(names({}, {"127.0.0.1"})), "127.0.0.1", true},
        {"IPv6 loopback", ca.issue(names({}, {"::1"})), "::1", true},
    };
    const auto trust = ca.trusted();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The firewall takes its own copy of the identity, which leaves c.id usable for the
        // fingerprint comparison below.
        auto fw = test::startFirewall({}, c.id, c.host);
        const std::string server = fw->address();
        auto got = Probe(server);
        ASSERT_TRUE(got.has_value()) << got.error().msg;
        EXPECT_EQ(got->Fingerprint.text(), fingerprint(c.id.cert.get()));
        EXPECT_EQ(got->Trusted, c.trusted);
        EXPECT_TRUE(fw->requests().empty()) << "the probe sends no request";
    }
}

// The store holds only the root, so trust here depends on the server sending the intermediate
// along with its certificate.
TEST(Probe, ByHostNameAndWithTheChainSent) {
    TestCA ca;
    CertOptions interOpts = names({}, {});
    interOpts.isCA = true;
    const Identity inter = ca.issue(interOpts);
    auto fw = test::startFirewall({}, ca.issue(names({"localhost"}, {}), &inter));
    const auto trust = ca.trusted();
    // The URL must say localhost: the certificate lists that DNS name and no IP address.
    auto got = Probe("https://localhost:" + std::to_string(fw->port()));
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    EXPECT_TRUE(got->Trusted);
}

TEST(Probe, ConnectsDirectlyEvenWithAProxySet) {
    auto fw = test::startFirewall({}, test::selfSignedCert());
    // No proxy answers at this address, so a probe that went through it would fail instead of
    // returning the fingerprint.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closedPort());
    // Both letter cases are set, since programs differ in which spelling they read.
    test::ScopedEnv p1("HTTPS_PROXY", nowhere), p2("https_proxy", nowhere);
    test::ScopedEnv p3("ALL_PROXY", nowhere), p4("all_proxy", nowhere);
    auto got = Probe(fw->address());
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    EXPECT_EQ(got->Fingerprint.text(), fw->fingerprint());
}

TEST(Probe, ConnectionRefused) {
    const int port = closedPort();
    auto got = Probe("https://127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(got.has_value());
    // The message names host and port without the scheme.
    const std::string prefix =
        "não foi possível conectar a 127.0.0.1:" + std::to_string(port) + ": ";
    EXPECT_TRUE(got.error().msg.starts_with(prefix)) << got.error().msg;
    EXPECT_GT(got.error().msg.size(), prefix.size()) << "the cause's message follows";
    // Checked before the cause is dereferenced in the next line.
    ASSERT_NE(got.error().cause, nullptr);
    EXPECT_EQ(prefix + got.error().cause->msg, got.error().msg);
}

TEST(Probe, NotAnAddress) {
    auto got = Probe("fw.example.com");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().msg, "endereço inválido: \"fw.example.com\"");
}

TEST(Probe, GivesUpOnASilentServerWithinEightSeconds) {
    // A listener that accepts the TCP connection (in the kernel's backlog) but never answers
    // the TLS handshake.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // for the URL.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string dial = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // A steady clock keeps the measurement independent of changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    auto got = Probe("https://" + dial);
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().msg.starts_with("não foi possível conectar a " + dial + ": "))
        << got.error().msg;
    // The lower bound shows that the probe really waited and did not fail early for some other
    // reason; the upper one leaves two seconds of slack over the eight for a busy machine.
    EXPECT_GE(took, std::chrono::seconds(7));
    EXPECT_LT(took, std::chrono::seconds(10));
}

// A pin admits the certificate whose raw fingerprint it holds in any letter case, and nothing
// else: the display form, a fingerprint with blanks around it or cut short, and any fingerprint
// at all where there is no pin.
TEST(Pin, AdmitsItsFingerprintInAnyCase) {
    const std::string raw = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    struct Case {
        std::string pin, presented;
        bool matches;
    };
    // The constructor accepts text that is not a fingerprint, and matching compares the text apart
    // from letter case. That is why two equal display forms match, although a display form does
    // not match its raw form.
    const Case cases[] = {
        {raw, raw, true},
        {upper, raw, true},
        {raw, upper, true},
        {"00112233445566778899aAbBcCdDeEfF00112233445566778899AaBbCcDdEeFf", raw, true},
        {raw, FormatFP(raw), false},
        {FormatFP(raw), FormatFP(raw), true},
        {raw, " " + raw, false},
        {raw, raw.substr(0, 63), false},
        {raw, std::string(64, 'a'), false},
        {"", "", false},
        {"", raw, false},
        {raw, "", false},
        {"\xc3\x89", "\xc3\xa9", false},  // only ASCII letters fold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("pin \"" + c.pin + "\", presented \"" + c.presented + "\"");
        EXPECT_EQ(Pin(c.pin).matches(Pin(c.presented)), c.matches);
    }
    // The text comes back in lower case even when the pin was given in capitals.
    EXPECT_EQ(Pin(upper).text(), raw);
}

// Unlike the constructor, parse validates its input, and it reports a wrong length differently
// from a wrong character.
TEST(Pin, FromOutsideOnlyAWholeRawFingerprint) {
    const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    const auto good = Pin::parse(upper);
    ASSERT_TRUE(good.has_value()) << good.error().msg;
    EXPECT_EQ(good->text(), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    struct Case {
        std::string text, error;
    };
    // Dropping the first digit before adding "g" or a blank keeps the length at 63 + 1 = 64, so
    // these two cases pass the length check and reach the one for digits.
    const Case cases[] = {
        {"", "\"pin\" deve ter 64 dígitos hexadecimais (tem 0 caracteres)"},
        {upper + "0", "\"pin\" deve ter 64 dígitos hexadecimais (tem 65 caracteres)"},
        {upper.substr(1) + "g", "\"pin\" deve ter só dígitos hexadecimais"},
        {upper.substr(1) + " ", "\"pin\" deve ter só dígitos hexadecimais"},
    };
    for (const auto& c : cases) {
        const auto bad = Pin::parse(c.text);
        ASSERT_FALSE(bad.has_value()) << c.text;
        EXPECT_EQ(bad.error().msg, c.error) << c.text;
    }
}

}  // namespace
}  // namespace tarn::firewall
